// A local user other than root on the machine, for the tests of servers
// that must serve root's tools alone: a child process of user 65534 that
// holds connections to a loopback port, or tries to take a server's port.
#ifndef QV_TESTS_CONFIGURATORS_LOCAL_STRANGER_H
#define QV_TESTS_CONFIGURATORS_LOCAL_STRANGER_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace local_stranger {

inline int connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A process of user 65534 (nobody) that runs `body` with the write end of
// its pipe, and never returns from it; what it writes there is told().
class Nobody {
public:
    explicit Nobody(const std::function<void(int out)>& body) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        std::fflush(nullptr);
        pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
            body(fds[1]);
            ::_exit(0);
        }
        ::close(fds[1]);
        out = fds[0];
        ::fcntl(out, F_SETFL, O_NONBLOCK);
    }
    Nobody(const Nobody&) = delete;
    Nobody& operator=(const Nobody&) = delete;
    ~Nobody() {
        stop();
        if (out >= 0) ::close(out);
    }
    bool running() const { return pid > 0; }
    void stop() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    // What the process told so far.
    const std::string& told() {
        char buffer[64];
        for (ssize_t n; out >= 0 && (n = ::read(out, buffer, sizeof buffer)) > 0;)
            said.append(buffer, static_cast<std::size_t>(n));
        return said;
    }
    std::size_t count(char c) {
        const std::string& t = told();
        return static_cast<std::size_t>(std::count(t.begin(), t.end(), c));
    }

private:
    pid_t pid = -1;
    int out = -1;
    std::string said;
};

// A process of user 65534 that connects to the loopback port `count` times
// and then reads each connection, in silence or sending a byte on each
// every second (`drip`); a byte on its pipe for each connection made ('c'),
// then one for each the other end closed ('x').
class Stranger : public Nobody {
public:
    Stranger(int port, int count, bool drip = false) : Nobody([=](int out) { run(out, port, count, drip); }) {}

private:
    [[noreturn]] static void run(int out, int port, int count, bool drip) {
        std::vector<pollfd> open;
        for (int i = 0; i < count; ++i) {
            const int fd = connect_loopback(port);
            if (fd < 0) ::_exit(3);
            open.push_back(pollfd{fd, POLLIN, 0});
            if (::write(out, "c", 1) != 1) ::_exit(4);
        }
        for (std::size_t left = open.size(); left > 0;) {
            if (::poll(open.data(), open.size(), drip ? 1000 : -1) < 0) continue;
            if (drip)
                for (const pollfd& p : open)
                    if (p.fd >= 0) (void)!::send(p.fd, "G", 1, MSG_NOSIGNAL);
            for (pollfd& p : open) {
                if (p.fd < 0 || !p.revents) continue;
                char byte;
                if (::recv(p.fd, &byte, 1, 0) > 0) continue;
                ::close(p.fd);
                p.fd = -1;
                --left;
                if (::write(out, "x", 1) != 1) ::_exit(4);
            }
        }
        for (;;) ::pause();
    }
};

// A process of user 65534 that tries to take the port on every address for
// itself over and over: IPv4, and IPv6 where there is IPv6, listening on
// any socket it gets; a byte on its pipe for each ('b').
class PortTaker : public Nobody {
public:
    explicit PortTaker(int port) : Nobody([=](int out) { run(out, port); }) {}

private:
    [[noreturn]] static void run(int out, int port) {
        sockaddr_in any4{};
        any4.sin_family = AF_INET;
        any4.sin_port = htons(static_cast<uint16_t>(port));
        sockaddr_in6 any6{};
        any6.sin6_family = AF_INET6;
        any6.sin6_port = htons(static_cast<uint16_t>(port));
        const int on = 1;
        for (;;) {
            for (int family : {AF_INET, AF_INET6}) {
                const int fd = ::socket(family, SOCK_STREAM, 0);
                if (fd < 0) continue;
                ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
                if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
                const bool got = family == AF_INET
                                     ? ::bind(fd, reinterpret_cast<sockaddr*>(&any4), sizeof any4) == 0
                                     : ::bind(fd, reinterpret_cast<sockaddr*>(&any6), sizeof any6) == 0;
                // A socket it got stays: whoever connects now reaches this user.
                if (got && ::listen(fd, 16) == 0) {
                    if (::write(out, "b", 1) != 1) ::_exit(4);
                    continue;
                }
                ::close(fd);
            }
            ::usleep(500);
        }
    }
};

} // namespace local_stranger

#endif
