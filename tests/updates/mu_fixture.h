// The harness of the micro-update tests: an isolated child with /etc and
// /usr/sbin overlaid (stand-in tools and the namespace's own user files go
// there), a private /root for the installed-patches database, a target tree
// of its own, and published files served over loopback HTTP.
#ifndef QV_TESTS_UPDATES_MU_FIXTURE_H
#define QV_TESTS_UPDATES_MU_FIXTURE_H

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/log.h"
#include "messages/messages.h"
#include "sources/curl_downloader.h"
#include "sources/downloader.h"
#include "sources/file_fetcher.h"
#include "system/digest.h"
#include "system/source_url.h"
#include "tests/sources/servers.h"
#include "tests/support/overlay.h"
#include "tests/support/test_support.h"

namespace mutest {

struct Env {
    std::string served;  // what the server publishes
    std::string tree;    // the target tree of the test
    std::string cache;   // the fetcher's target directory
    std::unique_ptr<servers::Server> server;

    std::string base() const { return server->base() + "files/"; }
    FileFetcher fetcher() const {
        FileFetcher f(SourceUrl(base()), cache);
        f.quiet = true;
        return f;
    }
    // Publishes the file and returns its MD5.
    std::string serve(const std::string& name, const std::string& content) const {
        const std::string path = served + "/" + name;
        testsupport::shell("mkdir -p \"$(dirname '" + path + "')\"");
        testsupport::write_file(path, content);
        return md5_file_string(path);
    }
    // How often the server was asked for the path ("/name").
    int requests(const std::string& path) const {
        std::istringstream lines(servers::request_log(server->port()));
        int n = 0;
        for (std::string line; std::getline(lines, line);) n += line == "/files" + path;
        return n;
    }
};

// The lines a stand-in tool recorded: "<argument count>|<first argument>".
const char* const restorecon_record = "/tmp/restorecon.record";
inline void install_restorecon() {
    testsupport::write_file("/usr/sbin/restorecon",
                            "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> /tmp/restorecon.record\n");
    ::chmod("/usr/sbin/restorecon", 0755);
}

inline std::string logged() {
    return Log::summary.str() + Log::pending.str();
}

// Runs `body` as described above; the test is skipped when namespaces or
// overlays cannot be made.
inline void run(const std::function<void(Env&)>& body, std::vector<std::string> dirs = {"/etc", "/usr/sbin"}) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    testsupport::OverlayOptions options;
    options.dirs = dirs;
    const int status = testsupport::run_overlaid(options, [&](const std::string& scratch) {
        if (!testsupport::mount_tmpfs("/root", "mode=0700")) ::_exit(77);
        for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            ::unsetenv(v);
        Downloader::setProxy("", 0);
        CurlDownloader::timing.retry_pause_ms = 0;
        CurlDownloader::timing.connect_timeout_s = 10;
        Messages::get("download_file");
        Log::file_level = 3;
        Log::pending.str("");
        Log::summary.str("");
        Env env;
        env.served = scratch + "/served";
        env.tree = scratch + "/tree";
        env.cache = scratch + "/cache";
        for (const std::string& d : {env.served, env.tree, env.cache}) ::mkdir(d.c_str(), 0755);
        env.server.reset(new servers::Server("http", env.served));
        try {
            body(env);
        } catch (const error& e) {
            ADD_FAILURE() << "error: " << e.message();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "exception: " << e.what();
        }
    });
    if (status == 77) GTEST_SKIP() << "no namespaces or overlays";
    EXPECT_EQ(status, 0);
}

inline mode_t mode_of(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The entries of a directory, sorted, blank-separated.
inline std::string listing(const std::string& dir) {
    std::string out = testsupport::shell("ls -A '" + dir + "' | tr '\\n' ' '");
    return out;
}

} // namespace mutest

#endif
