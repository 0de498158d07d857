#include "system/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {
namespace socket_owner_test {


namespace {

struct listener {
    int fd = -1;
    sockaddr_storage address{};
    socklen_t size = 0;
    ~listener() {
        if (fd >= 0) ::close(fd);
    }
};

// A listening socket on `address` with a port the kernel picks.
void listenOn(listener& l, int family, const char* address) {
    l.fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(l.fd, 0);
    if (family == AF_INET) {
        sockaddr_in* in4 = reinterpret_cast<sockaddr_in*>(&l.address);
        in4->sin_family = AF_INET;
        ASSERT_EQ(::inet_pton(AF_INET, address, &in4->sin_addr), 1);
        l.size = sizeof *in4;
    } else {
        int off = 0;
        ::setsockopt(l.fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(&l.address);
        in6->sin6_family = AF_INET6;
        ASSERT_EQ(::inet_pton(AF_INET6, address, &in6->sin6_addr), 1);
        l.size = sizeof *in6;
    }
    ASSERT_EQ(::bind(l.fd, reinterpret_cast<sockaddr*>(&l.address), l.size), 0);
    ASSERT_EQ(::listen(l.fd, 8), 0);
    ASSERT_EQ(::getsockname(l.fd, reinterpret_cast<sockaddr*>(&l.address), &l.size), 0);
}

// A socket of `family` connected from `from` to the listener's port on `to`.
int connectTo(int family, const char* to, unsigned short port) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_storage target{};
    socklen_t size;
    if (family == AF_INET) {
        sockaddr_in* in4 = reinterpret_cast<sockaddr_in*>(&target);
        in4->sin_family = AF_INET;
        ::inet_pton(AF_INET, to, &in4->sin_addr);
        in4->sin_port = htons(port);
        size = sizeof *in4;
    } else {
        sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(&target);
        in6->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, to, &in6->sin6_addr);
        in6->sin6_port = htons(port);
        size = sizeof *in6;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&target), size) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

unsigned short portOf(const listener& l) {
    if (l.address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&l.address)->sin_port);
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&l.address)->sin6_port);
}

} // namespace

