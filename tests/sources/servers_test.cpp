// The loopback helpers the download tests lean on when they run beside
// others: a closed port stays closed, and nothing else can take it, while a
// test uses it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/sources/servers.h"

namespace {
namespace servers_test {

namespace {

TEST(LoopbackPorts, ClosedPortRefusesAndCannotBeTaken) {
    const servers::ClosedPort closed;
    const int port = closed.port();
    ASSERT_GT(port, 0);
    EXPECT_EQ(servers::connect_loopback(port), -1);

    // A server started meanwhile, with or without SO_REUSEADDR, cannot
    // listen there.
    for (const int reuse : {0, 1}) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_NE(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "SO_REUSEADDR " << reuse;
        ::close(fd);
    }
}

} // namespace

}  // namespace servers_test
}  // namespace
