/*
 * Tests the interface listing, the interface order, the choice of the server address and the host
 * name check against real kernel interfaces, which each test builds with ip commands in an
 * isolated child process. Test bodies run in that child and check with CHILD_ASSERT; the parent
 * then turns the child's exit status into a gtest result. The host name tests add a second layer
 * that replaces the host name and the resolver files before the body runs. The sort order test
 * compares records built by hand and needs no isolation.
 */
#include "system/network_identity.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/log.h"
#include "tests/support/test_support.h"

namespace {
namespace network_identity_test {

namespace {

// Runs the body in a private network namespace whose loopback is up; the
// commands set up its interfaces first. Nothing reaches the real network.
void in_private_network(const std::vector<std::string>& commands, const std::function<void()>& body) {
    // GTEST_SKIP returns from this helper only, not from the test that called it, so a caller must
    // have nothing left to do after the call.
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs root and namespaces";
    int status = testsupport::run_isolated(
        [&] {
            for (const std::string& c : commands) {
                int rc = 0;
                // The exit code is checked after each command, so a broken setup shows up at the
                // command that failed and not as a wrong address later in the body.
                testsupport::shell(c + " 2>&1", &rc);
                CHILD_ASSERT(rc == 0);
            }
            body();
        },
        /*network=*/true);
    // Status 77 is tested before the general check so that a child without a network namespace
    // gets its own message; ASSERT_NE then returns and the second check is not reached.
    ASSERT_NE(77, status) << "no network namespace";
    EXPECT_EQ(0, status);
}

// Copies the array into a vector and frees it, so callers have nothing to release. The array holds
// count records plus a terminator with an empty name, which is why list[count] may be read, but
// only before the delete[].
std::vector<ifaceinfo> listed() {
    int count = -1;
    ifaceinfo* list = list_interfaces(count);
    std::vector<ifaceinfo> result(list, list + count);
    CHILD_ASSERT(list[count].name[0] == '\0');
    delete[] list;
    return result;
}

// Name and address must both match, because one name can carry several addresses. The result
// points into the caller's vector and is valid only while that vector lives unchanged.
const ifaceinfo* find(const std::vector<ifaceinfo>& list, const std::string& name, const std::string& addr) {
    for (const ifaceinfo& i : list)
        if (name == i.name && addr == i.addr_text) return &i;
    return nullptr;
}

TEST(NetworkIdentity, OnlyLoopbackGivesNoAddress) {
    in_private_network({"ip addr add 127.0.0.2/8 dev lo"}, [] {
        CHILD_ASSERT(listed().empty());
        CHILD_ASSERT(get_server_ip() == nullptr);
    });
}

TEST(NetworkIdentity, InterfaceRecords) {
    in_private_network(
        {"ip addr add 10.1.2.9/24 dev lo", "ip addr add 10.1.2.3/24 dev lo", "ip addr add 10.5.0.1/16 dev lo label lo:1",
         "ip link add va type veth peer name vb", "ip link set va address 02:00:00:00:00:0a",
         "ip addr add 10.20.0.1/24 dev va"},
        [] {
            std::vector<ifaceinfo> list = listed();
            CHILD_ASSERT(list.size() == 4);
            const ifaceinfo* lo = find(list, "lo", "10.1.2.3");
            CHILD_ASSERT(lo != nullptr);
            CHILD_ASSERT(std::string(lo->netmask_text) == "255.255.255.0");
            CHILD_ASSERT(std::string(lo->mac_text) == "00:00:00:00:00:00");
            // The binary address is in network byte order, the form inet_addr returns.
            CHILD_ASSERT(lo->addr == inet_addr("10.1.2.3"));
            CHILD_ASSERT(find(list, "lo", "10.1.2.9") != nullptr);

            // A labelled address is listed under its label, not under lo. Its hardware address
            // text is empty, while lo itself reports six zero bytes; the /16 prefix becomes
            // 255.255.0.0.
            const ifaceinfo* alias = find(list, "lo:1", "10.5.0.1");
            CHILD_ASSERT(alias != nullptr);
            CHILD_ASSERT(std::string(alias->mac_text).empty());
            CHILD_ASSERT(std::string(alias->netmask_text) == "255.255.0.0");

            const ifaceinfo* va = find(list, "va", "10.20.0.1");
            CHILD_ASSERT(va != nullptr);
            CHILD_ASSERT(std::string(va->mac_text) == "02:00:00:00:00:0a");

            // Two addresses on one name stay, the lower first.
            std::vector<iface_entry> entries(16);
            int n = collect_interfaces(entries.data(), 16);
            CHILD_ASSERT(n == 4);
            // The return value is the number of records stored, bounded by the capacity passed in:
            // with room for 2 the answer is 2, although 4 exist.
            CHILD_ASSERT(collect_interfaces(entries.data(), 2) == 2);
            const char* ip = get_server_ip();
            CHILD_ASSERT(ip != nullptr && std::string(ip) == "10.1.2.3");
        });
}

TEST(NetworkIdentity, FirstNameWinsOverLowerAddress) {
    in_private_network({"ip link add vb type veth peer name va", "ip addr add 10.20.0.1/24 dev va",
                        "ip addr add 10.10.0.1/24 dev vb", "ip addr add 10.30.0.1/24 dev vb"},
                       [] {
                           const char* ip = get_server_ip();
                           CHILD_ASSERT(ip != nullptr && std::string(ip) == "10.20.0.1");
                       });
}

TEST(NetworkIdentity, AliasOfALoopbackOnlyInterface) {
    in_private_network({"ip addr add 127.0.0.2/8 dev lo", "ip addr add 10.7.7.7/24 dev lo label lo:0"}, [] {
        const char* ip = get_server_ip();
        CHILD_ASSERT(ip != nullptr && std::string(ip) == "10.7.7.7");
    });
}

// More records than the first buffers hold: the list must come out whole.
TEST(NetworkIdentity, LongInterfaceList) {
    std::vector<std::string> commands;
    for (int i = 1; i <= 60; ++i) commands.push_back("ip addr add 10.3.0." + std::to_string(i) + "/32 dev lo");
    in_private_network(commands, [] {
        CHILD_ASSERT(listed().size() == 60);
        const char* ip = get_server_ip();
        CHILD_ASSERT(ip != nullptr && std::string(ip) == "10.3.0.1");
    });
}

// Zeroing the record first and copying at most size - 1 characters keeps both texts terminated,
// even when an argument is too long and gets cut.
iface_entry entry(const char* name, const char* addr, const char* mask, const char* mac) {
    iface_entry e;
    std::memset(&e, 0, sizeof e);
    std::strncpy(e.name, name, sizeof e.name - 1);
    e.addr = inet_addr(addr);
    e.netmask = inet_addr(mask);
    std::strncpy(e.mac_text, mac, sizeof e.mac_text - 1);
    return e;
}

TEST(NetworkIdentity, SortOrder) {
    struct Case {
        iface_entry a, b;
        int sign;
    };
    const Case cases[] = {
        {entry("eth0", "10.0.0.9", "255.0.0.0", "x"), entry("eth1", "10.0.0.1", "255.0.0.0", "x"), -1},
        {entry("eth0", "10.0.0.9", "255.0.0.0", "x"), entry("eth0", "10.0.0.10", "255.0.0.0", "x"), -1},
        {entry("eth0", "9.0.0.1", "255.0.0.0", "x"), entry("eth0", "10.0.0.1", "255.0.0.0", "x"), -1},
        {entry("eth0", "10.0.0.1", "255.255.255.255", "x"), entry("eth0", "10.0.0.1", "255.255.255.0", "x"), 1},
        {entry("eth0", "10.0.0.1", "255.0.0.0", "aa"), entry("eth0", "10.0.0.1", "255.0.0.0", "bb"), 0},
    };
    for (const Case& c : cases) {
        int r = compare_interfaces(c.a, c.b);
        // Only the sign of the result is fixed, so it is reduced to -1, 0 or 1: a result of -7
        // gives 0 - 1 = -1. The swapped call below must give the opposite sign, as sorting needs a
        // consistent order.
        EXPECT_EQ(c.sign, (r > 0) - (r < 0));
        int back = compare_interfaces(c.b, c.a);
        EXPECT_EQ(-c.sign, (back > 0) - (back < 0));
    }
}

// The host name check in its own network and UTS namespaces, with a hosts
// file of the test's own bound over /etc/hosts.
void with_hostname(const std::string& name, const std::vector<std::string>& commands,
                   const std::function<void()>& body) {
    testsupport::TempDir dir;
    testsupport::write_file(dir.file("hosts"), "127.0.0.1 localhost\n10.1.2.3 qvtest-local\n"
                                               "192.0.2.77 qvtest-remote\n");
    // A name missing from the hosts file is asked for on loopback inside the private namespace, so
    // the query cannot reach a real name server.
    testsupport::write_file(dir.file("resolv.conf"), "nameserver 127.0.0.1\n");
    in_private_network(commands, [&] {
        // The UTS namespace must be split off before sethostname, or the new name would apply to
        // the namespace shared with the parent.
        CHILD_ASSERT(::unshare(CLONE_NEWUTS) == 0);
        CHILD_ASSERT(::sethostname(name.c_str(), name.size()) == 0);
        CHILD_ASSERT(::mount(dir.file("hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0);
        CHILD_ASSERT(::mount(dir.file("resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0);
        body();
    });
}

// Turns the outcome into text so that a test can compare it in one expression. Only the error type
// is caught, and its four numeric fields must all be zero.
std::string failure_of(void (*f)()) {
    try {
        f();
    } catch (const error& e) {
        CHILD_ASSERT(e.e_class == 0 && e.e_rep == 0 && e.e_sys == 0 && e.e_supp == 0);
        return e.message();
    }
    return "(passed)";
}

TEST(HostnameCheck, ResolvesToThisMachine) {
    with_hostname("qvtest-local", {"ip addr add 10.1.2.3/24 dev lo"}, [] {
        CHILD_ASSERT(failure_of(check_hostname) == "(passed)");
        CHILD_ASSERT(Log::summary.str().find("Checking hostname is sucessfull.\n") != std::string::npos);
    });
}

TEST(HostnameCheck, ResolvesToAnotherMachine) {
    with_hostname("qvtest-remote", {}, [] {
        const std::string text = failure_of(check_hostname);
        CHILD_ASSERT(text == "Can't bind to socket: " + std::string(std::strerror(EADDRNOTAVAIL)) +
                                 "\n(hostname='qvtest-remote', ip=192.0.2.77)\n");
    });
}

TEST(HostnameCheck, PortTakenByAnotherProgram) {
    with_hostname("qvtest-local", {"ip addr add 10.1.2.3/24 dev lo"}, [] {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        // This must be the port that check_hostname binds; on a different one the two sockets
        // would not collide and the check would pass.
        sa.sin_port = htons(33333);
        sa.sin_addr.s_addr = inet_addr("10.1.2.3");
        // Being bound is enough to block the port, so no listen call is needed.
        CHILD_ASSERT(::bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) == 0);
        const std::string text = failure_of(check_hostname);
        CHILD_ASSERT(text.find("Can't bind to socket: " + std::string(std::strerror(EADDRINUSE))) == 0);
        ::close(fd);
        // The socket was never connected, so closing it frees the port at once and the same check
        // passes on a second call.
        CHILD_ASSERT(failure_of(check_hostname) == "(passed)");
    });
}

TEST(HostnameCheck, NameThatDoesNotResolve) {
    with_hostname("qvtest-nowhere", {}, [] {
        CHILD_ASSERT(failure_of(check_hostname) == "Can't get IP address for qvtest-nowhere\n");
    });
}

} // namespace

}  // namespace network_identity_test
}  // namespace