// The owner of the connecting socket, for each way a loopback peer reaches
// a listener: the same family, and an IPv4 client on a dual-stack IPv6
// listener (the accepted ends are IPv4 mapped into IPv6).
TEST(SocketOwner, EstablishedPeerIsItsOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    const struct {
        int listen_family;
        const char* listen_on;
        int client_family;
        const char* connect_to;
    } cases[] = {
        {AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"},
        {AF_INET6, "::1", AF_INET6, "::1"},
        {AF_INET6, "::", AF_INET, "127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.listen_on) + " <- " + c.connect_to);
        for (const uid_t uid : {uid_t(0), uid_t(65534)}) {
            SCOPED_TRACE(uid);
            listener l;
            ASSERT_NO_FATAL_FAILURE(listenOn(l, c.listen_family, c.listen_on));
            int ready[2];
            ASSERT_EQ(::pipe(ready), 0);
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::close(ready[0]);
                if (uid != 0 && (::setgid(65534) != 0 || ::setuid(uid) != 0)) ::_exit(3);
                const int fd = connectTo(c.client_family, c.connect_to, portOf(l));
                if (fd < 0) ::_exit(4);
                // Held open until the parent has asked.
                char byte = 0;
                if (::write(ready[1], &byte, 1) != 1) ::_exit(5);
                ::read(fd, &byte, 1);
                ::_exit(0);
            }
            ::close(ready[1]);
            const int accepted = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
            ASSERT_GE(accepted, 0);
            char byte;
            ASSERT_EQ(::read(ready[0], &byte, 1), 1);
            EXPECT_EQ(socket_peer_owner(accepted), static_cast<long>(uid));
            ::close(accepted);
            ::close(ready[0]);
            int status = 0;
            ::waitpid(child, &status, 0);
            EXPECT_EQ(status, 0);
        }
    }
}

// A socket its owner has closed keeps a row in the kernel's tables (with
// uid 0 there): it is nobody's, whoever made it.
TEST(SocketOwner, ClosedPeerAndStrangeEndsAreNobodys) {
    listener l;
    ASSERT_NO_FATAL_FAILURE(listenOn(l, AF_INET, "127.0.0.1"));
    const int client = connectTo(AF_INET, "127.0.0.1", portOf(l));
    ASSERT_GE(client, 0);
    const int accepted = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(socket_peer_owner(accepted), static_cast<long>(::geteuid()));
    ::close(client);
    // Once the close reached this end the peer is in FIN_WAIT2.
    char byte;
    ASSERT_EQ(::read(accepted, &byte, 1), 0);
    EXPECT_EQ(socket_peer_owner(accepted), -1);
    ::close(accepted);

    // No such connection, ends of two families, not a socket.
    sockaddr_in peer{}, own{};
    peer.sin_family = own.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.9", &peer.sin_addr);
    ::inet_pton(AF_INET, "127.0.0.1", &own.sin_addr);
    peer.sin_port = htons(40000);
    own.sin_port = htons(portOf(l));
    EXPECT_EQ(socket_peer_owner(reinterpret_cast<sockaddr*>(&peer), reinterpret_cast<sockaddr*>(&own)), -1);
    sockaddr_in6 own6{};
    own6.sin6_family = AF_INET6;
    own6.sin6_addr = in6addr_loopback;
    EXPECT_EQ(socket_peer_owner(reinterpret_cast<sockaddr*>(&peer), reinterpret_cast<sockaddr*>(&own6)), -1);
    EXPECT_EQ(socket_peer_owner(-1), -1);
}

// The reader of the kernel's answer takes the first socket's owner and
// state, and nothing from an error, a short or a malformed answer, nor
// from an answer about another socket than the one asked for.
TEST(SocketOwner, AnswerReader) {
    // The IPv4 connection 127.0.0.2:40000 -> 127.0.0.1:8447 and the IPv6
    // one [::1]:40000 -> [::1]:8447, as a request names them.
    inet_diag_sockid v4{}, v6{};
    v4.idiag_sport = v6.idiag_sport = htons(40000);
    v4.idiag_dport = v6.idiag_dport = htons(8447);
    ::inet_pton(AF_INET, "127.0.0.2", v4.idiag_src);
    ::inet_pton(AF_INET, "127.0.0.1", v4.idiag_dst);
    ::inet_pton(AF_INET6, "::1", v6.idiag_src);
    ::inet_pton(AF_INET6, "::1", v6.idiag_dst);
    auto answer = [](unsigned short type, unsigned state, unsigned uid, size_t cut, int family,
                     const inet_diag_sockid& id) {
        std::string bytes(NLMSG_SPACE(sizeof(inet_diag_msg)), '\0');
        nlmsghdr header{};
        header.nlmsg_len = NLMSG_LENGTH(sizeof(inet_diag_msg));
        header.nlmsg_type = type;
        std::memcpy(&bytes[0], &header, sizeof header);
        inet_diag_msg msg{};
        msg.idiag_family = static_cast<unsigned char>(family);
        msg.idiag_state = static_cast<unsigned char>(state);
        msg.idiag_uid = uid;
        msg.id = id;
        std::memcpy(&bytes[NLMSG_HDRLEN], &msg, sizeof msg);
        return bytes.substr(0, bytes.size() - cut);
    };
    // The asked socket with one field changed.
    auto other = [](inet_diag_sockid id, void (*change)(inet_diag_sockid&)) {
        change(id);
        return id;
    };
    const struct {
        const char* what;
        std::string bytes;
        int family;  // of the request
        const inet_diag_sockid& asked;
        bool found;
        int state;
        long uid;
    } cases[] = {
        {"established", answer(SOCK_DIAG_BY_FAMILY, TCP_ESTABLISHED, 1000, 0, AF_INET, v4), AF_INET, v4, true,
         TCP_ESTABLISHED, 1000},
        {"closed by its owner", answer(SOCK_DIAG_BY_FAMILY, TCP_FIN_WAIT2, 0, 0, AF_INET, v4), AF_INET, v4, true,
         TCP_FIN_WAIT2, 0},
        {"IPv6", answer(SOCK_DIAG_BY_FAMILY, TCP_ESTABLISHED, 1000, 0, AF_INET6, v6), AF_INET6, v6, true,
         TCP_ESTABLISHED, 1000},
        {"an error", answer(NLMSG_ERROR, TCP_ESTABLISHED, 0, 0, AF_INET, v4), AF_INET, v4, false, 0, -1},
        {"cut short", answer(SOCK_DIAG_BY_FAMILY, TCP_ESTABLISHED, 0, 8, AF_INET, v4), AF_INET, v4, false, 0, -1},
        {"empty", std::string(), AF_INET, v4, false, 0, -1},
        {"no header", std::string(3, '\xff'), AF_INET, v4, false, 0, -1},
        {"another family", answer(SOCK_DIAG_BY_FAMILY, TCP_ESTABLISHED, 1000, 0, AF_INET6, v4), AF_INET, v4, false, 0,
         -1},
        {"another peer address",
         answer(SOCK_DIAG_BY_FAMILY, TCP_ESTABLISHED, 1000, 0, AF_INET,
                other(v4, [](inet_diag_sockid& id) { ::inet_pton(AF_INET, "127.0.0.3", id.idiag_src); })),
         AF_INET, v4, false, 0, -1},
        {"another own address",
         answer(SOCK_DIAG_BY_FAMILY, TCP_ESTABLISHED, 1000, 0, AF_INET6,
                other(v6, [](inet_diag_sockid& id) { ::inet_pton(AF_INET6, "::2", id.idiag_dst); })),
         AF_INET6, v6, false, 0, -1},
        {"another peer port",
         answer(SOCK_DIAG_BY_FAMILY, TCP_ESTABLISHED, 1000, 0, AF_INET,
                other(v4, [](inet_diag_sockid& id) { id.idiag_sport = htons(40001); })),
         AF_INET, v4, false, 0, -1},
        {"another own port",
         answer(SOCK_DIAG_BY_FAMILY, TCP_ESTABLISHED, 1000, 0, AF_INET6,
                other(v6, [](inet_diag_sockid& id) { id.idiag_dport = htons(8448); })),
         AF_INET6, v6, false, 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const socket_diag_answer a = read_socket_diag_answer(c.bytes, c.family, c.asked);
        EXPECT_EQ(a.found, c.found);
        EXPECT_EQ(a.state, c.state);
        EXPECT_EQ(a.uid, c.uid);
    }
}

}  // namespace socket_owner_test
}  // namespace
