#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <map>
#include <set>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>

#include "messages/messages.h"
#include "system/digest.h"
#include "common/stop.h"
#include "system/fileops.h"
#include "tests/sources/fixture.h"
#include "tests/support/patience.h"

namespace {
namespace curl_downloader_test {

namespace {

using testsupport::formatted;
using testsupport::read_file;

// A loopback port that answers every connection alike, as a server of
// another protocol does: it reads the request (when it waits for one),
// sends its bytes, then closes, resets or keeps the connection. It counts
// the connections it took.
class ForeignPort : public servers::SilentPort {
public:
    enum class End { close, reset, keep };
    ForeignPort(bool awaitRequest, std::string reply, End end)
        : awaitRequest_(awaitRequest), reply_(std::move(reply)), end_(end), thread_([this] { serve(); }) {}
    ~ForeignPort() {
        stop_ = true;
        thread_.join();
        for (int fd : kept_) ::close(fd);
    }
    int connections() const { return connections_; }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) != 1) continue;
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            ++connections_;
            if (awaitRequest_) {
                std::string request;
                char buf[1024];
                pollfd q{c, POLLIN, 0};
                while (request.find("\r\n\r\n") == std::string::npos && ::poll(&q, 1, 5000) == 1) {
                    const ssize_t n = ::read(c, buf, sizeof buf);
                    if (n <= 0) break;
                    request.append(buf, static_cast<size_t>(n));
                }
            }
            if (!reply_.empty() && ::write(c, reply_.data(), reply_.size()) < 0) {
            }
            if (end_ == End::keep) {
                kept_.push_back(c);
                continue;
            }
            if (end_ == End::reset) {
                const linger now{1, 0};
                ::setsockopt(c, SOL_SOCKET, SO_LINGER, &now, sizeof now);
            }
            ::close(c);
        }
    }

    const bool awaitRequest_;
    const std::string reply_;
    const End end_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::vector<int> kept_;
    std::thread thread_;
};

// The first bytes of a TLS server's fatal alert (protocol version).
const std::string tls_alert("\x15\x03\x03\x00\x02\x02\x46", 7);

class CurlDownloaderTest : public NetTest {
protected:
    // Downloads base + relative into target/name; rethrows what download throws.
    void fetch(const std::string& base, const std::string& relative, const std::string& name = "out") {
        std::unique_ptr<Downloader> d(Downloader::create(target + "/" + name, relative));
        d->addSource(base);
        if (!user.empty()) d->setAuth(user, password);
        d->download();
        lastWrittenMd5 = d->writtenMd5();
    }
    std::string lastWrittenMd5;
    // The `http_error` of a download that must fail.
    http_error failure(const std::string& base, const std::string& relative) {
        try {
            fetch(base, relative);
        } catch (const http_error& e) {
            return e;
        } catch (const error& e) {
            ADD_FAILURE() << "plain error instead of http_error: " << e.message();
            return http_error(0, 0, 0, 0, "", -1);
        }
        ADD_FAILURE() << "download of " << relative << " did not fail";
        return http_error(0, 0, 0, 0, "", -1);
    }
    static int retry_lines() {
        const std::string s = Log::summary.str();
        int n = 0;
        for (std::string::size_type at = 0; (at = s.find(" is tried again in ", at)) != std::string::npos; ++at) ++n;
        return n;
    }

    std::string user, password;
};

TEST_F(CurlDownloaderTest, RefusedAnswersEndAfterOneAttempt) {
    for (int code : {404, 401, 403, 418}) {
        SCOPED_TRACE(code);
        const std::string path = "status/" + std::to_string(code);
        const http_error e = failure(http().base(), path);
        EXPECT_EQ(e.code, code);
        EXPECT_EQ(e.url, http().base() + path);
        EXPECT_EQ(std::make_tuple(e.e_class, e.e_rep, e.e_sys, e.e_supp), std::make_tuple(1, 2, 1, 2));
        EXPECT_EQ(e.message().find(formatted("err_pkg_dwnld", http().base() + path, "")), 0u) << e.message();
        EXPECT_EQ(requests("/" + path), 1);
    }
    EXPECT_EQ(retry_lines(), 0);
}

TEST_F(CurlDownloaderTest, ServerErrorIsTriedFourTimes) {
    const http_error e = failure(http().base(), "status/500");
    EXPECT_EQ(e.code, 500);
    EXPECT_EQ(requests("/status/500"), 4);
    EXPECT_EQ(retry_lines(), 3);
}

