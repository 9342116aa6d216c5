#include "support/LoopbackServer.hpp"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include "base/Files.hpp"

namespace vt::testing {

namespace {

// A self-signed certificate for 127.0.0.1 and localhost, valid from 2000 to 2100. Only ever
// trusted by a test that asks to.
constexpr const char* kCertificatePem = R"(-----BEGIN CERTIFICATE-----
MIIBdjCCAR2gAwIBAgIBATAKBggqhkjOPQQDAjAUMRIwEAYDVQQDDAkxMjcuMC4w
LjEwIBcNMDAwMTAxMDAwMDAwWhgPMjEwMDAxMDEwMDAwMDBaMBQxEjAQBgNVBAMM
CTEyNy4wLjAuMTBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABEvyBYtSRnv+YI+v
fY0G8o7md/oAVzYBJJ3gdcz1zE1RmPQP2AsdO0IFYle3fNqHjcJ4Jq1Uh+YheupG
mNfatvujXjBcMBoGA1UdEQQTMBGHBH8AAAGCCWxvY2FsaG9zdDAPBgNVHRMBAf8E
BTADAQH/MA4GA1UdDwEB/wQEAwIChDAdBgNVHQ4EFgQUm1F4SWdNTz2EklRyRBHU
WwAOaVIwCgYIKoZIzj0EAwIDRwAwRAIgBm0zVy1V+m4QsT3CWkjTPLDQKeV4Bduw
v+avRLlMK2YCIHufx3+ZUit99O0fnHAcNq89ab0sVkf4xncWxFJq/DDC
-----END CERTIFICATE-----
)";

constexpr const char* kPrivateKeyPem = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgm8H1JQ0wesC6RsAY
m7cLWcWXrlZ3d49u2Nt7KoKFITehRANCAARL8gWLUkZ7/mCPr32NBvKO5nf6AFc2
ASSd4HXM9cxNUZj0D9gLHTtCBWJXt3zah43CeCatVIfmIXrqRpjX2rb7
-----END PRIVATE KEY-----
)";

// Methods the routes serve; anything else (CONNECT from a client using us as a proxy) is only
// recorded, and answered 400 by the library.
bool isRoutedMethod(const std::string& method) {
    return method == "GET" || method == "HEAD" || method == "POST" || method == "PUT" || method == "DELETE" ||
           method == "PATCH" || method == "OPTIONS";
}

}  // namespace

struct LoopbackServer::Impl {
    Options options;
    std::unique_ptr<httplib::Server> server;
    std::thread listener;
    int port = -1;
    int listeningSocket = -1;
    std::string tlsFolder;

    mutable std::mutex mutex;
    std::map<std::string, std::function<LoopbackRoute(const LoopbackRequest&)>, std::less<>> handlers;
    std::vector<LoopbackRequest> history;
    std::condition_variable wake;
    bool stopping = false;
    bool stopped = false;

    // Sleeps unless the server stops first; false when it did.
    bool pause(std::chrono::milliseconds duration) {
        std::unique_lock lock(mutex);
        return !wake.wait_for(lock, duration, [&] { return stopping; });
    }

    static LoopbackRequest toRequest(const httplib::Request& request) {
        LoopbackRequest result;
        result.method = request.method;
        result.path = request.path;
        result.target = request.target;
        for (const auto& [name, value] : request.headers) result.headers.add(name, value);
        result.body = request.body;
        result.remotePort = request.remote_port;
        return result;
    }

    void serve(const httplib::Request& httpRequest, httplib::Response& response) {
        LoopbackRequest request = toRequest(httpRequest);
        std::function<LoopbackRoute(const LoopbackRequest&)> handler;
        {
            std::scoped_lock lock(mutex);
            history.push_back(request);
            if (auto it = handlers.find(request.path); it != handlers.end()) handler = it->second;
        }
        if (!handler) {
            response.status = 404;
            response.set_content("not found", "text/plain");
            return;
        }
        LoopbackRoute route = handler(request);
        if (route.latency.count() > 0 && !pause(route.latency)) {
            response.status = 503;
            return;
        }
        for (const auto& [name, value] : route.headers) response.headers.emplace(name, value);
        if (route.etag) {
            response.set_header("ETag", *route.etag);
            if (request.headers.get("If-None-Match") == route.etag) {
                response.status = 304;
                return;
            }
        }
        if (route.redirectTo) {
            response.set_redirect(*route.redirectTo, 302);
            return;
        }
        response.status = route.status;
        if (route.chunkSize == 0 && route.chunkDelay.count() == 0 && !route.chunked && !route.closeAfterBytes) {
            response.set_content(route.body, route.contentType);
            return;
        }
        deliverSlowly(route, response);
    }

