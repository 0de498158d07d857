// Which connections the server serves, keeps waiting or closes.
#include "tests/ui/web/server/server_fixture.h"
#include "tests/support/tree_paths.h"

#include "ui/web/server/web_request.h"

#include <algorithm>
#include <deque>
#include <fstream>

#include <poll.h>
#include <sys/prctl.h>

namespace {
namespace admission_test {

using namespace webtest;

namespace {

// Starts client.py as root with the arguments, its mode first (a squatter
// or a hog of these tests). It dies with the test's process, should a
// failed check end the test before it ends the client: a client left behind
// would hold the test runner's output open.
pid_t clientProcess(const std::vector<std::string>& args) {
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child != 0) return child;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    const std::string script = std::string(QV_TEST_DATA_DIR) + "/client.py";
    std::vector<char*> argv = {const_cast<char*>("python3"), const_cast<char*>(script.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp("python3", argv.data());
    ::_exit(127);
}

// An IPv4 address and port as the socket calls take them.
sockaddr_in ipv4(uint32_t host, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(host);
    return address;
}

// The networks whose connections share their places: a local user owns all
// of loopback, a network peer its /24 or its IPv6 /64.
TEST(WebServer, NetworksOfAddresses) {
    const struct {
        const char* address;
        const char* network;
    } cases[] = {
        {"127.0.0.1", "loopback"},
        {"127.0.1.1", "loopback"},
        {"127.255.0.9", "loopback"},
        {"::1", "loopback"},
        {"192.0.2.10", "192.0.2.0/24"},
        {"192.0.2.255", "192.0.2.0/24"},
        {"192.0.3.10", "192.0.3.0/24"},
        {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(webserver::networkOf(boost::asio::ip::make_address(c.address)), c.network) << c.address;
}

// A local user who reaches the server at one of this machine's own
// addresses other than loopback is that local user, as on loopback: a
// wrong password of root's counts for the user (and a password over plain
// HTTP is taken, as from loopback).
TEST(WebServer, LocalUserAtAnOwnAddressIsThatUser) {
    withRootPassword([](const std::string& scratch) {
        addLoopbackAddresses({"10.6.0.1"});
        web_refusal_milliseconds = 50;
        setEnvironment(nullptr, nullptr);
        StandInInstaller installer;
        installer.serve();
        ServerChild server = startedBeside(installer, false, scratch);
        const std::string at = "127.0.0.1:" + std::to_string(port);
        for (const std::string uid : {"65534", "0"}) {
            SCOPED_TRACE(uid);
            const std::string out = testsupport::shell(
                "setpriv --reuid=" + uid + " --regid=" + uid + " --clear-groups " + systemPython() + " - request " +
                quoted("http://10.6.0.1:" + std::to_string(port) + "/login") +
                " POST '' 'login=root&password=Wrong-guess-7' '' " + quoted("host=" + at) + " " +
                quoted("origin=http://" + at) + " < " + client());
            EXPECT_EQ(out.substr(0, 4), "403\n") << out;
            EXPECT_TRUE(contains(server.log(), "web login refused from 10.6.0.1: wrong password")) << server.log();
            EXPECT_TRUE(contains(server.log(), "(failure 1 of its network loopback uid " + uid + ", ")) << server.log();
        }
    });
}

// A connection that sends nothing, on the TLS port or the plain one, is
// closed once its time for the first byte is up, not before.
TEST(WebServer, SilentConnectionClosedAfterItsFirstByteTime) {
    isolated([] {
        web_first_byte_seconds = 2;
        testsupport::TempDir dir;
        setEnvironment(nullptr, kept_value.c_str());
        StandInInstaller installer;
        installer.serve();
        for (const bool tls : {true, false}) {
            SCOPED_TRACE(tls ? "TLS" : "plain HTTP");
            ServerChild server = startedBeside(installer, tls, dir.path());
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address = ipv4(INADDR_LOOPBACK, port);
            CHILD_ASSERT(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
            const auto start = std::chrono::steady_clock::now();
            timeval limit{testsupport::patience_seconds, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            char byte;
            const ssize_t n = ::read(fd, &byte, 1);
            const int read_error = errno;
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            EXPECT_TRUE(n == 0 || (n < 0 && read_error == ECONNRESET)) << n << " " << std::strerror(read_error);
            EXPECT_GE(seconds, 1.9);
            ::close(fd);
            // The server still serves.
            EXPECT_EQ(server.fetch("GET", "/command/get_progress", kept).status, 200);
        }
    });
}

TEST(WebServer, SlowOversizedAndCrowdedRequests) {
    isolated([] {
        testsupport::TempDir dir;
        setEnvironment(nullptr, kept_value.c_str());
        StandInInstaller installer;
        installer.serve();
        for (bool tls : {true, false}) {
            SCOPED_TRACE(tls ? "HTTPS" : "HTTP");
            const std::string address = std::string("127.0.0.1 ") + std::to_string(port) + (tls ? " 1" : " 0");
            const std::string status = dir.file(tls ? "slow-tls" : "slow-plain");

            // A slow request holds nobody: while it is still connected,
            // well within its time, another is answered.
            {
                web_request_seconds = 300;
                ServerChild server = startedBeside(installer, tls, dir.path());
                std::thread hanging(
                    [&] { testsupport::shell("python3 " + client() + " slow " + address + " " + quoted(status + "-a")); });
                ASSERT_TRUE(wait_until([&] { return lastLine(status + "-a") == "sent"; }));
                const Answer during = server.fetch("GET", "/command/get_progress", kept);
                EXPECT_EQ(during.status, 200);
                EXPECT_EQ(lastLine(status + "-a"), "sent");
                // The server's end closes the slow connection.
                ::kill(server.child, SIGTERM);
                hanging.join();
            }

            // It is dropped when its time is up, not before.
            web_request_seconds = 2;
            ServerChild server = startedBeside(installer, tls, dir.path());
            testsupport::shell("python3 " + client() + " slow " + address + " " + quoted(status + "-b"));
            const std::string closed = lastLine(status + "-b");
            ASSERT_EQ(closed.compare(0, 7, "closed "), 0) << closed;
            EXPECT_GE(std::atof(closed.c_str() + 7), 2.0) << closed;
            web_request_seconds = 30;

            // A body over 1 MiB is refused (the server may close before
            // the browser has sent it all); one of 1 MiB is read.
            const std::string big = "pad=" + std::string(1024 * 1024 - 4, 'a');
            testsupport::write_file(dir.file("big"), big);
            testsupport::write_file(dir.file("over"), big + "a");
            const size_t asked = installer.requests().size();
            const Answer over = server.fetch("POST", "/command/exit", kept, "@" + dir.file("over"));
            EXPECT_TRUE(over.status == 413 || (over.status == 0 && !over.error.empty())) << over.status;
            EXPECT_EQ(installer.requests().size(), asked);
            EXPECT_EQ(server.fetch("POST", "/command/exit", kept, "@" + dir.file("big")).status, 200);
            EXPECT_EQ(installer.requests().size(), asked + 1);

            // Idle connections of one address up to its share of places
            // leave a new one of it served. (Past its share an address
            // waits for a place of its own; idle connections of others
            // crowding every place are the idle-peers test's.)
            EXPECT_EQ(testsupport::shell("python3 " + client() + " crowd " + address + " 4"), "open\n");
            EXPECT_EQ(server.fetch("GET", "/command/get_progress", kept).status, 200);
        }
    });
}

// Silent connections of one peer, held and opened again as fast as the
// server closes them, leave the operator's browser served.
TEST(WebServer, IdleConnectionsDenyNobody) {
    isolated([] {
        addStrangerAddress();
        testsupport::TempDir dir;
        setEnvironment("abcdefghijklmnopqrst", nullptr);
        StandInInstaller installer;
        for (bool tls : {true, false}) {
            SCOPED_TRACE(tls ? "HTTPS" : "HTTP");
            ServerChild server(tls, dir.path());
            if (tls) installer.serve();
            const std::string count = dir.file(tls ? "opened-tls" : "opened-plain");
            const pid_t squatter =
                clientProcess({"squat", stranger_address, "127.0.0.1", std::to_string(port), "32", count});
            ASSERT_TRUE(wait_until([&] { return std::atoi(lastLine(count).c_str()) >= 32; })) << lastLine(count);
            const Who who = tls ? server.loginWithSecret("abcdefghijklmnopqrst") : kept;
            if (tls) {
                EXPECT_EQ(who.token.size(), 32u);
            }
            for (int i = 0; i < 5 && tls; ++i) EXPECT_EQ(server.fetch("GET", "/command/get_progress", who).status, 200);
            EXPECT_EQ(server.fetch("GET", "/app.js").status, 200);
            EXPECT_TRUE(server.fetch("GET", "/").loginPage());
            endProcess(squatter);
        }
    });
}

// Slow connections of 8 networks, 4 of each (IPv4 and IPv6), each sending
// its request a byte at a time, take every place: the operator's browser on
// this machine still logs in, and its session's requests are served at once.
TEST(WebServer, SlowNetworksDenyNobody) {
    isolated([] {
        testsupport::TempDir dir;
        const std::vector<std::string> sources = {"10.0.1.1", "10.0.2.1", "10.0.3.1", "10.0.4.1",
                                                  "fd00:0:0:1::1", "fd00:0:0:2::1", "fd00:0:0:3::1", "fd00:0:0:4::1"};
        addLoopbackAddresses(sources);
        // The time a request may take: the slow ones hold their places that
        // long, then come again.
        web_request_seconds = 4;
        setEnvironment("abcdefghijklmnopqrst", nullptr);
        StandInInstaller installer;
        ServerChild server = startedBeside(installer, true, dir.path());
        installer.serve();
        std::vector<pid_t> hogs;
        for (size_t i = 0; i < sources.size(); ++i) {
            const std::string host = sources[i].find(':') == std::string::npos ? "127.0.0.1" : "::1";
            const std::string count = dir.file("hog" + std::to_string(i));
            hogs.push_back(clientProcess({"hog", sources[i], host, std::to_string(port), "1", "4", count}));
            ASSERT_TRUE(wait_until([&] { return std::atoi(lastLine(count).c_str()) >= 4; })) << sources[i];
        }
        const Who who = server.loginWithSecret("abcdefghijklmnopqrst");
        EXPECT_EQ(who.token.size(), 32u);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(server.fetch("GET", "/command/get_progress", who).status, 200);
        EXPECT_EQ(server.fetch("POST", "/command/cancel", who).status, 200);
        EXPECT_TRUE(server.fetch("GET", "/").loginPage());
        for (pid_t hog : hogs) endProcess(hog);
    });
}

// Starts a client.py hog from the source address as the user (root when
// 0), its counts of opened connections a line each in `counts`. The script
// is read from the standard input: another user may not reach the checkout.
pid_t hogAs(uid_t uid, const std::string& source, const std::string& host, int count, const std::string& seconds,
            const std::string& counts) {
    const pid_t hog = ::fork();
    if (hog != 0) return hog;
    const int out = ::open(counts.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int script = ::open((std::string(QV_TEST_DATA_DIR) + "/client.py").c_str(), O_RDONLY);
    if (out < 0 || script < 0) ::_exit(126);
    ::dup2(out, 1);
    ::dup2(script, 0);
    const std::string id = std::to_string(uid);
    const std::string reuid = "--reuid=" + id, regid = "--regid=" + id;
    const std::string many = std::to_string(count), at = std::to_string(port);
    const std::string python = systemPython();
    ::execlp("setpriv", "setpriv", reuid.c_str(), regid.c_str(), "--clear-groups", python.c_str(), "-", "hog",
             source.c_str(), host.c_str(), at.c_str(), "1", many.c_str(), "-", seconds.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
}

// One address of the network, or one other local user on loopback, holds
// 70 slow connections (a byte every 2 s, each opened again once the server
// closes it), all held at once: the logged-in operator's commands are all
// answered, and its browser gets the page's script.
TEST(WebServer, FloodOfOneAddressDeniesNobody) {
    isolated([] {
        addStrangerAddress();
        testsupport::TempDir dir;
        setEnvironment("abcdefghijklmnopqrst", nullptr);
        StandInInstaller installer;
        ServerChild server = startedBeside(installer, true, dir.path());
        installer.serve();
        const Who who = server.loginWithSecret("abcdefghijklmnopqrst");
        ASSERT_EQ(who.token.size(), 32u);
        const struct {
            const char* what;
            std::string source;
            uid_t uid;
        } floods[] = {
            {"a peer of another network", stranger_address, 0},
            {"another local user on loopback", "127.0.0.5", 65534},
        };
        for (const auto& f : floods) {
            SCOPED_TRACE(f.what);
            const std::string counts = dir.file("flood-" + std::to_string(f.uid));
            const pid_t hog = hogAs(f.uid, f.source, "127.0.0.1", 70, "2", counts);
            // Every one of them opened: the server reads them all, each
            // within its time.
            EXPECT_TRUE(wait_until([&] { return std::atoi(lastLine(counts).c_str()) >= 70; })) << lastLine(counts);
            for (int i = 0; i < 20; ++i) {
                const Answer a = server.fetch("POST", "/command/get_progress", who);
                EXPECT_EQ(a.status, 200) << a.error;
            }
            EXPECT_EQ(server.fetch("GET", "/app.js").status, 200);
            endProcess(hog);
        }
    });
}

// Leaves about `count` connections of this network namespace in TIME_WAIT:
// the closed connections any local user can heap up in the machine's TCP
// table, each opened to one of a few listeners and closed by its own end
// first. (Enough listeners that the ports for each stay plenty: the search
// for a free one slows as they run out.)
void fillTcpTable(int count) {
    // No closed connection is taken over by the next.
    testsupport::write_file("/proc/sys/net/ipv4/tcp_tw_reuse", "0\n");
    std::vector<int> listeners;
    for (int i = 0; i < 16; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = ipv4(INADDR_LOOPBACK, static_cast<uint16_t>(9100 + i));
        CHILD_ASSERT(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 64) == 0);
        listeners.push_back(fd);
    }
    for (int n = 0; n < count; ++n) {
        sockaddr_in address = ipv4(INADDR_LOOPBACK, static_cast<uint16_t>(9100 + n % listeners.size()));
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            continue;
        }
        const int accepted = ::accept(listeners[n % listeners.size()], nullptr, nullptr);
        ::close(fd);
        if (accepted >= 0) ::close(accepted);
    }
    for (int fd : listeners) ::close(fd);
}

// The connections in TIME_WAIT in this network namespace, as its socket
// counts say.
long closedConnections() {
    std::ifstream counts("/proc/net/sockstat");
    std::string word;
    while (counts >> word)
        if (word == "tw") {
            long n = -1;
            counts >> n;
            return n;
        }
    return -1;
}

// Another local user opens loopback connections, ten a second, each closed
// after a tenth of a second, until killed.
pid_t loopbackCaller(uid_t uid) {
    const pid_t caller = ::fork();
    if (caller != 0) return caller;
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(126);
    for (;;) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = ipv4(0x7f000005, port);  // 127.0.0.5
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::usleep(100 * 1000);
        ::close(fd);
    }
}

// A local user's closed connections fill the TCP table, and its loopback
// connections come ten a second: the owner of each is asked of the kernel
// for that one socket, whatever the table holds, so the operator's commands
// from another network are all answered.
TEST(WebServer, FullTcpTableSlowsNobody) {
    isolated([] {
        addStrangerAddress();
        fillTcpTable(120000);
        CHILD_ASSERT(closedConnections() > 100000);
        testsupport::TempDir dir;
        setEnvironment("abcdefghijklmnopqrst", nullptr);
        StandInInstaller installer;
        ServerChild server = startedBeside(installer, true, dir.path());
        installer.serve();
        const std::vector<std::string> far = {"source=" + stranger_address};
        const Who who = server.loginWithSecret("abcdefghijklmnopqrst", far);
        ASSERT_EQ(who.token.size(), 32u);
        const pid_t caller = loopbackCaller(65534);
        for (int i = 0; i < 10; ++i) {
            const Answer a = server.fetch("POST", "/command/get_progress", who, "", far);
            EXPECT_EQ(a.status, 200) << a.error;
        }
        endProcess(caller);
    });
}

// The addresses of `count` networks, given to loopback: IPv4 /24s
// ("10.N.i.1") and IPv6 /64s ("fd00:N:0:i::1"), half of each; the two
// lists as the squatters take them, separated by commas.
std::pair<std::string, std::string> manyNetworks(int n, int count) {
    std::vector<std::string> addresses;
    std::string v4, v6;
    for (int i = 1; i <= count; ++i) {
        const bool six = i > count / 2;
        addresses.push_back(six ? "fd00:" + std::to_string(n) + ":0:" + std::to_string(i) + "::1"
                                : "10." + std::to_string(n) + "." + std::to_string(i) + ".1");
        std::string& list = six ? v6 : v4;
        list += (list.empty() ? "" : ",") + addresses.back();
    }
    addLoopbackAddresses(addresses);
    return {v4, v6};
}

// Squatters from the networks (manyNetworks' lists) holding `each` silent
// connections from every address, opened again as the server closes them;
// returns once every one has opened its connections.
std::vector<pid_t> squatters(const std::pair<std::string, std::string>& sources, int each, const std::string& dir) {
    std::vector<pid_t> pids;
    for (const bool six : {false, true}) {
        const std::string& list = six ? sources.second : sources.first;
        const std::string count = dir + (six ? "/opened-v6" : "/opened-v4");
        const int wanted = static_cast<int>(std::count(list.begin(), list.end(), ',') + 1) * each;
        ::unlink(count.c_str());
        pids.push_back(clientProcess({"squat", list, six ? "::1" : "127.0.0.1", std::to_string(port),
                                      std::to_string(each), count}));
        EXPECT_TRUE(wait_until([&] { return std::atoi(lastLine(count).c_str()) >= wanted; })) << lastLine(count);
    }
    return pids;
}

// Many networks hold one silent connection each (IPv4 /24s and IPv6 /64s,
// half of each): forty, more than the places of the requests without a
// key, and eighty, more than the connections served at once once were. The
// operator's browser still gets the page's script and the login page, logs
// in with the one-time secret, and its commands, each on a new connection,
// are all answered.
TEST(WebServer, ManyNetworksOfOneConnectionDenyNobody) {
    isolated([] {
        testsupport::TempDir dir;
        setEnvironment("abcdefghijklmnopqrst", nullptr);
        StandInInstaller installer;
        ServerChild server = startedBeside(installer, true, dir.path());
        installer.serve();
        Who who;
        for (const int networks : {80, 40}) {
            SCOPED_TRACE(networks);
            const auto sources = manyNetworks(networks, networks);
            const std::vector<pid_t> held = squatters(sources, 1, dir.path());
            for (int i = 0; i < 4; ++i) {
                const Answer script = server.fetch("GET", "/app.js");
                EXPECT_EQ(script.status, 200) << script.error;
                EXPECT_TRUE(server.fetch("GET", "/").loginPage());
            }
            if (who.token.empty()) who = server.loginWithSecret("abcdefghijklmnopqrst");
            EXPECT_EQ(who.token.size(), 32u);
            for (int i = 0; i < 8; ++i) {
                const Answer a = server.fetch("POST", "/command/get_progress", who);
                EXPECT_EQ(a.status, 200) << a.error << "\n" << testsupport::tail(server.log());
            }
            for (pid_t pid : held) endProcess(pid);
        }
    });
}

// Forty networks hold two silent connections each, past the budget of
// connections: the oldest connections of the networks holding the most
// are closed, each network's closing logged with its network, the
// operator's never; the logged-in operator's commands are answered.
TEST(WebServer, NearTheBudgetStrangersGoAndAreLogged) {
    isolated([] {
        testsupport::TempDir dir;
        const auto sources = manyNetworks(4, 40);
        web_connection_budget = 64;
        setEnvironment("abcdefghijklmnopqrst", nullptr);
        StandInInstaller installer;
        ServerChild server = startedBeside(installer, true, dir.path());
        installer.serve();
        const Who who = server.loginWithSecret("abcdefghijklmnopqrst");
        ASSERT_EQ(who.token.size(), 32u);
        const std::vector<pid_t> held = squatters(sources, 2, dir.path());
        for (int i = 0; i < 5; ++i) EXPECT_EQ(server.fetch("POST", "/command/get_progress", who).status, 200);
        // Closed strangers of IPv4 and of IPv6 networks are named.
        EXPECT_TRUE(wait_until([&] {
            const std::string log = server.log();
            return contains(log, "WARNING: web connection from 10.4.") && contains(log, "WARNING: web connection from fd00:4:");
        })) << testsupport::tail(server.log());
        EXPECT_TRUE(contains(server.log(), "connections are open")) << testsupport::tail(server.log());
        EXPECT_FALSE(contains(server.log(), "web connection from loopback")) << testsupport::tail(server.log());
        for (pid_t pid : held) endProcess(pid);
    });
}

// Slow connections of nine networks, eight each, pass the budget of
// connections: the oldest of the networks holding the most are closed
// (whatever they are doing), and the operator is served.
TEST(WebServer, FullServerClosesSlowRequests) {
    isolated([] {
        testsupport::TempDir dir;
        std::vector<std::string> sources;
        for (int i = 1; i <= 9; ++i) sources.push_back("10.0." + std::to_string(i) + ".1");
        addLoopbackAddresses(sources);
        web_request_seconds = 300;
        web_connection_budget = 48;
        setEnvironment("abcdefghijklmnopqrst", nullptr);
        StandInInstaller installer;
        ServerChild server = startedBeside(installer, true, dir.path());
        installer.serve();
        std::vector<pid_t> hogs;
        for (size_t i = 0; i < sources.size(); ++i)
            hogs.push_back(hogAs(0, sources[i], "127.0.0.1", 8, "1", dir.file("full" + std::to_string(i))));
        EXPECT_TRUE(wait_until([&] { return contains(server.log(), "connections are open"); })) << server.log();
        const Who who = server.loginWithSecret("abcdefghijklmnopqrst");
        ASSERT_EQ(who.token.size(), 32u);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(server.fetch("POST", "/command/get_progress", who).status, 200);
        for (pid_t hog : hogs) endProcess(hog);
    });
}

// Connects from the source address to the server's port on 127.0.0.1; -1
// when it cannot.
int connectFrom(const std::string& source) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from = ipv4(0, 0);
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to = ipv4(INADDR_LOOPBACK, port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A neighbour in the operator's /24 keeps `count` connections (at most 16)
// that are never older than a quarter second times `count`: a new one
// opened and then the oldest closed four times a second, until killed.
pid_t youngConnections(const std::string& source, size_t count) {
    const pid_t neighbour = ::fork();
    if (neighbour != 0) return neighbour;
    int open[16];
    for (size_t i = 0; i < count; ++i) open[i] = connectFrom(source);
    for (size_t oldest = 0;; oldest = (oldest + 1) % count) {
        const int fresh = connectFrom(source);
        ::close(open[oldest]);
        open[oldest] = fresh;
        ::usleep(250 * 1000);
    }
}

// The connections established to the server's port from the address.
int connectionsFrom(const std::string& source) {
    const std::string count = testsupport::shell("ss -Htn state established '( dport = :" + std::to_string(port) +
                                                 " and src " + source + " )' 2>/dev/null | wc -l");
    return std::atoi(count.c_str());
}

// A neighbour in the operator's own /24 keeps eight young connections: the
// operator, logged in from its address, has every command answered.
TEST(WebServer, YoungConnectionsOfANeighbourDenyNobody) {
    isolated([] {
        addLoopbackAddresses({"10.2.0.1", "10.2.0.2"});
        testsupport::TempDir dir;
        setEnvironment("abcdefghijklmnopqrst", nullptr);
        StandInInstaller installer;
        ServerChild server = startedBeside(installer, true, dir.path());
        installer.serve();
        const std::vector<std::string> operators = {"source=10.2.0.1"};
        const Who who = server.loginWithSecret("abcdefghijklmnopqrst", operators);
        ASSERT_EQ(who.token.size(), 32u);
        const pid_t neighbour = youngConnections("10.2.0.2", 8);
        ASSERT_TRUE(wait_until([] { return connectionsFrom("10.2.0.2") >= 8; }));
        for (int i = 0; i < 10; ++i) {
            const Answer a = server.fetch("POST", "/command/get_progress", who, "", operators);
            EXPECT_EQ(a.status, 200) << a.error << "\n" << testsupport::tail(server.log());
        }
        EXPECT_EQ(server.fetch("GET", "/app.js", nobody, "", operators).status, 200);
        endProcess(neighbour);
    });
}

// The sockets the process holds open.
int socketsOf(pid_t pid) {
    const std::string listing =
        testsupport::shell("ls -l /proc/" + std::to_string(pid) + "/fd 2>/dev/null | grep -c 'socket:'");
    return std::atoi(listing.c_str());
}

// The bytes the server has not read yet of the connection from the local
// port, as the namespace's sockets say; -1 when it has none.
long unreadFrom(uint16_t from) {
    const std::string line = testsupport::shell("ss -Htn state established '( sport = :" + std::to_string(port) +
                                                " and dport = :" + std::to_string(from) + " )' 2>/dev/null");
    return line.empty() ? -1 : std::atol(line.c_str());
}

// A login that waits for a place (here there is none at all): its peer's
// close takes it out of the queue and closes its connection; one that
// stays is told to try again once its time to wait is up.
TEST(WebServer, WaitingRequestEndsWithItsPeerOrItsTime) {
    isolated([] {
        testsupport::TempDir dir;
        web_connections = 0;
        web_queue_seconds = 2;
        // Every refusal is logged.
        web_warning_seconds = 0;
        setEnvironment("abcdefghijklmnopqrst", nullptr);
        StandInInstaller installer;
        installer.serve();
        const std::string form = "login=" + webserver::ownUserName() + "&password=x";
        const std::string head = "POST /login HTTP/1.1\r\nHost: 127.0.0.1:8447\r\nOrigin: http://127.0.0.1:8447\r\n"
                                 "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                 std::to_string(form.size()) + "\r\n\r\n" + form;
        for (const bool closes : {true, false}) {
            SCOPED_TRACE(closes ? "the peer closes" : "the peer waits");
            ServerChild server = startedBeside(installer, false, dir.path());
            const int before = socketsOf(server.child);
            const int waiter = connectFrom("127.0.0.1");
            sockaddr_in own{};
            socklen_t size = sizeof own;
            ::getsockname(waiter, reinterpret_cast<sockaddr*>(&own), &size);
            CHILD_ASSERT(::write(waiter, head.data(), head.size()) == static_cast<ssize_t>(head.size()));
            // Read whole by the server, and waiting.
            ASSERT_TRUE(wait_until([&] { return unreadFrom(ntohs(own.sin_port)) == 0; }));
            EXPECT_EQ(socketsOf(server.child), before + 1);
            if (closes) {
                ::close(waiter);
                EXPECT_TRUE(wait_until([&] { return socketsOf(server.child) == before; })) << socketsOf(server.child);
            } else {
                timeval limit{testsupport::patience_seconds, 0};
                ::setsockopt(waiter, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                char answer[64] = {0};
                EXPECT_GT(::read(waiter, answer, sizeof answer - 1), 0);
                EXPECT_EQ(std::string(answer).substr(0, 12), "HTTP/1.1 503") << answer;
                EXPECT_TRUE(contains(server.log(), "its request found no place within 2 s")) << server.log();
                ::close(waiter);
            }
        }
    });
}

// One network floods the TLS port with connections that never finish their
// handshake, opened again as the server closes them: its own connections
// go, logged with its network, and another network's browser gets its
// pages.
TEST(WebServer, HandshakeFloodCostsItsOwnNetwork) {
    isolated([] {
        addLoopbackAddresses({"10.3.0.1", "10.5.0.1"});
        setEnvironment(nullptr, nullptr);
        StandInInstaller installer;
        installer.serve();
        // Silent connections, and ones that sent the first byte of a TLS
        // handshake and nothing more: both are in their handshake.
        for (const std::string first : {"", "16"}) {
            SCOPED_TRACE(first.empty() ? "silent" : "one byte");
            testsupport::TempDir dir;
            ServerChild server = startedBeside(installer, true, dir.path());
            const std::string count = dir.file("flood");
            const pid_t flood =
                clientProcess({"squat", "10.3.0.1", "127.0.0.1", std::to_string(port), "64", count, first});
            EXPECT_TRUE(wait_until([&] { return std::atoi(lastLine(count).c_str()) >= 128; })) << lastLine(count);
            const std::vector<std::string> other = {"source=10.5.0.1"};
            for (const char* path : {"/app.js", "/style.css", "/"})
                EXPECT_EQ(server.fetch("GET", path, nobody, "", other).status, 200) << path;
            EXPECT_TRUE(contains(server.log(), "WARNING: web connection from 10.3.0.0/24 refused: its network has 16 "
                                               "connections in their handshake or silent"))
                << testsupport::tail(server.log());
            EXPECT_FALSE(contains(server.log(), "10.5.0.0/24")) << testsupport::tail(server.log());
            endProcess(flood);
        }
    });
}

// ---------------------------------------------------------------- turns by prefix

// A connection as the crowd counts it, serving nothing.
struct Still : webserver::Slot {
    explicit Still(const std::string& address)
        : Slot(webserver::peerAt(boost::asio::ip::make_address(address), -1)) {}
    void begin() override {}
    void drop() override {}
};

// A newcomer under none of the prefixes of these tests.
const webserver::Peer far = webserver::peerAt(boost::asio::ip::make_address("192.0.2.99"), -1);

// Makes the peer's network one that logged in lately: the crowd vouches for
// its newcomers.
void vouchFor(webserver::Crowd& crowd, const webserver::Peer& peer) {
    Still page(peer.address);
    crowd.enter(page);
    crowd.served(page);
    crowd.leave(page);
}

// Waits until the steady clock has moved on: what comes after is later.
void later() {
    const auto now = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() == now) {
    }
}

// Who gets the next free place: the part holding the fewest places at each
// level of the addresses (a crowd of networks under one prefix is one),
// among equals the one that had a place least recently, whoever waited
// longest, then the one whose request waited longest, never by the text of
// the address; a part that had a place is not new once its connections
// went; at one address the request that waited longest; none of a network
// holding its share.
TEST(WebServer, NextPlaceGoesByPrefix) {
    const struct {
        const char* what;
        std::vector<std::string> had;      // each took a place and gave it back, in this order
        std::vector<std::string> went;     // each took a place, gave it back and closed, in this order
        std::vector<std::string> holding;  // hold a place now
        std::vector<std::string> waiting;  // wait, the first the longest
        int next;                          // index in waiting; -1: none
    } cases[] = {
        {"/64s of one /48 against another /48", {}, {}, {"fd00:7:0:1::1", "fd00:7:0:2::1"},
         {"fd00:7:0:3::1", "fd00:7:0:4::1", "fd00:7:0:5::1", "2001:db8::1"}, 3},
        {"/24s of one /16 against another /16", {}, {}, {"10.8.1.1"}, {"10.8.2.1", "10.8.3.1", "10.9.0.1"}, 2},
        {"/56s of one /48", {}, {}, {"fd00:7:0:100::1"}, {"fd00:7:0:1ff::1", "fd00:7:0:200::1"}, 1},
        {"/64s of one /56", {}, {}, {"fd00:7:0:101::1"}, {"fd00:7:0:101::2", "fd00:7:0:102::1"}, 1},
        {"addresses of one network", {}, {}, {"10.8.1.1"}, {"10.8.1.1", "10.8.1.2"}, 1},
        {"a network of this machine against a crowd", {}, {}, {"fd00:7:0:1::1"}, {"fd00:7:0:2::1", "127.0.0.1"}, 1},
        {"the least recently served first, not the longest waiting", {"10.2.0.1", "10.1.0.1"}, {}, {},
         {"10.1.0.1", "10.2.0.1"}, 1},
        {"equals: the longest waiting, not the first by text", {}, {}, {}, {"10.9.0.1", "10.1.0.1"}, 0},
        {"equal /64s: the longest waiting, not the first by text", {}, {}, {"fd00:7::1"},
         {"fd00:7:0:9::1", "fd00:7:0:1::1"}, 0},
        {"a part whose connections went is not new", {}, {"10.1.0.1"}, {}, {"10.1.0.1", "10.2.0.1"}, 1},
        {"a crowd that comes back after the operator", {"10.2.0.1"}, {"fd00:1::1", "fd00:2::1"}, {},
         {"fd00:1::1", "fd00:2::1", "10.2.0.1"}, 2},
        {"one address: its longest waiting first", {}, {}, {}, {"10.4.0.1", "10.4.0.1"}, 0},
        {"a network holding its share gets none", {}, {}, {"10.3.0.1", "10.3.0.2", "10.3.0.3", "10.3.0.4"},
         {"10.3.0.5"}, -1},
        {"nobody waits", {}, {}, {"10.3.0.1"}, {}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        webserver::Crowd crowd;
        std::deque<Still> slots;
        auto entered = [&](const std::string& address) -> Still& {
            slots.emplace_back(address);
            crowd.enter(slots.back());
            return slots.back();
        };
        for (const std::string& address : c.had) {
            Still& s = entered(address);
            crowd.place(s);
            crowd.unplace(s);
            later();
        }
        for (const std::string& address : c.went) {
            Still gone(address);
            crowd.enter(gone);
            crowd.place(gone);
            crowd.unplace(gone);
            crowd.leave(gone);
            later();
        }
        for (const std::string& address : c.holding) crowd.place(entered(address));
        std::vector<Still*> waiting;
        for (const std::string& address : c.waiting) {
            waiting.push_back(&entered(address));
            crowd.wait(*waiting.back());
            later();
        }
        EXPECT_EQ(crowd.next(), c.next < 0 ? nullptr : waiting[static_cast<size_t>(c.next)]);
        // Its request placed, the counts follow it; gone, nothing of it is
        // left.
        if (webserver::Slot* next = crowd.next()) {
            crowd.unwait(*next);
            crowd.place(*next);
            EXPECT_EQ(crowd.taken(), c.holding.size() + 1);
        }
        for (Still& s : slots) crowd.leave(s);
        EXPECT_EQ(crowd.open(), 0u);
        EXPECT_EQ(crowd.taken(), 0u);
        EXPECT_EQ(crowd.longestWaiting(), nullptr);
        // What the parts had is kept for a while, then forgotten.
        EXPECT_EQ(crowd.remembered() > 0, !c.had.empty() || !c.went.empty() || !c.holding.empty() || c.next >= 0);
        crowd.forget(std::chrono::steady_clock::now() + std::chrono::seconds(1));
        EXPECT_EQ(crowd.remembered(), 0u);
    }
}

// A part whose record was forgotten is new again: among equals the request
// that waited longest goes first.
TEST(WebServer, ForgottenPartIsNewAgain) {
    webserver::Crowd crowd;
    Still gone("10.1.0.1");
    crowd.enter(gone);
    crowd.place(gone);
    crowd.unplace(gone);
    crowd.leave(gone);
    later();
    crowd.forget(std::chrono::steady_clock::now());
    EXPECT_EQ(crowd.remembered(), 0u);
    Still first("10.1.0.1"), second("10.2.0.1");
    crowd.enter(first);
    crowd.enter(second);
    crowd.wait(first);
    later();
    crowd.wait(second);
    EXPECT_EQ(crowd.next(), &first);
    crowd.leave(first);
    crowd.leave(second);
}

// Which connection goes: past a network's handshakes the oldest silent one
// of its address holding the most, whatever its age, else the oldest in its
// handshake of the address holding the most such; near the budget, for a
// newcomer its network vouches for, the oldest without a key of the part
// holding the most such, level by level; never one that carries a key.
// Among parts holding as many, the one holding the oldest, never the first
// by the text of its address.
TEST(WebServer, TheBusiestPartGivesWay) {
    const struct {
        const char* what;
        std::vector<std::string> silent;  // silent connections, oldest first
        std::vector<std::string> heard;   // connections that sent bytes, in their handshake
        std::vector<std::string> keyed;   // connections whose request carried a key
        std::string newcomer;             // its network's silent one that goes
        std::string silent_goes;          // "" for none
        std::string budget_goes;          // "" for none
        std::string handshake_goes;       // "" for none
    } cases[] = {
        {"a churning neighbour's own", {"10.2.0.1", "10.2.0.2", "10.2.0.2", "10.2.0.2"}, {}, {}, "10.2.0.2",
         "10.2.0.2", "10.2.0.2", "10.2.0.2"},
        {"heard connections are not silent", {"10.2.0.2"}, {"10.2.0.1", "10.2.0.1", "10.2.0.1"}, {}, "10.2.0.1",
         "10.2.0.2", "10.2.0.1", "10.2.0.1"},
        {"a crowd of /64s before a busier /64", {"fd00:9:0:1::1", "fd00:9:0:2::1", "fd00:9:0:3::1"},
         {"fd00:8:0:1::1", "fd00:8:0:1::1"}, {}, "fd00:9:0:1::1", "fd00:9:0:1::1", "fd00:9:0:1::1",
         "fd00:9:0:1::1"},
        {"keyed connections never", {}, {}, {"10.2.0.1", "10.2.0.2"}, "10.2.0.1", "", "", ""},
        {"equal addresses: the oldest, not the first by text", {"10.2.0.9", "10.2.0.1"}, {}, {}, "10.2.0.5",
         "10.2.0.9", "10.2.0.9", "10.2.0.9"},
        {"equal networks: the oldest, not the first by text", {"fd00:9::1", "10.1.0.1"}, {}, {}, "10.1.0.1",
         "10.1.0.1", "fd00:9::1", "10.1.0.1"},
        {"equal handshakes: the oldest", {}, {"10.2.0.9", "10.2.0.1"}, {}, "10.2.0.5", "", "10.2.0.9", "10.2.0.9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        webserver::Crowd crowd;
        std::deque<Still> slots;
        auto entered = [&](const std::string& address) -> Still& {
            slots.emplace_back(address);
            crowd.enter(slots.back());
            later();
            return slots.back();
        };
        for (const std::string& address : c.silent) entered(address);
        for (const std::string& address : c.heard) crowd.heard(entered(address));
        for (const std::string& address : c.keyed) {
            Still& s = entered(address);
            crowd.shook(s);
            crowd.trust(s, true);
        }
        const webserver::Peer newcomer = webserver::peerAt(boost::asio::ip::make_address(c.newcomer), -1);
        const webserver::Slot* silent = crowd.silentToClose(newcomer);
        EXPECT_EQ(silent ? silent->peer.address : "", c.silent_goes);
        // The oldest of its address.
        if (silent) {
            EXPECT_EQ(silent, &*std::find_if(slots.begin(), slots.end(), [&](const Still& s) {
                return s.peer.address == c.silent_goes && s.silent;
            }));
        }
        vouchFor(crowd, far);
        const webserver::Slot* keyless = crowd.keylessToClose(far);
        EXPECT_EQ(keyless ? keyless->peer.address : "", c.budget_goes);
        const webserver::Slot* shaking = crowd.handshakeToClose(newcomer);
        EXPECT_EQ(shaking ? shaking->peer.address : "", c.handshake_goes);
        EXPECT_EQ(crowd.handshakesOf(newcomer),
                  static_cast<size_t>(std::count_if(slots.begin(), slots.end(), [&](const Still& s) {
                      return s.shaking && s.peer.network == newcomer.network;
                  })));
        for (Still& s : slots) crowd.leave(s);
        EXPECT_EQ(crowd.open(), 0u);
        EXPECT_EQ(crowd.silentOf(newcomer), 0u);
        EXPECT_EQ(crowd.handshakesOf(newcomer), 0u);
    }
}

// The addresses the printf format makes of 1 .. `count`.
std::vector<std::string> numbered(const char* format, int count) {
    std::vector<std::string> addresses;
    for (int i = 1; i <= count; ++i) {
        char address[64];
        std::snprintf(address, sizeof address, format, i);
        addresses.push_back(address);
    }
    return addresses;
}

// The one rule of the bounded places: within the prefix that is full, the
// part holding the most at the first level where it and the newcomer part
// gives its oldest entry when it would still hold more than the
// newcomer's, the newcomer's own part when it holds as many; entries
// vouched for (a welcomed network's login, one with a key) never give way;
// among equal parts arrival decides, never an address's text. Where wrong
// passwords are counted, at the first level where the newcomer's part has
// none a part that has them gives way first, whatever it holds; a part
// that has not failed yet is worth no more than the newcomer's.
TEST(WebServer, FattestPartAtTheFirstDifferingLevelGivesWay) {
    const std::vector<std::string> sixteen = numbered("10.%d.0.1", 16);
    const std::vector<std::string> sites = numbered("2001:db8:%x::1", 16);
    const struct {
        const char* what;
        std::vector<std::string> entries;  // oldest first
        std::vector<std::string> kept;     // vouched for, after them
        std::string newcomer;
        size_t level;       // the newcomer's prefix that is full (0: everything)
        std::string goes;   // "" for none
        std::vector<std::string> failed = {};  // addresses whose wrong passwords count, at every level
    } cases[] = {
        {"a neighbour's full /16: the neighbour's /24", std::vector<std::string>(16, "10.1.9.9"), {}, "10.1.5.1", 1,
         "10.1.9.9"},
        {"the neighbour's own newcomer: its own", {"10.1.9.9", "10.1.8.8", "10.1.9.9"}, {}, "10.1.9.9", 1, "10.1.9.9"},
        {"one each of many /48s: one of them for a fresh /16", {"fd00:1::1", "fd00:2::1", "fd00:3::1"}, {}, "10.1.0.1",
         0, "fd00:1::1"},
        {"the newcomer's /48 holds as many: its own", {"fd00:1::1", "fd00:2::1", "fd00:3::1", "fd00:3::1"}, {},
         "fd00:3::1", 0, "fd00:3::1"},
        {"the newcomer's network holds one of another address: nothing", {"fd00:1::1", "fd00:2::1", "fd00:3::1"}, {},
         "fd00:3::5", 0, ""},
        {"its own /48 holds the most: the fattest /64 within",
         {"fd00:9:0:2::1", "fd00:9:0:1::1", "fd00:9:0:1::1", "fd00:9:0:1::1", "fd00:8::1", "fd00:8::1"}, {},
         "fd00:9:0:2::7", 0, "fd00:9:0:1::1"},
        {"equal parts: the oldest, not the first by text", {"10.9.0.1", "10.1.0.1"}, {}, "192.0.2.1", 0, "10.9.0.1"},
        {"vouched for: never", {}, {"10.1.0.1", "10.1.0.1"}, "fd00:1::1", 0, ""},
        {"vouched for: a stranger's part gives way instead", {"fd00:1::1", "fd00:1::1"},
         {"10.1.0.1", "10.1.0.1", "10.1.0.1"}, "fd00:2::1", 0, "fd00:1::1"},
        {"one each of 16 failing /16s of the /8: one for a /16 that did not fail", sixteen, {}, "10.200.0.1", 1,
         "10.1.0.1", sixteen},
        {"the newcomer's /16 failed too: nothing", sixteen, {}, "10.200.0.1", 1, "", {"10.1.0.1", "10.200.0.9"}},
        {"none failed yet: nothing", sixteen, {}, "10.200.0.1", 1, ""},
        {"a failing part before a fatter one that did not fail", {"10.1.0.1", "10.1.0.1", "10.1.0.1", "10.2.0.1"}, {},
         "10.3.0.1", 1, "10.2.0.1", {"10.2.0.1"}},
        {"a failing part before the newcomer's own", {"10.3.0.1", "10.3.0.1", "10.2.0.1"}, {}, "10.3.0.5", 1,
         "10.2.0.1", {"10.2.0.1"}},
        {"the first level where the newcomer's part did not fail", sites, {}, "2001:db8:ff00::1", 1, "2001:db8:1::1",
         sites},
        {"a failing part's kept login: never", {}, {"10.2.0.1"}, "10.3.0.1", 1, "", {"10.2.0.1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        webserver::Crowd crowd;
        std::deque<Still> slots;
        for (const std::string& address : c.entries) {
            slots.emplace_back(address);
            crowd.enter(slots.back());
            later();
        }
        for (const std::string& address : c.kept) {
            slots.emplace_back(address);
            crowd.enter(slots.back());
            crowd.keep(slots.back());
        }
        std::set<std::string> failed;
        for (const std::string& address : c.failed)
            for (const std::string& prefix :
                 webserver::prefixesOf(webserver::peerAt(boost::asio::ip::make_address(address), -1)))
                failed.insert(prefix);
        const webserver::Peer newcomer = webserver::peerAt(boost::asio::ip::make_address(c.newcomer), -1);
        const webserver::Slot* goes = crowd.givesWay(newcomer, c.level, webserver::Crowd::unvouched,
                                                     [&failed](const std::string& p) { return failed.count(p) > 0; });
        EXPECT_EQ(goes ? goes->peer.address : "", c.goes);
        // The oldest of its address.
        if (goes) {
            EXPECT_EQ(goes, &*std::find_if(slots.begin(), slots.end(),
                                           [&](const Still& s) { return s.peer.address == c.goes; }));
        }
        for (Still& s : slots) crowd.leave(s);
    }
    // A login kept (its check runs) vouches for no other of its network:
    // that one gives way for a newcomer vouched for.
    webserver::Crowd crowd;
    Still kept("10.1.0.1"), next("10.1.0.2");
    crowd.enter(kept);
    crowd.keep(kept);
    crowd.enter(next);
    EXPECT_EQ(crowd.givesWay(far, 0, webserver::Crowd::vouched), &next);
    crowd.leave(next);
    crowd.leave(kept);
}

// The part that gives way when a bounded place is full, above the site too:
// a crowd of fresh sites under one IPv6 /32 or /16, or of fresh /16s under
// one IPv4 /8, is one part at the top, whose oldest entry gives way for a
// newcomer of another part, while its own newcomers take nothing; a part
// gives way only when it would still hold more than the newcomer's (so
// among parts each holding one, nobody closes an older entry for being
// new), unless the newcomer is vouched for; near the budget the first
// connections of a part (a page load's) count toward no most for a
// newcomer nobody vouches for, and a connection at work on a request goes
// only where one without a key must. When nothing gives way so, the budget
// keeps a way in: of the connections still in their handshake, the widest
// part holding the most gives its oldest when it would still hold more
// than the newcomer's widest part (a page load's first few not spared
// there), and only there: below the widest prefixes a page load in its
// handshake keeps its first few.
TEST(WebServer, ThePartHoldingMoreThanTheNewcomersGivesWay) {
    struct Group {
        std::string format;  // an address, or a printf format of 1 .. count
        int count;
        bool working;
        int each = 1;          // connections of every address
        bool shaking = false;  // still in their handshake (one byte sent, or none)
    };
    const struct {
        const char* what;
        std::vector<Group> entries;  // oldest first
        std::string newcomer;
        bool vouched;               // the newcomer's network logged in lately
        bool budget;                // near the budget (else the login line)
        std::string goes;           // "" for none
    } cases[] = {
        {"fresh /48s under one /32, for another /16", {{"2001:db8:%x::1", 20, false}}, "2a00:1::1", false, false,
         "2001:db8:1::1"},
        {"fresh /48s under one /32, for a /48 of another /32 of the /16", {{"2001:db8:%x::1", 20, false}},
         "2001:abc::1", false, false, "2001:db8:1::1"},
        {"fresh /48s under one /16, for an IPv4 newcomer", {{"fd00:%x::1", 20, false}}, "172.16.0.1", false, false,
         "fd00:1::1"},
        {"fresh /16s under one /8", {{"10.%d.0.1", 20, false}}, "172.16.0.1", false, false, "10.1.0.1"},
        {"the crowd's own fresh /48 takes nothing", {{"2001:db8:%x::1", 20, false}, {"172.16.0.1", 1, false}},
         "2001:db8:99::1", false, false, ""},
        {"the crowd's own fresh /32 takes nothing", {{"fd00:%x::1", 20, false}, {"172.16.0.1", 1, false}},
         "fd00:99::1", false, false, ""},
        {"parts of one each: nothing for being new", {{"%d.1.0.1", 3, false}}, "40.1.0.1", false, false, ""},
        {"a part of two for a fresh part", {{"20.1.0.1", 2, false}, {"30.1.0.1", 1, false}}, "40.1.0.1", false, false,
         "20.1.0.1"},
        {"a part of one more than the newcomer's keeps it", {{"20.1.0.1", 2, false}, {"30.1.0.1", 1, false}},
         "30.1.0.2", false, false, ""},
        {"vouched for: parts of one each give way", {{"%d.1.0.1", 3, false}}, "40.1.0.1", true, false, "1.1.0.1"},
        {"a page load of a fresh network against a crowd of one each",
         {{"172.16.0.1", 6, false}, {"%d.1.0.1", 40, false}}, "50.1.0.1", false, true, ""},
        {"a page load against a crowd of /48s under one /32",
         {{"172.16.0.1", 6, false}, {"2001:db8:%x::1", 40, false}}, "172.16.0.1", false, true, "2001:db8:1::1"},
        {"the crowd's newcomer against a page load", {{"172.16.0.1", 6, false}, {"2001:db8:%x::1", 40, false}},
         "2001:db8:99::1", false, true, ""},
        {"past a page load's few", {{"172.16.0.1", 9, false}}, "50.1.0.1", false, true, "172.16.0.1"},
        {"vouched for: a page load's few give way", {{"172.16.0.1", 2, false}}, "50.1.0.1", true, true,
         "172.16.0.1"},
        {"at work: goes after the others", {{"172.16.0.1", 12, true}, {"20.1.0.1", 9, false}}, "50.1.0.1", false,
         true, "20.1.0.1"},
        {"at work: goes where one without a key must", {{"172.16.0.1", 12, true}}, "50.1.0.1", false, true,
         "172.16.0.1"},
        {"at work: not for a crowd's own newcomer", {{"172.16.0.1", 3, true}, {"2001:db8:%x::1", 40, false}},
         "2001:db8:99::1", false, true, ""},
        {"seven in their handshake in each of many widest parts, for a fresh one",
         {{"fc%02x::1", 10, false, 7, true}}, "172.16.0.1", false, true, "fc01::1"},
        {"the same, for the sixth of a page load", {{"172.16.0.1", 5, false, 1, true}, {"fc%02x::1", 10, false, 7, true}},
         "172.16.0.1", false, true, "fc01::1"},
        {"the same, for a crowd's part of six", {{"fc%02x::1", 10, false, 7, true}, {"fd01::1", 6, false, 1, true}},
         "fd01::1", false, true, ""},
        {"the same, for the crowd's own", {{"fc%02x::1", 10, false, 7, true}}, "fc01::2", false, true, ""},
        {"the same past their handshake: the rule alone", {{"fc%02x::1", 10, false, 7, false}}, "172.16.0.1", false,
         true, ""},
        {"one each in their handshake: nothing for being new", {{"fc%02x::1", 40, false, 1, true}}, "172.16.0.1",
         false, true, ""},
        {"a page load in its handshake within a crowd's widest prefix",
         {{"2001:db8:ff::1", 6, false, 1, true}, {"2001:db8:%x::1", 40, false, 1, true}}, "2001:db8:ff00::1", false,
         true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        webserver::Crowd crowd;
        const webserver::Peer newcomer = webserver::peerAt(boost::asio::ip::make_address(c.newcomer), -1);
        if (c.vouched) vouchFor(crowd, newcomer);
        std::deque<Still> slots;
        for (const Group& g : c.entries) {
            const bool many = g.format.find('%') != std::string::npos;
            for (int i = 1; i <= g.count; ++i)
                for (int k = 0; k < g.each; ++k) {
                    char address[64];
                    std::snprintf(address, sizeof address, g.format.c_str(), i);
                    slots.emplace_back(many ? address : g.format);
                    crowd.enter(slots.back());
                    if (!g.shaking) crowd.shook(slots.back());
                    if (g.working) crowd.work(slots.back(), true);
                    later();
                }
        }
        const webserver::Slot* goes =
            c.budget ? crowd.keylessToClose(newcomer)
                     : crowd.givesWay(newcomer, 0, c.vouched ? webserver::Crowd::vouched : webserver::Crowd::unvouched);
        EXPECT_EQ(goes ? goes->peer.address : "", c.goes);
        // The oldest of its address.
        if (goes) {
            EXPECT_EQ(goes, &*std::find_if(slots.begin(), slots.end(),
                                           [&](const Still& s) { return s.peer.address == c.goes; }));
        }
        for (Still& s : slots) crowd.leave(s);
        EXPECT_EQ(crowd.open(), 0u);
    }
}

// An address whose connections were closed for others again and again
// lately (one that keeps coming back) gives way before an equal one with an
// older connection, even once all its connections went in between; a
// single closing weighs nothing, so a part closed once does not lose every
// later tie.
TEST(WebServer, ClosedLatelyGivesWayFirst) {
    for (const int closings : {1, 2, 3}) {
        SCOPED_TRACE(std::to_string(closings) + " closed");
        webserver::Crowd crowd;
        Still operators("10.2.0.1");
        crowd.enter(operators);
        later();
        for (int i = 0; i < closings; ++i) {
            Still gone("10.2.0.2");
            crowd.enter(gone);
            crowd.closing(gone);
            crowd.leave(gone);
        }
        EXPECT_EQ(crowd.remembered(), 1u);
        Still back("10.2.0.2");
        crowd.enter(back);
        const webserver::Peer newcomer = webserver::peerAt(boost::asio::ip::make_address("10.2.0.3"), -1);
        webserver::Slot* const goes = closings > 1 ? static_cast<webserver::Slot*>(&back) : &operators;
        EXPECT_EQ(crowd.silentToClose(newcomer), goes);
        EXPECT_EQ(crowd.handshakeToClose(newcomer), goes);
        vouchFor(crowd, far);
        EXPECT_EQ(crowd.keylessToClose(far), goes);
        crowd.leave(back);
        crowd.leave(operators);
    }
}

// Past their bound the records of prefixes give way by the one rule: a crowd
// rotating through the /64s of its /48 pushes out its own narrowest
// records, never the record of a stranger that came before it, which still
// goes first among equals when it comes back.
TEST(WebServer, RotatingCrowdPushesOutItsOwnRecords) {
    const size_t records = web_remembered_prefixes;
    web_remembered_prefixes = 8;
    webserver::Crowd crowd;
    auto closedAndGone = [&](const std::string& address) {
        Still gone(address);
        crowd.enter(gone);
        crowd.closing(gone);
        crowd.leave(gone);
    };
    closedAndGone("fd00:1::1");
    closedAndGone("fd00:1::1");
    later();
    for (int i = 1; i <= 40; ++i) {
        char address[64];
        std::snprintf(address, sizeof address, "fd00:2:0:%x::1", i);
        closedAndGone(address);
        EXPECT_LE(crowd.remembered(), web_remembered_prefixes);
    }
    Still fresh("fd00:3::1");
    crowd.enter(fresh);
    later();
    Still back("fd00:1::1");
    crowd.enter(back);
    vouchFor(crowd, far);
    EXPECT_EQ(crowd.keylessToClose(far), &back);
    crowd.leave(back);
    crowd.leave(fresh);
    web_remembered_prefixes = records;
}

// Near the budget the connections nobody vouches for go first: those of a
// network that completed a request lately (a browser's page load opens
// several at once), or that carried a key, only once none is left; a crowd
// rotating through more prefixes than the records hold pushes out its own
// records, never the one of the operator's network. The newcomer is one
// its network vouches for.
TEST(WebServer, ConnectionsOfAServedNetworkGiveWayLast) {
    const size_t records = web_remembered_prefixes;
    web_remembered_prefixes = 4;
    const struct {
        const char* what;
        bool served;                    // the operator's network completed a request before
        int rotating;                   // /48s whose connection was closed for others, then went
        std::vector<std::string> open;  // connections open, oldest first ("op" for the operator's)
        std::string goes;               // "" for none
    } cases[] = {
        {"a page load of a served network against a crowd of one each", true, 0,
         {"fd00:1::1", "fd00:2::1", "op", "op", "op", "op", "op", "op", "fd00:3::1"}, "fd00:1::1"},
        {"after a crowd rotating past the records", true, 40,
         {"op", "op", "op", "op", "op", "op", "fd00:1::1", "fd00:2::1"}, "fd00:1::1"},
        {"nobody served: the part holding the most", false, 0, {"fd00:1::1", "op", "op", "fd01:2::1"}, "10.1.0.1"},
        {"only the served network's: its oldest", true, 0, {"op", "op"}, "10.1.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        webserver::Crowd crowd;
        if (c.served) {
            Still page("10.1.0.1");
            crowd.enter(page);
            crowd.shook(page);
            crowd.served(page);
            crowd.closing(page);
            crowd.leave(page);
            later();
        }
        for (int i = 0; i < c.rotating; ++i) {
            char address[64];
            std::snprintf(address, sizeof address, "fd00:%x::1", 0x100 + i);
            Still gone(address);
            crowd.enter(gone);
            crowd.closing(gone);
            crowd.leave(gone);
            // The records stay bounded, and the served network's with them.
            EXPECT_LE(crowd.remembered(), 2 * web_remembered_prefixes);
        }
        std::deque<Still> slots;
        for (const std::string& address : c.open) {
            slots.emplace_back(address == "op" ? "10.1.0.1" : address);
            crowd.enter(slots.back());
            later();
        }
        vouchFor(crowd, far);
        const webserver::Slot* goes = crowd.keylessToClose(far);
        EXPECT_EQ(goes ? goes->peer.address : "", c.goes);
        // The oldest of its address.
        if (goes) {
            EXPECT_EQ(goes, &*std::find_if(slots.begin(), slots.end(),
                                           [&](const Still& s) { return s.peer.address == c.goes; }));
        }
        for (Still& s : slots) crowd.leave(s);
        EXPECT_EQ(crowd.open(), 0u);
    }
    // A key proves its connection for good: once none is left unproven,
    // the keyless of the part holding the most go, only where that part
    // would still hold more than the newcomer's.
    webserver::Crowd crowd;
    vouchFor(crowd, far);
    Still keyed("10.1.0.1"), again("10.1.0.1"), stranger("10.2.0.1");
    crowd.enter(keyed);
    crowd.trust(keyed, true);
    crowd.trust(keyed, false);
    later();
    crowd.enter(stranger);
    EXPECT_EQ(crowd.keylessToClose(far), &stranger);
    crowd.leave(stranger);
    EXPECT_EQ(crowd.keylessToClose(far), nullptr);
    crowd.enter(again);
    EXPECT_EQ(crowd.keylessToClose(far), &keyed);
    crowd.leave(again);
    crowd.leave(keyed);
    web_remembered_prefixes = records;
}

// ---------------------------------------------------------------- crowds against the operator

// The family and the server's address for a source address.
sockaddr_storage serverFor(const std::string& source, socklen_t& size) {
    sockaddr_storage to{};
    if (source.find(':') == std::string::npos) {
        sockaddr_in& v4 = reinterpret_cast<sockaddr_in&>(to);
        v4 = ipv4(INADDR_LOOPBACK, port);
        size = sizeof v4;
    } else {
        sockaddr_in6& v6 = reinterpret_cast<sockaddr_in6&>(to);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        v6.sin6_addr = in6addr_loopback;
        size = sizeof v6;
    }
    return to;
}

// A connection from the source address (IPv4 or IPv6) to the server on
// loopback; -1 when it cannot be had.
int connectFromAny(const std::string& source) {
    socklen_t size = 0;
    sockaddr_storage to = serverFor(source, size);
    const int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage from{};
    from.ss_family = to.ss_family;
    if (to.ss_family == AF_INET)
        ::inet_pton(AF_INET, source.c_str(), &reinterpret_cast<sockaddr_in&>(from).sin_addr);
    else
        ::inet_pton(AF_INET6, source.c_str(), &reinterpret_cast<sockaddr_in6&>(from).sin6_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), size) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), size) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Strangers at the addresses, `each` connections from every one, each
// sending the request and reading its answer and, once the server has
// closed it, opened again with it. The connections opened are counted in
// `counts`. Runs until killed, a few minutes at most.
pid_t requestingStrangers(const std::vector<std::string>& sources, int each, const std::string& request,
                          const std::string& counts) {
    const int out = ::open(counts.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t strangers = ::fork();
    if (strangers != 0) {
        ::close(out);
        return strangers;
    }
    ::alarm(300);
    std::vector<pollfd> polled;
    std::vector<std::string> from;
    long opened = 0;
    auto open = [&](size_t i) {
        polled[i].fd = connectFromAny(from[i]);
        polled[i].events = POLLIN;
        if (polled[i].fd < 0) return;
        ++opened;
        if (::send(polled[i].fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
            ::close(polled[i].fd);
            polled[i].fd = -1;
        }
    };
    auto count = [&] {
        char line[32];
        const int n = std::snprintf(line, sizeof line, "%ld\n", opened);
        if (::pwrite(out, line, static_cast<size_t>(n), 0) < 0) ::_exit(1);
    };
    for (const std::string& source : sources)
        for (int k = 0; k < each; ++k) {
            from.push_back(source);
            polled.push_back(pollfd{-1, 0, 0});
            open(polled.size() - 1);
        }
    count();
    for (;;) {
        if (::poll(polled.data(), polled.size(), 50) < 0 && errno != EINTR) ::_exit(1);
        for (size_t i = 0; i < polled.size(); ++i) {
            if (polled[i].fd >= 0 && polled[i].revents == 0) continue;
            if (polled[i].fd >= 0 && !(polled[i].revents & (POLLHUP | POLLERR))) {
                char answer[4096];
                const ssize_t n = ::recv(polled[i].fd, answer, sizeof answer, MSG_DONTWAIT);
                if (n > 0 || (n < 0 && errno == EAGAIN)) continue;
            }
            if (polled[i].fd >= 0) ::close(polled[i].fd);
            open(i);
        }
        count();
    }
}

// Strangers of 300 IPv6 /64s of one /48 send wrong one-time secrets again
// and again (each refused late, then closed). The
// operator's requests without a key (the page's script, its style sheet,
// the login page, the login with the one-time secret and the trade of its
// code) are each answered well before a request could have waited for a
// place, and none is told to try again.
TEST(WebServer, CrowdOfNetworksDelaysNoRequestWithoutAKey) {
    isolated([] {
        testsupport::TempDir dir;
        web_queue_seconds = 40;
        web_refusal_milliseconds = 4000;
        std::vector<std::string> crowd;
        for (int i = 1; i <= 300; ++i) {
            char address[64];
            std::snprintf(address, sizeof address, "fd00:7:0:%x::1", i);
            crowd.push_back(address);
        }
        addLoopbackAddresses(crowd);
        setEnvironment("abcdefghijklmnopqrst", nullptr);
        StandInInstaller installer;
        ServerChild server = startedBeside(installer, false, dir.path());
        installer.serve();
        const std::string counts = dir.file("strangers");
        const pid_t strangers = requestingStrangers(
            crowd, 1, "GET /?secret=wrong HTTP/1.1\r\nHost: 127.0.0.1:8447\r\n\r\n", counts);
        // Every one opened, and opened again: their requests queue.
        const long wanted = static_cast<long>(crowd.size());
        ASSERT_TRUE(wait_until([&] { return std::atol(lastLine(counts).c_str()) >= 2 * wanted; })) << lastLine(counts);
        const double bound = web_queue_seconds / 4.0;
        for (int round = 0; round < 2; ++round)
            for (const char* path : {"/app.js", "/style.css", "/"}) {
                const Answer got = server.fetch("GET", path);
                EXPECT_EQ(got.status, 200) << path << " " << got.error;
                EXPECT_LT(got.seconds, bound) << path;
            }
        const auto start = std::chrono::steady_clock::now();
        const Who who = server.loginWithSecret("abcdefghijklmnopqrst");
        EXPECT_EQ(who.token.size(), 32u);
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2 * bound);
        EXPECT_FALSE(contains(server.log(), "found no place")) << testsupport::tail(server.log());
        endProcess(strangers);
    });
}

// A neighbour in the operator's own /24 churns silent connections as fast
// as it can, past the network's limit: the operator's connection, which
// sends its request only a while after it opened (a browser far away), is
// never closed for it; the neighbour's own are.
TEST(WebServer, ChurnOfANeighbourClosesItsOwnConnections) {
    isolated([] {
        addLoopbackAddresses({"10.2.0.1", "10.2.0.2"});
        testsupport::TempDir dir;
        setEnvironment(nullptr, nullptr);
        StandInInstaller installer;
        ServerChild server = startedBeside(installer, false, dir.path());
        installer.serve();
        const pid_t neighbour = ::fork();
        if (neighbour == 0) {
            ::alarm(300);
            int open[16];
            for (int& fd : open) fd = connectFrom("10.2.0.2");
            for (size_t oldest = 0;; oldest = (oldest + 1) % 16) {
                const int fresh = connectFrom("10.2.0.2");
                if (open[oldest] >= 0) ::close(open[oldest]);
                open[oldest] = fresh;
            }
        }
        ASSERT_TRUE(wait_until([&] {
            return contains(server.log(), "web connection from 10.2.0.0/24 refused: its network has 16");
        })) << testsupport::tail(server.log());
        const std::string head = "GET /app.js HTTP/1.1\r\nHost: 127.0.0.1:8447\r\nConnection: close\r\n\r\n";
        int answered = 0;
        for (int i = 0; i < 10; ++i) {
            const int fd = connectFrom("10.2.0.1");
            ASSERT_GE(fd, 0);
            // Its request comes a while after its connection: many of the
            // neighbour's come in the meantime.
            ::usleep(100 * 1000);
            timeval limit{testsupport::patience_seconds, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
                char answer[16] = {0};
                if (::recv(fd, answer, 12, MSG_WAITALL) == 12 && std::string(answer) == "HTTP/1.1 200") ++answered;
            }
            ::close(fd);
        }
        EXPECT_EQ(answered, 10);
        EXPECT_GT(connectionsFrom("10.2.0.2"), 0);
        endProcess(neighbour);
    });
}

// The addresses the printf format makes of 1 .. `count`, given to
// loopback, as a list separated by commas.
std::string givenAddresses(const char* format, int count) {
    std::vector<std::string> addresses;
    std::string list;
    for (int i = 1; i <= count; ++i) {
        char address[64];
        std::snprintf(address, sizeof address, format, i);
        addresses.push_back(address);
        list += (list.empty() ? "" : ",") + addresses.back();
    }
    addLoopbackAddresses(addresses);
    return list;
}

// The addresses "fd00:N::1" of `count` IPv6 /48s, given to loopback, as a
// list separated by commas.
std::string manyPrefixes(int count) { return givenAddresses("fd00:%x::1", count); }

// Strangers of 64 IPv6 /48s send wrong passwords again and again, two at a
// time from each, every one on a new connection closed after its answer
// (their networks are never locked out here, so their checks never stop).
// The operator, its own typo refused first, logs in with its password from
// its network and trades its code, and logs in with the one-time secret on
// this machine: none of it waits for a place or behind the crowd's checks,
// and none is told to try again.
TEST(WebServer, CrowdOfWrongPasswordsKeepsNobodyOut) {
    withRootPassword([](const std::string& scratch) {
        web_refusal_milliseconds = 100;
        web_peer_login_failures = 1000 * 1000;
        web_queue_seconds = 20;
        const std::string crowd = manyPrefixes(64);
        addLoopbackAddresses({"10.1.0.1"});
        setEnvironment("abcdefghijklmnopqrst", nullptr);
        StandInInstaller installer;
        ServerChild server = startedBeside(installer, true, scratch);
        installer.serve();
        const std::string counts = scratch + "/answered";
        const pid_t strangers = clientProcess(
            {"pester", server.url("/login", "[::1]"), crowd, "2", "login=root&password=Wrong-guess-7", counts});
        // As many refusals as the crowd has networks: its members have been
        // answered and keep coming back on new connections (how many more
        // the machine's speed decides).
        ASSERT_TRUE(wait_until([&] { return std::atol(lastLine(counts).c_str()) >= 64; }))
            << lastLine(counts) << "\n" << testsupport::tail(server.log());
        // The operator's logins wait their turn behind the check under way,
        // however long a busy machine makes it: the test waits as long.
        const std::vector<std::string> from = {"source=10.1.0.1", "patience=900"};
        const Answer typo = server.fetch("POST", "/login", nobody, "login=root&password=Right-pass", from);
        EXPECT_EQ(typo.status, 403) << typo.error;
        const Answer right = server.fetch("POST", "/login", nobody, "login=root&password=Right-pass+1", from);
        EXPECT_EQ(right.status, 303) << right.error << "\n" << testsupport::tail(server.log());
        EXPECT_EQ(right.key().size(), 32u);
        EXPECT_EQ(server.fetch("GET", "/command/get_progress", Who{"", right.key()}, "", from).status, 200);
        const Who who = server.loginWithSecret("abcdefghijklmnopqrst");
        EXPECT_EQ(who.token.size(), 32u);
        EXPECT_EQ(server.fetch("GET", "/command/get_progress", who).status, 200);
        EXPECT_FALSE(contains(server.log(), "found no place")) << testsupport::tail(server.log());
        endProcess(strangers);
    });
}

// The logins of the address waiting for their checks, as the server's log
// tells.
size_t loginsWaiting(const ServerChild& server, const std::string& address) {
    return testsupport::occurrences(server.log(), "web login from " + address + " waits for its check\n");
}

// Quick refusals, no lock-out, the log's lines of the logins that wait,
// and the password checks held while the file returned is there.
std::string heldCheckLimits() {
    web_refusal_milliseconds = 100;
    web_peer_login_failures = 1000 * 1000;
    server_log_level = 3;
    return holdingChecks();
}

// The operator's login with its password from the address, the checks held
// by the file: it waits for its check (it took a place), and once the
// checks go on (after `meanwhile`, when given) it is in. No bound of the
// line refused it.
void operatorGetsIn(const ServerChild& server, const std::string& hold, const std::string& address,
                    const std::function<void()>& meanwhile = nullptr) {
    Answer in;
    std::thread login([&] {
        in = server.fetch("POST", "/login", nobody, "login=root&password=Right-pass+1",
                          {"source=" + address, "patience=900"});
    });
    EXPECT_TRUE(wait_until([&] { return loginsWaiting(server, address) == 1; })) << testsupport::tail(server.log());
    if (meanwhile) meanwhile();
    std::remove(hold.c_str());
    login.join();
    EXPECT_EQ(in.status, 303) << in.error << "\n" << testsupport::tail(server.log());
    EXPECT_EQ(in.key().size(), 32u);
    std::istringstream log(server.log());
    for (std::string line; std::getline(log, line);)
        EXPECT_FALSE(contains(line, "web login refused from " + address + ": ") && contains(line, " logins wait"))
            << line;
}

// The password checks held, one address of the operator's /16 keeps 17
// wrong-password logins coming, past the /16's share of the line. The
// operator, at another /24 of the /16, first sends seven forms without a
// password (refused, and counted as no failure: its login is not held for
// them), then logs in with its password: a login of the neighbour's /24
// gives way for it, and once the checks go on the operator is in.
TEST(WebServer, NeighbourFillingTheOperatorsPrefixGivesWay) {
    withRootPassword([](const std::string& scratch) {
        const std::string hold = heldCheckLimits();
        const std::string neighbour = "10.1.9.9", operator_at = "10.1.5.1";
        addLoopbackAddresses({neighbour, operator_at});
        setEnvironment(nullptr, nullptr);
        StandInInstaller installer;
        installer.serve();
        ServerChild server = startedBeside(installer, true, scratch);
        testsupport::write_file(hold, "");
        const pid_t logins = clientProcess({"pester", server.url("/login"), neighbour, "17",
                                            "login=root&password=Wrong-guess-7", scratch + "/answered"});
        const std::string full = "16 logins wait for the password check under its prefix 10.0.0.0/8: it gives way";
        ASSERT_TRUE(wait_until([&] {
            return loginsWaiting(server, neighbour) >= 17 &&
                   contains(server.log(), "web login refused from " + neighbour + ": " + full);
        })) << testsupport::tail(server.log());
        const std::vector<std::string> from = {"source=" + operator_at, "patience=900"};
        for (int i = 0; i < 7; ++i) {
            const Answer blank = server.fetch("POST", "/login", nobody, "login=root", from);
            EXPECT_EQ(blank.status, 403) << blank.error;
            EXPECT_TRUE(contains(blank.body, Messages::get("web_bad_login")));
        }
        operatorGetsIn(server, hold, operator_at);
        EXPECT_FALSE(contains(server.log(), "web login from " + operator_at + " held")) << testsupport::tail(server.log());
        endProcess(logins);
    });
}

// A neighbour in the operator's IPv4 /16 sends seven wrong passwords: the
// login of the operator's network, which logged in lately, is not held for
// them, while a first login from another network of the /16 is (the /16
// guessing is slowed as one).
TEST(WebServer, NeighboursFailuresHoldNoLoginOfAWelcomedNetwork) {
    withRootPassword([](const std::string& scratch) {
        web_refusal_milliseconds = 100;
        const std::string operator_at = "10.1.5.1", neighbour = "10.1.9.9", other = "10.1.7.1";
        addLoopbackAddresses({operator_at, neighbour, other});
        setEnvironment(nullptr, nullptr);
        StandInInstaller installer;
        installer.serve();
        ServerChild server = startedBeside(installer, true, scratch);
        const std::string right = "login=root&password=Right-pass+1";
        ASSERT_EQ(server.fetch("POST", "/login", nobody, right, {"source=" + operator_at}).status, 303);
        for (int i = 0; i < 7; ++i)
            EXPECT_EQ(server.fetch("POST", "/login", nobody, "login=root&password=Wrong-guess-7",
                                   {"source=" + neighbour})
                          .status,
                      403);
        const Answer again = server.fetch("POST", "/login", nobody, right, {"source=" + operator_at});
        EXPECT_EQ(again.status, 303) << again.error;
        EXPECT_EQ(again.key().size(), 32u);
        EXPECT_FALSE(contains(server.log(), "web login from " + operator_at + " held"))
            << testsupport::tail(server.log());
        const Answer first = server.fetch("POST", "/login", nobody, right, {"source=" + other, "patience=900"});
        EXPECT_EQ(first.status, 303) << first.error;
        EXPECT_TRUE(contains(server.log(), "web login from " + other + " held")) << testsupport::tail(server.log());
    });
}

// A network that logged in lately never gives way: with the checks held,
// its 16 logins waiting fill its /16's share, and a neighbour's login in
// the /16 is refused at once, told that the server is busy, not to check
// its password.
TEST(WebServer, WelcomedNetworksLoginsNeverGiveWay) {
    withRootPassword([](const std::string& scratch) {
        const std::string hold = heldCheckLimits();
        const std::string operator_at = "10.1.5.1", neighbour = "10.1.9.9";
        addLoopbackAddresses({operator_at, neighbour});
        setEnvironment(nullptr, nullptr);
        StandInInstaller installer;
        installer.serve();
        ServerChild server = startedBeside(installer, true, scratch);
        const std::string right = "login=root&password=Right-pass+1";
        ASSERT_EQ(server.fetch("POST", "/login", nobody, right, {"source=" + operator_at}).status, 303);
        testsupport::write_file(hold, "");
        const pid_t logins = clientProcess({"pester", server.url("/login"), operator_at, "16", right, scratch + "/in"});
        ASSERT_TRUE(wait_until([&] { return loginsWaiting(server, operator_at) == 17; }))
            << testsupport::tail(server.log());
        const Answer refused = server.fetch("POST", "/login", nobody, right, {"source=" + neighbour});
        EXPECT_EQ(refused.status, 403) << refused.error;
        EXPECT_TRUE(contains(refused.body, Messages::get("web_login_busy"))) << refused.body;
        EXPECT_FALSE(contains(refused.body, Messages::get("web_bad_login"))) << refused.body;
        EXPECT_EQ(loginsWaiting(server, operator_at), 17u);
        std::remove(hold.c_str());
        endProcess(logins);
    });
}

// The password checks held, strangers keep a wrong-password login each
// coming from more sites than the line has places, none of them holding two:
// IPv6 /48s under one /32, or under one /16 (a /32 each), IPv4 /16s under
// one /8, or both of the last two at once. Each crowd is one part at the
// top, holding at most its share of the line, whose own newcomers take
// nothing. The operator, from a network that never logged in, logs in: its
// login is never closed for a crowd's, and once the checks go on it is in.
TEST(WebServer, OneLoginEachOfMoreSitesThanPlacesKeepsNobodyOut) {
    const struct {
        const char* what;
        const char* six;   // a printf format of the IPv6 crowd's addresses
        const char* four;  // of the IPv4 crowd's
        int count;         // addresses of each
    } cases[] = {
        {"/48s under one /32", "2001:db8:%x::1", nullptr, 300},
        {"/48s under one /16", "fd00:%x::1", nullptr, 300},
        {"/16s under one /8", nullptr, "10.%d.0.1", 250},
        {"/48s under one /16 and /16s under one /8", "fd00:%x::1", "10.%d.0.1", 150},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        withRootPassword([&c](const std::string& scratch) {
            const std::string hold = heldCheckLimits();
            const std::string operator_at = "172.16.0.1";
            addLoopbackAddresses({operator_at});
            const std::string six = c.six ? givenAddresses(c.six, c.count) : "";
            const std::string four = c.four ? givenAddresses(c.four, c.count) : "";
            setEnvironment(nullptr, nullptr);
            StandInInstaller installer;
            installer.serve();
            ServerChild server = startedBeside(installer, true, scratch);
            testsupport::write_file(hold, "");
            const std::string wrong = "login=root&password=Wrong-guess-7";
            std::vector<pid_t> strangers;
            std::vector<std::string> counts;
            if (!six.empty()) {
                counts.push_back(scratch + "/answered6");
                strangers.push_back(
                    clientProcess({"pester", server.url("/login", "[::1]"), six, "1", wrong, counts.back()}));
            }
            if (!four.empty()) {
                counts.push_back(scratch + "/answered4");
                strangers.push_back(clientProcess({"pester", server.url("/login"), four, "1", wrong, counts.back()}));
            }
            // Past the places a crowd may hold, its logins are answered
            // busy, and come back: every member has been answered.
            auto answered = [&] {
                long all = 0;
                for (const std::string& file : counts) all += std::atol(lastLine(file).c_str());
                return all;
            };
            ASSERT_TRUE(wait_until([&] { return answered() >= static_cast<long>(counts.size()) * c.count; }))
                << testsupport::tail(server.log());
            // The operator's login waits while the crowd is answered twice
            // as many times as the line has places.
            operatorGetsIn(server, hold, operator_at, [&] {
                const long before = answered();
                EXPECT_TRUE(wait_until([&] { return answered() >= before + 2 * static_cast<long>(web_login_line); }))
                    << testsupport::tail(server.log());
            });
            EXPECT_FALSE(contains(server.log(), " logins wait for the password check: it gives way"))
                << testsupport::tail(server.log());
            for (const pid_t stranger : strangers) endProcess(stranger);
        });
    }
}

// Strangers keep two wrong-password logins each coming from one address in
// each of 16 parts one level below the operator's wider prefix (16 /16s of
// its IPv4 /8, 16 /48s of its IPv6 /32), so every one of their parts has
// failed; with the checks held, their logins fill the prefix's share of
// the line, their own giving way to their newcomers. The operator's first
// login, from another part of the prefix that never failed, waits out the
// delay the prefix's failures give (16 times the refusal's), takes the
// place of one of theirs, keeps it while the crowd comes back, and once
// the checks go on is in.
TEST(WebServer, FailingPartsGiveWayToTheOperatorsFirstLogin) {
    const struct {
        const char* what;
        const char* crowd;  // a printf format of the crowd's addresses
        const char* operator_at;
        const char* shared;  // the widest of the prefixes whose share they fill
    } cases[] = {
        {"16 /16s of an IPv4 /8", "10.%d.0.1", "10.200.0.1", "10.0.0.0/8"},
        {"16 /48s of an IPv6 /32", "2001:db8:%x::1", "2001:db8:ff00::1", "2001::/16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        withRootPassword([&c](const std::string& scratch) {
            const std::string hold = heldCheckLimits();
            // Every refusal has its line: the test looks for each part's.
            web_warning_seconds = 0;
            const std::vector<std::string> members = numbered(c.crowd, 16);
            const std::string crowd = givenAddresses(c.crowd, 16);
            const std::string operator_at = c.operator_at;
            addLoopbackAddresses({operator_at});
            setEnvironment(nullptr, nullptr);
            StandInInstaller installer;
            installer.serve();
            ServerChild server = startedBeside(installer, true, scratch);
            const std::string counts = scratch + "/answered";
            const std::string host = operator_at.find(':') == std::string::npos ? "127.0.0.1" : "[::1]";
            const pid_t strangers = clientProcess(
                {"pester", server.url("/login", host), crowd, "2", "login=root&password=Wrong-guess-7", counts});
            ASSERT_TRUE(wait_until([&] {
                const std::string log = server.log();
                return std::all_of(members.begin(), members.end(), [&](const std::string& member) {
                    return contains(log, "web login refused from " + member + ": wrong password");
                });
            })) << testsupport::tail(server.log());
            testsupport::write_file(hold, "");
            ASSERT_TRUE(wait_until([&] {
                return contains(server.log(), "16 logins wait for the password check under its prefix " +
                                                  std::string(c.shared) + ": it gives way");
            })) << testsupport::tail(server.log());
            operatorGetsIn(server, hold, operator_at, [&] {
                const long before = std::atol(lastLine(counts).c_str());
                EXPECT_TRUE(wait_until([&] {
                    return std::atol(lastLine(counts).c_str()) >= before + 2 * static_cast<long>(web_prefix_logins);
                })) << testsupport::tail(server.log());
            });
            EXPECT_TRUE(contains(server.log(), "web login from " + operator_at + " held " +
                                                   std::to_string(16 * web_refusal_milliseconds) + " ms after "))
                << testsupport::tail(server.log());
            endProcess(strangers);
        });
    }
}

// A neighbour holds one silent connection from each of 142 addresses of
// the operator's own /24 (IPv4) or /64 (IPv6), opening each again as the
// server closes it: past the network's handshakes the neighbour's own go.
// The operator, at another address of the network, logs in with the
// one-time secret and sends ten commands with its key, each on a new TLS
// connection: none is closed, every one is answered.
TEST(WebServer, NeighbourOfManyAddressesClosesNoneOfTheOperators) {
    isolated([] {
        for (const bool six : {false, true}) {
            SCOPED_TRACE(six ? "IPv6 /64" : "IPv4 /24");
            testsupport::TempDir dir;
            auto address = [six](int i) {
                char text[64];
                if (six)
                    std::snprintf(text, sizeof text, "fd00:2::%x", i);
                else
                    std::snprintf(text, sizeof text, "10.2.0.%d", i);
                return std::string(text);
            };
            std::vector<std::string> addresses;
            std::string neighbour;
            for (int i = 1; i <= 143; ++i) {
                addresses.push_back(address(i));
                if (i > 1) neighbour += (neighbour.empty() ? "" : ",") + addresses.back();
            }
            addLoopbackAddresses(addresses);
            setEnvironment("abcdefghijklmnopqrst", nullptr);
            StandInInstaller installer;
            ServerChild server = startedBeside(installer, true, dir.path());
            installer.serve();
            const std::string counts = dir.file("opened");
            const pid_t squatter = clientProcess(
                {"squat", neighbour, six ? "::1" : "127.0.0.1", std::to_string(port), "1", counts});
            // Opened, and opened again as the server closed them.
            ASSERT_TRUE(wait_until([&] { return std::atoi(lastLine(counts).c_str()) >= 300; })) << lastLine(counts);
            const std::string host = six ? "[::1]" : "127.0.0.1";
            const std::string operator_at = "source=" + address(1);
            const std::string secret_url = server.url("/?secret=abcdefghijklmnopqrst", host);
            Who who;
            who.token = testsupport::shell("python3 " + client() + " request " + quoted(secret_url) + " GET '' '' '' " +
                                           quoted(operator_at) + " | sed -n 's/^location: .*#code=//p'");
            while (!who.token.empty() && who.token.back() == '\n') who.token.pop_back();
            ASSERT_EQ(who.token.size(), 32u) << testsupport::tail(server.log());
            const std::string trade = testsupport::shell(
                "python3 " + client() + " request " + quoted(server.url("/session", host)) + " POST '' " +
                quoted("code=" + who.token) + " '' " + quoted(operator_at));
            ASSERT_EQ(trade.substr(0, 4), "200\n") << trade;
            who.token = trade.substr(trade.find("\n\n") + 2, 32);
            int answered = 0;
            for (int i = 0; i < 10; ++i) {
                const std::string out = testsupport::shell(
                    "python3 " + client() + " request " + quoted(server.url("/command/get_progress", host)) +
                    " GET '' '' '' " + quoted(operator_at) + " " + quoted("token=" + who.token));
                if (out.substr(0, 4) == "200\n")
                    ++answered;
                else
                    ADD_FAILURE() << out;
            }
            EXPECT_EQ(answered, 10) << testsupport::tail(server.log());
            EXPECT_TRUE(contains(server.log(), "connections in their handshake or silent"))
                << testsupport::tail(server.log());
            endProcess(squatter);
        }
    });
}

// At a small budget of connections, strangers of 400 IPv6 /48s each hold a
// connection that sent one byte of a TLS handshake and nothing more, opened
// again as the server closes it. The operator, logged in from an IPv4
// address before they came, sends six commands with its key and loads four
// pages, each on a new connection: every one is answered.
TEST(WebServer, OneByteCrowdAtTheBudgetClosesNoneOfTheOperators) {
    isolated([] {
        testsupport::TempDir dir;
        web_connection_budget = 128;
        const std::string crowd = manyPrefixes(400);
        addLoopbackAddresses({"10.1.0.1"});
        setEnvironment("abcdefghijklmnopqrst", nullptr);
        StandInInstaller installer;
        ServerChild server = startedBeside(installer, true, dir.path());
        installer.serve();
        const std::vector<std::string> from = {"source=10.1.0.1"};
        const Who who = server.loginWithSecret("abcdefghijklmnopqrst", from);
        ASSERT_EQ(who.token.size(), 32u);
        const std::string counts = dir.file("opened");
        const pid_t strangers = clientProcess({"squat", crowd, "::1", std::to_string(port), "1", counts, "16"});
        ASSERT_TRUE(wait_until([&] { return std::atoi(lastLine(counts).c_str()) >= 800; })) << lastLine(counts);
        ASSERT_TRUE(wait_until([&] { return contains(server.log(), "connections are open"); }))
            << testsupport::tail(server.log());
        for (int i = 0; i < 6; ++i) {
            const Answer a = server.fetch("POST", "/command/get_progress", who, "", from);
            EXPECT_EQ(a.status, 200) << a.error << "\n" << testsupport::tail(server.log());
        }
        for (const char* path : {"/", "/app.js", "/style.css", "/"}) {
            const Answer a = server.fetch("GET", path, Who(), "", from);
            EXPECT_EQ(a.status, 200) << path << " " << a.error;
        }
        endProcess(strangers);
    });
}

// The server's resident memory in KiB, as its status says; -1 when gone.
long residentKib(pid_t pid) {
    const std::string status = testsupport::shell("cat /proc/" + std::to_string(pid) + "/status 2>/dev/null");
    const size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// Strangers send wrong passwords from a fresh /64 of one /48 and a fresh
// /24 of one /16 each time, every connection closed as soon as its login
// is written: the logins waiting out their delay and for their check stay
// within their bounds (past a prefix's share its own logins give way, a
// peer that went takes its login out of the line), the server's memory
// grows by less than
// the README's figure for this budget, and the operator logs in with its
// password from another network and from this machine.
TEST(WebServer, FleetingWrongPasswordsKeepTheLineBounded) {
    withRootPassword([](const std::string& scratch) {
        web_refusal_milliseconds = 100;
        web_peer_login_failures = 1000 * 1000;
        web_connection_budget = 256;
        // Every refusal has its line: the test looks for the bound's.
        web_warning_seconds = 0;
        // Fresh /64s of one /48, fresh /24s of one /16.
        const std::string six = givenAddresses("fd00:7:0:%x::1", 200);
        const std::string four = givenAddresses("10.7.%d.1", 200);
        addLoopbackAddresses({"10.1.0.1"});
        setEnvironment(nullptr, nullptr);
        StandInInstaller installer;
        ServerChild server = startedBeside(installer, true, scratch);
        installer.serve();
        ASSERT_EQ(server.fetch("GET", "/app.js").status, 200);
        const long before = residentKib(server.child);
        ASSERT_GT(before, 0);
        const std::string wrong = "login=root&password=Wrong-guess-7";
        const std::string counts = scratch + "/sent";
        const pid_t strangers[] = {
            clientProcess({"flit", server.url("/login", "[::1]"), six, wrong, "16", counts + "6"}),
            clientProcess({"flit", server.url("/login"), four, wrong, "16", counts + "4"})};
        long most = 0;
        auto sent = [&](const std::string& file) { return std::atol(lastLine(file).c_str()); };
        ASSERT_TRUE(wait_until([&] {
            most = std::max(most, residentKib(server.child));
            return sent(counts + "6") >= 1500 && sent(counts + "4") >= 1500;
        })) << sent(counts + "6") << " " << sent(counts + "4") << "\n" << testsupport::tail(server.log());
        most = std::max(most, residentKib(server.child));
        // The README: about 128 KiB a connection and 4 KiB a login waiting
        // (256 for their check, as many out their delay).
        EXPECT_LT(most - before, 256 * 128 + 2 * 256 * 4) << before << " KiB, then " << most << " KiB";
        EXPECT_TRUE(contains(server.log(), "its peer went before its check")) << testsupport::tail(server.log());
        for (const pid_t stranger : strangers) endProcess(stranger);
        // Strangers of eight /64s of the /48 that wait for their answers,
        // four at a time from each, pass the share of the /16 above it: its
        // own logins give way.
        const std::string eight = six.substr(0, six.find("fd00:7:0:9::1") - 1);
        const pid_t waiting = clientProcess({"pester", server.url("/login", "[::1]"), eight, "4", wrong, counts + "w"});
        EXPECT_TRUE(wait_until([&] { return contains(server.log(), " under its prefix fd00::/16: it gives way"); }))
            << testsupport::tail(server.log());
        const std::string right = "login=root&password=Right-pass+1";
        const Answer far = server.fetch("POST", "/login", nobody, right, {"source=10.1.0.1"});
        EXPECT_EQ(far.status, 303) << far.error << "\n" << testsupport::tail(server.log());
        EXPECT_EQ(far.key().size(), 32u);
        const Answer here = server.fetch("POST", "/login", nobody, right);
        EXPECT_EQ(here.status, 303) << here.error << "\n" << testsupport::tail(server.log());
        EXPECT_EQ(here.key().size(), 32u);
        endProcess(waiting);
    });
}

// Fetches the six files of `page` at once from `from`, as a browser loads
// a page: each is answered.
void loadsAtOnce(const ServerChild& server, const char* const (&page)[6], const std::vector<std::string>& from) {
    std::vector<Answer> loaded(6);
    std::vector<std::thread> loads;
    for (size_t i = 0; i < 6; ++i)
        loads.emplace_back([&, i] { loaded[i] = server.fetch("GET", page[i], Who(), "", from); });
    for (std::thread& t : loads) t.join();
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(loaded[i].status, 200) << page[i] << " " << loaded[i].error;
}

// At a small budget of connections, and with few records of prefixes
// without connections, strangers of 400 IPv6 /48s each hold a connection
// that sent one byte of a TLS handshake, opened again as the server closes
// it, so the crowd is new each time. The operator, logged in before they
// came, loads pages as a browser does (six connections at once) and sends
// its commands: every one is answered, round after round.
TEST(WebServer, RotatingCrowdAtTheBudgetLetsTheOperatorsPagesLoad) {
    isolated([] {
        testsupport::TempDir dir;
        web_connection_budget = 128;
        web_remembered_prefixes = 16;
        const std::string crowd = manyPrefixes(400);
        addLoopbackAddresses({"10.1.0.1"});
        setEnvironment("abcdefghijklmnopqrst", nullptr);
        StandInInstaller installer;
        ServerChild server = startedBeside(installer, true, dir.path());
        installer.serve();
        const std::vector<std::string> from = {"source=10.1.0.1"};
        const Who who = server.loginWithSecret("abcdefghijklmnopqrst", from);
        ASSERT_EQ(who.token.size(), 32u);
        const std::string counts = dir.file("opened");
        const pid_t strangers = clientProcess({"squat", crowd, "::1", std::to_string(port), "1", counts, "16"});
        ASSERT_TRUE(wait_until([&] { return std::atoi(lastLine(counts).c_str()) >= 800; })) << lastLine(counts);
        ASSERT_TRUE(wait_until([&] { return contains(server.log(), "connections are open"); }))
            << testsupport::tail(server.log());
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            const char* const page[] = {"/", "/app.js", "/style.css", "/summary.html", "/app.js", "/style.css"};
            loadsAtOnce(server, page, from);
            for (int i = 0; i < 4; ++i) {
                const Answer a = server.fetch("POST", "/command/get_progress", who, "", from);
                EXPECT_EQ(a.status, 200) << a.error << "\n" << testsupport::tail(server.log());
            }
        }
        endProcess(strangers);
    });
}

// Beside a server started at the scratch folder, strangers hold `each`
// connections that sent one byte of a TLS handshake from every address of
// the crowd (a list separated by commas), opened again as the server
// closes them. Once they opened `opened` (and the server's log says
// `before`, when given), the operator, from 172.16.0.1, a network that
// never logged in, loads pages as a browser does (six connections at
// once), three times, then logs in with its password and sends a command
// with its key: every one is answered, and none of its connections
// refused. `log` gets the server's log.
void firstVisitBesideSquatters(const std::string& scratch, const std::string& crowd, int each, long opened,
                               const char* before, std::string* log = nullptr) {
    addLoopbackAddresses({"172.16.0.1"});
    setEnvironment(nullptr, nullptr);
    StandInInstaller installer;
    installer.serve();
    ServerChild server = startedBeside(installer, true, scratch);
    const std::string counts = scratch + "/opened";
    const pid_t strangers =
        clientProcess({"squat", crowd, "::1", std::to_string(port), std::to_string(each), counts, "16"});
    ASSERT_TRUE(wait_until([&] { return std::atol(lastLine(counts).c_str()) >= opened; })) << lastLine(counts);
    if (before) {
        ASSERT_TRUE(wait_until([&] { return contains(server.log(), before); })) << testsupport::tail(server.log());
    }
    const std::vector<std::string> from = {"source=172.16.0.1"};
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const char* const page[] = {"/", "/app.js", "/style.css", "/login", "/app.js", "/style.css"};
        loadsAtOnce(server, page, from);
    }
    const Answer in = server.fetch("POST", "/login", nobody, "login=root&password=Right-pass+1", from);
    EXPECT_EQ(in.status, 303) << in.error << "\n" << testsupport::tail(server.log());
    ASSERT_EQ(in.key().size(), 32u);
    EXPECT_EQ(server.fetch("POST", "/command/get_progress", Who{"", in.key()}, "", from).status, 200);
    EXPECT_FALSE(contains(server.log(), "web connection from 172.16.0.0/24 refused")) << testsupport::tail(server.log());
    endProcess(strangers);
    if (log) *log = server.log();
}

// At a small budget of connections, and with few records of prefixes
// without connections, strangers of 400 IPv6 /48s under one /32, or under
// one /16, each hold a connection that sent one byte of a TLS handshake,
// opened again as the server closes it, so the crowd is new each time. The
// operator, from a network that never logged in, loads pages as a browser
// does (six connections at once), then logs in with its password and sends
// a command with its key: every one is answered.
TEST(WebServer, FirstVisitAtTheBudgetOutlastsACrowdOfOneConnectionPerSite) {
    for (const char* format : {"2001:db8:%x::1", "fd00:%x::1"}) {
        SCOPED_TRACE(format);
        withRootPassword([format](const std::string& scratch) {
            web_connection_budget = 128;
            web_remembered_prefixes = 16;
            firstVisitBesideSquatters(scratch, givenAddresses(format, 400), 1, 800, "connections are open");
        });
    }
}

// At a small budget of connections, strangers hold seven connections that
// sent one byte of a TLS handshake and nothing more from each of budget/7
// IPv6 /16s, opened again as the server closes them: no part holds more
// than a page load's few and one, and together they hold the budget. The
// operator, from a network that never logged in, loads pages as a browser
// does (six connections at once), then logs in with its password and sends
// a command with its key: every one is answered, each connection taking
// the place of one of the strangers'.
TEST(WebServer, FirstVisitAtTheBudgetOutlastsSevenConnectionsInEachOfManyWidestParts) {
    withRootPassword([](const std::string& scratch) {
        web_connection_budget = 70;
        std::string log;
        firstVisitBesideSquatters(scratch, givenAddresses("fc%02x::1", 70 / 7), 7, 70, nullptr, &log);
        EXPECT_TRUE(contains(log, "refused: 70 connections are open")) << testsupport::tail(log);
    });
}

// Whether headless Chromium can be driven here.
bool browserHere() {
    return testsupport::present("/usr/bin/chromium") && testsupport::present("/usr/bin/chromedriver") &&
           testsupport::shell(systemPython() + " -c 'import selenium' 2>&1; echo $?") == "0\n";
}

// Headless Chromium, logged in with the one-time secret before strangers
// came, loads a page ten times (each the page, its script and its style
// sheet, several connections at once without a key; a page whose script
// asks the stand-in installer nothing) while strangers of 400
// IPv6 /48s each hold a connection that sent one byte of a TLS handshake,
// opened again as the server closes it, at a small budget of connections:
// every load has all of its parts. The same with few records of prefixes
// without connections, so that the crowd is new each time; and with a
// crowd each of whose connections first got the page's script (a public
// page vouches for nobody).
TEST(WebServer, BrowsersPagesLoadUnderACrowdAtTheBudget) {
    if (!browserHere()) GTEST_SKIP() << "needs chromium, chromedriver and python3-selenium";
    const struct {
        size_t remembered;
        const char* crowd;  // client.py's mode
    } cases[] = {{4096, "squat"}, {16, "squat"}, {4096, "vouched"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.crowd) + ", prefixes remembered: " + std::to_string(c.remembered));
        const size_t remembered = c.remembered;
        const std::string mode = c.crowd;
        isolated([remembered, mode] {
            testsupport::TempDir dir;
            web_connection_budget = 128;
            web_remembered_prefixes = remembered;
            const std::string crowd = manyPrefixes(400);
            setEnvironment("abcdefghijklmnopqrst", nullptr);
            StandInInstaller installer;
            ServerChild server = startedBeside(installer, true, dir.path());
            installer.serve();
            const std::string home = dir.file("home"), ready = dir.file("ready"), go = dir.file("go");
            testsupport::shell("mkdir -p " + quoted(home));
            std::string browsed;
            std::atomic<bool> ended{false};
            std::thread browser([&] {
                browsed = testsupport::shell(
                    "HOME=" + quoted(home) + " XDG_CONFIG_HOME=" + quoted(home + "/.config") +
                    " XDG_CACHE_HOME=" + quoted(home + "/.cache") + " " + systemPython() + " " +
                    quoted(std::string(QV_TEST_DATA_DIR) + "/../../../../e2e/data/web_browser.py") +
                    " pages_at_the_budget " + quoted(server.url("")) + " " + quoted(dir.path()) + " " +
                    quoted(dir.file("failure")) + " secret=abcdefghijklmnopqrst count=10 page=/internal_error.html " +
                    quoted("ready=" + ready) + " " + quoted("go=" + go) + " 2>&1");
                ended = true;
            });
            // A browser that failed to log in ends at once.
            if (!wait_until([&] { return testsupport::present(ready) || ended; }) || ended) {
                testsupport::write_file(go, "");
                browser.join();
                ADD_FAILURE() << "the browser did not log in: " << browsed;
                return;
            }
            const std::string counts = dir.file("opened");
            const pid_t strangers =
                mode == "squat" ? clientProcess({"squat", crowd, "::1", std::to_string(port), "1", counts, "16"})
                                : clientProcess({mode, crowd, "::1", std::to_string(port), "1", counts});
            // A squatter's connection counts as opened even when the server
            // closes it at once; a crowd that first gets the script is
            // refused past the budget without a request served, and opens
            // no more until one of its own goes.
            const int wanted = mode == "squat" ? 800 : static_cast<int>(web_connection_budget);
            EXPECT_TRUE(wait_until([&] { return std::atoi(lastLine(counts).c_str()) >= wanted; })) << lastLine(counts);
            EXPECT_TRUE(wait_until([&] { return contains(server.log(), "connections are open"); }))
                << testsupport::tail(server.log());
            testsupport::write_file(go, "");
            browser.join();
            endProcess(strangers);
            EXPECT_TRUE(contains(browsed, "PASS")) << browsed << "\n" << testsupport::tail(server.log());
        });
    }
}

// Strangers of many networks each have a wrong one-time secret refused:
// the log gets a few lines every few seconds, then one that counts the
// rest.
TEST(WebServer, RefusalsOfManyNetworksAreLoggedALittleAtATime) {
    isolated([] {
        testsupport::TempDir dir;
        std::vector<std::string> sources;
        for (int i = 1; i <= 60; ++i) sources.push_back("10.6." + std::to_string(i) + ".1");
        addLoopbackAddresses(sources);
        web_warning_lines = 5;
        web_warning_seconds = 3;
        web_refusal_milliseconds = 10;
        setEnvironment("abcdefghijklmnopqrst", nullptr);
        StandInInstaller installer;
        ServerChild server = startedBeside(installer, false, dir.path());
        installer.serve();
        const std::string wrong = "GET /?secret=wrong HTTP/1.1\r\nHost: 127.0.0.1:8447\r\n\r\n";
        for (const std::string& source : sources) {
            const int fd = connectFrom(source);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::send(fd, wrong.data(), wrong.size(), MSG_NOSIGNAL), static_cast<ssize_t>(wrong.size()));
            char answer[16] = {0};
            EXPECT_EQ(::recv(fd, answer, 12, MSG_WAITALL), 12);
            ::close(fd);
        }
        EXPECT_TRUE(wait_until([&] { return contains(server.log(), "more warnings of the web server within 3 s"); }))
            << testsupport::tail(server.log());
        // Each refusal is a line or counted in one, a few lines a time.
        const std::string log = server.log();
        size_t lines = 0, windows = 1;
        long counted = 0;
        std::istringstream in(log);
        for (std::string line; std::getline(in, line);) {
            if (contains(line, "web login refused from 10.6.")) ++lines;
            if (contains(line, "more warnings of the web server within 3 s")) {
                ++windows;
                counted += std::atol(line.c_str() + line.find("WARNING: ") + 9);
            }
        }
        EXPECT_LE(lines, 5 * windows) << log;
        EXPECT_EQ(static_cast<long>(lines) + counted, 60) << log;
    });
}

} // namespace

}  // namespace admission_test
}  // namespace