// The connection kept for the next transfer reaches no command the
// installer starts: libcurl's sockets are opened close-on-exec.
TEST_F(CurlDownloaderTest, KeptConnectionsAreNotInherited) {
    testsupport::write_file(served + "/file", "content");
    const int port = http().port();
    // This process's sockets to the server.
    auto toServer = [port] {
        std::set<int> found;
        for (int fd = 3; fd < 1024; ++fd) {
            sockaddr_storage peer{};
            socklen_t size = sizeof peer;
            if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.ss_family != AF_INET) continue;
            if (ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port) == port) found.insert(fd);
        }
        return found;
    };
    fetch(http().base(), "files/file");
    EXPECT_EQ(read_file(target + "/out"), "content");
    const std::set<int> kept = toServer();
    EXPECT_FALSE(kept.empty()) << "no connection kept";
    const std::map<int, std::string> inheritable = testsupport::inheritable_descriptors();
    for (int fd : kept) EXPECT_EQ(inheritable.count(fd), 0u) << fd;
}

TEST_F(CurlDownloaderTest, RetryStartsFromAnEmptyFile) {
    // The first answer breaks off halfway, the second is whole and shorter;
    // the larger case is hashed on a worker thread in both attempts.
    struct Case {
        const char* path;
        size_t second;
    } cases[] = {
        {"flaky/one?long=100000&short=1000", 1000},
        {"flaky/two?long=8000000&short=3000000", 3000000},
    };
    int retries = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        fetch(http().base(), c.path);
        EXPECT_EQ(read_file(target + "/out"), std::string(c.second, 'B'));
        // The digest taken while writing covers the second answer only.
        EXPECT_EQ(lastWrittenMd5, md5_file_string(target + "/out"));
        EXPECT_EQ(requests(std::string("/") + c.path), 2);
        EXPECT_EQ(retry_lines(), ++retries);
    }
}

// Every download has a bound: an answer that goes on past it is stopped in
// its first attempt and leaves an empty file; one within it is kept whole.
TEST_F(CurlDownloaderTest, AnswersAreStoppedAtTheirBound) {
    struct Case {
        const char* path;
        uint64_t bound;
        bool fits;
    } cases[] = {
        {"endless", 1048576, false},       // no length given: stopped while it streams
        {"gen/3000000", 1048576, false},   // a length above the bound: refused at once
        {"gen/1048577", 1048576, false},   // one byte too many
        {"gen/1048576", 1048576, true},    // exactly the bound
        {"gen/200000", 0, true},           // the default bound
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string out = target + "/bounded";
        std::unique_ptr<Downloader> d(Downloader::create(out, c.path));
        d->addSource(http().base());
        d->setMaxSize(c.bound);
        EXPECT_EQ(d->getMaxSize(), c.bound ? c.bound : Downloader::default_max_size);
        const int before = retry_lines();
        if (c.fits) {
            d->download();
            EXPECT_EQ(static_cast<uint64_t>(fileops::file_size(out)), std::stoull(std::string(c.path).substr(4)));
            continue;
        }
        try {
            d->download();
            ADD_FAILURE() << "downloaded";
        } catch (const error& e) {
            EXPECT_EQ(e.message().find(formatted("err_pkg_dwnld", http().base() + c.path,
                                                 "the file is larger than " + std::to_string(c.bound) + " bytes")),
                      0u)
                << e.message();
            EXPECT_EQ(e.e_class, 1);
        }
        EXPECT_EQ(fileops::file_size(out), 0u);
        EXPECT_EQ(requests(std::string("/") + c.path), 1);
        EXPECT_EQ(retry_lines(), before);
    }
}

TEST_F(CurlDownloaderTest, StalledTransferFailsLikeATimeOut) {
    CurlDownloader::timing.stall_seconds = 1;
    const http_error e = failure(http().base(), "stall");
    EXPECT_EQ(requests("/stall"), 4);
    EXPECT_NE(e.message().find("Operation too slow"), std::string::npos) << e.message();
}

// A local path as the path of a file URL (blanks percent-encoded, so the
// checkout may lie in a path with a space).
std::string url_path(const std::string& path) {
    std::string out;
    for (char c : path) out += c == ' ' ? std::string("%20") : std::string(1, c);
    return out;
}

TEST_F(CurlDownloaderTest, RedirectsStayWithinTheNetworkProtocols) {
    serve("file.txt", "served content");
    CurlDownloader::timing.ca_file = cert();
    const std::string local_secret = root.file("local.txt");
    testsupport::write_file(local_secret, "local content");
    // From an HTTPS source only to HTTPS: the source stays authenticated.
    struct Case {
        std::string from;
        std::string to;
        bool ok;
    } cases[] = {
        {http().base(), http().base() + "files/file.txt", true},
        {http().base(), https().base() + "files/file.txt", true},
        {http().base(), "file://" + url_path(local_secret), false},
        {https().base(), https().base() + "files/file.txt", true},
        {https().base(), http().base() + "files/file.txt", false},
        {"HTTPS" + https().base().substr(5), http().base() + "files/file.txt", false},
        {https().base(), ftp().base() + "file.txt", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from + " to " + c.to);
        ::unlink((target + "/out").c_str());
        const std::string relative = "redirect?to=" + c.to;
        if (c.ok) {
            fetch(c.from, relative);
            EXPECT_EQ(read_file(target + "/out"), "served content");
        } else {
            const http_error e = failure(c.from, relative);
            EXPECT_EQ(e.code, 302);
            EXPECT_EQ(read_file(target + "/out"), "");
        }
    }
}

