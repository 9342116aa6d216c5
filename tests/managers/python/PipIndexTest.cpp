#include "managers/python/PipIndex.hpp"

#include <gtest/gtest.h>

#include "PipTestSupport.hpp"
#include "support/RecordingFileSystem.hpp"
#include "support/ScopedEnvironment.hpp"

namespace vt {
namespace {

const std::string kHome = "/home/user";
const std::string kPyPI = "https://pypi.org/simple/";

struct Configured {
    testing::RecordingFileSystem files;
    PipIndex::Environment environment = piptest::pyenvEnvironment();
    testing::ScopedEnvironment noPipCert{"PIP_CERT", nullptr};
    testing::ScopedEnvironment noRequestsBundle{"REQUESTS_CA_BUNDLE", nullptr};
    testing::ScopedEnvironment noCurlBundle{"CURL_CA_BUNDLE", nullptr};
    std::optional<PipIndex::Settings> settings() const {
        return PipIndex::settingsFor(environment, kHome, kPyPI, files);
    }
};

TEST(PipIndexTest, SettingsAreReadFromPipsFilesInPipsOrder) {
    Configured c;
    ASSERT_EQ(c.settings(), (PipIndex::Settings{{kPyPI}, false, std::nullopt}));

    // System-wide, then the user's (the old place, then the new), then the environment's own;
    // the [list] section over [global] wherever it is.
    c.files.addFile("/etc/pip.conf", "[global]\nindex-url = https://system.example/simple\npre = yes\n"
                                     "cert = /etc/ssl/company.pem\n");
    c.files.addFile(kHome + "/.pip/pip.conf", "[list]\nindex_url = https://list.example/simple\n");
    c.files.addFile(kHome + "/.config/pip/pip.conf",
                    "# mirrors\n[global]\nindex-url: https://user.example/simple\nextra-index-url =\n"
                    "    https://extra-one.example/simple\n    https://extra-two.example/simple\n"
                    "disable-pip-version-check = true\ntimeout = 60\n");
    c.files.addFile(c.environment.prefix + "/pip.conf", "[global]\npre = off\n[install]\nfind-links = /srv/wheels\n");
    EXPECT_EQ(c.settings(), (PipIndex::Settings{{"https://list.example/simple", "https://extra-one.example/simple",
                                                 "https://extra-two.example/simple"},
                                                false,
                                                "/etc/ssl/company.pem"}));

    testing::ScopedEnvironment cert{"PIP_CERT", "/tmp/pip-cert.pem"};
    EXPECT_EQ(c.settings()->caFile, "/tmp/pip-cert.pem");
    c.files.addFile(c.environment.prefix + "/pip.conf", "[list]\nno-index = 1\n");
    EXPECT_TRUE(c.settings()->indexUrls.empty());
}

TEST(PipIndexTest, WhatOnlyPipCanDoIsLeftToPip) {
    for (const char* conf :
         {"[global]\nfind-links = /srv/wheels\n", "[global]\ntrusted-host = mirror.example\n",
          "[list]\nclient-cert = /home/user/me.pem\n", "[global]\nindex-url = https://me:secret@mirror.example/simple\n",
          "[global]\nextra-index-url = file:///srv/index\n", "[global]\nkeyring-provider = subprocess\n",
          "[global]\npre = sometimes\n"}) {
        Configured c;
        c.files.addFile(kHome + "/.config/pip/pip.conf", conf);
        EXPECT_EQ(c.settings(), std::nullopt) << conf;
    }
    Configured c;
    c.files.addFile(kHome + "/.netrc", "machine mirror.example login me password secret\n");
    EXPECT_EQ(c.settings(), std::nullopt);
}

TEST(PipIndexTest, PagesAreReadInBothFormsAndTheNewestVersionIsOneTheEnvironmentCanInstall) {
    const std::string json = R"({"meta": {"api-version": "1.1"}, "name": "demo", "files": [
        {"filename": "demo-1.0.tar.gz", "url": "https://files.example/demo-1.0.tar.gz", "requires-python": null, "yanked": false},
        {"filename": "demo-1.1-py3-none-any.whl", "url": "x", "requires-python": ">=3.8", "yanked": "broken build"},
        {"url": "https://files.example/packages/demo-1.2.zip#sha256=ab", "yanked": true},
        {"filename": 7}, "not a file"]})";
    EXPECT_EQ(PipIndex::linksOfPage("application/vnd.pypi.simple.v1+json", json),
              (std::vector<PipIndex::Link>{{"demo-1.0.tar.gz", std::nullopt, false},
                                           {"demo-1.1-py3-none-any.whl", ">=3.8", true},
                                           {"demo-1.2.zip", std::nullopt, true}}));

    const std::string html =
        "<!DOCTYPE html><html><head><title>Links for demo</title></head><body><h1>Links for demo</h1>\n"
        "<a href=\"https://files.example/p/demo-1.0.tar.gz#sha256=00\" data-requires-python=\"&gt;=3.7,&lt;4\">"
        "demo-1.0.tar.gz</a><br/>\n"
        "<A HREF='../../files/demo-1.1%2Blocal-py3-none-any.whl' data-yanked>x</A>\n"
        "<a data-dist-info-metadata=\"sha256=1\" href=/files/demo-1.2.tar.gz>demo</a><abbr>not a link</abbr>\n"
        "<a name=\"anchor-without-href\">\n<a href=\"";
    EXPECT_EQ(PipIndex::linksOfPage("text/html; charset=utf-8", html),
              (std::vector<PipIndex::Link>{{"demo-1.0.tar.gz", ">=3.7,<4", false},
                                           {"demo-1.1+local-py3-none-any.whl", std::nullopt, true},
                                           {"demo-1.2.tar.gz", std::nullopt, false}}));
    EXPECT_TRUE(PipIndex::linksOfPage("application/json", json).empty());
    EXPECT_TRUE(PipIndex::linksOfPage("application/vnd.pypi.simple.v1+json", "{\"files\": 3").empty());
    EXPECT_EQ(PipIndex::pageUrl("https://mirror.example/simple//", "Zope.Interface"),
              "https://mirror.example/simple/zope-interface/");

    PipIndex::Target target{.minor = 11, .micro = 7, .machine = "x86_64", .glibc = std::make_pair(2, 36), .macOS = false};
    auto newest = [&](const std::vector<PipIndex::Link>& links, bool pre = false) {
        std::optional<pep440::Version> found = PipIndex::newest("Foo.Bar", links, target, pre);
        return found ? found->text() : std::string("none");
    };
    EXPECT_EQ(newest({{"foo_bar-1.0-py3-none-any.whl"}, {"foo-bar-1.2.tar.gz"}, {"Foo.Bar-1.1.zip"}}), "1.2");
    // Files this Python cannot use, or of another project.
    for (const char* file : {"foo_bar-2.0-cp312-cp312-manylinux_2_17_x86_64.whl", "foo_bar-2.0-cp311-cp311-win_amd64.whl",
                             "foo_bar-2.0-cp311-cp311-manylinux_2_39_x86_64.whl", "foo_bar-2.0-py2-none-any.whl",
                             "foo_bar-2.0-cp311-cp311-manylinux_2_17_aarch64.whl", "foo_bar-2.0-cp311-cp311-any.whl",
                             "foo_bar-2.0-py312-none-any.whl", "foo_bar-2.0-cp310-none-any.whl",
                             "foo_bar_baz-2.0-py3-none-any.whl", "foo-bar-baz-2.0.tar.gz", "foo_bar-2.0.exe",
                             "foo_bar-2.0-py3-none-any.whl.metadata", "foo-bar-.tar.gz", "foo-bar-two.tar.gz"})
        EXPECT_EQ(newest({{"foo_bar-1.0-py3-none-any.whl"}, {file}}), "1.0") << file;
    // And files it can.
    for (const char* file : {"foo_bar-2.0-cp311-cp311-manylinux_2_17_x86_64.manylinux2014_x86_64.whl",
                             "foo_bar-2.0-cp37-abi3-manylinux1_x86_64.whl", "foo_bar-2.0-py2.py3-none-any.whl",
                             "foo_bar-2.0-1build-py310-none-linux_x86_64.whl", "foo_bar-2.0-cp311-none-any.whl",
                             "foo-bar-2.0.tar.bz2"})
        EXPECT_EQ(newest({{"foo_bar-1.0-py3-none-any.whl"}, {file}}), "2.0") << file;
    // Yanked files, a Requires-Python this one misses, pre-releases unless asked for.
    EXPECT_EQ(newest({{"foo-bar-1.0.tar.gz"}, {"foo-bar-3.0.tar.gz", std::nullopt, true}}), "1.0");
    EXPECT_EQ(newest({{"foo-bar-1.0.tar.gz", ">=3.8"}, {"foo-bar-3.0.tar.gz", ">=3.12"}}), "1.0");
    EXPECT_EQ(newest({{"foo-bar-1.0.tar.gz"}, {"foo-bar-3.0.tar.gz", "not a specifier"}}), "3.0");
    EXPECT_EQ(newest({{"foo-bar-1.0.tar.gz"}, {"foo-bar-3.0rc1.tar.gz"}, {"foo-bar-3.0.dev2.tar.gz"}}), "1.0");
    EXPECT_EQ(newest({{"foo-bar-1.0.tar.gz"}, {"foo-bar-3.0rc1.tar.gz"}, {"foo-bar-3.0.dev2.tar.gz"}}, true), "3.0rc1");
    EXPECT_EQ(newest({{"foo-bar-3.0rc1.tar.gz"}}), "none");
    // A micro version not known lets a bound on it pass.
    target.micro.reset();
    EXPECT_EQ(newest({{"foo-bar-1.0.tar.gz"}, {"foo-bar-3.0.tar.gz", ">=3.11.9"}}), "3.0");
    EXPECT_EQ(newest({{"foo-bar-1.0.tar.gz"}, {"foo-bar-3.0.tar.gz", ">=3.12"}}), "1.0");
}

TEST(PipIndexTest, TheTargetComesFromTheEnvironment) {
    testing::RecordingFileSystem files;
    PipIndex::Environment pyenv = piptest::pyenvEnvironment();
    PipIndex::Target target = PipIndex::targetOf(pyenv, files);
    EXPECT_EQ(target.minor, 11);
    EXPECT_EQ(target.micro, 7);  // from ~/.pyenv/versions/3.11.7
    EXPECT_FALSE(target.machine.empty());

    PipIndex::Environment venv = pyenv;
    venv.interpreter = "/home/user/project/.venv/bin/python3";
    venv.prefix = "/home/user/project/.venv";
    venv.isVirtual = true;
    files.addFile("/home/user/project/.venv/pyvenv.cfg", "home = /usr/bin\nversion_info = 3.11.2.final.0\n");
    EXPECT_EQ(PipIndex::targetOf(venv, files).micro, 2);
    PipIndex::Environment system = piptest::systemEnvironment();
    EXPECT_EQ(PipIndex::targetOf(system, files).micro, std::nullopt);
}

}  // namespace
}  // namespace vt
