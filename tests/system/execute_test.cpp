// executeCommand and getCommandName with real /bin/sh children.
#include "system/execute.h"

#include <csignal>
#include <cstring>
#include <sstream>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/log.h"
#include "common/stop.h"
#include "messages/messages.h"
#include "system/utils.h"
#include "system/progress.h"
#include "tests/support/patience.h"
#include "tests/support/test_support.h"
#include "tests/system/runner_test_support.h"

namespace {
namespace execute_test {

using runner_test::log_of;
using runner_test::numbers;
using testsupport::run_in_child;

namespace {

TEST(ExecuteCommandTest, ExitStatusIsReturned) {
    struct Case {
        const char* cmd;
        int status;
    };
    const Case cases[] = {
        {"true", 0}, {"exit 3", 3}, {"false", 1}, {"exit 255", 255}, {"qv_no_such_command_x", 127},
        // Output ended long before the command.
        {"exec >/dev/null 2>&1; sleep 0.2; exit 5", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmd);
        EXPECT_EQ(c.status, executeCommand(c.cmd, false, false, nullptr));
    }
}

TEST(ExecuteCommandTest, CheckStatusRaisesFailures) {
    try {
        executeCommand("exit 3", false, true, nullptr);
        FAIL() << "no error";
    } catch (const error& e) {
        EXPECT_EQ("Command exit exited with non-zero status (3).\n", e.message());
        EXPECT_EQ(0, e.e_class);
    }
    try {
        executeCommand("LANG=C qv_no_such_command_x --flag", false, true, nullptr);
        FAIL() << "no error";
    } catch (const error& e) {
        EXPECT_EQ((message_format("err_exec_cmd_not_found") % "qv_no_such_command_x").str() + "\n", e.message());
        EXPECT_EQ(4, e.e_class);
        EXPECT_EQ(3, e.e_supp);
    }
    EXPECT_EQ(0, executeCommand("true", false, true, nullptr));
}

// Without a termination request a shell ended by a signal is a failed
// command (status 1) for the caller to judge, not an error of the runner.
TEST(ExecuteCommandTest, KilledShellReturnsOne) {
    Log::summary.str("");
    EXPECT_EQ(1, executeCommand("kill -9 $$", false, false, nullptr));
    std::ostringstream out;
    EXPECT_EQ(1, executeCommand("echo before; kill -TERM $$; echo after", false, false, &out));
    EXPECT_EQ("before\n", out.str());
    try {
        executeCommand("kill -9 $$", false, true, nullptr);
        FAIL() << "no error";
    } catch (const error& e) {
        EXPECT_EQ("Command kill exited with non-zero status (1).\n", e.message());
    }
    EXPECT_EQ(std::string::npos, Log::summary.str().find(message_format("err_exec_signal").str()));
    EXPECT_FALSE(isTerminated());
}

TEST(ExecuteCommandTest, ChildStartsWithDefaultSignalState) {
    EXPECT_EQ(0, runner_test::run_with_installer_signals([] {
        std::ostringstream out;
        CHILD_ASSERT(executeCommand(runner_test::signal_state_command, false, false, &out) == 0);
        CHILD_ASSERT(out.str() == runner_test::default_signal_state);
    }));
}

TEST(ExecuteCommandTest, OutputAndErrorsArriveCompleteAndInOrder) {
    // Larger than any pipe, both streams joined, control bytes unchanged.
    std::ostringstream out;
    EXPECT_EQ(0, executeCommand("seq 1 200000; printf 'a\\tb\\001\\r\\n' >&2; echo end", false, false, &out));
    EXPECT_EQ(numbers(200000) + "a\tb\001\r\nend\n", out.str());
}

TEST(ExecuteCommandTest, LastOutputBeforeExitIsNeverLost) {
    for (int i = 0; i < 50; ++i) {
        std::ostringstream out;
        EXPECT_EQ(7, executeCommand("printf last; exit 7", false, false, &out));
        ASSERT_EQ("last", out.str()) << "round " << i;
    }
}

TEST(ExecuteCommandTest, OutputIsLoggedAtTheChosenLevel) {
    Log::summary.str("");
    executeCommand("echo loud-line", true, false, nullptr);
    EXPECT_NE(std::string::npos, Log::summary.str().find("loud-line\n"));
    executeCommand("echo quiet-line", false, false, nullptr);
    EXPECT_EQ(std::string::npos, Log::summary.str().find("quiet-line"));

    const std::string log = log_of([] {
        CHILD_ASSERT(executeCommand("echo quiet-line", false, false, nullptr) == 0);
    });
    EXPECT_NE(std::string::npos, log.find("Execute command echo quiet-line\n"));
    EXPECT_NE(std::string::npos, log.find("quiet-line\n"));
    EXPECT_NE(std::string::npos, log.find("executeCommand: arrive SIGCHLD, "));

    // A wrapper is logged as the command line it runs.
    const std::string wrapped = log_of([] {
        CHILD_ASSERT(executeCommand("trap 'exit 3' TERM\necho wrapped-line &\nwait $!\n", false, false, nullptr,
                                    "echo wrapped-line") == 0);
    });
    EXPECT_NE(std::string::npos, wrapped.find("Execute command echo wrapped-line\n")) << wrapped;
    EXPECT_EQ(std::string::npos, wrapped.find("trap")) << wrapped;
    EXPECT_NE(std::string::npos, wrapped.find("wrapped-line\n")) << wrapped;
}

// The installer's own workings (a command started, its output read, the
// pipe closed) stay in the log file and out of the web interface's view of
// the log, which keeps what the commands said.
TEST(ExecuteCommandTest, InternalsStayOffThePage) {
    testsupport::TempDir dir;
    const std::string file = dir.file("log");
    EXPECT_EQ(testsupport::run_in_child([&] {
                  Log::pending.str("");
                  Log::open_file(file, true);
                  Log::ConsoleMessages view;
                  CHILD_ASSERT(executeCommand("echo said-loud", true, false, nullptr) == 0);
                  Log(1) << "between\n";
                  CHILD_ASSERT(getCommandOutput("echo said-read", "") == std::vector<std::string>{"said-read"});
                  CHILD_ASSERT(executeCommand("echo said-quiet", false, false, nullptr) == 0);
                  const std::string logged = testsupport::read_file(file);
                  for (const char* internal :
                       {"Execute command echo said-loud\n", "Read the output of echo said-read\n",
                        "velocamp: pclose OK\n", "Execute command echo said-quiet\n"})
                      CHILD_ASSERT(logged.find(internal) != std::string::npos);
                  CHILD_ASSERT(view.get_log(1000000) == "said-loud\nbetween\nsaid-quiet\n");
              }),
              0);
}

// A command line that holds a URL with a login is logged with the login
// hidden, whichever runner runs it; the command itself gets it whole.
TEST(ExecuteCommandTest, UrlLoginsAreHiddenInTheLog) {
    const std::string url = "http://qvuser:Hunter7@127.0.0.1:9/src/";
    const std::string command = "echo " + url + " >/dev/null";
    const std::string log = log_of([&] {
        std::ostringstream out;
        CHILD_ASSERT(executeCommand(("echo " + url).c_str(), false, false, &out) == 0);
        CHILD_ASSERT(out.str() == url + "\n");
        CHILD_ASSERT(getCommandOutputLine("echo", url) == url);
        std::istringstream none;
        std::ostringstream output, errors;
        PipedCommand piped(command, &none, &output, &errors);
        piped.run(false);
        executeInBackground(command, nullptr);
    });
    // Only the command's own output, logged as it came, shows the URL.
    size_t shown = 0;
    for (size_t at = log.find("Hunter7"); at != std::string::npos; at = log.find("Hunter7", at + 1)) ++shown;
    EXPECT_LE(shown, 2u) << log;
    EXPECT_NE(log.find("Execute command echo http://qvuser:********@127.0.0.1:9/src/"), std::string::npos) << log;
    EXPECT_EQ(log.find("command echo http://qvuser:Hunter7"), std::string::npos) << log;
    EXPECT_EQ(log.find("of echo http://qvuser:Hunter7"), std::string::npos) << log;
    EXPECT_EQ(log.find("command 'echo http://qvuser:Hunter7"), std::string::npos) << log;
}

TEST(ExecuteCommandTest, ChildRunsInTheCLocale) {
    ::setenv("LC_ALL", "de_DE.UTF-8", 1);
    ::setenv("LANG", "de_DE.UTF-8", 1);
    std::ostringstream out;
    executeCommand("echo $LC_ALL $LANG", false, false, &out);
    ::unsetenv("LC_ALL");
    ::unsetenv("LANG");
    EXPECT_EQ("C C\n", out.str());
}

TEST(ExecuteCommandTest, BackgroundGrandchildHoldingThePipeDoesNotHoldTheCall) {
    testsupport::TempDir dir;
    const std::string pid_file = dir.file("pid");
    std::ostringstream out;
    EXPECT_EQ(0, executeCommand(("sleep 600 & echo $! > " + shell_quote(pid_file) + "; echo started").c_str(), false, false, &out));
    EXPECT_EQ("started\n", out.str());
    // The call returned while the grandchild still holds the pipe.
    const pid_t grandchild = std::stoi(testsupport::read_file(pid_file));
    EXPECT_EQ(0, ::kill(grandchild, 0));
    ::kill(grandchild, SIGKILL);
}

TEST(ExecuteCommandTest, TerminationFromAnotherThreadStopsTheCommand) {
    const std::string log = log_of([] {
        testsupport::TempDir dir;
        const std::string started = dir.file("started");
        std::thread canceller([&] {
            CHILD_ASSERT(testsupport::wait_until([&] { return testsupport::present(started); }));
            requestTermination(0);
        });
        bool stopped = false;
        // The command outlasts the wait for it: the stop ends it.
        try {
            executeCommand(("touch " + shell_quote(started) + "; exec sleep 600").c_str(), false, false, nullptr);
        } catch (const run_stop& stop) {
            const error& e = stop.answer();
            stopped = e.message() == Messages::get("user_canceled") + "\n";
        }
        canceller.join();
        CHILD_ASSERT(stopped);
        CHILD_ASSERT(isTerminated());
    });
    const std::string sigterm = "DEBUG: send SIGTERM to child process because Quorvance Installer was canceled by user.\n";
    size_t at = log.find(sigterm);
    EXPECT_NE(std::string::npos, at);
    EXPECT_EQ(std::string::npos, log.find(sigterm, at + 1)) << "SIGTERM sent more than once";
    EXPECT_EQ(std::string::npos, log.find(message_format("err_exec_signal").str()));
}

// A command in a process group of its own: a hang-up sent to the
// installer's whole process group reaches the installer alone, which passes
// the stop on with SIGTERM and waits for the command's end: the call ends
// with the stop, whatever status the command chose.
TEST(ExecuteCommandTest, CommandInItsOwnGroupHearsTheStopFromTheRunnerOnly) {
    EXPECT_EQ(0, run_in_child([] {
        CHILD_ASSERT(::setpgid(0, 0) == 0);
        struct sigaction on_stop;
        std::memset(&on_stop, 0, sizeof on_stop);
        on_stop.sa_handler = [](int signo) { requestTermination(signo); };
        ::sigaction(SIGHUP, &on_stop, nullptr);
        testsupport::TempDir dir;
        const std::string started = dir.file("started");
        std::thread hangUp([&] {
            CHILD_ASSERT(testsupport::wait_until([&] { return testsupport::present(started); }));
            ::kill(0, SIGHUP);
        });
        std::ostringstream out;
        bool stopped = false;
        try {
            executeCommand(("trap 'echo hup' HUP; trap 'echo term; exit 3' TERM; "
                            "cut -d' ' -f5 /proc/self/stat; touch " + shell_quote(started) +
                            "; while :; do sleep 0.05; done")
                               .c_str(),
                           false, false, &out);
        } catch (const run_stop&) {
            stopped = true;
        }
        hangUp.join();
        CHILD_ASSERT(stopped);
        std::istringstream lines(out.str());
        long group = 0;
        std::string rest;
        CHILD_ASSERT(lines >> group);
        CHILD_ASSERT(group > 0 && group != ::getpgid(0));
        CHILD_ASSERT(lines >> rest && rest == "term");
        CHILD_ASSERT(!(lines >> rest));
    }));
}

TEST(ExecuteCommandTest, OtherChildrenAndSignalDispositionAreLeftAlone) {
    EXPECT_EQ(0, run_in_child([] {
        struct sigaction mine;
        std::memset(&mine, 0, sizeof mine);
        mine.sa_handler = SIG_DFL;
        mine.sa_flags = SA_NOCLDSTOP;
        ::sigaction(SIGCHLD, &mine, nullptr);

        pid_t other = ::fork();
        if (other == 0) {
            ::usleep(100 * 1000);
            ::_exit(42);
        }
        CHILD_ASSERT(executeCommand("sleep 0.5", false, false, nullptr) == 0);
        // The other child is still ours to collect.
        int status = 0;
        CHILD_ASSERT(::waitpid(other, &status, 0) == other);
        CHILD_ASSERT(WIFEXITED(status) && WEXITSTATUS(status) == 42);

        struct sigaction now;
        ::sigaction(SIGCHLD, nullptr, &now);
        CHILD_ASSERT(now.sa_handler == SIG_DFL && (now.sa_flags & SA_NOCLDSTOP));
    }));
}

// With the shell made unrunnable inside a private mount namespace, the
// failure is logged and the call returns 127.
TEST(ExecuteCommandTest, ShellThatCannotRun) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs root to make namespaces";
    testsupport::TempDir dir;
    const std::string log = dir.file("log");
    EXPECT_EQ(0, testsupport::run_isolated([&log] {
        Log::pending.str("");
        Log::open_file(log, true);
        CHILD_ASSERT(::mount("/dev/null", "/bin/sh", nullptr, MS_BIND, nullptr) == 0);
        CHILD_ASSERT(executeCommand("true", false, false, nullptr) == 127);
    }));
    EXPECT_NE(std::string::npos, testsupport::read_file(log).find(message_format("err_exec_systemfail").str() + " ("));
}

TEST(GetCommandNameTest, NamesTheUtility) {
    struct Case {
        const char* line;
        const char* name;
    };
    const Case cases[] = {
        {"env LANG=C LC_ALL=C yum info x", "yum"},
        {"cd /usr/ports/x && make", "cd"},
        {"sh -c make", "-c"},
        {"   rpm   -qa", "rpm"},
        {"", ""},
        {"sh ", "sh "},
        {"A=1 B=2 env sh", "A=1 B=2 env sh"},
        {"dpkg-query --show", "dpkg-query"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.name, getCommandName(c.line)) << "'" << c.line << "'";
}

} // namespace

}  // namespace execute_test
}  // namespace