TEST_F(CurlDownloaderTest, HttpsNeedsATrustedCertificate) {
    serve("file.txt", "tls content");
    const http_error e = failure(https().base(), "files/file.txt");
    EXPECT_EQ(e.code, 0);
    EXPECT_NE(e.message().find("certificate"), std::string::npos) << e.message();

    CurlDownloader::timing.ca_file = cert();
    fetch(https().base(), "files/file.txt");
    EXPECT_EQ(read_file(target + "/out"), "tls content");
}

// A scheme that does not fit the server's port, and a certificate that is
// refused, fail in their first attempt, saying what to correct and not to
// try again later. (The FTP reply time is the one waited for a greeting
// that never comes; shortened here.)
TEST_F(CurlDownloaderTest, SchemeMixUpsAndRefusedCertificatesFailAtOnce) {
    CurlDownloader::timing.ftp_reply_s = 1;
    CurlDownloader::timing.ftp_greeting_s = 1;
    serve("file.txt", "content");
    const std::string plain = std::to_string(http().port());
    const std::string ftpPort = std::to_string(ftp().port());
    const struct {
        const char* what;
        std::string base;
        std::string relative;
        std::string says;
    } rows[] = {
        {"https:// to a plain HTTP port", "https://127.0.0.1:" + plain + "/", "files/file.txt",
         Messages::get("err_dwnld_not_tls")},
        {"ftp:// to a plain HTTP port", "ftp://127.0.0.1:" + plain + "/", "file.txt",
         formatted("err_dwnld_other_protocol", "FTP")},
        {"http:// to an FTP port", "http://127.0.0.1:" + ftpPort + "/", "file.txt",
         formatted("err_dwnld_other_protocol", "HTTP")},
        {"a certificate nothing here vouches for", https().base(), "files/file.txt",
         Messages::get("err_dwnld_cert_refused")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Log::summary.str("");
        const http_error e = failure(row.base, row.relative);
        EXPECT_EQ(e.message().find(formatted("err_pkg_dwnld", row.base + row.relative, "")), 0u) << e.message();
        EXPECT_NE(e.message().find(row.says), std::string::npos) << e.message();
        EXPECT_EQ(std::make_tuple(e.e_class, e.e_rep, e.e_supp), std::make_tuple(2, 1, 1));
        EXPECT_EQ(e.message().find(Messages::get("error_rep_again")), std::string::npos) << e.message();
        EXPECT_EQ(retry_lines(), 0) << Log::summary.str();
    }
    // The same https:// address once the certificate is trusted.
    CurlDownloader::timing.ca_file = cert();
    fetch(https().base(), "files/file.txt");
    EXPECT_EQ(read_file(target + "/out"), "content");
}

// A plain http:// request answered in TLS, and an ftp:// address whose
// server answers in another protocol, fail in their one and only attempt
// (one connection), naming the mix-up. A server that greets in FTP is no
// mix-up, however its answer goes on.
TEST_F(CurlDownloaderTest, PortsOfAnotherProtocolFailInTheirFirstAttempt) {
    CurlDownloader::timing.ftp_greeting_s = 1;
    using End = ForeignPort::End;
    const std::string tls = Messages::get("err_dwnld_speaks_tls");
    const std::string notFtp = formatted("err_dwnld_other_protocol", "FTP");
    const struct {
        const char* what;
        const char* scheme;
        bool awaitRequest;
        std::string reply;
        End end;
        std::string says;
    } rows[] = {
        {"http:// answered with a TLS alert", "http", true, tls_alert, End::close, tls},
        {"http:// answered in another protocol", "http", true, "SSH-2.0-OpenSSH_9.2\r\n", End::close,
         formatted("err_dwnld_other_protocol", "HTTP")},
        {"ftp:// greeted with an HTTP answer", "ftp", false, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n",
         End::keep, notFtp},
        {"ftp:// greeted with a TLS record", "ftp", false, tls_alert, End::keep, notFtp},
        {"ftp:// to a web server that waits for its request", "ftp", false, "", End::keep, notFtp},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Log::summary.str("");
        ForeignPort port(row.awaitRequest, row.reply, row.end);
        const std::string base = std::string(row.scheme) + "://127.0.0.1:" + std::to_string(port.port()) + "/";
        const http_error e = failure(base, "file.txt");
        EXPECT_EQ(e.message().find(formatted("err_pkg_dwnld", base + "file.txt", "")), 0u) << e.message();
        EXPECT_NE(e.message().find(row.says), std::string::npos) << e.message();
        EXPECT_EQ(e.message().find(Messages::get("error_rep_again")), std::string::npos) << e.message();
        EXPECT_EQ(port.connections(), 1);
        EXPECT_EQ(retry_lines(), 0) << Log::summary.str();
        EXPECT_EQ(read_file(target + "/out"), "");
    }
    // A reset after the answer has begun is no mix-up: it is tried again.
    Log::summary.str("");
    ForeignPort broken(true, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", End::reset);
    const http_error again = failure("http://127.0.0.1:" + std::to_string(broken.port()) + "/", "file.txt");
    EXPECT_EQ(again.message().find(tls), std::string::npos) << again.message();
    EXPECT_EQ(broken.connections(), CurlDownloader::attempts);
}

// A plain request whose connection is reset or closed before a byte of an
// answer is tried again as any broken transfer: a server restarting or a
// balancer draining does that now and then. TLS is named, at once, only
// when the port completes a TLS handshake (it is asked once a download).
TEST_F(CurlDownloaderTest, ABrokenOffRequestNamesTlsOnlyWhenThePortSpeaksIt) {
    using End = ForeignPort::End;
    const std::string tls = Messages::get("err_dwnld_speaks_tls");
    serve("file.txt", "served after a reset");
    serve("file.txt.__answer", "reset-once");
    ForeignPort resetting(true, "", End::reset);
    ForeignPort closing(true, "", End::close);
    const struct {
        const char* what;
        std::string base;
        int probe_ms;          // the time a handshake may take
        bool served;
        int retries;           // announced new attempts
        const ForeignPort* port;
        int connections;       // the attempts' and the one handshake's
        bool namesTls;
    } rows[] = {
        {"a server that resets its first connection", http().base() + "files/", 300, true, 1, nullptr, 0, false},
        {"a plain port that resets every request", "http://127.0.0.1:" + std::to_string(resetting.port()) + "/",
         300, false, 3, &resetting, CurlDownloader::attempts + 1, false},
        {"a plain port that closes every request unanswered",
         "http://127.0.0.1:" + std::to_string(closing.port()) + "/", 300, false, 3, &closing,
         CurlDownloader::attempts + 1, false},
        // The handshake is waited for as long as the machine needs.
        {"a port that speaks only TLS", "http://127.0.0.1:" + std::to_string(https().port()) + "/files/",
         testsupport::patience_seconds * 1000, false, 0, nullptr, 0, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Log::summary.str("");
        CurlDownloader::timing.tls_probe_ms = row.probe_ms;
        if (row.served) {
            fetch(row.base, "file.txt");
            EXPECT_EQ(read_file(target + "/out"), "served after a reset");
            EXPECT_EQ(requests("/files/file.txt"), 2);
        } else {
            const http_error e = failure(row.base, "file.txt");
            EXPECT_EQ(e.message().find(formatted("err_pkg_dwnld", row.base + "file.txt", "")), 0u) << e.message();
            EXPECT_EQ(e.message().find(tls) != std::string::npos, row.namesTls) << e.message();
            // A mix-up is the operator's to mend; a reset is worth another try later.
            EXPECT_EQ(std::make_tuple(e.e_class, e.e_rep), row.namesTls ? std::make_tuple(2, 1) : std::make_tuple(1, 2));
        }
        EXPECT_EQ(retry_lines(), row.retries) << Log::summary.str();
        if (row.port) {
            EXPECT_EQ(row.port->connections(), row.connections);
        }
    }
}

// The HTTP status speaks first: a 404 or 410 says the file is missing on
// the server, whatever the size of the error page against the file's
// bound, and is final (one request).
TEST_F(CurlDownloaderTest, AMissingFileIsNamedMissingWhateverItsPage) {
    serve("gone.txt", "once here");
    serve("gone.txt.__answer", "410");
    const struct {
        const char* path;
        int code;
        uint64_t bound;
    } rows[] = {
        {"status/404", 404, 5},       // the error page is larger than the bound
        {"status/410", 410, 5},
        {"status/410?size=2000", 410, 0},
        {"files/gone.txt", 410, 9},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        std::unique_ptr<Downloader> d(Downloader::create(target + "/out", row.path));
        d->addSource(http().base());
        d->setMaxSize(row.bound);
        try {
            d->download();
            ADD_FAILURE() << "downloaded";
        } catch (const http_error& e) {
            EXPECT_EQ(e.code, row.code);
            EXPECT_EQ(e.message(), formatted("err_pkg_dwnld", http().base() + row.path,
                                             formatted("err_dwnld_missing", std::to_string(row.code))) +
                                       "\n")
                << e.message();
        } catch (const error& e) {
            ADD_FAILURE() << "not an HTTP failure: " << e.message();
        }
        EXPECT_EQ(requests(std::string("/") + row.path), 1);
        EXPECT_EQ(read_file(target + "/out"), "");
    }
    EXPECT_EQ(retry_lines(), 0);
}

// An ftp:// source whose port never greets costs one greeting wait: its
// next files fail at once, without a connection; another source gets its
// own wait.
TEST_F(CurlDownloaderTest, AnFtpMixUpCostsOneGreetingWaitPerSource) {
    CurlDownloader::timing.ftp_greeting_s = 1;
    const std::string notFtp = formatted("err_dwnld_other_protocol", "FTP");
    ForeignPort first(false, "", ForeignPort::End::keep);
    ForeignPort second(false, "", ForeignPort::End::keep);
    for (const ForeignPort* port : {&first, &second}) {
        const std::string base = "ftp://127.0.0.1:" + std::to_string(port->port()) + "/";
        for (const char* file : {"products.inf3", "versions.inf3", "product.inf3"}) {
            SCOPED_TRACE(base + file);
            const http_error e = failure(base, file);
            EXPECT_NE(e.message().find(notFtp), std::string::npos) << e.message();
            EXPECT_EQ(std::make_tuple(e.e_class, e.e_rep), std::make_tuple(2, 1));
        }
        EXPECT_EQ(port->connections(), 1);
    }
    EXPECT_EQ(retry_lines(), 0);
}

// A download that trickles ends on a stop of the run, whoever took it, on
// the end or the deadline of its thread's limit, and at its own bound; a
// download under a limit leaves the stop to the run's own waits.
TEST_F(CurlDownloaderTest, ATrickledDownloadEndsOnAStopOrItsBound) {
    const std::string stopped = terminationText(SIGTERM) + "\n";
    const std::string givenUp = "err_dwnld_given_up";
    const std::string tooLong = "err_dwnld_too_long";
    const struct {
        const char* what;
        bool limited;     // under a DownloadLimit, as a worker of the reader is
        int deadline_s;   // the limit's deadline (0: none in reach)
        long total_s;     // the downloader's own bound
        // What the test does once the server was asked: 'r' requests a stop,
        // 't' requests one that the run's own wait takes, 's' stops the run
        // (its check point threw), 'a' gives the limit up; '-' nothing.
        char event;
        std::string says;  // the failure's first line holds it (a key: its text)
        bool stopLeftToRun;  // the stop is still there for the run's own check
    } rows[] = {
        {"the run's own download, a stop requested", false, 0, 3600, 'r', stopped, false},
        {"the run's own download, a stop another wait took", false, 0, 3600, 't', stopped, false},
        {"the run's own download at its own bound", false, 0, 1, '-', tooLong, false},
        {"a worker's download, a stop requested", true, 0, 3600, 'r', givenUp, true},
        {"a worker's download, a stop another wait took", true, 0, 3600, 't', givenUp, true},
        {"a worker's download after the run stopped", true, 0, 3600, 's', givenUp, false},
        {"a worker's download, its limit given up", true, 0, 3600, 'a', givenUp, false},
        {"a worker's download at its limit's deadline", true, 1, 3600, '-', tooLong, false},
    };
    // The server starts here, not in a download's thread beside the test's.
    const std::string base = http().base();
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        resetTermination();
        CurlDownloader::timing.total_s = row.total_s;
        // 200 bytes at two a second: 100 s, were it not ended.
        const std::string path = "slow?total=200&chunk=1&ms=500&row=" + std::to_string(++n);
        std::atomic<bool> abandoned{false};
        std::atomic<bool> done{false};
        std::string failure;
        std::thread downloader([&] {
            const auto deadline = std::chrono::steady_clock::now() +
                                  (row.deadline_s ? std::chrono::seconds(row.deadline_s) : std::chrono::hours(1));
            std::unique_ptr<DownloadLimit> limit(row.limited ? new DownloadLimit(abandoned, deadline) : nullptr);
            std::unique_ptr<Downloader> d(Downloader::create(target + "/out" + std::to_string(n), path));
            d->addSource(base);
            try {
                stop_answered([&] { d->download(); });
                failure = "downloaded";
            } catch (const error& e) {
                failure = e.message();
            }
            done = true;
        });
        EXPECT_TRUE(testsupport::wait_until([&] { return requests("/" + path) == 1 || done; }));
        switch (row.event) {
        case 'r':
            requestTermination(SIGTERM);
            break;
        case 't':
            requestTermination(SIGTERM);
            EXPECT_TRUE(takeTerminationRequest());
            break;
        case 's':
            requestTermination(SIGTERM);
            EXPECT_THROW(checkTermination(), run_stop);
            break;
        case 'a':
            abandoned = true;
            break;
        }
        EXPECT_TRUE(testsupport::wait_until([&] { return done.load(); }));
        downloader.join();
        if (row.says == givenUp) {
            EXPECT_EQ(failure, formatted(givenUp.c_str(), http().base() + path) + "\n");
        } else if (row.says == tooLong) {
            // The seconds a limit left are those from the download's start.
            const std::string text = Messages::get(tooLong);
            EXPECT_EQ(failure.find(formatted("err_pkg_dwnld", http().base() + path, "")), 0u) << failure;
            EXPECT_NE(failure.find(row.deadline_s ? text.substr(text.find("%s") + 2)
                                                  : formatted(tooLong.c_str(), std::to_string(row.total_s))),
                      std::string::npos)
                << failure;
        } else {
            EXPECT_EQ(failure, row.says);
        }
        EXPECT_EQ(requests("/" + path), 1);
        if (row.stopLeftToRun) {
            EXPECT_FALSE(isTerminated());
            EXPECT_THROW(checkTermination(), run_stop);
        }
    }
    EXPECT_EQ(retry_lines(), 0);
}

TEST_F(CurlDownloaderTest, Ftp) {
    serve("file.txt", "ftp content");
    fetch(ftp().base(), "file.txt");
    EXPECT_EQ(read_file(target + "/out"), "ftp content");

    const http_error e = failure(ftp().base(), "missing.txt");
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(std::make_tuple(e.e_class, e.e_rep, e.e_sys, e.e_supp), std::make_tuple(1, 2, 1, 2));
    EXPECT_EQ(retry_lines(), 3);
}

TEST_F(CurlDownloaderTest, HttpAuthentication) {
    serve("file.txt", "guarded");
    user = "user";
    password = "secret";
    fetch(http().base(), "auth/file.txt");
    EXPECT_EQ(read_file(target + "/out"), "guarded");

    password = "wrong-pass";
    const http_error e = failure(http().base(), "auth/file.txt");
    EXPECT_EQ(e.code, 401);
    EXPECT_EQ(logged().find("wrong-pass"), std::string::npos);
}

TEST_F(CurlDownloaderTest, ProxyWithBasicAuthentication) {
    serve("file.txt", "through the proxy");
    servers::Proxy proxy(root.path(), "proxyuser", "proxypass");
    Downloader::setProxy("127.0.0.1", proxy.port());

    Downloader::setProxyAuth("proxyuser", "proxypass");
    fetch(http().base(), "files/file.txt");
    EXPECT_EQ(read_file(target + "/out"), "through the proxy");
    EXPECT_EQ(requests("/files/file.txt"), 1);

    Downloader::setProxyAuth("proxyuser", "badproxypass");
    const http_error e = failure(http().base(), "files/file.txt");
    // tinyproxy answers a wrong proxy password with 401 (older releases 407).
    EXPECT_TRUE(e.code == 401 || e.code == 407) << e.code;
    EXPECT_EQ(requests("/files/file.txt"), 1);
    EXPECT_EQ(e.message().find("badproxypass"), std::string::npos);
    EXPECT_EQ(logged().find("proxypass"), std::string::npos);
}

TEST_F(CurlDownloaderTest, PasswordInTheUrlIsHidden) {
    const std::string base = "http://user:topsecret@127.0.0.1:" + std::to_string(http().port()) + "/";
    const http_error e = failure(base, "status/404");
    EXPECT_EQ(e.url, "http://user:***@127.0.0.1:" + std::to_string(http().port()) + "/status/404");
    EXPECT_EQ(e.message().find("topsecret"), std::string::npos);
    EXPECT_EQ(logged().find("topsecret"), std::string::npos);
    EXPECT_NE(logged().find("user:***@"), std::string::npos);
}

TEST_F(CurlDownloaderTest, FullDiskFailsAtOnce) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs mount namespaces";
    const std::string small = root.path() + "/small";
    ::mkdir(small.c_str(), 0755);
    const int port = http().port();
    const int status = testsupport::run_isolated([&] {
        CHILD_ASSERT(testsupport::mount_tmpfs(small, "size=64k"));
        std::unique_ptr<Downloader> d(Downloader::create(small + "/big", "gen/1048576"));
        d->addSource("http://127.0.0.1:" + std::to_string(port) + "/");
        try {
            d->download();
            CHILD_ASSERT(!"no error");
        } catch (const error& e) {
            // The file and the system's reason, then the advice.
            CHILD_ASSERT(e.message() == formatted("err_filewrite2", small + "/big", std::strerror(ENOSPC)) + "\n" +
                                            Messages::get("err_no_space2") + "\n");
            CHILD_ASSERT(e.e_class == 4 && e.e_rep == 1 && e.e_sys == 1 && e.e_supp == 2);
        }
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(requests("/gen/1048576"), 1);
}

TEST_F(CurlDownloaderTest, TerminationMidBodyStopsTheRun) {
    std::unique_ptr<Downloader> d(Downloader::create(target + "/out", "slow?total=400000&chunk=1000&ms=10"));
    d->addSource(http().base());
    std::thread stopper([] {
        ::usleep(300000);
        requestTermination(SIGTERM);
    });
    try {
        stop_answered([&] { d->download(); });
        ADD_FAILURE() << "no error";
    } catch (const http_error& e) {
        ADD_FAILURE() << "download error instead of termination: " << e.message();
    } catch (const error& e) {
        EXPECT_EQ(e.message(), terminationText(SIGTERM) + "\n");
        EXPECT_TRUE(isTerminated());
    }
    stopper.join();
    EXPECT_EQ(requests("/slow?total=400000&chunk=1000&ms=10"), 1);
    const std::string got = read_file(target + "/out");
    EXPECT_GT(got.size(), 0u);
    EXPECT_LT(got.size(), 400000u);
}

TEST_F(CurlDownloaderTest, ATransferHappensOnce) {
    serve("file.txt", "first");
    std::unique_ptr<Downloader> ok(Downloader::create(target + "/ok", "files/file.txt"));
    ok->addSource(http().base());
    ok->addSource("http://127.0.0.1:1/");  // never used
    ok->download();
    testsupport::write_file(target + "/ok", "changed");
    ok->download();
    EXPECT_EQ(read_file(target + "/ok"), "changed");
    EXPECT_EQ(requests("/files/file.txt"), 1);

    std::unique_ptr<Downloader> bad(Downloader::create(target + "/bad", "status/404"));
    bad->addSource(http().base());
    std::string first, second;
    for (std::string* text : {&first, &second}) {
        try {
            bad->download();
            ADD_FAILURE() << "no error";
        } catch (const http_error& e) {
            *text = e.message();
            EXPECT_EQ(e.code, 404);
        }
    }
    EXPECT_EQ(first, second);
    EXPECT_EQ(requests("/status/404"), 1);
}

TEST_F(CurlDownloaderTest, ConnectionsAreKeptBetweenFiles) {
    for (int i = 0; i < 5; ++i) serve("f" + std::to_string(i), std::string(100, 'a' + i));
    for (int i = 0; i < 5; ++i) fetch(http().base(), "files/f" + std::to_string(i), "f" + std::to_string(i));
    EXPECT_EQ(servers::request_log(http().port(), "/__conns"), "1\n");
}

TEST_F(CurlDownloaderTest, LocalFailuresBeforeTheTransfer) {
    std::unique_ptr<Downloader> none(Downloader::create(target + "/x", "x"));
    testsupport::expect_error([&] { none->download(); }, Messages::get("err_srcs_empty"), 3, 1, 1, 3);

    // The local path names a directory.
    std::unique_ptr<Downloader> dir(Downloader::create(target, "x"));
    dir->addSource(http().base());
    testsupport::expect_error([&] { dir->download(); },
                              formatted("err_filewrite1", target, std::strerror(EISDIR)), 4, 1, 1, 2);
    EXPECT_EQ(total_requests(), 0);
}

// An address written wrong fails at the first attempt, saying what to
// correct; nothing reaches the server.
TEST_F(CurlDownloaderTest, AddressWrittenWrongFailsAtOnce) {
    const std::string port = std::to_string(http().port());
    const struct {
        std::string base;
        std::string relative;
        std::string says;
    } cases[] = {
        {"htp://127.0.0.1:" + port + "/", "files/file.txt", "\"htp\", a scheme the installer cannot fetch from"},
        {"gopher://127.0.0.1:" + port + "/", "files/file.txt", "write http://, https://, ftp:// or ftps://"},
        {"http://127.0.0.1:" + port + "/my files/", "file.txt", "write each blank in it as %20"},
        {"http://127.0.0.1:" + port + "/files/\x01/", "file.txt", "(a blank as %20)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        const http_error e = failure(c.base, c.relative);
        EXPECT_EQ(std::make_tuple(e.e_class, e.e_rep, e.e_supp), std::make_tuple(2, 1, 1));
        EXPECT_NE(e.message().find(c.says), std::string::npos) << e.message();
        EXPECT_EQ(e.message().find(Messages::get("error_rep_again")), std::string::npos) << e.message();
    }
    EXPECT_EQ(retry_lines(), 0);
    EXPECT_EQ(total_requests(), 0);
}

TEST_F(CurlDownloaderTest, UnreachableServerGivesResponseCodeZero) {
    const servers::ClosedPort closed;
    const http_error e = failure("http://127.0.0.1:" + std::to_string(closed.port()) + "/", "x");
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(retry_lines(), 3);
}

// Which failures are tried again, and after which pause: a refused answer
// never, a refused connection soon, a server's failure and a server that
// never answers after the long pause. Each new attempt is announced with
// the file and the reason.
TEST_F(CurlDownloaderTest, EachFailureGetsItsRetries) {
    CurlDownloader::timing.refused_pause_ms = 1;
    CurlDownloader::timing.retry_pause_ms = 2;
    CurlDownloader::timing.stall_seconds = 1;
    const servers::ClosedPort closed;
    const servers::SilentPort silent;
    const std::string refusing = "http://127.0.0.1:" + std::to_string(closed.port()) + "/";
    const std::string quiet = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
    const struct {
        const char* what;
        std::string base;
        std::string relative;
        int code;
        int lines;          // announced new attempts
        const char* pause;  // the pause they name
        const char* reason; // a part of libcurl's reason in each line and in the failure
    } rows[] = {
        {"not found", http().base(), "status/404", 404, 0, "", "404"},
        {"service unavailable", http().base(), "status/503", 503, 3, "2 ms", "503"},
        {"connection refused", refusing, "catalogue.inf3", 0, 3, "1 ms", "onnect"},
        {"silent server", quiet, "catalogue.inf3", 0, 3, "2 ms", "too slow"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Log::summary.str("");
        const http_error e = failure(row.base, row.relative);
        EXPECT_EQ(e.code, row.code);
        EXPECT_NE(e.message().find(row.reason), std::string::npos) << e.message();
        if (row.base == http().base()) {
            EXPECT_EQ(requests("/" + row.relative), row.lines + 1);
        }
        EXPECT_EQ(retry_lines(), row.lines) << logged();
        const std::string log = Log::summary.str();
        for (int attempt = 2; attempt <= row.lines + 1; ++attempt) {
            const std::string line = "The download of " + row.base + row.relative + " is tried again in " +
                                     row.pause + " (attempt " + std::to_string(attempt) + " of 4)...\n";
            const std::string::size_type at = log.find(line);
            ASSERT_NE(at, std::string::npos) << line << "in:\n" << log;
            // The reason comes on the line before.
            const std::string::size_type start = log.rfind("Error: ", at);
            ASSERT_NE(start, std::string::npos) << log;
            EXPECT_NE(log.substr(start, at - start).find(row.reason), std::string::npos) << log.substr(start, at - start);
        }
    }
}

} // namespace

// A stop that comes while the download waits between two attempts ends the
// wait at once and is told as the run's stop, whoever takes it: the run's
// own download says that the run was stopped, and a worker's download
// leaves the stop to the run.
TEST_F(CurlDownloaderTest, AStopInThePauseBetweenAttemptsIsTheRunsStop) {
    // Pauses far longer than any test waits.
    CurlDownloader::timing.refused_pause_ms = 3600 * 1000;
    CurlDownloader::timing.retry_pause_ms = 3600 * 1000;
    const servers::ClosedPort closed;
    const std::string refusing = "http://127.0.0.1:" + std::to_string(closed.port()) + "/";
    const struct {
        const char* what;
        std::string base;
        std::string relative;
        bool limited;
        int signo;
    } rows[] = {
        {"refused connection, SIGTERM", refusing, "catalogue.inf3", false, SIGTERM},
        {"server failure, Ctrl+C", http().base(), "status/503", false, SIGINT},
        {"a worker's download, SIGTERM", refusing, "catalogue.inf3", true, SIGTERM},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        resetTermination();
        Log::summary.str("");
        std::atomic<bool> abandoned{false};
        std::atomic<bool> done{false};
        std::string failure;
        bool carriedOut = false;
        std::thread downloader([&] {
            std::unique_ptr<DownloadLimit> limit(
                row.limited ? new DownloadLimit(abandoned, std::chrono::steady_clock::now() + std::chrono::hours(1))
                            : nullptr);
            std::unique_ptr<Downloader> d(Downloader::create(target + "/paused", row.relative));
            d->addSource(row.base);
            try {
                stop_answered([&] { d->download(); });
                failure = "downloaded";
            } catch (const error& e) {
                failure = e.message();
            }
            carriedOut = isTerminated();
            done = true;
        });
        EXPECT_TRUE(testsupport::wait_until([&] { return retry_lines() == 1 || done; })) << logged();
        requestTermination(row.signo);
        EXPECT_TRUE(testsupport::wait_until([&] { return done.load(); }));
        downloader.join();
        EXPECT_EQ(retry_lines(), 1) << logged();
        // The download's thread carried the stop out, but for a worker's
        // download, which gives up and leaves it to the run; this thread
        // has it still to carry out either way.
        EXPECT_EQ(failure, row.limited ? formatted("err_dwnld_given_up", row.base + row.relative) + "\n"
                                       : terminationText(row.signo) + "\n");
        EXPECT_EQ(carriedOut, !row.limited);
        EXPECT_FALSE(isTerminated());
        EXPECT_THROW(checkTermination(), run_stop);
    }
}

}  // namespace curl_downloader_test
}  // namespace
