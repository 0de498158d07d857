// A whole installation stopped at many moments, as a fleet's time-out or an
// operator's Ctrl+C would stop it, and the same command line run again; and
// the installer's readers of a tool's output held open when the stop comes.
// A stopped run ends with the stop's own line and no other cause (or has
// done everything); the run after it finishes the installation, with the
// last steps run once.
#include <signal.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "messages/messages.h"
#include "tests/e2e/root.h"
#include "tests/e2e/sample.h"

namespace {
namespace stop_sweep_test {

namespace {

using e2e::contains;
using e2e::Root;
using e2e::tail;

const std::string stopLine = "Terminated by signal SIGTERM";

// The final answer of a text run: what follows the last "\nERROR: ".
std::string finalAnswer(const std::string& out) {
    const size_t at = out.rfind("\nERROR: ");
    return at == std::string::npos ? std::string() : out.substr(at);
}

// A stopped run's answer is the stop's alone: its line, and nothing that
// blames a tool, a package or the system.
void expectTheStopAlone(const e2e::Run& r, const std::string& line) {
    EXPECT_EQ(r.status, 1) << r.out << tail(r.err);
    const std::string answer = finalAnswer(r.out);
    EXPECT_EQ(answer.compare(0, 9 + line.size(), "\nERROR: " + line + "\n"), 0) << r.out;
    for (const std::string& lacks :
         {Messages::get("error_supp_need"), std::string("contact product technical support"),
          std::string("Apt failed"), std::string("dpkg-query"), std::string("Not found source"),
          std::string("is not installed"), Messages::get("install_ok")})
        EXPECT_FALSE(contains(answer, lacks)) << lacks << " in " << r.out;
}

size_t lineCount(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

struct Moment {
    int line;    // stopped once the run has written this many lines
    bool group;  // TERM to the installer's whole process group, else to it alone
};

void PrintTo(const Moment& m, std::ostream* os) { *os << "line " << m.line << (m.group ? ", group" : ""); }

class StopSweep : public ::testing::TestWithParam<Moment> {};

} // namespace

// The installation of loomsmith 5.0 with an extra package whose "post"
// action and patch each take a moment, stopped by TERM once the run has
// written a given line, then run again with the same words: the stopped run
// answers with the stop alone, or has done everything; the run after it
// ends well, every package installed, the "post" action and the patch run
// once each.
TEST_P(StopSweep, StoppedRunIsTheStopAndTheSameRunFinishes) {
    const Moment moment = GetParam();
    const e2e::TracedLastStepsSample sample("qv-swept", "", "", {"sleep 1; ", "sleep 1; "});
    E2E_ROOT(sample.options, [&](Root& root) {
        const std::vector<std::string> words =
            root.args({"--select-release-id", "loomsmith-5.0", "--install-everything", "--no-daemon"});
        const pid_t pid = root.start(words);
        EXPECT_TRUE(e2e::waitFor(
            [&] { return Root::ended(pid) || lineCount(root.outputSoFar(pid)) >= size_t(moment.line); },
            e2e::run_seconds));
        ::kill(moment.group ? -pid : pid, SIGTERM);
        const e2e::Run stopped = root.wait(pid);
        if (stopped.status != 0) expectTheStopAlone(stopped, stopLine);
        if (stopped.status == 0) {
            EXPECT_EQ(testsupport::read_file(sample.configured), "done\n");
            EXPECT_EQ(testsupport::read_file(sample.patched), "done\n");
        }

        const e2e::Run again = root.run(words);
        EXPECT_EQ(again.status, 0) << "after: " << stopped.out << tail(stopped.err) << "\nagain: " << again.out
                                   << tail(again.err) << tail(root.log());
        EXPECT_EQ(testsupport::shell("dpkg-query -W -f '${Status}' qv-swept 2>&1"), "install ok installed");
        EXPECT_EQ(testsupport::shell("dpkg --audit 2>&1"), "");
        EXPECT_EQ(testsupport::read_file(sample.configured), "done\n") << stopped.out << again.out;
        EXPECT_EQ(testsupport::read_file(sample.patched), "done\n") << stopped.out << again.out;
    });
}

// Every fourth line of the run's output, TERM going to the installer alone
// and to its group in turn (each case is a whole installation and its run
// again: the sweep keeps to ten of them).
std::vector<Moment> moments() {
    std::vector<Moment> all;
    for (int line = 4; line <= 40; line += 4) all.push_back(Moment{line, line % 8 == 0});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Stops, StopSweep, ::testing::ValuesIn(moments()),
                         [](const ::testing::TestParamInfo<Moment>& info) {
                             return "Line" + std::to_string(info.param.line) + (info.param.group ? "Group" : "Alone");
                         });

namespace {

struct HeldReader {
    const char* name;
    const char* tool;   // the stand-in's name
    const char* words;  // a shell pattern of the words of the call that is held
    const char* real;   // the tool itself
    int signo;
    bool group;
    std::string says;
};

void PrintTo(const HeldReader& row, std::ostream* os) { *os << row.name; }

class StopWhileAReaderIsHeld : public ::testing::TestWithParam<HeldReader> {};

} // namespace

// A stop while the installer reads a tool's output (the list of installed
// packages, apt's policy): the tool prints part of its answer and waits;
// the stop reaches it, and it ends with status 0 as if its answer were
// whole. The run ends with the stop alone, never with a conclusion drawn
// from the cut output, and the same run then goes through.
TEST_P(StopWhileAReaderIsHeld, RunEndsWithTheStop) {
    const HeldReader& row = GetParam();
    const std::string started = e2e::gateDir + "/reader-started";
    e2e::Options options;
    // The first such call only is held.
    options.tools[row.tool] = "if [ ! -e " + started + " ]; then\n  case \" $* \" in " + row.words + ")\n    " +
                              row.real + " \"$@\" | head -n 3\n    trap 'exit 0' TERM INT\n    touch " + started +
                              "\n    while :; do sleep 0.05; done ;;\n  esac\nfi\nexec " + row.real + " \"$@\"\n";
    E2E_ROOT(options, [&](Root& root) {
        const std::vector<std::string> words =
            root.args({"--select-release-id", "loomsmith-5.0", "--install-everything", "--no-daemon"});
        const pid_t pid = root.start(words);
        EXPECT_TRUE(e2e::waitFor([&] { return testsupport::present(started); }, e2e::run_seconds))
            << tail(root.log());
        ::kill(row.group ? -pid : pid, row.signo);
        expectTheStopAlone(root.wait(pid), row.says);
        EXPECT_EQ(root.aptDiff(), "");
        const e2e::Run again = root.run(words);
        EXPECT_EQ(again.status, 0) << again.out << tail(again.err);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Stops, StopWhileAReaderIsHeld,
    ::testing::Values(
        HeldReader{"InstalledListTerm", "dpkg-query", "*'s:${Status}'*", "/usr/bin/dpkg-query", SIGTERM, false,
                   stopLine},
        HeldReader{"InstalledListCtrlC", "dpkg-query", "*'s:${Status}'*", "/usr/bin/dpkg-query", SIGINT, true,
                   Messages::get("user_canceled")},
        HeldReader{"AptPolicyTerm", "apt-cache", "' policy '", "/usr/bin/apt-cache", SIGTERM, false, stopLine},
        HeldReader{"AptPolicyCtrlC", "apt-cache", "' policy '", "/usr/bin/apt-cache", SIGINT, true,
                   Messages::get("user_canceled")}),
    [](const ::testing::TestParamInfo<HeldReader>& info) { return std::string(info.param.name); });

}  // namespace stop_sweep_test
}  // namespace
