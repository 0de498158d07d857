// What a web interface run takes over from its starter: the start report
// on a pipe named in the environment, and the session kept across a
// restart; both leave the environment at once.

#include "app/web_handover.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "tests/support/test_support.h"

namespace {
namespace web_handover_test {

namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "<unset>";
}

void isolated(const std::function<void()>& body) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    // Its own PID namespace: a background command still running when the
    // body ends goes with it.
    const int status = testsupport::run_isolated(
        [&] {
            Log::file_level = 3;
            Log::console_level = -1;
            body();
        },
        false, true);
    if (status == 77) GTEST_SKIP() << "no namespaces here";
    EXPECT_EQ(status, 0);
}

// A socket of `family` and `type` bound to every address (or loopback) at
// `port` (0: any free one), listening when asked; its port in `port`.
int bound_socket(int family, int type, int& port, bool listening, bool loopback = false, bool v6only = false) {
    const int fd = ::socket(family, type, 0);
    CHILD_ASSERT(fd >= 0);
    const int on = 1, only = v6only ? 1 : 0;
    CHILD_ASSERT(::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0);
    sockaddr_storage address{};
    socklen_t length;
    if (family == AF_INET) {
        sockaddr_in& v4 = reinterpret_cast<sockaddr_in&>(address);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<uint16_t>(port));
        v4.sin_addr.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
        length = sizeof v4;
    } else {
        CHILD_ASSERT(::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) == 0);
        sockaddr_in6& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<uint16_t>(port));
        if (loopback) v6.sin6_addr = in6addr_loopback;
        length = sizeof v6;
    }
    CHILD_ASSERT(::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0);
    if (listening) CHILD_ASSERT(::listen(fd, 4) == 0);
    CHILD_ASSERT(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0);
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(address).sin_port
                                   : reinterpret_cast<sockaddr_in6&>(address).sin6_port);
    return fd;
}

bool has_ipv6() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
    ::close(fd);
    return bound;
}

// What became of a descriptor: 'k' kept for the server (close-on-exec), 'c'
// closed, 'u' untouched (open, not close-on-exec).
char fate(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    return flags < 0 ? 'c' : (flags & FD_CLOEXEC) ? 'k' : 'u';
}

} // namespace

// The report as the starter reads it, whole or in pieces.
TEST(WebHandover, ReportReading) {
    struct {
        std::string text;
        bool ended;
        bool decided;
        bool started;
        std::string address, fingerprint, failure;
    } cases[] = {
        {"ready\nhttps://box:8447/\nAB:CD\n", false, true, true, "https://box:8447/", "AB:CD", ""},
        {"ready\nhttp://box:8447/\n\n", true, true, true, "http://box:8447/", "", ""},
        {"ready\nhttps://box:8447/\nAB:CD", false, false, false, "", "", ""},
        {"ready\nhttps://box:8447/\nAB:CD", true, true, false, "", "", ""},
        {"ready\n", false, false, false, "", "", ""},
        {"rea", false, false, false, "", "", ""},
        {"", false, false, false, "", "", ""},
        {"", true, true, false, "", "", ""},
        {"failed\nCan't start build-in web-server\nport in use\n", false, false, false, "", "", ""},
        {"failed\nCan't start build-in web-server\nport in use\n", true, true, false, "", "",
         "Can't start build-in web-server\nport in use"},
        {"something else\n", true, true, false, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + (c.ended ? " (ended)" : ""));
        web_handover::start_outcome outcome;
        EXPECT_EQ(web_handover::parse_report(c.text, c.ended, outcome), c.decided);
        if (!c.decided) continue;
        EXPECT_EQ(outcome.started, c.started);
        EXPECT_EQ(outcome.address, c.address);
        EXPECT_EQ(outcome.fingerprint, c.fingerprint);
        EXPECT_EQ(outcome.failure, c.failure);
    }
    web_handover::start_outcome outcome;
    EXPECT_TRUE(web_handover::parse_report(web_handover::started_text("https://a:8447/", "01:02"), false, outcome));
    EXPECT_TRUE(outcome.started);
    EXPECT_TRUE(web_handover::parse_report(web_handover::failed_text("why\n"), true, outcome));
    EXPECT_EQ(outcome.failure, "why");
}

