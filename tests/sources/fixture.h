// The common ground of the network tests: a served directory, the servers
// started on first use, short waits, no proxy from the environment.
#ifndef QV_TESTS_SOURCES_FIXTURE_H
#define QV_TESTS_SOURCES_FIXTURE_H

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/log.h"
#include "messages/messages.h"
#include "sources/curl_downloader.h"
#include "sources/downloader.h"
#include "system/progress.h"
#include "tests/sources/servers.h"
#include "tests/support/test_support.h"

class NetTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ftp_proxy", "FTP_PROXY",
                              "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            ::unsetenv(v);
        CurlDownloader::timing = CurlDownloader::Timing();
        CurlDownloader::timing.retry_pause_ms = 10;
        // A real FTP server's greeting is never waited for in vain, however
        // busy the machine; the tests of the greeting time shorten it.
        CurlDownloader::timing.ftp_greeting_s = 30;
        Downloader::setProxy("", 0);
        Downloader::setProxyAuth("", "");
        resetTermination();
        Messages::get("download_file");  // the catalogue's own start-up lines go first
        Log::summary.str("");
        Log::pending.str("");
        Log::file_level = 3;
        served = root.path() + "/served";
        target = root.path() + "/target";
        ::mkdir(served.c_str(), 0755);
        ::mkdir(target.c_str(), 0755);
    }
    void TearDown() override {
        CurlDownloader::timing = CurlDownloader::Timing();
        Downloader::setProxy("", 0);
        Downloader::setProxyAuth("", "");
        resetTermination();
    }

    servers::Server& http() {
        if (!http_) http_.reset(new servers::Server("http", served));
        return *http_;
    }
    servers::Server& https() {
        if (!https_) {
            servers::make_certificate(root.path());
            https_.reset(new servers::Server("https", served, root.file("cert.pem"), root.file("key.pem")));
        }
        return *https_;
    }
    servers::Server& ftp() {
        if (!ftp_) ftp_.reset(new servers::Server("ftp", served));
        return *ftp_;
    }
    std::string cert() { return root.file("cert.pem"); }

    // How often the HTTP server was asked for exactly this path.
    int requests(const std::string& path) {
        std::istringstream lines(servers::request_log(http().port()));
        int n = 0;
        for (std::string line; std::getline(lines, line);) n += line == path;
        return n;
    }
    int total_requests() {
        const std::string log = servers::request_log(http().port());
        return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
    }
    void serve(const std::string& name, const std::string& content) {
        testsupport::write_file(served + "/" + name, content);
    }
    // Everything logged at any level so far.
    static std::string logged() { return Log::summary.str() + Log::pending.str(); }

    testsupport::TempDir root;
    std::string served;
    std::string target;

private:
    std::unique_ptr<servers::Server> http_, https_, ftp_;
};

#endif
