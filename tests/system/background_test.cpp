// executeInBackground and PipedCommand with real /bin/sh children.
#include "system/execute.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/stop.h"
#include "messages/messages.h"
#include "system/progress.h"
#include "system/runner.h"
#include "system/utils.h"
#include "tests/support/patience.h"
#include "tests/support/test_support.h"
#include "tests/system/runner_test_support.h"

namespace {
namespace background_test {

using runner_test::numbers;
using testsupport::read_file;
using testsupport::TempDir;

namespace {

// Waits for `path` to hold `size` bytes.
bool wait_for_size(const std::string& path, size_t size) {
    return testsupport::wait_until([&] {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) == size;
    });
}

std::string pattern(size_t n) {
    std::string text;
    for (size_t i = 0; i < n; ++i) text += static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return text;
}

TEST(ExecuteInBackgroundTest, ReturnsWhileTheCommandRuns) {
    TempDir dir;
    const std::string gate = dir.file("gate"), done = dir.file("done");
    // The command finishes once the gate opens, after the call (or, should
    // the call wait for it, after five minutes).
    executeInBackground("i=0; while [ ! -e " + shell_quote(gate) + " ] && [ $i -lt 3000 ]; do sleep 0.1; "
                        "i=$((i+1)); done; echo finished > " + shell_quote(done),
                        nullptr);
    EXPECT_NE(0, ::access(done.c_str(), F_OK));
    testsupport::write_file(gate, "");
    EXPECT_TRUE(wait_for_size(done, 9));
}

TEST(ExecuteInBackgroundTest, InputIsWrittenWhole) {
    TempDir dir;
    const std::string copy = dir.file("copy");
    const std::string input = pattern(100000);
    executeInBackground("cat > " + shell_quote(copy), &input);
    ASSERT_TRUE(wait_for_size(copy, input.size()));
    EXPECT_EQ(input, read_file(copy));
}

TEST(ExecuteInBackgroundTest, ReaderThatLeavesEarlyDoesNotEndTheInstaller) {
    const std::string input(1 << 20, 'x');
    executeInBackground("exec 0<&-; exit 0", &input);
    executeInBackground("head -c 10 >/dev/null", &input);
    SUCCEED();
}

TEST(ExecuteInBackgroundTest, OutputDiscardedAndEnvironmentUnchanged) {
    TempDir dir;
    const std::string out = dir.file("out");
    const std::string env = dir.file("env");
    EXPECT_EQ(0, testsupport::run_in_child([&] {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        CHILD_ASSERT(fd >= 0 && ::dup2(fd, 1) == 1 && ::dup2(fd, 2) == 2);
        ::setenv("LANG", "de_DE.UTF-8", 1);
        ::setenv("QV_MARK", "xyz", 1);
        executeInBackground("echo visible; echo visible >&2; echo $LANG $QV_MARK > " + shell_quote(env), nullptr);
    }));
    ASSERT_TRUE(wait_for_size(env, 16));
    EXPECT_EQ("de_DE.UTF-8 xyz\n", read_file(env));
    // Only the log line of the start may be there, nothing of the command.
    EXPECT_EQ(std::string::npos, read_file(out).find("visible"));
}

TEST(ExecuteInBackgroundTest, ShellThatCannotRunIsLogged) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs root to make namespaces";
    TempDir dir;
    const std::string log = dir.file("log");
    EXPECT_EQ(0, testsupport::run_isolated([&log] {
        Log::pending.str("");
        Log::open_file(log, true);
        Log::summary.str("");
        CHILD_ASSERT(::mount("/dev/null", "/bin/sh", nullptr, MS_BIND, nullptr) == 0);
        executeInBackground("true", nullptr);
        CHILD_ASSERT(Log::summary.str().find(message_format("err_exec_systemfail").str() + " (") !=
                     std::string::npos);
    }));
}

TEST(ExecuteInBackgroundTest, CommandStartsWithDefaultSignalState) {
    TempDir dir;
    const std::string state = dir.file("state");
    EXPECT_EQ(0, runner_test::run_with_installer_signals(
                     [&] { executeInBackground(std::string(runner_test::signal_state_command) + " > " + shell_quote(state), nullptr); }));
    ASSERT_TRUE(wait_for_size(state, std::strlen(runner_test::default_signal_state)));
    EXPECT_EQ(runner_test::default_signal_state, read_file(state));
}

std::string run_piped(const std::string& cmd, const std::string& input, int* status, std::string* errors = nullptr,
                      bool bound = false) {
    std::istringstream in(input);
    std::ostringstream out, err;
    PipedCommand piped(cmd, &in, &out, &err, bound);
    *status = piped.run(false);
    if (errors) *errors = err.str();
    return out.str();
}

TEST(PipedCommandTest, InputOutputAndErrorsAreSeparate) {
    int status;
    std::string errors;
    const std::string input = pattern(10000);
    EXPECT_EQ(input, run_piped("cat", input, &status, &errors));
    EXPECT_EQ(0, status);
    EXPECT_EQ("", errors);

    EXPECT_EQ("out\n", run_piped("echo out; echo err >&2", "", &status, &errors));
    EXPECT_EQ("err\n", errors);

    // An empty input stream is end of input at the first read.
    EXPECT_EQ("read:1\n", run_piped("read x; echo read:$?", "", &status));
    EXPECT_EQ("C C\n", run_piped("echo $LC_ALL $LANG", "", &status));
}

TEST(PipedCommandTest, RawWaitStatus) {
    struct Case {
        const char* cmd;
        int status;
    };
    const Case cases[] = {{"exit 0", 0}, {"exit 3", 768}, {"exit 1", 256}, {"kill -9 $$", 9}};
    for (const bool bound : {false, true}) {
        for (const Case& c : cases) {
            int status;
            run_piped(c.cmd, "", &status, nullptr, bound);
            EXPECT_EQ(c.status, status) << c.cmd << (bound ? " (bound to the installer)" : "");
        }
    }
}

// Whether process `pid` is gone (or a zombie nobody has collected yet).
bool process_gone(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return stat.empty() || (paren != std::string::npos && stat.compare(paren + 1, 3, " Z ") == 0);
}

// A command bound to the installer takes its input and gives its output as
// any other, and ends with everything it started once its installer is
// killed outright; a command that is not bound runs on.
TEST(PipedCommandTest, BoundCommandEndsWithAKilledInstaller) {
    for (const bool bound : {true, false}) {
        SCOPED_TRACE(bound ? "bound" : "not bound");
        int status;
        EXPECT_EQ("fed\n", run_piped("cat", "fed\n", &status, nullptr, bound));
        EXPECT_EQ(0, status);

        TempDir dir;
        const std::string started = dir.file("started");
        std::fflush(nullptr);
        const pid_t installer = ::fork();
        ASSERT_GE(installer, 0);
        if (installer == 0) {
            std::istringstream in("");
            std::ostringstream out, err;
            PipedCommand piped("sleep 600 & echo $! > " + shell_quote(started + ".new") + "; mv " +
                                   shell_quote(started + ".new") + " " + shell_quote(started) + "; wait",
                               &in, &out, &err, bound);
            piped.run(false);
            ::_exit(0);
        }
        const bool seen = testsupport::wait_until([&] { return testsupport::present(started); });
        if (!seen) ::kill(installer, SIGKILL);
        ASSERT_TRUE(seen);
        const pid_t sleeper = std::atoi(read_file(started).c_str());
        ASSERT_GT(sleeper, 0);
        ::kill(installer, SIGKILL);
        int st = 0;
        ::waitpid(installer, &st, 0);
        if (bound) {
            EXPECT_TRUE(testsupport::wait_until([&] { return process_gone(sleeper); }));
        } else {
            EXPECT_FALSE(process_gone(sleeper));
            ::kill(sleeper, SIGKILL);
        }
    }
}

// A stop of the run reaches everything a bound command started, though its
// process group is not the installer's.
TEST(PipedCommandTest, StopReachesTheWholeBoundCommand) {
    TempDir dir;
    const std::string started = dir.file("started");
    std::istringstream in("");
    std::ostringstream out, err;
    PipedCommand piped("sleep 600 & echo $! > " + shell_quote(started + ".new") + "; mv " +
                           shell_quote(started + ".new") + " " + shell_quote(started) + "; wait",
                       &in, &out, &err, true);
    std::thread stopper([&] {
        // Stopped in any case, so that a command that never started its
        // sleeper fails the test rather than holding it.
        testsupport::wait_until([&] { return testsupport::present(started); });
        requestTermination(SIGTERM);
    });
    // The command the stop ended is the stop.
    EXPECT_THROW(piped.run(false, true), run_stop);
    stopper.join();
    resetTermination();
    const pid_t sleeper = std::atoi(read_file(started).c_str());
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(testsupport::wait_until([&] { return process_gone(sleeper); }));
}

// A stopped command whose processes ignore SIGTERM: run() answers only once
// none of them is left (SIGKILL after the grace time), whether its shell
// ends at the SIGTERM and leaves the rest behind, or ignores it too. A
// command that is not bound to the installer is its shell alone.
TEST(PipedCommandTest, StopEndsWhatIgnoresSigtermBeforeRunReturns) {
    const int grace = runner::stop_grace_ms;
    runner::stop_grace_ms = 50;
    // The worker notes its pid once it ignores the stop signals.
    const auto worker = [](const std::string& started) {
        return "trap '' TERM HUP INT; echo $$ > " + shell_quote(started + ".new") + "; mv " +
               shell_quote(started + ".new") + " " + shell_quote(started) + "; while :; do sleep 0.05; done";
    };
    const struct {
        const char* what;
        bool bound;
        std::string (*command)(const std::string& worker);
    } rows[] = {
        {"a child outlives its shell", true,
         [](const std::string& w) { return "sh -c " + shell_quote(w) + "; echo ended"; }},
        {"the shell itself ignores it", true, [](const std::string& w) { return w; }},
        {"unbound shell that ignores it", false, [](const std::string& w) { return w; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        const std::string started = dir.file("started");
        std::istringstream in("");
        std::ostringstream out, err;
        PipedCommand piped(row.command(worker(started)), &in, &out, &err, row.bound);
        std::thread stopper([&] {
            testsupport::wait_until([&] { return testsupport::present(started); });
            requestTermination(SIGINT);
        });
        EXPECT_THROW(piped.run(false, true), run_stop);
        stopper.join();
        resetTermination();
        const pid_t ignoring = std::atoi(read_file(started).c_str());
        ASSERT_GT(ignoring, 0);
        // Already gone, not going: no wait here.
        EXPECT_TRUE(process_gone(ignoring)) << "left running: " << ignoring;
        if (!process_gone(ignoring)) ::kill(ignoring, SIGKILL);
        EXPECT_EQ(out.str(), "");
    }
    runner::stop_grace_ms = grace;
}

TEST(PipedCommandTest, ChildStartsWithDefaultSignalState) {
    EXPECT_EQ(0, runner_test::run_with_installer_signals([] {
        int status;
        CHILD_ASSERT(run_piped(runner_test::signal_state_command, "", &status) == runner_test::default_signal_state);
        CHILD_ASSERT(status == 0);
    }));
}

TEST(PipedCommandTest, ChildThatIgnoresItsInput) {
    int status;
    EXPECT_EQ("", run_piped("exit 0", std::string(1 << 20, 'x'), &status));
    EXPECT_EQ(0, status);
}

TEST(PipedCommandTest, LargeOutputCompleteAndInOrder) {
    int status;
    std::string errors;
    EXPECT_EQ(numbers(200000), run_piped("seq 1 200000; seq 1 1000 >&2", "", &status, &errors));
    EXPECT_EQ(numbers(1000), errors);
    EXPECT_EQ(0, status);
}

TEST(PipedCommandTest, LastOutputBeforeExitIsNeverLost) {
    for (int i = 0; i < 50; ++i) {
        int status;
        std::string errors;
        ASSERT_EQ("last-out", run_piped("printf last-out; printf last-err >&2; exit 2", "", &status, &errors))
            << "round " << i;
        ASSERT_EQ("last-err", errors) << "round " << i;
        ASSERT_EQ(512, status);
    }
    // A burst larger than one read just before the end.
    for (int i = 0; i < 20; ++i) {
        int status;
        ASSERT_EQ(std::string(60000, 'x'), run_piped("head -c 60000 /dev/zero | tr '\\0' x", "", &status))
            << "round " << i;
    }
}

TEST(PipedCommandTest, EchoGoesToStandardErrorOnly) {
    TempDir dir;
    const std::string out_file = dir.file("stdout");
    const std::string err_file = dir.file("stderr");
    EXPECT_EQ(0, testsupport::run_in_child([&] {
        int o = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        CHILD_ASSERT(o >= 0 && e >= 0 && ::dup2(o, 1) == 1 && ::dup2(e, 2) == 2);
        std::istringstream in("fed-input\n");
        std::ostringstream out, err;
        PipedCommand piped("cat; echo child-out; echo child-err >&2", &in, &out, &err);
        CHILD_ASSERT(piped.run(true) == 0);
        CHILD_ASSERT(out.str() == "fed-input\nchild-out\n");
        CHILD_ASSERT(err.str() == "child-err\n");
    }));
    EXPECT_EQ("", read_file(out_file));
    const std::string shown = read_file(err_file);
    EXPECT_NE(std::string::npos, shown.find("fed-input\n"));
    EXPECT_NE(std::string::npos, shown.find("child-out\n"));
    EXPECT_NE(std::string::npos, shown.find("child-err\n"));
}

TEST(PipedCommandTest, ShellThatCannotRun) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs root to make namespaces";
    EXPECT_EQ(0, testsupport::run_isolated([] {
        CHILD_ASSERT(::mount("/dev/null", "/bin/sh", nullptr, MS_BIND, nullptr) == 0);
        std::istringstream in("");
        std::ostringstream out, err;
        PipedCommand piped("true", &in, &out, &err);
        CHILD_ASSERT(piped.run(false) == 256);
        CHILD_ASSERT(err.str().find("execl: ") == 0);
    }));
}

} // namespace

}  // namespace background_test
}  // namespace
