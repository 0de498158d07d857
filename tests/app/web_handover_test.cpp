// What a web interface run takes over from its starter: the start report
// on a pipe named in the environment, and the session kept across a
// restart; both leave the environment at once.

#include "app/web_handover.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "common/log.h"
#include "tests/support/test_support.h"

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
