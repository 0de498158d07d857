// The harness of the self-upgrade tests: a private /var/cache, stand-in
// installers written as shell scripts, and a loopback HTTP server whose
// answers each test sets.
#ifndef QV_TESTS_UPDATES_UPGRADE_FIXTURE_H
#define QV_TESTS_UPDATES_UPGRADE_FIXTURE_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "system/saved_args.h"
#include "common/log.h"
#include "sources/curl_downloader.h"
#include "system/digest.h"
#include "tests/support/test_support.h"
#include "updates/self_upgrade.h"

namespace upgradetest {

const char* const cache = "/var/cache/quorvance_installer/";

// The text of a stand-in installer: it prints `version` when asked for it
// (or exits with status 3 when `version` is empty) and otherwise writes its
// arguments, one a line, and then the variables the tests look at into the
// file named by QV_TEST_RECORD, and exits with status 7.
inline std::string installer(const std::string& version) {
    std::string answer = version.empty() ? "exit 3" : "echo '" + version + "'; exit 0";
    return "#!/bin/sh\n"
           "if [ \"$1\" = --print-version-of-this-binary ]; then " + answer + "; fi\n"
           "{ for a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done\n"
           "  printf 'MARK=%s\\n' \"$QV_TEST_MARK\"\n"
           "  printf 'SECRETS=%s\\n' \"$VELOCAMP_SECRET_ARGS\"; } > \"$QV_TEST_RECORD\"\n"
           "exit 7\n";
}

inline std::string md5_of(const std::string& path) {
    return md5_file_string(path);
}

inline mode_t mode_of(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The entries of the cache directory, sorted.
inline std::vector<std::string> cache_entries() {
    std::vector<std::string> names;
    const std::string out = testsupport::shell("ls -A /var/cache/quorvance_installer 2>/dev/null");
    std::string::size_type start = 0;
    while (start < out.size()) {
        std::string::size_type end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        if (end > start) names.push_back(out.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

// Runs `body` in an isolated child with an empty tmpfs over /var/cache, the
// log kept in memory at debug level, and no retry pauses for downloads.
// Returns the child's status; 77 when namespaces cannot be made.
inline int run_with_cache(const std::function<void()>& body) {
    return testsupport::run_isolated([&] {
        if (!testsupport::mount_tmpfs("/var/cache", "mode=0755")) ::_exit(77);
        for (const char* name : {"VELOCAMP_SECRET_ARGS", "QV_TEST_MARK", "QV_TEST_RECORD"}) ::unsetenv(name);
        Log::file_level = 3;
        Log::pending.str("");
        CurlDownloader::timing.retry_pause_ms = 0;
        CurlDownloader::timing.connect_timeout_s = 10;
        CurlDownloader::timing.stall_seconds = 10;
        body();
    });
}

inline std::string logged() {
    return Log::pending.str();
}

// A command line with stable storage, saved as the program's own.
class Args {
public:
    explicit Args(const std::vector<std::string>& words) : words_(words) {
        for (std::string& w : words_) ptrs_.push_back(&w[0]);
        ptrs_.push_back(nullptr);
        save_arguments(static_cast<int>(words_.size()), ptrs_.data());
    }
    ~Args() { save_arguments(0, nullptr); }
    char** argv() { return ptrs_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<char*> ptrs_;
};

// An HTTP/1.0 server on a free loopback port, one request per connection.
class Server {
public:
    struct Reply {
        std::string body;
        int status = 200;
        // Promise twice the body, send it, then close: a transfer dropped
        // midway.
        bool drop = false;
    };

    Server() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            std::abort();
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Server() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The update source's catalogue URL; files lie below "/src/".
    std::string source() const { return "http://127.0.0.1:" + std::to_string(port_) + "/src/products.inf3"; }

    void put(const std::string& path, const Reply& reply) {
        std::lock_guard<std::mutex> lock(mutex_);
        replies_[path] = reply;
    }
    void put_file(const std::string& path, const std::string& body) {
        Reply r;
        r.body = body;
        put(path, r);
    }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        for (;;) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::string request;
            char buf[4096];
            ssize_t n;
            while (request.find("\r\n\r\n") == std::string::npos && (n = ::read(c, buf, sizeof buf)) > 0)
                request.append(buf, n);
            const std::string::size_type sp = request.find(' ');
            const std::string path = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
            Reply reply;
            reply.status = 404;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(path);
                if (replies_.count(path)) reply = replies_[path];
            }
            const size_t promised = reply.drop ? reply.body.size() * 2 : reply.body.size();
            const std::string head = "HTTP/1.0 " + std::to_string(reply.status) + " X\r\nContent-Length: " +
                                     std::to_string(promised) + "\r\nConnection: close\r\n\r\n";
            const std::string out = head + reply.body;
            if (::write(c, out.data(), out.size()) < 0) {
            }
            ::close(c);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::map<std::string, Reply> replies_;
    std::vector<std::string> requests_;
};

} // namespace upgradetest

#endif
