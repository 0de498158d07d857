// SystemCmd and Pipe with real /bin/sh children.
#include "system/systemcmd.h"

#include <cstdio>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "system/utils.h"
#include "tests/support/test_support.h"
#include "tests/system/runner_test_support.h"

namespace {
namespace systemcmd_test {

using runner_test::numbers;

namespace {

std::string read_all(FILE* f) {
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    return text;
}

TEST(SystemCmdTest, OutputWithoutErrors) {
    Log::summary.str("");
    std::string text;
    {
        SystemCmd cmd("seq 1 100000; echo to-the-log >&2", SystemCmd::mode_read, true);
        text = read_all(cmd.file);
    }
    EXPECT_EQ(numbers(100000), text);
    // The destructor returns only after the whole error text is logged.
    EXPECT_NE(std::string::npos, Log::summary.str().find("to-the-log\n"));
}

TEST(SystemCmdTest, OnlyErrorsGiveEndOfFileAtOnce) {
    Log::summary.str("");
    {
        SystemCmd cmd("echo oops >&2", SystemCmd::mode_read, false);
        EXPECT_EQ("", read_all(cmd.file));
        EXPECT_EQ(0, cmd.wait());
    }
    EXPECT_NE(std::string::npos, Log::summary.str().find("oops\n"));
}

TEST(SystemCmdTest, WaitResults) {
    struct Case {
        const char* cmd;
        int result;
    };
    const Case cases[] = {{"true", 0}, {"exit 3", 3}, {"kill -9 $$", 127}, {"qv_no_such_command_x", 127}};
    for (const Case& c : cases) {
        SystemCmd cmd(c.cmd, SystemCmd::mode_read, false);
        read_all(cmd.file);
        EXPECT_EQ(c.result, cmd.wait()) << c.cmd;
        EXPECT_EQ(c.result, cmd.wait()) << c.cmd << " (second call)";
    }
}

TEST(SystemCmdTest, ExitCheckThrowsFromTheDestructor) {
    try {
        SystemCmd cmd("LANG=C exit 3", SystemCmd::mode_read, true);
        read_all(cmd.file);
        EXPECT_EQ(3, cmd.wait());  // the destructor uses the same status
    } catch (const error& e) {
        EXPECT_EQ("velocamp: Error in execution of exit\n", e.message());
        EXPECT_EQ(4, e.e_class);
        EXPECT_EQ(2, e.e_sys);
        return;
    }
    FAIL() << "no error";
}

TEST(SystemCmdTest, ExitCheckDuringUnwindingIsOnlyLogged) {
    Log::summary.str("");
    try {
        SystemCmd cmd("exit 4", SystemCmd::mode_read, true);
        read_all(cmd.file);
        throw error() << "the caller's own report";
    } catch (const error& e) {
        EXPECT_EQ("the caller's own report\n", e.message());
    }
    EXPECT_NE(std::string::npos, Log::summary.str().find("velocamp: Error in execution of exit"));
}

TEST(SystemCmdTest, ChildRunsInTheCLocale) {
    ::setenv("LC_ALL", "de_DE.UTF-8", 1);
    ::setenv("LANG", "de_DE.UTF-8", 1);
    SystemCmd cmd("echo $LC_ALL $LANG", SystemCmd::mode_read, true);
    ::unsetenv("LC_ALL");
    ::unsetenv("LANG");
    EXPECT_EQ("C C\n", read_all(cmd.file));
}

TEST(SystemCmdTest, ChildStartsWithDefaultSignalState) {
    EXPECT_EQ(0, runner_test::run_with_installer_signals([] {
        std::string text;
        {
            SystemCmd cmd(runner_test::signal_state_command, SystemCmd::mode_read, true);
            text = read_all(cmd.file);
        }
        CHILD_ASSERT(text == runner_test::default_signal_state);
    }));
}

TEST(SystemCmdTest, WriteMode) {
    testsupport::TempDir dir;
    const std::string copy = dir.file("copy");
    {
        SystemCmd cmd("cat > " + shell_quote(copy), SystemCmd::mode_write, true);
        std::fputs("written through the stream\n", cmd.file);
    }
    EXPECT_EQ("written through the stream\n", testsupport::read_file(copy));
}

TEST(SystemCmdTest, ReaderThatStopsEarly) {
    // The child is cut off by the closed pipe; without the exit check that
    // is only a result.
    SystemCmd cmd("yes", SystemCmd::mode_read, false);
    char line[8];
    ASSERT_NE(nullptr, std::fgets(line, sizeof line, cmd.file));
    EXPECT_STREQ("y\n", line);
}

TEST(SystemCmdTest, ShellThatCannotRun) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs root to make namespaces";
    EXPECT_EQ(0, testsupport::run_isolated([] {
        Log::summary.str("");
        CHILD_ASSERT(::mount("/dev/null", "/bin/sh", nullptr, MS_BIND, nullptr) == 0);
        SystemCmd cmd("true", SystemCmd::mode_read, false);
        CHILD_ASSERT(cmd.wait() == 127);
        CHILD_ASSERT(Log::summary.str().find(message_format("err_exec_systemfail").str() + " (") !=
                     std::string::npos);
    }));
}

TEST(PipeTest, EndsCloseOnce) {
    Pipe p;
    EXPECT_GE(p.in(), 0);
    EXPECT_GE(p.out(), 0);
    p.closeIn();
    p.closeIn();
    try {
        p.in();
        FAIL() << "no error";
    } catch (const error& e) {
        EXPECT_EQ("Pipe: in() end is already closed\n", e.message());
        EXPECT_EQ(3, e.e_class);
    }
    p.closeOut();
    try {
        p.out();
        FAIL() << "no error";
    } catch (const error& e) {
        EXPECT_EQ("Pipe: out() end is already closed\n", e.message());
    }
}

} // namespace

}  // namespace systemcmd_test
}  // namespace
