// Loopback servers for the download tests: the tests' own HTTP(S) and FTP
// server script and a tinyproxy instance with its own configuration.
#ifndef QV_TESTS_SOURCES_SERVERS_H
#define QV_TESTS_SOURCES_SERVERS_H

#include <arpa/inet.h>
#include <csignal>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/support/tree_paths.h"

namespace servers {

inline std::string python() {
    return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

inline std::string script() {
    return std::string(QV_SOURCE_DIR) + "/tests/sources/data/test_server.py";
}

// A child process started from argv, stopped with SIGTERM when the object goes.
class Process {
public:
    explicit Process(const std::vector<std::string>& argv, bool read_port) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            ::close(fds[1]);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        if (read_port) {
            std::string line;
            char c;
            while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
            if (line.compare(0, 5, "PORT ") != 0) throw std::runtime_error("server did not start: " + line);
            port_ = std::atoi(line.c_str() + 5);
        }
        ::close(fds[0]);
    }
    ~Process() {
        ::kill(pid_, SIGTERM);
        int status;
        ::waitpid(pid_, &status, 0);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// The test server script in one of its modes ("http", "https", "ftp").
class Server : public Process {
public:
    Server(const std::string& mode, const std::string& root, const std::string& cert = std::string(),
           const std::string& key = std::string())
        : Process(args(mode, root, cert, key), true), mode_(mode) {}

    std::string base() const { return mode_ + "://127.0.0.1:" + std::to_string(port()) + "/"; }

private:
    static std::vector<std::string> args(const std::string& mode, const std::string& root, const std::string& cert,
                                         const std::string& key) {
        std::vector<std::string> a{python(), script(), mode, root};
        if (!cert.empty()) {
            a.push_back(cert);
            a.push_back(key);
        }
        return a;
    }
    std::string mode_;
};

inline int connect_loopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A port that nothing listens on at the moment.
inline int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A loopback port that refuses connections for the life of the object: a
// socket is bound to it but never listens, so no server started meanwhile
// (by a test running beside this one) can take the port.
class ClosedPort {
public:
    ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("cannot bind a loopback port");
        port_ = ntohs(a.sin_port);
    }
    ~ClosedPort() { ::close(fd_); }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;

    int port() const { return port_; }

protected:
    int fd_;

private:
    int port_ = 0;
};

// A loopback port whose connections the system takes but nobody ever
// answers: the server that never says a word.
class SilentPort : public ClosedPort {
public:
    SilentPort() {
        if (::listen(fd_, 16) != 0) throw std::runtime_error("cannot listen on a loopback port");
    }
};

// The body of a control path of the HTTP server (plain HTTP): "/__log" the
// paths asked for so far, one a line; "/__conns" the number of connections.
inline std::string request_log(int port, const std::string& what = "/__log") {
    int fd = connect_loopback(port);
    if (fd < 0) return "";
    const std::string req = "GET " + what + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::write(fd, req.data(), req.size()) < 0) return "";
    std::string answer;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) answer.append(buf, n);
    ::close(fd);
    const std::string::size_type body = answer.find("\r\n\r\n");
    return body == std::string::npos ? "" : answer.substr(body + 4);
}

// A self-signed certificate for 127.0.0.1 in dir/cert.pem and dir/key.pem.
inline void make_certificate(const std::string& dir) {
    int status = 0;
    testsupport::shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
                       " -addext subjectAltName=IP:127.0.0.1 -keyout '" + dir + "/key.pem' -out '" + dir +
                           "/cert.pem' 2>/dev/null",
                       &status);
    if (status != 0) throw std::runtime_error("openssl failed");
}

// tinyproxy on a free loopback port, asking for Basic user:password.
class Proxy {
public:
    Proxy(const std::string& dir, const std::string& user, const std::string& password) {
        // The port is free when chosen but taken only when tinyproxy binds
        // it: a server of a test running beside this one may take it first,
        // and tinyproxy then ends. The proxy is used once it answers as
        // itself, else it starts again on another port.
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = free_port();
            const std::string conf = dir + "/tinyproxy.conf";
            testsupport::write_file(conf, "Port " + std::to_string(port_) +
                                              "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\nAllow 127.0.0.1\n"
                                              "BasicAuth " + user + " " + password + "\nLogLevel Critical\n");
            process_.reset(new Process({"tinyproxy", "-d", "-c", conf}, false));
            if (answersAsItself()) return;
            process_.reset();
        }
        throw std::runtime_error("tinyproxy did not start");
    }
    int port() const { return port_; }

private:
    // Whether what listens on the port (once something does) is tinyproxy:
    // a request without credentials gets its refusal, which names it.
    bool answersAsItself() const {
        for (int i = 0; i < 200; ++i) {
            const int fd = connect_loopback(port_);
            if (fd < 0) {
                ::usleep(20000);
                continue;
            }
            const timeval limit{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            const std::string probe = "GET http://127.0.0.1:9/ HTTP/1.0\r\n\r\n";
            std::string answer;
            if (::write(fd, probe.data(), probe.size()) == static_cast<ssize_t>(probe.size())) {
                char buf[1024];
                ssize_t n;
                while (answer.size() < 4096 && (n = ::read(fd, buf, sizeof buf)) > 0) answer.append(buf, n);
            }
            ::close(fd);
            return answer.find("\r\nServer: tinyproxy") != std::string::npos;
        }
        return false;
    }

    int port_ = 0;
    std::unique_ptr<Process> process_;
};

} // namespace servers

#endif
