// A local user other than root on the machine, for the tests of servers
// that must serve root's tools alone: a child process of user 65534 that
// holds connections to a loopback port.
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

// A process of user 65534 (nobody) that connects to the loopback port
// `count` times and then reads each connection, in silence or sending a
// byte on each every second (`drip`); a byte on its pipe for each
// connection made ('c'), then one for each the other end closed ('x').
class Stranger {
public:
    Stranger(int port, int count, bool drip = false) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        std::fflush(nullptr);
        pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
            std::vector<pollfd> open;
            for (int i = 0; i < count; ++i) {
                const int fd = connect_loopback(port);
                if (fd < 0) ::_exit(3);
                open.push_back(pollfd{fd, POLLIN, 0});
                if (::write(fds[1], "c", 1) != 1) ::_exit(4);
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
                    if (::write(fds[1], "x", 1) != 1) ::_exit(4);
                }
            }
            for (;;) ::pause();
        }
        ::close(fds[1]);
        out = fds[0];
        ::fcntl(out, F_SETFL, O_NONBLOCK);
    }
    ~Stranger() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0) ::close(out);
    }
    // What the process told so far.
    const std::string& told() {
        char buffer[64];
        for (ssize_t n; (n = ::read(out, buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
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

} // namespace local_stranger

#endif
