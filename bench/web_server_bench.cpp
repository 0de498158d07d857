// A page of the web interface over HTTPS beside a static file server on the
// same machine: `openssl s_server -WWW` with the same certificate serves the
// same page's bytes from a file. Like with like: each request is a new TLS
// connection (the static server closes after every answer), the same TLS
// version, no session resumption; requests alternate between the two
// servers and the medians of the times from connect to the last byte are
// printed, with the web server's time over a kept-alive connection beside
// them. The goal: the page within 1.5 times the static server's time.
//
//   web_server_bench [requests]
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <boost/filesystem.hpp>

#include "common/log.h"
#include "system/certificate.h"
#include "ui/web/server/web_server.h"

namespace fs = boost::filesystem;

namespace {


// Binding to port 0 makes the kernel pick an unused loopback port, and getsockname reads the
// choice back. The socket is closed before returning, so the number is a hint for a server started
// right afterwards, not a reservation.
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

// The caller owns the returned descriptor. A refused connection gives -1, which waitListening
// takes as "not up yet" and Client as a failed connection.
int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    // Without this, Nagle's algorithm could hold back a small write until earlier data is
    // acknowledged, and that wait would show up in the measured times.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// One TLS connection to the port.
struct Client {
    // After a failed connect `fd` is -1 and `ssl` null; after a failed handshake `fd` is open and
    // `ssl` null. Testing `ssl` alone therefore covers both cases in ask().
    int fd = -1;
    SSL* ssl = nullptr;
    Client(SSL_CTX* ctx, int port) {
        fd = connectTo(port);
        if (fd < 0) return;
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) != 1) {
            SSL_free(ssl);
            ssl = nullptr;
        }
    }
    ~Client() {
        // SSL_set_fd does not hand the socket over to the SSL object, so the descriptor needs its
        // own close.
        if (ssl) SSL_free(ssl);
        if (fd >= 0) ::close(fd);
    }
    // Sends the request and reads one answer: to the end of the stream, or
    // its Content-Length when `length` is set. The answer's bytes.
    std::string ask(const std::string& request, bool length) {
        // A missing connection or a failed write returns this empty string; callers notice because
        // the expected status text is not in it.
        std::string answer;
        if (!ssl || SSL_write(ssl, request.data(), static_cast<int>(request.size())) <= 0) return answer;
        char buffer[16384];
        for (;;) {
            // Completeness is tested before each read, because a kept-alive server sends nothing
            // more and SSL_read would block. With the blank line at offset 150 and a length of
            // 1000, the answer is whole at 150 + 4 + 1000 = 1154 bytes; 16 is the length of the
            // field name with its colon and space.
            if (length) {
                const size_t end = answer.find("\r\n\r\n");
                const size_t field = answer.find("Content-Length: ");
                if (end != std::string::npos && field != std::string::npos &&
                    answer.size() >= end + 4 + std::strtoul(answer.c_str() + field + 16, nullptr, 10))
                    return answer;
            }
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            // End of stream and read errors end the answer alike, so the caller has to judge the
            // text it gets.
            if (n <= 0) return answer;
            answer.append(buffer, static_cast<size_t>(n));
        }
    }
};

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The copy keeps the caller's samples in order of measurement. At least one value is needed; for
// an even count the upper middle one is taken, so 300 samples give index 150.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Up to 200 tries with 50 ms pauses give a starting server about ten seconds. Each probe is a bare
// TCP connect and close, without a TLS handshake.
bool waitListening(int port) {
    for (int i = 0; i < 200; ++i) {
        const int fd = connectTo(port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        ::usleep(50 * 1000);
    }
    return false;
}

} // namespace

