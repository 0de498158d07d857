// The web server child's life: its start on every address, its end.
#include "tests/ui/web/server/server_fixture.h"

#include <boost/filesystem.hpp>

namespace {
namespace web_server_test {

using namespace webtest;

namespace {

// The idle time is the behaviour: the test sets it, and proves each step
// by what it can know from its own clock, never by how fast the machine
// answers.
TEST(WebServer, SessionsKeptLostAndExpired) {
    isolated([] {
        testsupport::TempDir dir;
        typedef std::chrono::steady_clock clock;
        const int idle = 10;
        web_session_seconds = idle;
        setEnvironment("abcdefghijklmnopqrst", kept_value.c_str());
        StandInInstaller installer;
        // The kept session's idle time runs from the server's start.
        const auto started = clock::now();
        ServerChild server(true, dir.path());
        installer.serve();
        const auto logging_in = clock::now();
        const Who fresh = server.loginWithSecret("abcdefghijklmnopqrst");
        ASSERT_FALSE(fresh.token.empty());
        // A session in use: when its last use began, and whether the
        // machine has let it lapse by a stall longer than the idle time.
        struct InUse {
            Who who;
            clock::time_point since = clock::now();
            bool alive = true;
        };
        InUse sessions[] = {{fresh, logging_in}, {kept, started}};
        // Used within its idle time a session lives on, for longer than the
        // idle time in all. A use is checked only when the time since the
        // previous use began is below the idle time: after a longer stall
        // the session may have gone, rightly, and is not checked again.
        const auto first = clock::now();
        while (clock::now() - first < std::chrono::seconds(2 * idle)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            for (InUse& s : sessions) {
                if (!s.alive) continue;
                const auto asked = clock::now();
                const Answer a = server.fetch("GET", "/command/get_progress", s.who);
                if (clock::now() - s.since < std::chrono::seconds(idle))
                    EXPECT_EQ(a.status, 200) << s.who.id;
                else
                    s.alive = a.status == 200;
                s.since = asked;
            }
        }
        struct Case {
            const char* what;
            Who who;
            bool logged;
        } cases[] = {
            {"unknown session", {"", "fedcba9876543210fedcba9876543210"}, false},
            {"not of the server's form", {"", "../.."}, false},
            {"a cookie of the session's key, no key", {kept_token, ""}, false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const Answer a = server.fetch("GET", "/command/get_progress", c.who);
            EXPECT_EQ(a.status, 403);
            EXPECT_TRUE(a.loginPage());
        }
        // Unused, both go (the kept one too). Each is used once more, then
        // nothing is sent for the idle time and a margin after the last
        // answer (the server marks a use before it answers, so the last mark
        // is older than that answer); then each is refused with the login
        // page. That neither goes sooner the loop above has shown.
        for (InUse& s : sessions) {
            const Answer a = server.fetch("GET", "/command/get_progress", s.who);
            if (s.alive && clock::now() - s.since < std::chrono::seconds(idle)) {
                EXPECT_EQ(a.status, 200) << s.who.id;
            }
        }
        std::this_thread::sleep_for(std::chrono::seconds(idle + 1));
        for (const InUse& s : sessions) {
            const Answer a = server.fetch("GET", "/command/get_progress", s.who);
            EXPECT_EQ(a.status, 403) << s.who.id << " outlived its idle time";
            EXPECT_TRUE(a.loginPage()) << s.who.id;
        }
    });
}


TEST(WebServer, EndsOnSigterm) {
    isolated([] {
        testsupport::TempDir dir;
        setEnvironment(nullptr, nullptr);
        ServerChild server(true, dir.path());
        ASSERT_TRUE(ServerChild::accepts());
        ::kill(server.child, SIGTERM);
        int status = 0;
        ASSERT_EQ(::waitpid(server.child, &status, 0), server.child);
        server.child = -1;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
        EXPECT_FALSE(ServerChild::accepts());
    });
}


TEST(WebServer, StopFlagEndsTheServer) {
    isolated([] {
        static volatile std::sig_atomic_t stop = 0;
        std::thread later([] {
            ::sleep(1);
            stop = 1;
        });
        // Returns once the flag is seen (a server that never looks at it
        // hangs here until the test's time-out).
        runWebServer(port, "", &stop);
        EXPECT_EQ(stop, 1);
        later.join();
    });
}

// Neither the listening sockets nor an accepted connection nor anything
// else of the server reaches a program it starts: all of it is
// close-on-exec.
TEST(WebServer, SocketsAreNotInherited) {
    isolated([] {
        testsupport::TempDir dir;
        setEnvironment(nullptr, nullptr);
        for (const bool tls : {false, true}) {
            SCOPED_TRACE(tls ? "TLS" : "plain HTTP");
            ServerChild server(tls, dir.path());
            ASSERT_TRUE(server.started);
            auto sockets = [&] {
                int n = 0;
                boost::system::error_code ec;
                for (boost::filesystem::directory_iterator it("/proc/" + std::to_string(server.child) + "/fd", ec), end;
                     !ec && it != end; it.increment(ec))
                    n += boost::filesystem::read_symlink(it->path(), ec).string().compare(0, 7, "socket:") == 0;
                return n;
            };
            const int listening = sockets();
            const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            EXPECT_TRUE(testsupport::wait_until([&] { return sockets() > listening; }));
            // What it inherited from here, and nothing of its own.
            EXPECT_EQ(testsupport::inheritable_descriptors(server.child), testsupport::inheritable_descriptors());
            ::close(client);
        }
    });
}

// The server listens on IPv6 and IPv4 or not at all: a port another
// program holds on either family is an error, and the launcher hears of it
// by the end of the readiness pipe without "ready".
TEST(WebServer, ListensOnEveryAddressOrFails) {
    isolated([] {
        testsupport::TempDir dir;
        setEnvironment(nullptr, nullptr);
        struct Case {
            const char* what;
            int family;  // 0: nothing else on the port
            bool v6only;
        } cases[] = {
            {"a free port", 0, false},
            {"another program on IPv6 alone", AF_INET6, true},
            {"another program on IPv6 and IPv4", AF_INET6, false},
            {"another program on IPv4", AF_INET, false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            int squatter = -1;
            if (c.family) {
                squatter = ::socket(c.family, SOCK_STREAM, 0);
                const int on = 1, v6only = c.v6only ? 1 : 0;
                ::setsockopt(squatter, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
                int bound;
                if (c.family == AF_INET6) {
                    ::setsockopt(squatter, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
                    sockaddr_in6 any{};
                    any.sin6_family = AF_INET6;
                    any.sin6_port = htons(port);
                    any.sin6_addr = in6addr_any;
                    bound = ::bind(squatter, reinterpret_cast<sockaddr*>(&any), sizeof any);
                } else {
                    sockaddr_in any{};
                    any.sin_family = AF_INET;
                    any.sin_port = htons(port);
                    bound = ::bind(squatter, reinterpret_cast<sockaddr*>(&any), sizeof any);
                }
                ASSERT_EQ(bound, 0);
                ASSERT_EQ(::listen(squatter, 8), 0);
            }
            ServerChild server(false, dir.path());
            EXPECT_EQ(server.started, c.family == 0);
            if (c.family == 0) {
                EXPECT_TRUE(ServerChild::accepts(AF_INET));
                EXPECT_TRUE(ServerChild::accepts(AF_INET6));
            } else {
                int status = 0;
                ASSERT_EQ(::waitpid(server.child, &status, 0), server.child);
                server.child = -1;
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
                ::close(squatter);
            }
        }
    });
}

} // namespace

}  // namespace web_server_test
}  // namespace
