// Runs that fail: an unreachable source, a broken catalogue, a package
// whose preinst fails, and a run ended by SIGTERM while something is being
// downloaded or installed. Each leaves apt's files as they were, ends with
// a clear error (exit 1 as text; as XML the error document and exit 0) and
// leaves the failure in the status record.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "messages/messages.h"
#include "sources/signed_index.h"
#include "system/progress.h"
#include "tests/e2e/root.h"
#include "tests/e2e/sample.h"

namespace {
namespace failures_test {

namespace {

using e2e::contains;
using e2e::Root;
using e2e::tail;

const std::string xmlDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>";

void expectDpkgClean() {
    int status = 0;
    const std::string audit = testsupport::shell("dpkg --audit 2>&1", &status);
    EXPECT_EQ(audit, "");
    EXPECT_EQ(status, 0);
}

// The status query after a failed run shows the failure, to every reader:
// as text and as XML, and to every query until the next run, not only to
// the first (which also stops the status server).
void expectFailedStatus(Root& root, const std::string& failure, bool xmlFirst) {
    for (int round = 1; round <= 2; ++round) {
        for (const bool xml : {xmlFirst, !xmlFirst}) {
            SCOPED_TRACE(std::string(xml ? "XML" : "text") + " query " + std::to_string(round));
            if (xml) {
                const e2e::Run status = root.run(root.args({"--query-status", "--enable-xml-output"}));
                EXPECT_EQ(status.status, 0);
                EXPECT_TRUE(contains(status.out, "<progress finished=\"true\" failed=\"true\"><error>")) << status.out;
                if (!failure.empty()) {
                    EXPECT_TRUE(contains(status.out, e2e::xmlEscaped(failure))) << status.out;
                }
                continue;
            }
            const e2e::Run status = root.run(root.args({"--query-status"}));
            EXPECT_EQ(status.status, 0);
            // A run stopped once its packages were in place adds that its
            // last steps were not run (its patches alone, where its "post"
            // actions ran).
            const std::string idle = "\n" + Messages::get("status_not_locked");
            EXPECT_TRUE(contains(status.out, idle + "\n\nVelocamp failed: ") ||
                        contains(status.out, idle + " " + Messages::get("install_steps_not_run") + "\n\nVelocamp failed: ") ||
                        contains(status.out,
                                 idle + " " + Messages::get("install_steps_patches_not_run") + "\n\nVelocamp failed: "))
                << status.out;
            if (!failure.empty()) {
                EXPECT_TRUE(contains(status.out, failure)) << status.out;
            }
        }
    }
}

// Whether a program holds dpkg's lock (dpkg while it works, and the lock
// that apt-get takes for it): the state in which a next run cannot start.
bool dpkgLockHeld() {
    int status = 0;
    testsupport::shell("python3 -c 'import fcntl; fcntl.lockf(open(\"/var/lib/dpkg/lock\", \"r+\"), "
                       "fcntl.LOCK_EX | fcntl.LOCK_NB)' 2>/dev/null",
                       &status);
    return status != 0;
}

// The root's apt-get runs behind its recording wrapper (which execs it),
// under its own program name.
const std::string aptGetProgram = "apt-get";

// The final answer of a text run: what follows the last "\nERROR: ".
std::string textAnswer(const std::string& out) {
    const size_t at = out.rfind("\nERROR: ");
    return at == std::string::npos ? std::string() : out.substr(at);
}

struct Row {
    const char* what;
    std::string source;                 // the --source word; empty: the root's
    std::vector<std::string> words;     // after --source
    std::vector<std::string> messageHas;  // parts of the reported failure
    bool dpkgClean;                       // dpkg --audit is silent after it
    std::string outHas;                   // a part of standard output before the answer, or empty
    std::vector<std::string> messageLacks;  // texts the reported failure must not hold
    // Parts of the second (XML) run's failure when it differs from the
    // first's, and then `outHas` holds for the first run only.
    std::vector<std::string> againHas{};
};

// The lines on the system's state, which belong only to runs that touched
// packages.
const std::vector<std::string> stateLines = {"Not all packages were installed.", "Your software might be inoperable."};

void checkFailure(const Row& row, e2e::Options options) {
    E2E_ROOT(options, [&](Root& root) {
        for (const bool xml : {false, true}) {
            SCOPED_TRACE(xml ? "XML" : "text");
            std::vector<std::string> words = row.words;
            if (xml) words.push_back("--enable-xml-output");
            std::vector<std::string> all = root.args(words);
            if (!row.source.empty()) all[1] = row.source;
            const e2e::Run r = root.run(all);
            std::string answer = r.out;
            if (xml) {
                EXPECT_EQ(r.status, 0) << r.out << tail(r.err);
                // The answer document is the last line. (The back-end's
                // failure report of a failed apt-get precedes it on
                // standard output, as its Part has it.)
                const size_t last = r.out.rfind('\n', r.out.size() >= 2 ? r.out.size() - 2 : 0);
                answer = last == std::string::npos || r.out.size() < 2 ? r.out : r.out.substr(last + 1);
                const std::string head = xmlDecl + "<velocamp status=\"install_error\" error_message=\"";
                EXPECT_EQ(answer.compare(0, head.size(), head), 0) << r.out;
                EXPECT_EQ(answer.find('\n'), answer.size() - 1) << r.out;
                EXPECT_TRUE(contains(r.err, "ERROR: ")) << tail(r.err);
            } else {
                EXPECT_EQ(r.status, 1) << r.out << tail(r.err);
                // Only the disk-space report may come before the answer,
                // which ends the output.
                answer = textAnswer(r.out);
                EXPECT_NE(answer, "") << r.out;
                EXPECT_EQ(answer.find("\nERROR: ", 1), std::string::npos);
                EXPECT_EQ(answer.back(), '\n');
            }
            const bool again = xml && !row.againHas.empty();
            const std::vector<std::string>& has = again ? row.againHas : row.messageHas;
            for (const std::string& part : has) EXPECT_TRUE(contains(answer, part)) << part << " in:\n" << answer;
            for (const std::string& part : row.messageLacks)
                EXPECT_FALSE(contains(answer, part)) << part << " in:\n" << answer;
            if (!again) {
                EXPECT_TRUE(contains(r.out, row.outHas)) << r.out;
            }
            EXPECT_EQ(root.aptDiff(), "");
            if (row.dpkgClean) expectDpkgClean();
            expectFailedStatus(root, has.empty() ? std::string() : has.front(), xml);
        }
    });
}

} // namespace

TEST(Failures, UnreachableSource) {
    // Nothing listens on the root's port 9.
    checkFailure({"unreachable source", "http://127.0.0.1:9/products.inf3",
                  {"--select-release-id", "loomsmith-5.0", "--install-everything", "--no-daemon"},
                  {"127.0.0.1:9"}, true, "", stateLines},
                 e2e::Options());
}

// A query after a failed installation answers and leaves the installation's
// record: the status goes on telling that failure, whether the query
// succeeds or fails itself.
TEST(Failures, AQueryLeavesTheFailedRunsRecord) {
    e2e::Options options;
    options.system = [] { runs::installDpkgRecord("torvi-core", "10.0-1"); };
    E2E_ROOT(options, [&](Root& root) {
        std::vector<std::string> failing = root.args({"--select-release-id", "loomsmith-5.0", "--install-everything",
                                                      "--no-daemon"});
        failing[1] = "http://127.0.0.1:9/products.inf3";
        const e2e::Run failed = root.run(failing);
        ASSERT_EQ(failed.status, 1) << failed.out << tail(failed.err);
        expectFailedStatus(root, "127.0.0.1:9", false);

        const e2e::Run listed = root.run(root.args({"--show-releases"}));
        EXPECT_TRUE(contains(listed.out, "torvi-10.1")) << listed.out;
        EXPECT_EQ(listed.status, 0) << listed.out << tail(listed.err);
        expectFailedStatus(root, "127.0.0.1:9", true);
        std::vector<std::string> unreachable = root.args({"--show-releases"});
        unreachable[1] = "http://127.0.0.1:10/products.inf3";
        const e2e::Run refused = root.run(unreachable);
        EXPECT_EQ(refused.status, 1) << refused.out << tail(refused.err);
        expectFailedStatus(root, "127.0.0.1:9", false);
        EXPECT_EQ(root.aptDiff(), "");
    });
}

TEST(Failures, BrokenCatalogue) {
    testsupport::TempDir dir;
    e2e::Options options;
    options.source = e2e::copySample(dir);
    const std::string whole = testsupport::read_file(options.source + "products.inf3");
    testsupport::write_file(options.source + "products.inf3", whole.substr(0, whole.size() / 2));
    runs::signSource(options.source);
    checkFailure({"broken catalogue", "", {"--select-release-id", "loomsmith-5.0", "--install-everything", "--no-daemon"},
                  {"products.inf3"}, true, "", stateLines},
                 options);
}

TEST(Failures, FailingPreinst) {
    const e2e::ExtraPackageSample sample("qv-refusing", "echo 'qv-refusing: preinst refuses' >&2\nexit 1\n");
    e2e::Options options;
    options.source = sample.source();
    options.system = sample.system();
    // dpkg stops at the refused package and leaves what it unpacked before
    // it unconfigured: apt's own outcome, which the installer reports. The
    // next run stops before apt at the package left unpacked, with dpkg's
    // remedy.
    // Both name the script that failed, the second not as an interrupted
    // installation.
    const std::string failed = (message_format("err_deb_script_failed") % "pre-installation" % "qv-refusing" % "1").str();
    checkFailure({"failing preinst", "", {"--select-release-id", "loomsmith-5.0", "--install-everything", "--no-daemon"},
                  {"An error occurred on attempt to install packages.", "Your software might be inoperable.", failed},
                  false, "qv-refusing: preinst refuses", {"interrupted"},
                  {testsupport::formatted("err_deb_scripts_left", "loomsmith-core (unpacked)"), failed,
                   "dpkg --configure -a"}},
                 options);
}

// A package whose postinst fails: the failure names the package and the
// script's exit status; the next run finds the package that failure left
// half-configured and says so, with the script and the remedy, as its
// XML error, never as an interrupted installation.
TEST(Failures, FailingPostinstIsNamed) {
    const e2e::ExtraPackageSample sample("qv-failing", "", "echo 'qv-failing: postinst fails' >&2\nexit 3\n");
    e2e::Options options;
    options.source = sample.source();
    options.system = sample.system();
    const std::string failed = (message_format("err_deb_script_failed") % "post-installation" % "qv-failing" % "3").str();
    checkFailure({"failing postinst", "", {"--select-release-id", "loomsmith-5.0", "--install-everything", "--no-daemon"},
                  {"An error occurred on attempt to install packages.", failed}, false, "qv-failing: postinst fails",
                  {"interrupted"},
                  {testsupport::formatted("err_deb_scripts_left", "qv-failing (half-configured)"), failed,
                   e2e::xmlEscaped(Messages::get("err_deb_scripts_remedy"))}},
                 options);
}

// A postinst killed by a signal (SIGKILL: the out-of-memory killer, an
// administrator's kill -9) is named with the signal; the next run names it
// again with the remedy, never as an interrupted installation.
TEST(Failures, KilledPostinstIsNamed) {
    const e2e::ExtraPackageSample sample("qv-killed", "", "echo 'qv-killed: postinst runs' >&2\nkill -KILL $$\n");
    e2e::Options options;
    options.source = sample.source();
    options.system = sample.system();
    const std::string killed = "The post-installation script of the package qv-killed was killed by signal SIGKILL.";
    checkFailure({"killed postinst", "", {"--select-release-id", "loomsmith-5.0", "--install-everything", "--no-daemon"},
                  {"An error occurred on attempt to install packages.", killed}, false, "qv-killed: postinst runs",
                  {"interrupted"},
                  {testsupport::formatted("err_deb_scripts_left", "qv-killed (half-configured)"), killed,
                   e2e::xmlEscaped(Messages::get("err_deb_scripts_remedy"))}},
                 options);
}

// apt-get refuses the request before it unpacks anything (a package file
// it cannot fetch): nothing was touched, the report says nothing of a
// broken system, and it names apt-get's own reason.
TEST(Failures, AptRefusalThatChangedNothing) {
    const e2e::ExtraPackageSample sample("qv-unfetchable", "");
    e2e::Options options;
    options.source = sample.source();
    const std::function<void()> system = sample.system();
    const std::string pool = sample.repoRoot() + "/pool";
    options.system = [system, pool] {
        system();
        testsupport::shell("rm -f " + shell_quote(pool) + "/qv-unfetchable_*.deb");
    };
    checkFailure({"unfetchable package", "", {"--select-release-id", "loomsmith-5.0", "--install-everything", "--no-daemon"},
                  {"An error occurred on attempt to install packages.", "E: Failed to fetch "},
                  true, "", stateLines},
                 options);
}

// The update source loses the product's repository or one of its package
// files. Where the system's mirror is on the source's host (at an address
// that begins like the product's repository) and apt gets neither, the lost
// source is the cause named, with apt's lines and the remedy, not the
// system's source missing; where only the mirror is missing, the system's
// source is. A package file the source lost is named under the source's
// sentence, and apt's "--fix-missing" advice is not the remedy.
TEST(Failures, LostSourceIsNamedAsTheCause) {
    const struct {
        const char* name;
        std::string gone;                // below the source: moved away before the run
        bool mirrorOnHost;               // the system's mirror at /files/debian-os of the source's server
        std::vector<std::string> has;    // SOURCE: the source's sentence, PORT: the source's port
        std::vector<std::string> lacks;
    } rows[] = {
        {"the source lost with the mirror on its host",
         "debian",
         true,
         {"SOURCE\nErr:", "http://127.0.0.1:PORT/files/debian quorvance-bookworm/ Release  404 ",
          Messages::get("err_apt_source_remedy")},
         {"Not found source for system packages", "debian-os"}},
        {"the mirror alone missing", "", true, {"Not found source for system packages"}, {"SOURCE"}},
        {"a package file the source lost",
         "debian/quorvance-bookworm/torvi-core_10.0-1_all.deb",
         false,
         {"SOURCE\nFailed to fetch http://127.0.0.1:PORT/files/debian/quorvance-bookworm/torvi-core_10.0-1_all.deb  404 ",
          Messages::get("err_apt_source_remedy")},
         {"--fix-missing", "E: Failed to fetch"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testsupport::TempDir dir;
        e2e::Options options;
        options.http = true;
        options.source = e2e::copySample(dir);
        const std::string gone = options.source + row.gone;
        E2E_ROOT(options, [&](Root& root) {
            const std::string port = std::to_string(root.port());
            auto filled = [&](const std::string& text) {
                return e2e::replaced(e2e::replaced(text, "SOURCE", testsupport::formatted("err_apt_source_failed",
                                                                                          root.source())),
                                     "PORT", port);
            };
            const std::string list = testsupport::read_file("/etc/apt/sources.list");
            if (row.mirrorOnHost)
                testsupport::write_file("/etc/apt/sources.list",
                                        "deb http://127.0.0.1:" + port + "/files/debian-os bookworm main\n");
            if (!row.gone.empty()) {
                ASSERT_EQ(::rename(gone.c_str(), (gone + ".gone").c_str()), 0);
            }
            const e2e::Run r =
                root.run(root.args({"--select-release-id", "torvi-10.0", "--install-component", "core", "--no-daemon"}));
            EXPECT_EQ(r.status, 1) << r.out << tail(r.err);
            const std::string answer = textAnswer(r.out);
            for (const std::string& part : row.has)
                EXPECT_TRUE(contains(answer, filled(part))) << filled(part) << " in:\n" << r.out;
            for (const std::string& part : row.lacks)
                EXPECT_FALSE(contains(answer, filled(part))) << filled(part) << " in:\n" << answer;
            testsupport::write_file("/etc/apt/sources.list", list);
            EXPECT_EQ(root.aptDiff(), "");
        });
    }
}

namespace {

struct TermRow {
    const char* name;
    std::string holdSuffix;  // a held download, or empty
    bool waitingPreinst;     // the extra package waits in its preinst
};

// Names the case in test listings.
void PrintTo(const TermRow& row, std::ostream* os) { *os << row.name; }


class Terminated : public ::testing::TestWithParam<TermRow> {};

} // namespace

// SIGTERM to the installer while a download hangs or a preinst waits: the
// tool it runs is let finish (the gate opens a moment after the signal),
// then the run fails as stopped, runs none of the release's last steps and
// puts apt back. Every download a failure of which the run would pass over
// (the patch catalogue) or tell as the source's (the catalogue's root)
// has its row: the stop is the stop there too.
TEST_P(Terminated, RunFailsAndPutsAptBack) {
    const TermRow& row = GetParam();
    const e2e::TracedLastStepsSample traced("qv-waiting", e2e::waitingPreinst());
    e2e::Options options = traced.options;
    options.http = true;
    options.holdSuffix = row.holdSuffix;
    options.holdGate = e2e::gateDir + "/open";
    const std::string reached = row.waitingPreinst ? e2e::gateDir + "/started" : e2e::gateDir + "/open.held";
    E2E_ROOT(options, [&](Root& root) {
        const pid_t pid = root.start(
            root.args({"--select-release-id", "loomsmith-5.0", "--install-everything", "--no-daemon", "--debug"}));
        EXPECT_TRUE(e2e::waitFor([&] { return testsupport::present(reached); })) << reached;
        ::kill(pid, SIGTERM);
        // The gate opens once the installer has taken the signal: it passed
        // it on to the tool it runs, or stopped its own download.
        EXPECT_TRUE(e2e::waitFor([&] {
            const std::string log = root.log();
            return contains(log, " to child process") ||
                   contains(log, "process has received termination signal");
        })) << tail(root.log());
        testsupport::write_file(e2e::gateDir + "/open", "");
        const e2e::Run r = root.wait(pid);
        EXPECT_EQ(r.status, 1) << r.out << tail(r.err);
        // A termination, not an interrupt by the operator.
        EXPECT_TRUE(contains(textAnswer(r.out), "ERROR: Terminated by signal SIGTERM\n")) << r.out;
        EXPECT_FALSE(contains(r.out, Messages::get("user_canceled"))) << r.out;
        // The stop, not a failure of the source.
        EXPECT_FALSE(contains(r.out, Messages::get("error_supp_need"))) << r.out;
        EXPECT_FALSE(contains(r.out, "Can't process")) << r.out;
        EXPECT_FALSE(contains(r.err, Messages::get("install_ok"))) << tail(r.err);
        EXPECT_FALSE(testsupport::present(traced.configured)) << "the post action ran";
        EXPECT_FALSE(testsupport::present(traced.patched)) << "the patch was applied";
        EXPECT_EQ(root.aptDiff(), "");
        expectDpkgClean();
        expectFailedStatus(root, "Terminated by signal SIGTERM", true);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Failures, Terminated,
    ::testing::Values(TermRow{"WhileTheCatalogueRootDownloads", "/products.inf3", false},
                      TermRow{"WhileTheInstallerDownloads", "loomsmith/5.0/debian-12-x86_64.inf3", false},
                      TermRow{"WhileThePatchCatalogueDownloads", "loomsmith/5.0/patches.xml", false},
                      TermRow{"WhileAptDownloads", "loomsmith-core_5.0-1_all.deb", false},
                      TermRow{"WhileAPackageIsInstalled", "", true}),
    [](const ::testing::TestParamInfo<TermRow>& info) { return std::string(info.param.name); });

namespace {

struct GroupStopRow {
    const char* name;
    int signo;
    std::string says;  // the run's answer
};

void PrintTo(const GroupStopRow& row, std::ostream* os) { *os << row.name; }

class GroupStopWhileAPostinstRuns : public ::testing::TestWithParam<GroupStopRow> {};

// Whether SIGHUP is ignored, from the "SigIgn:" line of a /proc status.
bool ignoresHangUp(const std::string& line) {
    if (line.compare(0, 7, "SigIgn:") != 0) {
        ADD_FAILURE() << "no SigIgn line: " << line;
        return false;
    }
    return (std::stoull(line.substr(7), nullptr, 16) & 1ULL) != 0;
}

} // namespace

// A stop sent to the installer's whole process group while a postinst runs
// (a time-out's SIGTERM, the hang-up of a terminal or an SSH session, Ctrl+C)
// reaches the installer alone: it asks apt-get to stop, apt-get lets dpkg
// finish the package in hand, and the installer ends only after them, with
// the stop as its answer. No dpkg is left running for the next run to wait
// for, no package is left half-done, and the daemon the postinst started
// does not ignore the hang-up meant to stop or reload it.
TEST_P(GroupStopWhileAPostinstRuns, InstallerWaitsForDpkg) {
    const GroupStopRow& row = GetParam();
    // The postinst starts a daemon, which notes the signals it ignores.
    const std::string ignored = e2e::gateDir + "/daemon-ignores";
    const e2e::ExtraPackageSample sample(
        "qv-waiting", "",
        "sh -c 'grep SigIgn /proc/self/status > " + ignored + ".new && mv " + ignored + ".new " + ignored +
            "; exec sleep 600' </dev/null >/dev/null 2>&1 &\n" + e2e::waitingPreinst());
    e2e::Options options;
    options.source = sample.source();
    options.system = sample.system();
    E2E_ROOT(options, [&](Root& root) {
        const pid_t pid = root.start(
            root.args({"--select-release-id", "loomsmith-5.0", "--install-everything", "--no-daemon", "--debug"}));
        ASSERT_TRUE(e2e::waitFor([] { return testsupport::present(e2e::gateDir + "/started"); }, e2e::run_seconds))
            << tail(root.log());
        ::kill(-pid, row.signo);
        EXPECT_TRUE(e2e::waitFor([&] { return contains(root.log(), " to child process"); }))
            << tail(root.log());
        // A run that let go of dpkg would end now; this one waits as long
        // as the postinst does. (The pause only gives a faulty run the time
        // to show itself.)
        const auto ended = [pid] {
            siginfo_t info{};
            return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                   info.si_pid == pid;
        };
        for (int i = 0; i < 20 && !ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(ended()) << "the installer ended while the postinst still ran";
        EXPECT_TRUE(dpkgLockHeld()) << "dpkg no longer works on the package";
        EXPECT_TRUE(e2e::waitFor([&] { return testsupport::present(ignored); }));
        EXPECT_FALSE(ignoresHangUp(testsupport::read_file(ignored)));
        testsupport::write_file(e2e::gateDir + "/open", "");
        const e2e::Run r = root.wait(pid);
        EXPECT_FALSE(dpkgLockHeld()) << "dpkg left running";
        EXPECT_EQ(r.status, 1) << r.out << tail(r.err);
        const std::string answer = textAnswer(r.out);
        EXPECT_TRUE(contains(answer, "ERROR: " + row.says + "\n")) << r.out;
        // What was done: apt-get's end is told either way.
        EXPECT_TRUE(contains(answer, Messages::get("err_deb_stop_installed")) ||
                    contains(answer, "The installation of the packages was stopped"))
            << answer;
        EXPECT_FALSE(contains(r.err, Messages::get("install_ok"))) << tail(r.err);
        EXPECT_EQ(root.aptDiff(), "");
        expectDpkgClean();
        expectFailedStatus(root, row.says, false);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Failures, GroupStopWhileAPostinstRuns,
    ::testing::Values(GroupStopRow{"HangUp", SIGHUP, "Terminated by signal SIGHUP"},
                      GroupStopRow{"TimeOut", SIGTERM, "Terminated by signal SIGTERM"},
                      GroupStopRow{"CtrlC", SIGINT, Messages::get("user_canceled")}),
    [](const ::testing::TestParamInfo<GroupStopRow>& info) { return std::string(info.param.name); });

namespace {

struct KilledRow {
    const char* name;
    bool group;                        // SIGKILL to the installer's process group (timeout -k), else to it alone
    std::vector<std::string> next;     // the start that follows at once
    // A local user made the status segment before the run (its key is
    // fixed, its mode lets everybody attach it).
    bool squatted = false;
};

// Makes the status segment as the user 65534, before any run does.
void squatStatusSegment() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
        ::_exit(::shmget(status_shm_key, status_record_size, IPC_CREAT | 0666) == -1 ? 3 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

void PrintTo(const KilledRow& row, std::ostream* os) { *os << row.name; }

class KilledWhileDpkgWorks : public ::testing::TestWithParam<KilledRow> {};

// The installer's working folders in the root's own /tmp (the runs of this
// test put them there, apart from those of other tests).
std::string workingFolders() { return testsupport::shell("ls -d /tmp/qv-*-?????? 2>/dev/null"); }

} // namespace

// An installer killed (SIGKILL) while dpkg works on a package leaves apt-get
// and dpkg working: they run in a session of their own. A start that comes
// meanwhile, whatever it asks (the list of releases a panel polls, the same
// installation a fleet tool retries), answers busy naming apt-get and its
// process, and touches nothing: the killed run's working folders (apt-get
// still starts dpkg from one of them), apt's files and the status record
// stay. The status query says that apt-get still works, and once it has
// ended, what dpkg reports of the packages. apt-get then finishes every
// package, and the next installation goes through. The same holds when a
// local user made the status segment first: the run says so once, and the
// run's own record tells the killed run. The list of releases keeps its
// busy answer.
TEST_P(KilledWhileDpkgWorks, NextStartLeavesThemAlone) {
    const KilledRow& row = GetParam();
    const e2e::ExtraPackageSample sample("qv-waiting", e2e::waitingPreinst());
    e2e::Options options;
    options.source = sample.source();
    options.system = sample.system();
    E2E_ROOT(options, [&](Root& root) {
        ::setenv("TMPDIR", "/tmp", 1);
        const std::vector<std::string> install = {"--select-release-id", "loomsmith-5.0", "--install-everything",
                                                  "--no-daemon"};
        if (row.squatted) squatStatusSegment();
        const pid_t pid = root.start(root.args(install));
        ASSERT_TRUE(e2e::waitFor([] { return testsupport::present(e2e::gateDir + "/started"); }, e2e::run_seconds))
            << tail(root.log());
        ::kill(row.group ? -pid : pid, SIGKILL);
        EXPECT_EQ(root.wait(pid).status, 128 + SIGKILL);
        const std::string aptGet = trim(testsupport::shell("pgrep -x " + aptGetProgram));
        ASSERT_NE(aptGet, "") << "apt-get did not outlive the installer";
        const std::string working =
            "\nBUSY: " + testsupport::formatted("status_tool_of_killed_run", aptGetProgram, aptGet) + "\n";
        EXPECT_EQ(testsupport::occurrences(root.log(), Messages::get("status_segment_of_another")),
                  row.squatted ? 1u : 0u);
        const bool releases = row.next.front() == "--show-releases";

        const std::string folders = workingFolders();
        EXPECT_TRUE(contains(folders, "qv-dpkg-")) << folders;
        const testsupport::Snapshot aptBefore(runs::aptFiles());
        root.clearRecord();
        const e2e::Run next = root.run(root.args(row.next));
        EXPECT_EQ(next.status, 1) << next.out << tail(next.err);
        EXPECT_EQ(next.out, releases ? "\nERROR: Installer is busy.\n" : working);
        EXPECT_EQ(workingFolders(), folders);
        EXPECT_EQ(aptBefore.diff(testsupport::Snapshot(runs::aptFiles())), "");
        EXPECT_EQ(root.record(), "");
        for (int round = 1; round <= 2; ++round) {
            const e2e::Run status = root.run(root.args({"--query-status"}));
            EXPECT_EQ(status.status, 0);
            EXPECT_EQ(status.out.compare(0, working.size() + 1, working + "\n"), 0) << round << ": " << status.out;
        }

        testsupport::write_file(e2e::gateDir + "/open", "");
        // apt-get ends once it has configured every package (the root's
        // first process, this one, collects it when it outlived its parent).
        EXPECT_TRUE(e2e::waitFor(
            [] {
                Root::reap();
                return testsupport::shell("pgrep -x " + aptGetProgram) == "";
            },
            e2e::run_seconds));
        expectDpkgClean();
        EXPECT_FALSE(contains(testsupport::read_file("/var/log/apt/term.log"), "Could not exec dpkg"));
        // apt-get finished the installation: the status says so, that the
        // last steps were not run and how to run them, as the note tells
        // them; the next run's log says what apt-get installed.
        const std::string installed = Messages::get("status_killed_run_installed");
        const std::string before = installed.substr(0, installed.find("%s"));
        const e2e::Run ended = root.run(root.args({"--query-status"}));
        EXPECT_EQ(ended.status, 0);
        EXPECT_TRUE(contains(ended.out, Messages::get("status_not_locked") +
                                            " Its last run ended without finishing: it was killed before it could "
                                            "record its outcome. " + Messages::get("install_steps_not_run") + "\n"))
            << ended.out;

        const e2e::Run again = root.run(root.args(install));
        EXPECT_EQ(again.status, 0) << again.out << tail(again.err);
        const std::string log = root.log();
        EXPECT_TRUE(contains(log, "it was killed before it could record its outcome. " + before))
            << log.substr(log.rfind("Command line arguments"), 3000);
        EXPECT_EQ(workingFolders(), "");
        EXPECT_EQ(root.aptDiff(), "");
        expectDpkgClean();
    });
}

INSTANTIATE_TEST_SUITE_P(
    Failures, KilledWhileDpkgWorks,
    ::testing::Values(KilledRow{"AloneThenTheReleases", false, {"--show-releases"}},
                      KilledRow{"GroupThenTheSameInstallation", true,
                                {"--select-release-id", "loomsmith-5.0", "--install-everything", "--no-daemon"}},
                      KilledRow{"SquattedStatusSegment", true,
                                {"--select-release-id", "loomsmith-5.0", "--install-everything", "--no-daemon"},
                                true}),
    [](const ::testing::TestParamInfo<KilledRow>& info) { return std::string(info.param.name); });

// A source written wrong fails at once with what to correct: no retry, no
// advice to try again later, and apt is never asked anything.
TEST(Failures, SourceWrittenWrongFailsAtOnce) {
    const struct {
        const char* what;
        std::string source;
        std::string says;
    } rows[] = {
        {"a mistyped scheme", "htp://127.0.0.1:9/products.inf3", "write http://, https://, ftp:// or ftps://"},
        {"a blank in the address", "http://127.0.0.1:9/my updates/products.inf3", "write each blank in it as %20"},
        {"a bare word", "qvupdates", "is neither an address nor an existing file or directory"},
        {"a scheme without its colon", "http//127.0.0.1:9/products.inf3", "write the scheme with a colon and two"},
        {"a relative path to nothing", "updates/products.inf3", "is a relative path, and nothing of that name"},
    };
    E2E_ROOT(e2e::Options(), [&](Root& root) {
        for (const auto& row : rows) {
            SCOPED_TRACE(row.what);
            std::vector<std::string> all =
                root.args({"--select-release-id", "loomsmith-5.0", "--install-everything", "--no-daemon"});
            all[1] = row.source;
            const e2e::Run r = root.run(all);
            EXPECT_EQ(r.status, 1) << r.out << tail(r.err);
            const std::string answer = textAnswer(r.out);
            EXPECT_TRUE(contains(answer, row.says)) << answer;
            EXPECT_FALSE(contains(answer, Messages::get("error_rep_again"))) << answer;
            EXPECT_FALSE(contains(r.out + r.err, " is tried again in ")) << tail(r.err);
            EXPECT_EQ(root.record(), "");
            EXPECT_EQ(root.aptDiff(), "");
        }
    });
}

// A query whose answer is an error (no release for the system named) ends
// as every failure does: exit 1 as text (the error document and 0 as XML).
// The status record stays the last installation's (here none): a query
// never takes its place.
TEST(Failures, ErrorAnswerIsNoSuccess) {
    E2E_ROOT(e2e::Options(), [&](Root& root) {
        for (const bool xml : {false, true}) {
            SCOPED_TRACE(xml ? "XML" : "text");
            std::vector<std::string> words = {"--source", root.source(), "--show-releases", "--override-os-name",
                                              "Plan9", "--override-os-vendor", "Bell", "--override-os-version", "4",
                                              "--override-os-arch", "x86_64"};
            if (xml) words.push_back("--enable-xml-output");
            const e2e::Run r = root.run(words);
            const std::string empty = Messages::get("releases_reporter_list_empty");
            if (xml) {
                EXPECT_EQ(r.status, 0) << r.out << tail(r.err);
                EXPECT_TRUE(contains(r.out, "error\" error_message=\"" + empty + "\"")) << r.out;
            } else {
                EXPECT_EQ(r.status, 1) << r.out << tail(r.err);
                EXPECT_EQ(textAnswer(r.out), "\nERROR: " + empty + "\n") << r.out;
            }
            EXPECT_EQ(root.aptDiff(), "");
            const e2e::Run status = root.run(root.args({"--query-status"}));
            EXPECT_EQ(status.out, "\n" + Messages::get("status_not_locked") + "\n\n");
        }
    });
}

namespace {

// A signed copy of the sample in `dir` whose loomsmith 5.0 has one patch
// that runs `command` (no XML markup characters in it).
std::string sampleWithPatch(const testsupport::TempDir& dir, const std::string& command) {
    const std::string source = e2e::copySample(dir);
    testsupport::write_file(source + "loomsmith/5.0/patches.xml",
                            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<patches><product id=\"loomsmith\" "
                            "version=\"5.0\"><patch version=\"1\" timestamp=\"1704067200\"><package><shell cmd=\"" +
                                command + "\"/></package></patch></product></patches>\n");
    runs::signSource(source);
    return source;
}

// A patch's command that waits for a gate and then leaves its mark, named
// `name` under the gate folder: `started` once it runs, `gate` to open it,
// `effect` gaining a line "applied" each time it is applied.
struct GatedPatch {
    explicit GatedPatch(const std::string& name)
        : started(e2e::gateDir + "/" + name + "-started"), gate(e2e::gateDir + "/" + name + "-open"),
          effect(e2e::gateDir + "/" + name + "-patched") {}
    std::string work() const {
        return "touch " + started + "; while [ ! -e " + gate + " ]; do sleep 0.1; done; echo applied | tee -a " +
               effect;
    }
    // Opens the gate and installs again: the patch is applied, once in all.
    void appliedOnceByTheNextRun(Root& root, const std::vector<std::string>& install) const {
        testsupport::write_file(gate, "");
        const e2e::Run again = root.run(root.args(install));
        EXPECT_EQ(again.status, 0) << again.out << tail(again.err);
        EXPECT_EQ(testsupport::read_file(effect), "applied\n");
        EXPECT_EQ(root.aptDiff(), "");
    }
    std::string started, gate, effect;
};

const std::vector<std::string> loomsmithInstall = {"--select-release-id", "loomsmith-5.0", "--install-everything",
                                                   "--no-daemon"};

} // namespace

// The packages go in, then the patch's command fails: the run is no
// success, its end says that the packages are in place and how to run the
// last steps left, never that packages are missing, and the next run tries
// the patch again (the XML run fails the same way).
TEST(Failures, PatchCommandThatFails) {
    testsupport::TempDir dir;
    e2e::Options options;
    options.source = sampleWithPatch(dir, "echo cannot patch; exit 4");
    std::vector<std::string> lacks = stateLines;
    lacks.push_back(Messages::get("install_ok"));
    lacks.push_back(Messages::get("error_supp_maybe"));
    const std::string patchFailed = (message_format("err_mu_patch_failed") % "loomsmith-5.0~patch1").str();
    checkFailure({"failing patch command", "", {"--select-release-id", "loomsmith-5.0", "--install-everything",
                                               "--no-daemon"},
                  {"Not all patches were applied", patchFailed, Messages::get("install_steps_not_run")},
                  true, "", lacks,
                  {"Not all patches were applied", patchFailed, e2e::xmlEscaped(Messages::get("install_steps_not_run"))}},
                 options);
}

// The installer killed outright (an OOM kill) while its patch's command
// runs: the command ends with it, so the patch is not half-done behind the
// run's back, and the next run applies it once: its effect is there once.
TEST(Failures, KilledInstallerTakesItsPatchCommandAlong) {
    testsupport::TempDir dir;
    const GatedPatch patch("patch");
    e2e::Options options;
    options.source = sampleWithPatch(dir, patch.work());
    E2E_ROOT(options, [&](Root& root) {
        const pid_t pid = root.start(root.args(loomsmithInstall));
        ASSERT_TRUE(e2e::waitFor([&] { return testsupport::present(patch.started); }, e2e::run_seconds))
            << tail(root.log());
        ::kill(pid, SIGKILL);
        EXPECT_EQ(root.wait(pid).status, 128 + SIGKILL);
        // (The bracket keeps pgrep's own shell out of the match.)
        EXPECT_TRUE(e2e::waitFor([] { return testsupport::shell("pgrep -f '[p]atch-open'; true") == ""; }))
            << "the patch's command outlived the installer";
        patch.appliedOnceByTheNextRun(root, loomsmithInstall);
    });
}

// Ctrl+C while a patch's command runs whose work ignores the stop signals
// (its shell does not): the run ends the command's whole process group,
// with SIGKILL once the grace time has passed, before it answers. Nothing
// of the patch is left to finish behind the run's back, and the next run
// applies it once.
TEST(Failures, CtrlCEndsAPatchThatIgnoresIt) {
    testsupport::TempDir dir;
    const GatedPatch patch("stubborn");
    e2e::Options options;
    options.source = sampleWithPatch(dir, "(trap '' TERM HUP INT; " + patch.work() + "); echo shell ended");
    E2E_ROOT(options, [&](Root& root) {
        const pid_t pid = root.start(root.args(loomsmithInstall));
        ASSERT_TRUE(e2e::waitFor([&] { return testsupport::present(patch.started); }, e2e::run_seconds))
            << tail(root.log());
        ::kill(-pid, SIGINT);
        const e2e::Run stopped = root.wait(pid);
        // Checked at once: the run answered only after the whole command.
        // (The bracket keeps pgrep's own shell out of the match.)
        EXPECT_EQ(testsupport::shell("pgrep -f '[s]tubborn-open'; true"), "") << "the patch outlived the run";
        EXPECT_EQ(stopped.status, 1) << stopped.out << tail(stopped.err);
        EXPECT_TRUE(contains(textAnswer(stopped.out), "ERROR: " + Messages::get("user_canceled") + "\n"))
            << stopped.out;
        testsupport::write_file(patch.gate, "");
        EXPECT_FALSE(testsupport::present(patch.effect));
        patch.appliedOnceByTheNextRun(root, loomsmithInstall);
    });
}

namespace {

struct StepStopRow {
    const char* name;
    bool patch;  // the patch's command waits; else apt-get's dependency check
    int signo;
    bool group;  // to the whole process group, as Ctrl+C on the terminal
    std::string says;
};

void PrintTo(const StepStopRow& row, std::ostream* os) { *os << row.name; }

class StopWhileAStepRuns : public ::testing::TestWithParam<StepStopRow> {};

} // namespace

// Ctrl+C or SIGTERM to the installer while a step's command runs (apt-get's
// dependency check, a patch's command): the command ends, the run fails as
// an interrupt or a termination, says nothing of success or of an apt
// failure, and leaves the failure in the status record.
TEST_P(StopWhileAStepRuns, RunFailsAsTheStop) {
    const StepStopRow& row = GetParam();
    const std::string started = e2e::gateDir + "/step-started";
    testsupport::TempDir dir;
    e2e::Options options;
    if (row.patch)
        options.source = sampleWithPatch(dir, "touch " + started + "; exec sleep 600");
    else
        options.tools["apt-get"] = "case \" $* \" in *' --just-print '*) touch " + started +
                                   "; exec sleep 600;; esac\nexec /usr/bin/apt-get \"$@\"\n";
    E2E_ROOT(options, [&](Root& root) {
        const pid_t pid =
            root.start(root.args({"--select-release-id", "loomsmith-5.0", "--install-everything", "--no-daemon"}));
        EXPECT_TRUE(e2e::waitFor([&] { return testsupport::present(started); }, e2e::run_seconds))
            << tail(root.log());
        ::kill(row.group ? -pid : pid, row.signo);
        const e2e::Run r = root.wait(pid);
        EXPECT_EQ(r.status, 1) << r.out << tail(r.err);
        EXPECT_TRUE(contains(textAnswer(r.out), "ERROR: " + row.says + "\n")) << r.out;
        for (const std::string& lacks : {std::string("can't apply patch"), std::string("Apt failed"),
                                         Messages::get("err_installation_stopped")})
            EXPECT_FALSE(contains(r.out + r.err, lacks)) << lacks << " in " << r.out << tail(r.err);
        EXPECT_FALSE(contains(r.err, Messages::get("install_ok"))) << tail(r.err);
        EXPECT_FALSE(contains(r.err, Messages::get("process_patches_installed"))) << tail(r.err);
        EXPECT_EQ(root.aptDiff(), "");
        expectFailedStatus(root, row.says, false);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Failures, StopWhileAStepRuns,
    ::testing::Values(StepStopRow{"CtrlCInThePatchStep", true, SIGINT, true, Messages::get("user_canceled")},
                      StepStopRow{"SigtermInThePatchStep", true, SIGTERM, false, "Terminated by signal SIGTERM"},
                      StepStopRow{"CtrlCInTheDependencyCheck", false, SIGINT, true, Messages::get("user_canceled")}),
    [](const ::testing::TestParamInfo<StepStopRow>& info) { return std::string(info.param.name); });

// The installer and dpkg killed while a postinst runs leave the package
// half-configured. Neither the same installation again nor an upgrade of
// the installed components takes it for installed: each stops, naming the
// package and dpkg's remedy, before apt is touched. Once the operator has
// run the remedy, the installation goes through.
TEST(Failures, RunAfterACrashInAPostinst) {
    const e2e::ExtraPackageSample sample("qv-crashing", "", e2e::waitingPreinst());
    e2e::Options options;
    options.source = sample.source();
    options.system = sample.system();
    E2E_ROOT(options, [&](Root& root) {
        const std::vector<std::string> install = {"--select-release-id", "loomsmith-5.0", "--install-everything",
                                                  "--no-daemon"};
        const pid_t pid = root.start(root.args(install));
        EXPECT_TRUE(e2e::waitFor([] { return testsupport::present(e2e::gateDir + "/started"); }, e2e::run_seconds))
            << tail(root.log());
        // Every process of the root but the test's own is killed at once,
        // as a crash of the machine would end them: apt-get and dpkg run
        // apart from the installer's process group.
        ::kill(-1, SIGKILL);
        EXPECT_EQ(root.wait(pid).status, 128 + SIGKILL);
        // What is left of dpkg and its scripts ends too, and a later
        // postinst goes through.
        testsupport::write_file(e2e::gateDir + "/open", "");
        EXPECT_TRUE(e2e::waitFor([] {
            Root::reap();
            return testsupport::shell("pgrep -x dpkg; pgrep -x " + aptGetProgram + "; true") == "";
        }));
        EXPECT_TRUE(contains(testsupport::shell("dpkg --audit 2>&1"), "qv-crashing")) << "not left half-configured";
        // The killed run is not told as one that ended, by any query, and
        // the query tells what dpkg reports of the packages now.
        for (int round = 1; round <= 2; ++round) {
            const e2e::Run killed = root.run(root.args({"--query-status"}));
            EXPECT_EQ(killed.status, 0);
            EXPECT_TRUE(contains(killed.out, Messages::get("status_not_locked") +
                                                 " Its last run ended without finishing: it was killed"))
                << round << ": " << killed.out;
            EXPECT_TRUE(contains(killed.out, "No package tool is at work any more; dpkg --audit reports:\n"))
                << round << ": " << killed.out;
            EXPECT_TRUE(contains(killed.out, " qv-crashing ")) << round << ": " << killed.out;
        }

        for (const std::vector<std::string>& words :
             {install, {"--select-release-id", "loomsmith-5.0", "--upgrade-installed-components", "--no-daemon"}}) {
            SCOPED_TRACE(words[2]);
            root.clearRecord();
            const e2e::Run r = root.run(root.args(words));
            EXPECT_EQ(r.status, 1) << r.out << tail(r.err);
            const std::string answer = textAnswer(r.out);
            EXPECT_TRUE(contains(answer, "qv-crashing (half-configured)")) << r.out;
            EXPECT_TRUE(contains(answer, "Run dpkg --configure -a to finish them")) << r.out;
            EXPECT_FALSE(contains(r.err, "You already have the latest version")) << tail(r.err);
            EXPECT_FALSE(contains(root.record(), "apt-get")) << root.record();
            // The killed run's additions to apt's files are taken out
            // before the refusal.
            EXPECT_EQ(root.aptDiff(), "");
            expectFailedStatus(root, "qv-crashing (half-configured)", false);
        }

        int status = 0;
        testsupport::shell("dpkg --configure -a >/dev/null 2>&1", &status);
        EXPECT_EQ(status, 0);
        const e2e::Run again = root.run(root.args(install));
        EXPECT_EQ(again.status, 0) << again.out << tail(again.err);
        expectDpkgClean();
        EXPECT_EQ(root.aptDiff(), "");
    });
}

namespace {

// What the listing of an installation (--show-packages with the choices of
// `install`) answers, as text and as XML.
struct Listing {
    e2e::Run text, xml;
};
Listing listed(Root& root, std::vector<std::string> install) {
    install.erase(std::remove(install.begin(), install.end(), std::string("--no-daemon")), install.end());
    install.push_back("--show-packages");
    Listing l;
    l.text = root.run(root.args(install));
    install.push_back("--enable-xml-output");
    l.xml = root.run(root.args(install));
    return l;
}

} // namespace

// The note of the installations whose last steps were not run, in the
// target directory.
const std::string stepsNote = "/root/quorvance/.unfinished-installation";

// A stop sent to the installer alone while dpkg runs the extra package's
// postinst: dpkg finishes the package, the last steps (a "post" action, a
// patch) are not run and are noted. The same command line runs them alone,
// once, and takes the note away; a third run finds everything done.
TEST(Failures, StopDuringDpkgThenTheSameCommandLineRunsTheLastSteps) {
    const e2e::TracedLastStepsSample traced("qv-held", "", e2e::waitingPreinst());
    const std::string &configured = traced.configured, &patched = traced.patched;
    e2e::Options options = traced.options;
    E2E_ROOT(options, [&](Root& root) {
        const std::vector<std::string> install = {"--select-release-id", "loomsmith-5.0", "--install-everything",
                                                  "--no-daemon"};
        const pid_t pid = root.start(root.args(install));
        ASSERT_TRUE(e2e::waitFor([] { return testsupport::present(e2e::gateDir + "/started"); }, e2e::run_seconds))
            << tail(root.log());
        ::kill(pid, SIGTERM);
        testsupport::write_file(e2e::gateDir + "/open", "");
        const e2e::Run stopped = root.wait(pid);
        EXPECT_EQ(stopped.status, 1) << stopped.out << tail(stopped.err);
        EXPECT_TRUE(contains(textAnswer(stopped.out), Messages::get("err_deb_stop_installed"))) << stopped.out;
        EXPECT_EQ(testsupport::shell("dpkg-query -W -f '${Status}' qv-held 2>&1"), "install ok installed");
        EXPECT_TRUE(testsupport::present(stepsNote));
        EXPECT_FALSE(testsupport::present(configured));

        root.clearRecord();
        const e2e::Run again = root.run(root.args(install));
        EXPECT_EQ(again.status, 0) << again.out << tail(again.err);
        EXPECT_TRUE(contains(again.out + again.err, Messages::get("install_steps_run"))) << again.out << tail(again.err);
        EXPECT_EQ(testsupport::read_file(configured), "done\n");
        EXPECT_EQ(testsupport::read_file(patched), "done\n");
        EXPECT_FALSE(testsupport::present(stepsNote));
        EXPECT_FALSE(contains(root.record(), "apt-get install")) << root.record();

        const e2e::Run third = root.run(root.args(install));
        EXPECT_EQ(third.status, 0) << third.out << tail(third.err);
        EXPECT_TRUE(contains(third.out + third.err, Messages::get("components_allready_installed").substr(0, 40)))
            << third.out << tail(third.err);
        EXPECT_EQ(testsupport::read_file(configured), "done\n");
        EXPECT_EQ(root.aptDiff(), "");
        expectDpkgClean();
    });
}

// A postinst that fails until the operator mends its cause: the last steps
// are noted, and the same installation is refused with the script and the
// remedy while dpkg has the package half-configured. Once the operator has
// mended the cause and run dpkg --configure -a, the same command line runs
// the last steps alone and takes the note away.
TEST(Failures, FailedPostinstMendedThenTheLastStepsRun) {
    const std::string mended = e2e::gateDir + "/mended";
    const e2e::TracedLastStepsSample traced("qv-failing", "", "[ -e " + mended + " ] || exit 3\n");
    const std::string &configured = traced.configured, &patched = traced.patched;
    e2e::Options options = traced.options;
    E2E_ROOT(options, [&](Root& root) {
        testsupport::shell("mkdir -p " + e2e::gateDir);
        const std::vector<std::string> install = {"--select-release-id", "loomsmith-5.0", "--install-everything",
                                                  "--no-daemon"};
        const e2e::Run failed = root.run(root.args(install));
        EXPECT_EQ(failed.status, 1) << failed.out << tail(failed.err);
        EXPECT_TRUE(testsupport::present(stepsNote));
        EXPECT_FALSE(testsupport::present(configured));

        root.clearRecord();
        const e2e::Run refused = root.run(root.args(install));
        EXPECT_EQ(refused.status, 1) << refused.out << tail(refused.err);
        EXPECT_TRUE(contains(textAnswer(refused.out), "dpkg --configure -a")) << refused.out;
        EXPECT_TRUE(testsupport::present(stepsNote));
        // The query tells the refusal while dpkg lists the package, and
        // only the state of now once the operator has finished it: the
        // last steps to run, not the package that was half-configured.
        const std::string left = testsupport::formatted("err_deb_scripts_left", "qv-failing (half-configured)");
        const e2e::Run blocked = root.run(root.args({"--query-status"}));
        EXPECT_TRUE(contains(blocked.out, "\n\nVelocamp failed: " + left)) << blocked.out;
        // The listing of the same installation answers its refusal.
        const Listing refusal = listed(root, install);
        EXPECT_EQ(refusal.text.status, 1) << refusal.text.out << tail(refusal.text.err);
        EXPECT_TRUE(contains(textAnswer(refusal.text.out), left)) << refusal.text.out;
        EXPECT_TRUE(contains(refusal.xml.out, "status=\"install_error\"")) << refusal.xml.out;
        EXPECT_TRUE(contains(refusal.xml.out, e2e::xmlEscaped(left))) << refusal.xml.out;
        // The component of the half-configured package is listed installed:
        // its package is there, dpkg has only to finish it.
        const e2e::Run components = root.run(root.args({"--select-release-id", "loomsmith-5.0", "--show-components"}));
        EXPECT_EQ(components.status, 0) << components.out << tail(components.err);
        EXPECT_TRUE(contains(components.out, "  qv-failing        [up2date] - Extra\n")) << components.out;

        testsupport::write_file(mended, "");
        int status = 0;
        testsupport::shell("dpkg --configure -a >/dev/null 2>&1", &status);
        ASSERT_EQ(status, 0);
        const e2e::Run now = root.run(root.args({"--query-status"}));
        EXPECT_EQ(now.status, 0) << now.out;
        EXPECT_TRUE(contains(now.out, Messages::get("status_not_locked") + " " + Messages::get("install_steps_not_run") +
                                          "\n\n"))
            << now.out;
        EXPECT_FALSE(contains(now.out, "half-configured")) << now.out;
        EXPECT_FALSE(contains(now.out, "Velocamp failed")) << now.out;
        root.clearRecord();
        const e2e::Run again = root.run(root.args(install));
        EXPECT_EQ(again.status, 0) << again.out << tail(again.err);
        EXPECT_EQ(testsupport::read_file(configured), "done\n");
        EXPECT_EQ(testsupport::read_file(patched), "done\n");
        EXPECT_FALSE(testsupport::present(stepsNote));
        EXPECT_FALSE(contains(root.record(), "apt-get install")) << root.record();
        EXPECT_EQ(root.aptDiff(), "");
        expectDpkgClean();
    });
}

// The installed version of a package whose prerm fails when it is upgraded
// (dpkg's "old ... package pre-removal script subprocess returned error
// exit status 1"): the upgrade fails naming the package, the script and the
// status with the remedy, not as a case for support; the failed script is
// noted and the query tells that failure. dpkg stops there and leaves what
// it unpacked before unconfigured: the next run is refused with that
// script and the remedy, never as an interrupted installation. Once the
// script is mended and dpkg has finished those packages, the same command
// line finishes the upgrade.
TEST(Failures, FailingPrermOfTheInstalledVersionOnUpgrade) {
    const std::string mended = e2e::gateDir + "/mended";
    e2e::ExtraPackageSample sample("qv-stuck", "");
    sample.installedBefore("1.0-0", "[ \"$1\" != upgrade ] || [ -e " + mended + " ] || exit 1\n");
    e2e::Options options;
    options.source = sample.source();
    options.system = sample.system();
    E2E_ROOT(options, [&](Root& root) {
        testsupport::shell("mkdir -p " + e2e::gateDir);
        const auto version = [] { return testsupport::shell("dpkg-query -W -f '${Version}' qv-stuck 2>/dev/null"); };
        ASSERT_EQ(version(), "1.0-0");
        const std::string failed = (message_format("err_deb_script_failed") % "pre-removal" % "qv-stuck" % "1").str();
        const e2e::Run r = root.run(root.args(loomsmithInstall));
        EXPECT_EQ(r.status, 1) << r.out << tail(r.err);
        const std::string answer = textAnswer(r.out);
        for (const std::string& part : {failed, Messages::get("err_deb_scripts_remedy")})
            EXPECT_TRUE(contains(answer, part)) << part << " in:\n" << r.out;
        for (const char* support : {"error_supp_need", "error_supp_maybe"})
            EXPECT_FALSE(contains(answer, Messages::get(support))) << r.out;
        EXPECT_EQ(version(), "1.0-0");
        EXPECT_TRUE(contains(testsupport::read_file("/var/cache/quorvance_installer/failed-package-scripts"),
                             "failed\tqv-stuck\tpre-removal\t1\n"));
        expectFailedStatus(root, failed, false);

        root.clearRecord();
        const e2e::Run refused = root.run(root.args(loomsmithInstall));
        EXPECT_EQ(refused.status, 1) << refused.out << tail(refused.err);
        const std::string refusal = textAnswer(refused.out);
        EXPECT_TRUE(contains(refusal, testsupport::formatted("err_deb_scripts_left", "loomsmith-core (unpacked)")))
            << refused.out;
        EXPECT_TRUE(contains(refusal, failed)) << refused.out;
        EXPECT_FALSE(contains(refusal, "interrupted")) << refused.out;
        EXPECT_FALSE(contains(root.record(), "apt-get install")) << root.record();

        testsupport::write_file(mended, "");
        int status = 0;
        testsupport::shell("dpkg --configure -a >/dev/null 2>&1", &status);
        ASSERT_EQ(status, 0);
        const e2e::Run again = root.run(root.args(loomsmithInstall));
        EXPECT_EQ(again.status, 0) << again.out << tail(again.err);
        EXPECT_EQ(version(), "1.0-1");
        EXPECT_EQ(root.aptDiff(), "");
        expectDpkgClean();
    });
}

// A "post" action that fails until the operator mends its cause: the run
// fails naming the action and its exit status, then, on a line of its own,
// that the packages are in place; the note keeps the step, the query says
// the last steps were not run and the listing of the same installation names
// them (as text and as XML). The same command line then runs the action once
// and the patch, says that it ran the last steps, and takes the note away; a
// third run finds everything done, and the listing nothing to do.
TEST(Failures, FailedPostActionStaysToDoUntilItRuns) {
    const std::string mended = e2e::gateDir + "/mended";
    const e2e::TracedLastStepsSample traced("qv-held", "", "", {"[ -e " + mended + " ] || exit 3; ", ""});
    const std::string &configured = traced.configured, &patched = traced.patched;
    E2E_ROOT(traced.options, [&](Root& root) {
        testsupport::shell("mkdir -p " + e2e::gateDir);
        const e2e::Run failed = root.run(root.args(loomsmithInstall));
        EXPECT_EQ(failed.status, 1) << failed.out << tail(failed.err);
        EXPECT_TRUE(contains(textAnswer(failed.out), Messages::get("err_post_actions_failed") + "\nThe \"post\" action [ -e " +
                                                         mended + " ] || exit 3; echo done >> " + configured +
                                                         " exited with status 3.\n"))
            << failed.out;
        // Every package is in place: the end says so, with the way to run
        // the step left, in a sentence of its own.
        EXPECT_TRUE(contains(textAnswer(failed.out), "exited with status 3.\n" + Messages::get("install_steps_not_run")))
            << failed.out;
        EXPECT_FALSE(contains(textAnswer(failed.out), "Not all packages were installed.")) << failed.out;
        EXPECT_TRUE(testsupport::present(stepsNote));
        EXPECT_FALSE(testsupport::present(configured));
        EXPECT_FALSE(testsupport::present(patched));
        const e2e::Run status = root.run(root.args({"--query-status"}));
        EXPECT_TRUE(contains(status.out, Messages::get("install_steps_not_run"))) << status.out;
        const std::string steps = "An earlier installation's last steps were not run: the installation would run the "
                                  "\"post\" actions of loomsmith/qv-held, then the patches of loomsmith-5.0.";
        const Listing pending = listed(root, loomsmithInstall);
        EXPECT_EQ(pending.text.status, 0) << pending.text.out << tail(pending.text.err);
        EXPECT_TRUE(contains(pending.text.out, steps + "\n")) << pending.text.out;
        EXPECT_FALSE(contains(pending.text.out + pending.text.err, "You already have")) << pending.text.out;
        EXPECT_EQ(pending.xml.status, 0) << pending.xml.out << tail(pending.xml.err);
        EXPECT_TRUE(contains(pending.xml.out, "status=\"install_ok\"")) << pending.xml.out;
        EXPECT_TRUE(contains(pending.xml.out, "<last_steps releases=\"loomsmith-5.0\">" + e2e::xmlEscaped(steps) +
                                                  "</last_steps>"))
            << pending.xml.out;

        testsupport::write_file(mended, "");
        root.clearRecord();
        const e2e::Run again = root.run(root.args(loomsmithInstall));
        EXPECT_EQ(again.status, 0) << again.out << tail(again.err);
        EXPECT_TRUE(contains(again.out + again.err, Messages::get("install_steps_run"))) << again.out << tail(again.err);
        EXPECT_FALSE(contains(again.out + again.err, Messages::get("install_ok"))) << again.out << tail(again.err);
        EXPECT_EQ(testsupport::read_file(configured), "done\n");
        EXPECT_EQ(testsupport::read_file(patched), "done\n");
        EXPECT_FALSE(testsupport::present(stepsNote));
        EXPECT_FALSE(contains(root.record(), "apt-get install")) << root.record();

        const e2e::Run third = root.run(root.args(loomsmithInstall));
        EXPECT_EQ(third.status, 0) << third.out << tail(third.err);
        EXPECT_TRUE(contains(third.out + third.err, Messages::get("components_allready_installed").substr(0, 40)))
            << third.out << tail(third.err);
        EXPECT_EQ(testsupport::read_file(configured), "done\n");
        EXPECT_EQ(testsupport::read_file(patched), "done\n");
        const Listing done = listed(root, loomsmithInstall);
        EXPECT_FALSE(contains(done.text.out, "last steps")) << done.text.out;
        EXPECT_FALSE(contains(done.xml.out, "last_steps")) << done.xml.out;
        expectDpkgClean();
    });
}

// A stop while the patch's command runs, after the "post" action ran: the
// note keeps the patch alone, and the next run applies it without running
// the action again.
TEST(Failures, StopDuringThePatchLeavesThePatchAlone) {
    const std::string started = e2e::gateDir + "/patch-started", open = e2e::gateDir + "/patch-open";
    const e2e::TracedLastStepsSample traced(
        "qv-held", "", "", {"", "touch " + started + "; while [ ! -e " + open + " ]; do sleep 0.1; done; "});
    const std::string &configured = traced.configured, &patched = traced.patched;
    E2E_ROOT(traced.options, [&](Root& root) {
        testsupport::shell("mkdir -p " + e2e::gateDir);
        const pid_t pid = root.start(root.args(loomsmithInstall));
        ASSERT_TRUE(e2e::waitFor([&] { return testsupport::present(started); }, e2e::run_seconds))
            << tail(root.log());
        ::kill(pid, SIGTERM);
        const e2e::Run stopped = root.wait(pid);
        EXPECT_EQ(stopped.status, 1) << stopped.out << tail(stopped.err);
        EXPECT_EQ(testsupport::read_file(configured), "done\n");
        EXPECT_FALSE(testsupport::present(patched));
        EXPECT_TRUE(testsupport::present(stepsNote));
        // The patch alone is left: the query says so, once, before the
        // stop's failure.
        const e2e::Run query = root.run(root.args({"--query-status"}));
        const std::string left = Messages::get("install_steps_patches_not_run");
        EXPECT_TRUE(contains(query.out, Messages::get("status_not_locked") + " " + left + "\n\nVelocamp failed: "))
            << query.out;
        EXPECT_EQ(query.out.find(left), query.out.rfind(left)) << query.out;
        EXPECT_FALSE(contains(query.out, Messages::get("install_steps_not_run"))) << query.out;

        testsupport::write_file(open, "");
        const e2e::Run again = root.run(root.args(loomsmithInstall));
        EXPECT_EQ(again.status, 0) << again.out << tail(again.err);
        EXPECT_TRUE(contains(again.out + again.err, Messages::get("install_steps_run"))) << again.out << tail(again.err);
        EXPECT_EQ(testsupport::read_file(configured), "done\n") << "the post action ran again";
        EXPECT_EQ(testsupport::read_file(patched), "done\n");
        EXPECT_FALSE(testsupport::present(stepsNote));
        expectDpkgClean();
    });
}

namespace {

// A "post" action that fails until the test mends its cause (the gate's
// "mended" file), for TracedLastStepsSample.
const std::string mended = e2e::gateDir + "/mended";
const e2e::LastSteps failingPostAction = {"[ -e " + mended + " ] || exit 3; ", ""};

// The installation of Loomsmith run again (its cause mended): it runs the
// pending "post" action and the patch, once each, and takes the note away.
void theSameChoicesRunTheLastSteps(Root& root, const e2e::TracedLastStepsSample& traced) {
    const e2e::Run again = root.run(root.args(loomsmithInstall));
    EXPECT_EQ(again.status, 0) << again.out << tail(again.err);
    EXPECT_TRUE(contains(again.out + again.err, Messages::get("install_steps_run"))) << again.out << tail(again.err);
    EXPECT_EQ(testsupport::read_file(traced.configured), "done\n");
    EXPECT_EQ(testsupport::read_file(traced.patched), "done\n");
    EXPECT_FALSE(testsupport::present(stepsNote));
}

// The words of a run from `source` instead of the root's own.
std::vector<std::string> from(const Root& root, const std::string& source, const std::vector<std::string>& words) {
    std::vector<std::string> all = root.args(words);
    all[1] = source;
    return all;
}

} // namespace

// Two update sources: the first's Loomsmith has a "post" action that fails,
// the second's catalogue lists no Loomsmith. An installation from the
// second (Torvi's core) keeps the first's pending line, which names its own
// source, and says so; the first source's same choices then run the action
// and the patch.
TEST(Failures, AnotherSourcesInstallationKeepsThePendingLastSteps) {
    const e2e::TracedLastStepsSample traced("qv-held", "", "", failingPostAction);
    testsupport::TempDir dir;
    const std::string other = e2e::copySample(dir);
    const std::string catalogue = testsupport::read_file(other + "products.inf3");
    const std::string loomsmith = "      <product id=\"loomsmith\" name=\"Loomsmith\" reference=\"loomsmith/loomsmith.inf3\"/>\n";
    ASSERT_TRUE(contains(catalogue, loomsmith)) << catalogue;
    testsupport::write_file(other + "products.inf3", e2e::replaced(catalogue, loomsmith, ""));
    runs::signSource(other);
    E2E_ROOT(traced.options, [&](Root& root) {
        testsupport::shell("mkdir -p " + e2e::gateDir);
        const e2e::Run failed = root.run(root.args(loomsmithInstall));
        EXPECT_EQ(failed.status, 1) << failed.out << tail(failed.err);
        ASSERT_TRUE(testsupport::present(stepsNote));
        const std::string noted = testsupport::read_file(stepsNote);

        const e2e::Run torvi =
            root.run(from(root, other, {"--select-release-id", "torvi-10.0", "--install-component", "core", "--no-daemon"}));
        EXPECT_EQ(torvi.status, 0) << torvi.out << tail(torvi.err);
        EXPECT_EQ(testsupport::read_file(stepsNote), noted);
        // The run tells the steps it keeps for their source.
        EXPECT_TRUE(contains(torvi.out + torvi.err, "The last steps of loomsmith-5.0, installed from "))
            << torvi.out << tail(torvi.err);
        const e2e::Run query = root.run(root.args({"--query-status"}));
        EXPECT_TRUE(contains(query.out, Messages::get("install_steps_not_run"))) << query.out;

        testsupport::write_file(mended, "");
        theSameChoicesRunTheLastSteps(root, traced);
    });
}

// From a source that is not authenticated (plain HTTP without a signed
// index, not accepted) the catalogue decides nothing of the note: the same
// choices are refused, naming the pending steps, nothing of them runs and
// the note stays as it was.
TEST(Failures, UnauthenticatedSourceLeavesTheNoteAlone) {
    const e2e::TracedLastStepsSample traced("qv-held", "", "", failingPostAction);
    testsupport::TempDir dir;
    const std::string plain = e2e::copySample(dir);
    int status = 0;
    testsupport::shell("cp -a " + shell_quote(traced.sample.source() + ".") + " " + shell_quote(plain) + " && rm " +
                           shell_quote(plain + SignedIndex::file_name),
                       &status);
    ASSERT_EQ(status, 0);
    e2e::Options options = traced.options;
    options.source = plain;
    options.http = true;
    E2E_ROOT(options, [&](Root& root) {
        testsupport::shell("mkdir -p " + e2e::gateDir);
        const e2e::Run failed = root.run(from(root, traced.sample.source(), loomsmithInstall));
        EXPECT_EQ(failed.status, 1) << failed.out << tail(failed.err);
        ASSERT_TRUE(testsupport::present(stepsNote));
        const std::string noted = testsupport::read_file(stepsNote);

        testsupport::write_file(mended, "");
        const e2e::Run refused = root.run(root.args(loomsmithInstall));
        EXPECT_EQ(refused.status, 1) << refused.out << tail(refused.err);
        EXPECT_TRUE(contains(textAnswer(refused.out), "is not authenticated")) << refused.out;
        EXPECT_TRUE(contains(textAnswer(refused.out), "the last steps of loomsmith-5.0")) << refused.out;
        EXPECT_FALSE(contains(refused.out + refused.err, Messages::get("install_steps_run"))) << tail(refused.err);
        EXPECT_FALSE(testsupport::present(traced.configured));
        EXPECT_EQ(testsupport::read_file(stepsNote), noted);
    });
}

// A fresh root (no target folder yet) and a local source without a signed
// index, accepted unauthenticated: the failed "post" action is noted in the
// target folder made root's own, and the same choices run it.
TEST(Failures, FirstInstallationFromALocalSourceNotesItsLastSteps) {
    const e2e::TracedLastStepsSample traced("qv-held", "", "", failingPostAction);
    ASSERT_EQ(std::remove((traced.sample.source() + SignedIndex::file_name).c_str()), 0);
    std::vector<std::string> install = loomsmithInstall;
    install.push_back("--allow-unauthenticated");
    E2E_ROOT(traced.options, [&](Root& root) {
        testsupport::shell("mkdir -p " + e2e::gateDir);
        ASSERT_FALSE(testsupport::present("/root/quorvance"));
        const e2e::Run failed = root.run(root.args(install));
        EXPECT_EQ(failed.status, 1) << failed.out << tail(failed.err);
        EXPECT_TRUE(contains(textAnswer(failed.out), Messages::get("install_steps_not_run"))) << failed.out;
        EXPECT_FALSE(contains(failed.out + failed.err + root.log(), "are not noted")) << tail(root.log());
        ASSERT_TRUE(testsupport::present(stepsNote));
        struct stat st;
        ASSERT_EQ(::stat("/root/quorvance", &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(st.st_uid, 0u);

        testsupport::write_file(mended, "");
        const e2e::Run again = root.run(root.args(install));
        EXPECT_EQ(again.status, 0) << again.out << tail(again.err);
        EXPECT_TRUE(contains(again.out + again.err, Messages::get("install_steps_run"))) << again.out << tail(again.err);
        EXPECT_EQ(testsupport::read_file(traced.configured), "done\n");
        EXPECT_FALSE(testsupport::present(stepsNote));
    });
}

// After a failed "post" action, the same choices with
// --install-system-only skip the action: the run says it is left, never
// that the last steps were run, and the note keeps it. The full choices then
// run it, and the patch once in all.
TEST(Failures, SystemOnlyRunLeavesThePostActionNoted) {
    const e2e::TracedLastStepsSample traced("qv-held", "", "", failingPostAction);
    std::vector<std::string> systemOnly = loomsmithInstall;
    systemOnly.push_back("--install-system-only");
    E2E_ROOT(traced.options, [&](Root& root) {
        testsupport::shell("mkdir -p " + e2e::gateDir);
        const e2e::Run failed = root.run(root.args(loomsmithInstall));
        EXPECT_EQ(failed.status, 1) << failed.out << tail(failed.err);
        testsupport::write_file(mended, "");

        const e2e::Run skipped = root.run(root.args(systemOnly));
        EXPECT_EQ(skipped.status, 0) << skipped.out << tail(skipped.err);
        EXPECT_FALSE(contains(skipped.out + skipped.err, Messages::get("install_steps_run"))) << tail(skipped.err);
        EXPECT_TRUE(contains(skipped.out + skipped.err, "The \"post\" actions of the earlier installation of "
                                                        "loomsmith-5.0 were not run: --install-system-only leaves them."))
            << skipped.out << tail(skipped.err);
        EXPECT_FALSE(testsupport::present(traced.configured));
        EXPECT_TRUE(testsupport::present(stepsNote));
        const e2e::Run status = root.run(root.args({"--query-status"}));
        EXPECT_TRUE(contains(status.out, Messages::get("install_steps_not_run"))) << status.out;

        theSameChoicesRunTheLastSteps(root, traced);
    });
}

// Torvi installed by its installation type, its "post" action failing: the
// same command line (the type of the installed release stands for its
// components) runs the action once its cause is mended. Meanwhile another
// type for the same release, or a type for the product's next release, is
// refused, naming the pending steps and the command line that runs them,
// and changes nothing. Once no step is pending, a type for the installed
// product is refused as for any installed product.
TEST(Failures, InstallationTypeCommandLineRunsItsLastSteps) {
    testsupport::TempDir dir;
    e2e::Options options;
    options.source = e2e::copySample(dir);
    const std::string configured = e2e::gateDir + "/configured";
    const std::string build = options.source + "torvi/10.0/debian-12-x86_64.inf3";
    const std::string core = "<component name=\"core\" description=\"Torvi core\">\n";
    std::string text = testsupport::read_file(build);
    ASSERT_TRUE(contains(text, core)) << text;
    testsupport::write_file(
        build, e2e::replaced(text, core,
                             core + "    <bootstrapper><action sequence=\"post\" exec-cmd=\"[ -e " + mended +
                                 " ] || exit 3; echo done &gt;&gt; " + configured + "\"/></bootstrapper>\n"));
    runs::signSource(options.source);
    const std::vector<std::string> typical = {"--select-product-id", "torvi", "--select-release-id", "torvi-10.0",
                                              "--installation-type", "Typical", "--set-option",
                                              "web_admin_password=s3cret-Pass-7", "--no-daemon"};
    E2E_ROOT(options, [&](Root& root) {
        testsupport::shell("mkdir -p " + e2e::gateDir);
        const e2e::Run failed = root.run(root.args(typical));
        EXPECT_EQ(failed.status, 1) << failed.out << tail(failed.err);
        EXPECT_TRUE(contains(textAnswer(failed.out), Messages::get("install_steps_not_run"))) << failed.out;
        ASSERT_TRUE(testsupport::present(stepsNote));
        const std::string noted = testsupport::read_file(stepsNote);

        EXPECT_TRUE(contains(noted, " !type=typical")) << noted;
        const std::string advice =
            testsupport::formatted("install_steps_pending_advice", "torvi-10.0", "--select-release-id torvi-10.0");
        std::vector<std::string> otherRelease = typical;
        otherRelease[3] = "torvi-10.1";
        std::vector<std::string> otherType = typical;
        otherType[5] = "Full";
        const struct {
            const char* what;
            std::vector<std::string> words;
            bool namesTheSteps;
        } refusals[] = {{"the next release", otherRelease, false}, {"another type", otherType, true}};
        for (const auto& refusal : refusals) {
            SCOPED_TRACE(refusal.what);
            const e2e::Run refused = root.run(root.args(refusal.words));
            EXPECT_EQ(refused.status, 1) << refused.out << tail(refused.err);
            const std::string said = e2e::replaced(textAnswer(refused.out), "\n", " ");
            EXPECT_TRUE(contains(said, Messages::get("err_no_inst_types"))) << refused.out;
            EXPECT_TRUE(contains(said, advice)) << refused.out;
            if (refusal.namesTheSteps) {
                EXPECT_TRUE(contains(said, "\"post\" actions of torvi")) << refused.out;
            }
            EXPECT_FALSE(testsupport::present(configured));
            EXPECT_EQ(testsupport::read_file(stepsNote), noted);
        }

        testsupport::write_file(mended, "");
        const e2e::Run again = root.run(root.args(typical));
        EXPECT_EQ(again.status, 0) << again.out << tail(again.err);
        EXPECT_TRUE(contains(again.out + again.err, Messages::get("install_steps_run"))) << again.out << tail(again.err);
        EXPECT_EQ(testsupport::read_file(configured), "done\n");
        EXPECT_FALSE(testsupport::present(stepsNote));

        const e2e::Run done = root.run(root.args(typical));
        EXPECT_EQ(done.status, 1) << done.out << tail(done.err);
        EXPECT_TRUE(contains(textAnswer(done.out), Messages::get("err_no_inst_types"))) << done.out;
        EXPECT_FALSE(contains(textAnswer(done.out), advice)) << done.out;
        EXPECT_EQ(testsupport::read_file(configured), "done\n");
    });
}

// The installer killed outright while its "post" action runs: the action
// ends with it and stays on the note. With the last steps pending, a stop
// while the pending check asks dpkg-query is the stop: nothing of the last
// steps runs and the note stays. The same command line then runs the
// action and the patch, once each.
TEST(Failures, KilledInstallerTakesItsPostActionAlongAndAStopInThePendingCheckIsTheStop) {
    const std::string started = e2e::gateDir + "/post-started", open = e2e::gateDir + "/post-open";
    const std::string hold = e2e::gateDir + "/hold-query", held = e2e::gateDir + "/query-held";
    const e2e::TracedLastStepsSample traced(
        "qv-held", "", "", {"touch " + started + "; while [ ! -e " + open + " ]; do sleep 0.1; done; ", ""});
    const std::string &configured = traced.configured, &patched = traced.patched;
    e2e::Options options = traced.options;
    // The pending check's question, held while the test wants it held.
    options.tools["dpkg-query"] = "case \"$*\" in *db:Status-Abbrev*qv-held*) if [ -e " + hold + " ]; then touch " +
                                  held + "; while :; do sleep 0.1; done; fi;; esac\nexec /usr/bin/dpkg-query \"$@\"\n";
    E2E_ROOT(options, [&](Root& root) {
        testsupport::shell("mkdir -p " + e2e::gateDir);
        const pid_t pid = root.start(root.args(loomsmithInstall));
        ASSERT_TRUE(e2e::waitFor([&] { return testsupport::present(started); }, e2e::run_seconds))
            << tail(root.log());
        ::kill(pid, SIGKILL);
        EXPECT_EQ(root.wait(pid).status, 128 + SIGKILL);
        // (The bracket keeps pgrep's own shell out of the match.)
        EXPECT_TRUE(e2e::waitFor([] { return testsupport::shell("pgrep -f '[p]ost-open'; true") == ""; }))
            << "the post action outlived the installer";
        testsupport::write_file(open, "");
        EXPECT_FALSE(testsupport::present(configured));
        EXPECT_TRUE(testsupport::present(stepsNote));

        testsupport::write_file(hold, "");
        const pid_t checking = root.start(root.args(loomsmithInstall));
        ASSERT_TRUE(e2e::waitFor([&] { return testsupport::present(held); }, e2e::run_seconds)) << tail(root.log());
        ::kill(checking, SIGTERM);
        const e2e::Run stopped = root.wait(checking);
        EXPECT_EQ(stopped.status, 1) << stopped.out << tail(stopped.err);
        EXPECT_TRUE(contains(textAnswer(stopped.out), "Terminated by signal SIGTERM")) << stopped.out;
        EXPECT_FALSE(contains(stopped.out + stopped.err, Messages::get("install_steps_run"))) << tail(stopped.err);
        EXPECT_FALSE(testsupport::present(configured));
        EXPECT_FALSE(testsupport::present(patched));
        EXPECT_TRUE(testsupport::present(stepsNote));

        testsupport::shell("rm -f " + hold);
        const e2e::Run again = root.run(root.args(loomsmithInstall));
        EXPECT_EQ(again.status, 0) << again.out << tail(again.err);
        EXPECT_TRUE(contains(again.out + again.err, Messages::get("install_steps_run"))) << again.out << tail(again.err);
        EXPECT_EQ(testsupport::read_file(configured), "done\n");
        EXPECT_EQ(testsupport::read_file(patched), "done\n");
        EXPECT_FALSE(testsupport::present(stepsNote));
    });
}

namespace {

const std::vector<std::string> torviWithSettings = {
    "--select-release-id", "torvi-10.1",   "--install-component", "core", "--install-component", "web",
    "--set-option",        "web_edition=reseller", "--set-option", "web_admin_password=secret12", "--no-daemon"};

} // namespace

// The installation is stopped or killed (`sent`) in the web interface's
// "post" action. The same command line runs the action alone, and the
// action finds the operator's settings exported as an installation with
// packages has them; the file goes at the run's end.
void theLastStepsAloneFindTheSettings(int sent) {
    const e2e::SettingsReadingPostAction sample;
    E2E_ROOT(sample.options, [&](Root& root) {
        testsupport::shell("mkdir -p " + e2e::gateDir);
        const pid_t pid = root.start(root.args(torviWithSettings));
        ASSERT_TRUE(e2e::waitFor([&] { return testsupport::present(sample.started); }, e2e::run_seconds))
            << tail(root.log());
        ::kill(pid, sent);
        const e2e::Run stopped = root.wait(pid);
        EXPECT_EQ(stopped.status, sent == SIGTERM ? 1 : 128 + SIGKILL) << stopped.out << tail(stopped.err);
        // (The bracket keeps pgrep's own shell out of the match.)
        EXPECT_TRUE(e2e::waitFor([] { return testsupport::shell("pgrep -f '[p]ost-open'; true") == ""; }))
            << "the post action outlived the installer";
        EXPECT_FALSE(testsupport::present(sample.seen));
        EXPECT_TRUE(testsupport::present(stepsNote));
        // The query tells the steps left once, with the way to run them.
        const e2e::Run query = root.run(root.args({"--query-status"}));
        const std::string left = Messages::get("install_steps_not_run");
        EXPECT_TRUE(contains(query.out, left)) << query.out;
        EXPECT_EQ(query.out.find(left), query.out.rfind(left)) << query.out;

        testsupport::write_file(sample.open, "");
        const e2e::Run again = root.run(root.args(torviWithSettings));
        EXPECT_EQ(again.status, 0) << again.out << tail(again.err);
        EXPECT_TRUE(contains(again.out + again.err, Messages::get("install_steps_run"))) << again.out << tail(again.err);
        const std::string seen = testsupport::read_file(sample.seen);
        EXPECT_TRUE(contains(seen, "web_edition=\"reseller\"\n")) << seen;
        EXPECT_TRUE(contains(seen, "web_admin_password=\"secret12\"\n")) << seen;
        EXPECT_FALSE(contains(seen, "none")) << seen;
        EXPECT_FALSE(testsupport::present(sample.settings));
        EXPECT_FALSE(testsupport::present(stepsNote));
    });
}

TEST(Failures, TheLastStepsAloneAfterAStopExportTheSettings) { theLastStepsAloneFindTheSettings(SIGTERM); }

TEST(Failures, TheLastStepsAloneAfterAKillExportTheSettings) { theLastStepsAloneFindTheSettings(SIGKILL); }

// Loomsmith installed with its patch; its packages purged behind the
// installer; installed again, the patch failing: the patch of this new
// installation stays to do, whatever the record of the earlier one says.
// The same command line runs it again (still failing: never told as run),
// and once its cause is mended applies it and ends the note.
TEST(Failures, AnEarlierInstallationsPatchRecordDoesNotSkipTheNewOnesPatch) {
    const std::string mended = e2e::gateDir + "/mended", tries = e2e::gateDir + "/tries";
    const e2e::TracedLastStepsSample traced("qv-held", "", "",
                                            {"", "echo try >> " + tries + "; [ -e " + mended + " ] || exit 3; "});
    E2E_ROOT(traced.options, [&](Root& root) {
        testsupport::shell("mkdir -p " + e2e::gateDir);
        testsupport::write_file(mended, "");
        const e2e::Run first = root.run(root.args(loomsmithInstall));
        ASSERT_EQ(first.status, 0) << first.out << tail(first.err);
        ASSERT_EQ(testsupport::read_file(traced.patched), "done\n");

        int status = 0;
        testsupport::shell("dpkg --purge $(dpkg-query -W -f '${Package}\\n' 'loomsmith*' qv-held) >/dev/null 2>&1",
                           &status);
        ASSERT_EQ(status, 0);
        ::unlink(mended.c_str());
        ::unlink(tries.c_str());
        const e2e::Run failed = root.run(root.args(loomsmithInstall));
        EXPECT_EQ(failed.status, 1) << failed.out << tail(failed.err);
        EXPECT_TRUE(contains(textAnswer(failed.out), Messages::get("err_mu_patches_left"))) << failed.out;
        EXPECT_EQ(testsupport::read_file(tries), "try\n");
        EXPECT_TRUE(testsupport::present(stepsNote));

        const e2e::Run still = root.run(root.args(loomsmithInstall));
        EXPECT_EQ(still.status, 1) << still.out << tail(still.err);
        EXPECT_EQ(testsupport::read_file(tries), "try\ntry\n") << "the patch was not run";
        EXPECT_TRUE(contains(textAnswer(still.out), Messages::get("err_mu_patches_left"))) << still.out;
        EXPECT_TRUE(contains(textAnswer(still.out), Messages::get("install_steps_not_run"))) << still.out;
        EXPECT_FALSE(contains(still.out + still.err, Messages::get("install_steps_run"))) << still.out;
        EXPECT_TRUE(testsupport::present(stepsNote));
        const e2e::Run query = root.run(root.args({"--query-status"}));
        EXPECT_TRUE(contains(query.out, Messages::get("install_steps_patches_not_run"))) << query.out;

        testsupport::write_file(mended, "");
        const e2e::Run again = root.run(root.args(loomsmithInstall));
        EXPECT_EQ(again.status, 0) << again.out << tail(again.err);
        EXPECT_TRUE(contains(again.out + again.err, Messages::get("install_steps_run"))) << again.out << tail(again.err);
        EXPECT_EQ(testsupport::read_file(tries), "try\ntry\ntry\n");
        EXPECT_EQ(testsupport::read_file(traced.patched), "done\ndone\n");
        EXPECT_FALSE(testsupport::present(stepsNote));
        expectDpkgClean();
    });
}

// A component id that names nothing is refused once the builds are read,
// before apt is asked anything, naming the components there are; the run
// fails, it does not report everything as installed.
TEST(Failures, UnknownComponentIdIsRefusedAtOnce) {
    const struct {
        const char* what;
        std::vector<std::string> words;
        std::string says;
    } rows[] = {
        {"any product", {"--select-release-id", "loomsmith-5.0", "--install-component", "loomsmth"},
         "There is no component 'loomsmth'. Give --install-component one of: loomsmith (--show-components "
         "describes them)."},
        {"the selected product",
         {"--select-product-id", "loomsmith", "--select-release-id", "loomsmith-5.0", "--install-component",
          "loomsmith", "--install-component", "nope"},
         "There is no component 'nope' in product loomsmith. Give --install-component one of: loomsmith"},
    };
    E2E_ROOT(e2e::Options(), [&](Root& root) {
        for (const auto& row : rows) {
            SCOPED_TRACE(row.what);
            root.clearRecord();
            std::vector<std::string> words = row.words;
            words.push_back("--no-daemon");
            const e2e::Run r = root.run(root.args(words));
            EXPECT_EQ(r.status, 1) << r.out << tail(r.err);
            EXPECT_TRUE(contains(textAnswer(r.out), row.says)) << r.out;
            EXPECT_FALSE(contains(r.err, "You already have the latest version")) << tail(r.err);
            EXPECT_FALSE(contains(root.record(), "apt-get")) << root.record();
            EXPECT_EQ(root.aptDiff(), "");
            expectFailedStatus(root, row.says, false);
        }
    });
}

// A catalogue changed after the source was signed is refused, and the
// refused download is not left in the target as if it were the source's.
TEST(Failures, RefusedCatalogueIsNotKept) {
    testsupport::TempDir dir;
    e2e::Options options;
    options.source = e2e::copySample(dir);
    runs::signSource(options.source);
    testsupport::write_file(options.source + "products.inf3",
                            testsupport::read_file(options.source + "products.inf3") + "<!-- changed -->\n");
    options.http = true;
    E2E_ROOT(options, [&](Root& root) {
        const e2e::Run r = root.run(root.args({"--show-releases"}));
        EXPECT_EQ(r.status, 1) << r.out << tail(r.err);
        EXPECT_TRUE(contains(textAnswer(r.out), "does not match the source's signed index")) << r.out;
        EXPECT_FALSE(testsupport::present("/root/quorvance/products.inf3"));
    });
}

}  // namespace failures_test
}  // namespace