    void deliverSlowly(const LoopbackRoute& route, httplib::Response& response) {
        auto body = std::make_shared<const std::string>(route.body);
        const std::size_t piece = route.chunkSize > 0 ? route.chunkSize : std::max<std::size_t>(body->size(), 1);
        const auto delay = route.chunkDelay;
        const std::size_t cutoff = route.closeAfterBytes.value_or(body->size());
        // Writes the next piece; false ends the response by closing the connection.
        auto nextPiece = [this, body, piece, delay, cutoff](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= cutoff) return false;
            if (delay.count() > 0 && !pause(delay)) return false;
            std::size_t length = std::min({piece, body->size() - offset, cutoff - offset});
            return sink.write(body->data() + offset, length);
        };
        if (route.chunked) {
            response.set_chunked_content_provider(
                route.contentType, [nextPiece, body](std::size_t offset, httplib::DataSink& sink) {
                    if (offset >= body->size()) {
                        sink.done();
                        return true;
                    }
                    return nextPiece(offset, sink);
                });
        } else {
            response.set_content_provider(
                body->size(), route.contentType,
                [nextPiece](std::size_t offset, std::size_t, httplib::DataSink& sink) { return nextPiece(offset, sink); });
        }
    }
};

LoopbackServer::LoopbackServer() : LoopbackServer(Options{}) {}

LoopbackServer::LoopbackServer(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = options;
    if (options.tls) {
        std::string pattern = (std::filesystem::temp_directory_path() / "vt-loopback-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a folder for the certificate");
        impl_->tlsFolder = pattern;
        writeFileAtomically(impl_->tlsFolder + "/loopback.crt", kCertificatePem);
        writeFileAtomically(impl_->tlsFolder + "/loopback.key", kPrivateKeyPem, 0600);
        auto server = std::make_unique<httplib::SSLServer>((impl_->tlsFolder + "/loopback.crt").c_str(),
                                                           (impl_->tlsFolder + "/loopback.key").c_str());
        if (!server->is_valid()) throw std::runtime_error("the loopback TLS server could not load its certificate");
        impl_->server = std::move(server);
    } else {
        impl_->server = std::make_unique<httplib::Server>();
    }
    httplib::Server& server = *impl_->server;
    const std::size_t workers = std::max<std::size_t>(options.workerThreads, 1);
    server.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    // Clients keep their connections; the library's default of 5 requests per connection
    // would make them reconnect all the time. Idle ones are dropped after 1 s, which also
    // bounds how long stop() waits for them.
    server.set_keep_alive_max_count(100000);
    server.set_keep_alive_timeout(1);
    // Headers and body go out in separate writes; with Nagle's algorithm the second waits
    // for the client's delayed acknowledgement, some 40 ms per response.
    server.set_tcp_nodelay(true);

    Impl* impl = impl_.get();
    auto serve = [impl](const httplib::Request& request, httplib::Response& response) { impl->serve(request, response); };
    server.Get(".*", serve);
    server.Post(".*", serve);
    server.Put(".*", serve);
    server.Patch(".*", serve);
    server.Delete(".*", serve);
    server.Options(".*", serve);
    server.set_pre_routing_handler([impl](const httplib::Request& request, httplib::Response&) {
        if (!isRoutedMethod(request.method)) {
            std::scoped_lock lock(impl->mutex);
            impl->history.push_back(Impl::toRequest(request));
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    server.set_socket_options([impl](int socket) {
        httplib::default_socket_options(socket);
        impl->listeningSocket = socket;
    });
    impl_->port = server.bind_to_any_port("127.0.0.1");
    if (impl_->port <= 0) throw std::runtime_error("the loopback server could not bind a port");
    // The library listens with a backlog of 5. A burst of clients connecting at once overflows
    // it, and every connection attempt dropped that way costs the client a one-second
    // retransmission; listening again widens the queue.
    if (impl_->listeningSocket >= 0) ::listen(impl_->listeningSocket, SOMAXCONN);
    impl_->listener = std::thread([impl] { impl->server->listen_after_bind(); });
    // stop() only takes effect once the accept loop runs.
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackServer::~LoopbackServer() {
    stop();
    if (!impl_->tlsFolder.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(impl_->tlsFolder, ignored);
    }
}

void LoopbackServer::setRoute(std::string path, LoopbackRoute route) {
    setHandler(std::move(path), [route = std::move(route)](const LoopbackRequest&) { return route; });
}

void LoopbackServer::setHandler(std::string path, std::function<LoopbackRoute(const LoopbackRequest&)> handler) {
    std::scoped_lock lock(impl_->mutex);
    impl_->handlers[std::move(path)] = std::move(handler);
}

int LoopbackServer::port() const noexcept { return impl_->port; }

std::string LoopbackServer::origin() const {
    return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::string LoopbackServer::url(std::string_view target) const { return origin() + std::string(target); }

std::string LoopbackServer::certificatePath() const {
    return impl_->tlsFolder.empty() ? std::string() : impl_->tlsFolder + "/loopback.crt";
}

std::vector<LoopbackRequest> LoopbackServer::requests() const {
    std::scoped_lock lock(impl_->mutex);
    return impl_->history;
}

std::size_t LoopbackServer::requestCount(std::string_view path) const {
    std::scoped_lock lock(impl_->mutex);
    return static_cast<std::size_t>(std::count_if(impl_->history.begin(), impl_->history.end(),
                                                  [&](const LoopbackRequest& request) { return request.path == path; }));
}

void LoopbackServer::stop() {
    {
        std::scoped_lock lock(impl_->mutex);
        if (impl_->stopped) return;
        impl_->stopped = true;
        impl_->stopping = true;
    }
    impl_->wake.notify_all();
    impl_->server->stop();
    if (impl_->listener.joinable()) impl_->listener.join();
}

}  // namespace vt::testing
