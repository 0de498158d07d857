#include "system/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

struct ends {
    int family = AF_UNSPEC;
    unsigned char address[16] = {};
    unsigned short port = 0;  // network order
};

// One end as the kernel keys the connection: an IPv4 address mapped into
// IPv6 is the IPv4 socket it stands for.
bool endOf(const sockaddr* sa, ends& out) {
    if (!sa) return false;
    if (sa->sa_family == AF_INET) {
        const sockaddr_in* in4 = reinterpret_cast<const sockaddr_in*>(sa);
        out.family = AF_INET;
        std::memcpy(out.address, &in4->sin_addr, 4);
        out.port = in4->sin_port;
        return true;
    }
    if (sa->sa_family == AF_INET6) {
        const sockaddr_in6* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        out.port = in6->sin6_port;
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            out.family = AF_INET;
            std::memcpy(out.address, in6->sin6_addr.s6_addr + 12, 4);
        } else {
            out.family = AF_INET6;
            std::memcpy(out.address, in6->sin6_addr.s6_addr, 16);
        }
        return true;
    }
    return false;
}

// The look-up of one family's socket. An IPv4 connection to an IPv6
// listener is an IPv6 socket on the peer's side only when the peer made it
// so; the kernel keys it under AF_INET6 with mapped addresses then.
socket_diag_answer ask(int family, const ends& peer, const ends& own) {
    socket_diag_answer none;
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return none;
    // The kernel answers at once; the bound only guards against a kernel
    // that never does.
    timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message;
    std::memset(&message, 0, sizeof message);
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, no dump
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = static_cast<unsigned char>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = peer.port;
    message.request.id.idiag_dport = own.port;
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (family == AF_INET) {
        std::memcpy(message.request.id.idiag_src, peer.address, 4);
        std::memcpy(message.request.id.idiag_dst, own.address, 4);
    } else {
        // An IPv4 end in an IPv6 socket's key is mapped.
        auto put = [](__be32* to, const ends& e) {
            unsigned char* bytes = reinterpret_cast<unsigned char*>(to);
            if (e.family == AF_INET6) {
                std::memcpy(bytes, e.address, 16);
            } else {
                std::memset(bytes, 0, 10);
                bytes[10] = bytes[11] = 0xff;
                std::memcpy(bytes + 12, e.address, 4);
            }
        };
        put(message.request.id.idiag_src, peer);
        put(message.request.id.idiag_dst, own);
    }

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof message)) {
        ::close(fd);
        return none;
    }
    char buffer[8192];
    ssize_t got;
    do {
        got = ::recv(fd, buffer, sizeof buffer, 0);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got <= 0) return none;
    return read_socket_diag_answer(std::string(buffer, static_cast<size_t>(got)), family, message.request.id);
}

// The kernel writes an IPv4 socket's addresses into the first four bytes.
bool sameSocket(const inet_diag_msg& msg, int family, const inet_diag_sockid& asked) {
    if (msg.idiag_family != family) return false;
    if (msg.id.idiag_sport != asked.idiag_sport || msg.id.idiag_dport != asked.idiag_dport) return false;
    const size_t size = family == AF_INET ? 4 : 16;
    return std::memcmp(msg.id.idiag_src, asked.idiag_src, size) == 0 &&
           std::memcmp(msg.id.idiag_dst, asked.idiag_dst, size) == 0;
}

} // namespace

socket_diag_answer read_socket_diag_answer(const std::string& bytes, int family, const inet_diag_sockid& asked) {
    socket_diag_answer none;
    size_t at = 0;
    while (at + sizeof(nlmsghdr) <= bytes.size()) {
        nlmsghdr header;
        std::memcpy(&header, bytes.data() + at, sizeof header);
        if (header.nlmsg_len < sizeof header || header.nlmsg_len > bytes.size() - at) return none;
        if (header.nlmsg_type == NLMSG_ERROR || header.nlmsg_type == NLMSG_DONE) return none;
        if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY) {
            if (header.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return none;
            inet_diag_msg msg;
            std::memcpy(&msg, bytes.data() + at + NLMSG_HDRLEN, sizeof msg);
            if (!sameSocket(msg, family, asked)) return none;
            socket_diag_answer answer;
            answer.found = true;
            answer.state = msg.idiag_state;
            answer.uid = static_cast<long>(msg.idiag_uid);
            return answer;
        }
        const size_t step = NLMSG_ALIGN(header.nlmsg_len);
        if (step == 0) return none;
        at += step;
    }
    return none;
}

long socket_peer_owner(const sockaddr* peer_address, const sockaddr* own_address) {
    ends peer, own;
    if (!endOf(peer_address, peer) || !endOf(own_address, own)) return -1;
    if (peer.family != own.family) return -1;
    socket_diag_answer answer = ask(peer.family, peer, own);
    // A peer that made an IPv6 socket and reached an IPv4 address through a
    // mapped one is keyed as IPv6.
    if (!answer.found && peer.family == AF_INET) answer = ask(AF_INET6, peer, own);
    if (!answer.found || answer.state != TCP_ESTABLISHED) return -1;
    return answer.uid;
}

long socket_peer_owner(int fd) {
    sockaddr_storage peer{}, own{};
    socklen_t peer_size = sizeof peer, own_size = sizeof own;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) return -1;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_size) != 0) return -1;
    return socket_peer_owner(reinterpret_cast<const sockaddr*>(&peer), reinterpret_cast<const sockaddr*>(&own));
}
