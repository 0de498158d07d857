// getCommandOutput and getCommandOutputLine with real /bin/sh children.
#include "system/execute.h"

#include <sys/mount.h>

#include <gtest/gtest.h>

#include "common/error.h"
#include "messages/messages.h"
#include "tests/support/test_support.h"
#include "tests/system/runner_test_support.h"

namespace {
namespace command_output_test {

namespace {

using lines_t = std::vector<std::string>;

TEST(CommandOutputTest, LinesAreTrimmed) {
    struct Case {
        const char* cmd;
        const char* args;
        lines_t lines;
    };
    // The arguments reach the shell unquoted after the command, so "one two" becomes two words and
    // printf reuses its format for each. Empty lines inside the output are kept, while a command
    // that prints nothing gives an empty list, not one empty line.
    const Case cases[] = {
        {"printf ' a \\n\\nb\\t\\n'", "", {"a", "", "b"}},
        {"printf '%s\\n'", "one two", {"one", "two"}},
        {"true", "", {}},
        {"echo out; echo err >&2", "", {"out"}},  // standard error is not read
        {"printf 'no newline'", "", {"no newline"}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.lines, getCommandOutput(c.cmd, c.args)) << c.cmd;
}

TEST(CommandOutputTest, LongLineArrivesInPieces) {
    lines_t lines = getCommandOutput("head -c 5000 /dev/zero | tr '\\0' x", "");
    ASSERT_EQ(2u, lines.size());
    // A line longer than 4095 characters is split, so 5000 come back as 4095 and 905. The caller
    // cannot tell such a piece from a real line.
    EXPECT_EQ(std::string(4095, 'x'), lines[0]);
    EXPECT_EQ(std::string(905, 'x'), lines[1]);
}

TEST(CommandOutputTest, LargeOutputCompleteAndInOrder) {
    lines_t lines = getCommandOutput("seq 1 100000", "");
    ASSERT_EQ(100000u, lines.size());
    // Stopping at the first mismatch keeps one lost line from reporting every later index as well.
    for (size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(std::to_string(i + 1), lines[i]);
}

TEST(CommandOutputTest, NonZeroExitIsAnError) {
    try {
        getCommandOutput("echo printed; false", "");
        FAIL() << "no error";
    } catch (const error& e) {
        // The message names the first word of the command, here echo, although it is the final
        // false that sets the exit status. Output already printed does not prevent the error.
        EXPECT_EQ("velocamp: Error in execution of echo\n", e.message());
        EXPECT_EQ(4, e.e_class);
    }
    try {
        getCommandOutput("false", "");
        FAIL() << "no error";
    } catch (const error& e) {
        EXPECT_EQ("velocamp: Error in execution of false\n", e.message());
    }
}

TEST(CommandOutputTest, FirstLine) {
    EXPECT_EQ("first", getCommandOutputLine("printf 'first\\nsecond\\n'", ""));
    try {
        getCommandOutputLine("true", "--ignored");
        FAIL() << "no error";
    } catch (const error& e) {
        EXPECT_EQ((message_format("err_empty_output") % "true").str() + "\n", e.message());
        // Empty output has class 0, unlike the class 4 of a failed command.
        EXPECT_EQ(0, e.e_class);
    }
}

TEST(CommandOutputTest, ChildStartsWithDefaultSignalState) {
    EXPECT_EQ(0, runner_test::run_with_installer_signals([] {
        const lines_t lines = getCommandOutput(runner_test::signal_state_command, "");
        CHILD_ASSERT(lines == lines_t({"SigBlk:\t0000000000000000", "SigIgn:\t0000000000000000"}));
    }));
}

TEST(CommandOutputTest, ShellThatCannotRun) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs root to make namespaces";
    EXPECT_EQ(0, testsupport::run_isolated([] {
        // The bind mount hides the real shell, so it must stay within the isolated child.
        // /dev/null cannot be executed, which gives a different message from a command that ran
        // and failed.
        CHILD_ASSERT(::mount("/dev/null", "/bin/sh", nullptr, MS_BIND, nullptr) == 0);
        try {
            getCommandOutput("true", "");
            CHILD_ASSERT(false);
        } catch (const error& e) {
            CHILD_ASSERT(e.message() == "velocamp: Can't execute true\n");
        }
    }));
}

} // namespace

}  // namespace command_output_test
}  // namespace