// Taking over: both variables leave the environment; only a pipe is taken
// as the report's descriptor, marked close-on-exec, and it carries one
// report; the session is put back only when asked.
TEST(WebHandover, TakeReportAndSession) {
    struct {
        const char* name;
        int kind;  // 0 a pipe, 1 a file, 2 a number that is no descriptor, 3 not a number
        bool taken;
    } cases[] = {
        {"a pipe", 0, true},
        {"a file", 1, false},
        {"no descriptor", 2, false},
        {"not a number", 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        isolated([&] {
            int fds[2] = {-1, -1};
            std::string value;
            if (c.kind == 0) {
                CHILD_ASSERT(::pipe(fds) == 0);
                value = std::to_string(fds[1]);
            } else if (c.kind == 1) {
                testsupport::write_file("/tmp/report", "");
                value = std::to_string(::open("/tmp/report", O_WRONLY));
            } else {
                value = c.kind == 2 ? "999" : "7x";
            }
            ::setenv(web_handover::start_report_variable, value.c_str(), 1);
            ::setenv(web_handover::session_variable, "0123456789abcdef0123456789abcdef", 1);
            web_handover::take();
            EXPECT_EQ(env(web_handover::start_report_variable), "<unset>");
            EXPECT_EQ(env(web_handover::session_variable), "<unset>");
            EXPECT_EQ(web_handover::session(), "0123456789abcdef0123456789abcdef");
            EXPECT_EQ(web_handover::start_report_pending(), c.taken);
            if (c.taken) {
                EXPECT_EQ(::fcntl(fds[1], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
                web_handover::report_started("https://box:8447/", "AB:CD");
                EXPECT_FALSE(web_handover::start_report_pending());
                // Closed after the one report: the reader sees its end.
                web_handover::report_failed("late");
                char text[256];
                std::string got;
                ssize_t n;
                while ((n = ::read(fds[0], text, sizeof text)) > 0) got.append(text, static_cast<size_t>(n));
                EXPECT_EQ(got, "ready\nhttps://box:8447/\nAB:CD\n");
            }
            web_handover::keep_session("fedcba9876543210fedcba9876543210");
            EXPECT_EQ(env(web_handover::session_variable), "<unset>");
            web_handover::pass_session_on();
            EXPECT_EQ(env(web_handover::session_variable), "fedcba9876543210fedcba9876543210");
            web_handover::keep_session("");
            web_handover::pass_session_on();
            EXPECT_EQ(env(web_handover::session_variable), "<unset>");
        });
    }
}

// The starter's wait: the background command's report decides; a command
// that ends without one, or stays silent past the setting, did not start.
// The descriptor's variable never stays in the starter's environment.
TEST(WebHandover, StartInBackground) {
    struct {
        const char* name;
        std::string command;
        bool started;
        std::string failure;
    } cases[] = {
        {"up", "printf 'ready\\nhttps://box:8447/\\nAB:CD\\n' >&$VELOCAMP_WEB_START_FD; sleep 3", true, ""},
        {"failed", "printf 'failed\\nport 8447 is taken\\n' >&$VELOCAMP_WEB_START_FD", false, "port 8447 is taken"},
        {"ended without a word", "true", false, ""},
        {"stays silent", "sleep 5", false, "The web interface did not report within 1 seconds that it had started."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        isolated([&] {
            // Only the silent command meets the bound.
            web_handover::start_report_seconds = std::string(c.name) == "stays silent" ? 1 : 120;
            const web_handover::start_outcome outcome = web_handover::start_in_background(c.command);
            EXPECT_EQ(outcome.started, c.started);
            EXPECT_EQ(outcome.failure, c.failure);
            if (c.started) {
                EXPECT_EQ(outcome.address, "https://box:8447/");
                EXPECT_EQ(outcome.fingerprint, "AB:CD");
            }
            EXPECT_EQ(env(web_handover::start_report_variable), "<unset>");
        });
    }
}

// The listening sockets an older build hands over: taken only when every
// one listens on every address at the web interface's port and together
// they take IPv4 connections; a number that names anything else is never
// used, and a listening socket taken but not used is closed.
TEST(WebHandover, ListeningSocketsHandedOver) {
    const bool ipv6 = has_ipv6();
    struct Case {
        const char* name;
        bool needs_ipv6;
        // Makes the descriptors, sets the port the server wants and returns
        // the variable's value.
        std::function<std::string(std::vector<int>& fds, int& port)> make;
        // The fate of each descriptor made, in order; every 'k' is taken.
        std::string fates;
    };
    auto listener = [](int family, int& port, bool v6only = false) {
        return bound_socket(family, SOCK_STREAM, port, true, false, v6only);
    };
    auto names = [](const std::vector<int>& fds) {
        std::string text;
        for (int fd : fds) text += (text.empty() ? "" : ",") + std::to_string(fd);
        return text;
    };
    const std::vector<Case> cases = {
        {"IPv6 that takes IPv4 too", true,
         [&](std::vector<int>& fds, int& port) {
             fds.push_back(listener(AF_INET6, port));
             return names(fds);
         },
         "k"},
        {"IPv4 alone", false,
         [&](std::vector<int>& fds, int& port) {
             fds.push_back(listener(AF_INET, port));
             return names(fds);
         },
         "k"},
        {"IPv6 only and IPv4 side by side", true,
         [&](std::vector<int>& fds, int& port) {
             fds.push_back(listener(AF_INET6, port, true));
             fds.push_back(listener(AF_INET, port));
             return names(fds);
         },
         "kk"},
        {"the same socket named twice, and a standard descriptor", false,
         [&](std::vector<int>& fds, int& port) {
             fds.push_back(listener(AF_INET, port));
             return "1," + names(fds) + "," + names(fds);
         },
         "k"},
        {"IPv6 only: IPv4 would be free for anybody", true,
         [&](std::vector<int>& fds, int& port) {
             fds.push_back(listener(AF_INET6, port, true));
             return names(fds);
         },
         "c"},
        {"another port", false,
         [&](std::vector<int>& fds, int& port) {
             fds.push_back(listener(AF_INET, port));
             port ^= 1;
             return names(fds);
         },
         "c"},
        {"one of two at another port", true,
         [&](std::vector<int>& fds, int& port) {
             int other = 0;
             fds.push_back(listener(AF_INET, port));
             fds.push_back(listener(AF_INET6, other, true));
             return names(fds);
         },
         "cc"},
        {"loopback only", false,
         [&](std::vector<int>& fds, int& port) {
             fds.push_back(bound_socket(AF_INET, SOCK_STREAM, port, true, true));
             return names(fds);
         },
         "c"},
        {"bound at the port, not listening", false,
         [&](std::vector<int>& fds, int& port) {
             fds.push_back(bound_socket(AF_INET, SOCK_STREAM, port, false));
             return names(fds);
         },
         "u"},
        {"UDP at the port", false,
         [&](std::vector<int>& fds, int& port) {
             fds.push_back(bound_socket(AF_INET, SOCK_DGRAM, port, false));
             return names(fds);
         },
         "u"},
        {"a pipe", false,
         [&](std::vector<int>& fds, int& port) {
             int ends[2];
             CHILD_ASSERT(::pipe(ends) == 0);
             fds.assign(ends, ends + 2);
             port = 8447;
             return names(fds);
         },
         "uu"},
        {"a listening UNIX socket", false,
         [&](std::vector<int>& fds, int& port) {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::snprintf(address.sun_path, sizeof address.sun_path, "/tmp/listening");
             CHILD_ASSERT(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
             CHILD_ASSERT(::listen(fd, 4) == 0);
             fds.push_back(fd);
             port = 8447;
             return names(fds);
         },
         "u"},
        {"no descriptor, and no number", false,
         [&](std::vector<int>&, int& port) {
             port = 8447;
             return std::string("999,5x,-4,,");
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_ipv6 && !ipv6) continue;
        isolated([&] {
            std::vector<int> fds;
            int port = 0;
            const std::string value = c.make(fds, port);
            ::setenv(web_handover::listeners_variable, value.c_str(), 1);
            web_handover::take();
            EXPECT_EQ(env(web_handover::listeners_variable), "<unset>");
            const std::vector<int> taken = web_handover::take_listeners(port);
            std::vector<int> expected;
            std::string fates;
            for (size_t i = 0; i < fds.size(); ++i) {
                fates += fate(fds[i]);
                if (c.fates[i] == 'k') expected.push_back(fds[i]);
            }
            EXPECT_EQ(fates, c.fates);
            EXPECT_EQ(taken, expected);
            for (int fd : taken) EXPECT_TRUE(web_handover::listens_on(fd, port));
            // Taken once: a second claim gets nothing.
            EXPECT_TRUE(web_handover::take_listeners(port).empty());
        });
    }
}

// Handed on: the sockets stay open across exec, named in the environment
// of the new program, which takes them as its own.
TEST(WebHandover, ListeningSocketsPassedOn) {
    isolated([&] {
        int port = 0;
        const int fd = bound_socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, port, true);
        web_handover::pass_listeners_on({fd});
        EXPECT_EQ(env(web_handover::listeners_variable), std::to_string(fd));
        // A program started now has the socket, as the new build does.
        struct stat st;
        CHILD_ASSERT(::fstat(fd, &st) == 0);
        EXPECT_EQ(testsupport::shell("readlink /proc/self/fd/" + std::to_string(fd)),
                  "socket:[" + std::to_string(st.st_ino) + "]\n");
        web_handover::take();
        EXPECT_EQ(fate(fd), 'k');
        EXPECT_EQ(web_handover::take_listeners(port), std::vector<int>({fd}));
        // None to hand on: the variable goes.
        web_handover::pass_listeners_on({});
        EXPECT_EQ(env(web_handover::listeners_variable), "<unset>");
    });
}

}  // namespace web_handover_test
}  // namespace