// The order of the steps matters: the certificate comes first because both servers use it, then
// the web server, whose page becomes the file that the static server hands out, and only then the
// timed loop.
int main(int argc, char** argv) {
    const int requests = argc > 1 ? std::atoi(argv[1]) : 300;
    // A write to a connection the peer has closed now returns an error instead of ending the
    // process. Both children inherit the setting.
    std::signal(SIGPIPE, SIG_IGN);
    Log::console_level = 0;
    const fs::path dir = fs::temp_directory_path() / fs::unique_path("qv-web-bench-%%%%%%%%");
    fs::create_directories(dir);
    const std::string pem = (dir / "web.pem").string();
    generate_ssl_cert(pem);

    const int web_port = freePort();
    ::unsetenv("VC_WEB_UI_SESSION_ID");
    ::unsetenv("WEB_SECRET");
    const pid_t web = ::fork();
    // The child inherits the environment, so the variables are unset before the fork. _exit keeps
    // a returning server from running on into the parent's code.
    if (web == 0) {
        runWebServer(web_port, pem, nullptr);
        ::_exit(1);
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    if (!waitListening(web_port)) {
        std::cerr << "the web server does not listen\n";
        return 1;
    }
    const std::string host = "127.0.0.1:" + std::to_string(web_port);
    // "Connection: close" makes the server end the stream, which is what ask() waits for when
    // `length` is false.
    const std::string page_request = "GET /summary.html HTTP/1.1\r\nHost: " + host +
                                     "\r\nConnection: close\r\n\r\n";
    const std::string kept_request = "GET /summary.html HTTP/1.1\r\nHost: " + host +
                                     "\r\n\r\n";

    // The static server serves the page's own bytes.
    std::string page;
    {
        Client c(ctx, web_port);
        page = c.ask(page_request, false);
    }
    const size_t body = page.find("\r\n\r\n");
    if (page.compare(0, 12, "HTTP/1.1 200") != 0 || body == std::string::npos) {
        std::cerr << "the web server did not serve the page:\n" << page.substr(0, 200) << "\n";
        return 1;
    }
    {
        FILE* out = std::fopen((dir / "summary.html").string().c_str(), "w");
        // The 4 skips the blank line after the headers, so the file holds the body alone; s_server
        // puts its own header in front.
        std::fwrite(page.data() + body + 4, 1, page.size() - body - 4, out);
        std::fclose(out);
    }
    const int static_port = freePort();
    const pid_t peer = ::fork();
    if (peer == 0) {
        if (::chdir(dir.string().c_str()) != 0) ::_exit(1);
        ::execlp("openssl", "openssl", "s_server", "-quiet", "-WWW", "-accept", std::to_string(static_port).c_str(),
                 "-cert", pem.c_str(), "-key", pem.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (!waitListening(static_port)) {
        std::cerr << "openssl s_server does not listen\n";
        return 1;
    }
    const std::string static_request = "GET /summary.html HTTP/1.0\r\n\r\n";

    std::vector<double> ours, theirs, kept;
    // Opened before the loop, so its handshake is in none of the kept-alive times.
    Client alive(ctx, web_port);
    for (int i = 0; i < requests; ++i) {
        auto start = std::chrono::steady_clock::now();
        {
            // The block closes the connection before the clock is read, so teardown counts here
            // just as it does for the static server.
            Client c(ctx, web_port);
            if (c.ask(page_request, false).compare(0, 12, "HTTP/1.1 200") != 0) {
                std::cerr << "a page answer failed\n";
                return 1;
            }
        }
        ours.push_back(seconds(start));
        start = std::chrono::steady_clock::now();
        {
            Client c(ctx, static_port);
            // s_server writes its status in lower case, hence the search for this text instead of
            // the prefix used for the web server.
            if (c.ask(static_request, false).find("200 ok") == std::string::npos) {
                std::cerr << "a static answer failed\n";
                return 1;
            }
        }
        theirs.push_back(seconds(start));
        start = std::chrono::steady_clock::now();
        if (alive.ask(kept_request, true).compare(0, 12, "HTTP/1.1 200") != 0) {
            std::cerr << "a kept-alive answer failed\n";
            return 1;
        }
        kept.push_back(seconds(start));
    }
    ::kill(web, SIGTERM);
    ::kill(peer, SIGTERM);
    ::waitpid(web, nullptr, 0);
    ::waitpid(peer, nullptr, 0);
    // `alive` still exists here; its SSL object holds its own reference to the context, so this
    // call gives up only main's.
    SSL_CTX_free(ctx);
    fs::remove_all(dir);

    // Seconds become milliseconds; medians of 3.0 and 2.4 ms would print a ratio of 1.25, within
    // the goal.
    const double a = median(ours) * 1000, b = median(theirs) * 1000, k = median(kept) * 1000;
    std::printf("page of %zu bytes, %d requests each, medians:\n", page.size() - body - 4, requests);
    std::printf("  web server, new TLS connection:    %.3f ms\n", a);
    std::printf("  openssl s_server -WWW, same:       %.3f ms\n", b);
    std::printf("  web server, kept-alive connection: %.3f ms\n", k);
    std::printf("  ratio (goal 1.5 or less):          %.2f\n", a / b);
    return 0;
}
