// Installations by the built binary: in the foreground and detached, an
// upgrade to the second release with the update check before and after, a
// patch that is applied once, and a self-upgrade into a newer build that
// finishes the run.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalogue/products_progress.h"
#include "messages/messages.h"
#include "tests/e2e/root.h"
#include "tests/e2e/sample.h"
#include "tests/support/tree_paths.h"

namespace {
namespace install_test {

namespace {

using e2e::contains;
using e2e::Root;
using e2e::tail;

const std::string xmlDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>";
const std::string sample = "/opt/quorvance-sample/";

std::string text(const char* key) { return Messages::get(key); }

std::string fileOrAbsent(const std::string& path) {
    return testsupport::present(path) ? testsupport::read_file(path) : std::string("<absent>");
}

// dpkg's view of a package: "<status> <version>", empty when unknown.
std::string dpkgState(const std::string& package) {
    return testsupport::shell("dpkg-query -W -f '${Status} ${Version}' " + package + " 2>/dev/null");
}

// dpkg has nothing half-installed to report.
void expectDpkgClean() {
    int status = 0;
    const std::string audit = testsupport::shell("dpkg --audit 2>&1", &status);
    EXPECT_EQ(audit, "");
    EXPECT_EQ(status, 0);
}

// The state letter of a process ("R", "S", "Z"...), empty once it is gone.
std::string processState(const std::string& pid) {
    const std::string stat = testsupport::read_file("/proc/" + pid + "/stat");
    const size_t at = stat.rfind(") ");
    return at == std::string::npos ? std::string() : stat.substr(at + 2, 1);
}

bool running(const std::string& pid) {
    const std::string state = processState(pid);
    return !state.empty() && state != "Z" && state != "X";
}

// Polls the installer's status with `words` until `done` holds of the
// answer (at most `seconds`), leaving the last answer in `last`. Each probe
// is a whole run of the installer, so probes come four times a second, not
// at the pace of a check of a file.
bool statusUntil(Root& root, const std::vector<std::string>& words,
                 const std::function<bool(const std::string&)>& done, std::string& last,
                 int seconds = testsupport::patience_seconds) {
    return e2e::waitFor(
        [&] {
            Root::reap();
            last = root.run(root.args(words)).out;
            return done(last);
        },
        seconds, std::chrono::milliseconds(250));
}

} // namespace

// The second release replaces the first: --check-updates offers it before
// the upgrade and nothing after.
TEST(Install, ForegroundThenUpgradeToTheSecondRelease) {
    E2E_ROOT(e2e::Options(), [&](Root& root) {
        const e2e::Run installed =
            root.run(root.args({"--select-release-id", "torvi-10.0", "--install-component", "core", "--no-daemon"}));
        EXPECT_EQ(installed.status, 0) << installed.out << tail(installed.err);
        // The disk-space report, then the empty final answer.
        EXPECT_TRUE(contains(installed.out, "Total required:")) << installed.out;
        EXPECT_EQ(installed.out.substr(installed.out.size() - 2), "\n\n") << installed.out;
        EXPECT_TRUE(contains(installed.err, text("install_ok"))) << tail(installed.err);
        EXPECT_EQ(fileOrAbsent(sample + "torvi-core/VERSION"), "10.0\n");
        EXPECT_EQ(dpkgState("torvi-core"), "install ok installed 10.0-1");
        EXPECT_EQ(root.aptDiff(), "");
        expectDpkgClean();

        const e2e::Run status = root.run(root.args({"--query-status"}));
        EXPECT_EQ(status.status, 0);
        EXPECT_TRUE(contains(status.out, "\n" + text("status_not_locked") + "\n\nVelocamp finished. \n\n"))
            << status.out;

        // --check-updates in text and XML against its golden files.
        auto checkUpdates = [&](const std::string& golden) {
            for (const bool xml : {false, true}) {
                std::vector<std::string> words = {"--check-updates"};
                if (xml) words.push_back("--enable-xml-output");
                const e2e::Run run = root.run(root.args(words));
                EXPECT_EQ(run.status, 0) << run.out << tail(run.err);
                e2e::expectGolden(golden + (xml ? ".xml" : ".txt"), run.out);
            }
        };
        checkUpdates("check_updates_before_upgrade");

        const e2e::Run upgraded = root.run(root.args(
            {"--select-product-id", "torvi", "--select-release-latest", "--upgrade-installed-components"}));
        EXPECT_EQ(upgraded.status, 0) << upgraded.out << tail(upgraded.err);
        EXPECT_EQ(fileOrAbsent(sample + "torvi-core/VERSION"), "10.1\n");
        EXPECT_EQ(dpkgState("torvi-core"), "install ok installed 10.1-1");
        // Only what was installed is upgraded.
        EXPECT_EQ(fileOrAbsent(sample + "torvi-web/VERSION"), "<absent>");
        EXPECT_EQ(root.aptDiff(), "");
        expectDpkgClean();

        checkUpdates("check_updates_after_upgrade");
    });
}

// An XML installation request without --no-daemon answers "Installation
// started" and goes on detached; --query-status follows it to its end.
TEST(Install, DetachedRunPolledWithQueryStatus) {
    E2E_ROOT(e2e::Options(), [&](Root& root) {
        const e2e::Run started =
            root.run(root.args({"--select-release-id", "loomsmith-5.0", "--install-everything", "--enable-xml-output"}));
        EXPECT_EQ(started.status, 0) << started.out << tail(started.err);
        EXPECT_EQ(started.out, xmlDecl + "<velocamp status=\"install_ok\" error_message=\"Installation started\" />\n");

        std::string last;
        const bool finished =
            statusUntil(root, {"--query-status", "--enable-xml-output"},
                        [](const std::string& answer) { return contains(answer, "finished=\"true\""); }, last,
                        e2e::run_seconds);
        EXPECT_TRUE(finished) << last;
        EXPECT_FALSE(contains(last, "failed=")) << last;
        // The run records its finish before it ends and frees lock 0, so the
        // answer that first shows the finish may still call it busy.
        const std::string ok = xmlDecl + "<velocamp status=\"query_ok\" error_message=\"";
        const std::string busy = xmlDecl + "<velocamp status=\"query_busy\" error_message=\"";
        EXPECT_TRUE(last.compare(0, ok.size(), ok) == 0 || last.compare(0, busy.size(), busy) == 0) << last;
        EXPECT_EQ(fileOrAbsent(sample + "loomsmith-core/VERSION"), "5.0\n");
        EXPECT_EQ(dpkgState("loomsmith-core"), "install ok installed 5.0-1");
        // The lock is free again once the detached run has ended.
        std::string answer;
        EXPECT_TRUE(statusUntil(
            root, {"--query-status"}, [](const std::string& out) { return contains(out, text("status_not_locked")); },
            answer))
            << answer;
        EXPECT_TRUE(contains(root.log(), "Installer was successfully started. The packages are being installed in "
                                         "the background mode."))
            << tail(root.log());
        EXPECT_EQ(root.aptDiff(), "");
        expectDpkgClean();
    });
}

namespace {

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Starts the binary with `words`, its standard output the write end of a
// pipe that is full already: its answer waits until the test reads.
pid_t startAnsweringIntoAFullPipe(const std::vector<std::string>& words, int& readEnd, const std::string& errFile) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const int flags = ::fcntl(fds[1], F_GETFL);
    ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
    const std::string filler(4096, 'x');
    while (::write(fds[1], filler.data(), filler.size()) > 0) {
    }
    ::fcntl(fds[1], F_SETFL, flags);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || err < 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(fds[1], 1);
        ::dup2(err, 2);
        ::close(fds[0]);
        ::close(fds[1]);
        ::signal(SIGPIPE, SIG_DFL);
        std::vector<std::string> storage = {QV_INSTALLER_BINARY};
        storage.insert(storage.end(), words.begin(), words.end());
        std::vector<char*> argv;
        for (std::string& w : storage) argv.push_back(&w[0]);
        argv.push_back(nullptr);
        ::execv(QV_INSTALLER_BINARY, argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    readEnd = fds[0];
    return pid;
}

// Whether the process waits in a write to a full pipe.
bool waitsInWrite(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    if (!testsupport::present(proc + "/syscall")) return false;
    return testsupport::read_file(proc + "/wchan").find("pipe_write") != std::string::npos ||
           testsupport::read_file(proc + "/syscall").compare(0, 2, "1 ") == 0;
}

std::string readToTheEnd(int fd) {
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

} // namespace

// Two XML installation requests started together: the one that takes the
// installer's lock answers "Installation started" and runs, the other
// answers busy; --query-status then shows the one run finished. In the
// first round the first request is held at its answer (its standard output
// a full pipe) while the second comes: the lock is the first's already.
TEST(Install, TwoDetachedRequestsStartedTogether) {
    E2E_ROOT(e2e::Options(), [&](Root& root) {
        const std::vector<std::string> words =
            root.args({"--select-release-id", "loomsmith-5.0", "--install-everything", "--enable-xml-output"});
        const std::string started = xmlDecl + "<velocamp status=\"install_ok\" error_message=\"Installation started\" />\n";
        const std::string busy = xmlDecl + "<velocamp status=\"install_busy\" error_message=\"" +
                                 text("status_locked_by_another") + "\" />\n";
        const std::string runStarted = "Installer was successfully started.";
        for (int round = 1; round <= 4; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            const size_t runsBefore = occurrences(root.log(), runStarted);
            std::string first, second;
            if (round == 1) {
                int answer = -1;
                const pid_t held = startAnsweringIntoAFullPipe(words, answer, root.scratch() + "/held-err");
                ASSERT_GT(held, 0);
                EXPECT_TRUE(e2e::waitFor([&] { return waitsInWrite(held); }));
                const e2e::Run other = root.run(words);
                EXPECT_EQ(other.status, 0) << other.out << tail(other.err);
                second = other.out;
                first = readToTheEnd(answer);
                first = first.substr(std::min(first.find_first_not_of('x'), first.size()));
                int st = 0;
                EXPECT_EQ(::waitpid(held, &st, 0), held);
                EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
                EXPECT_EQ(first, started);
                EXPECT_EQ(second, busy);
            } else {
                const pid_t a = root.start(words), b = root.start(words);
                const e2e::Run ra = root.wait(a), rb = root.wait(b);
                EXPECT_EQ(ra.status, 0) << ra.out << tail(ra.err);
                EXPECT_EQ(rb.status, 0) << rb.out << tail(rb.err);
                first = ra.out;
                second = rb.out;
                EXPECT_TRUE((first == started && second == busy) || (first == busy && second == started))
                    << first << second;
            }
            // The one run that was answered started goes to its end.
            std::string last;
            EXPECT_TRUE(statusUntil(
                root, {"--query-status", "--enable-xml-output"},
                [](const std::string& answer) {
                    return contains(answer, "query_ok") && contains(answer, "finished=\"true\"");
                },
                last, e2e::run_seconds))
                << last;
            EXPECT_FALSE(contains(last, "failed=")) << last;
            EXPECT_EQ(occurrences(root.log(), runStarted), runsBefore + 1) << tail(root.log());
        }
        EXPECT_EQ(dpkgState("loomsmith-core"), "install ok installed 5.0-1");
        EXPECT_EQ(root.aptDiff(), "");
        expectDpkgClean();
    });
}

// A patch of the installed release is applied by the first run and
// recorded; the second run finds it applied and does nothing.
TEST(Install, PatchIsAppliedOnce) {
    testsupport::TempDir dir;
    e2e::Options options;
    options.source = e2e::copySample(dir);
    testsupport::write_file(options.source + "loomsmith/5.0/patches.xml",
                            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<patches><product id=\"loomsmith\" "
                            "version=\"5.0\"><patch version=\"1\" timestamp=\"1704067200\"><package>"
                            "<shell cmd=\"echo patched &gt;&gt; /opt/loomsmith-patched\"/>"
                            "</package></patch></product></patches>\n");
    runs::signSource(options.source);
    E2E_ROOT(options, [&](Root& root) {
        const std::vector<std::string> words = {"--select-release-id", "loomsmith-5.0", "--install-everything"};
        const e2e::Run first = root.run(root.args(words));
        EXPECT_EQ(first.status, 0) << first.out << tail(first.err);
        EXPECT_EQ(fileOrAbsent(sample + "loomsmith-core/VERSION"), "5.0\n");
        EXPECT_EQ(fileOrAbsent("/opt/loomsmith-patched"), "patched\n");
        EXPECT_TRUE(contains(fileOrAbsent("/root/.velocamp/microupdates.xml"), "loomsmith"));

        root.clearRecord();
        const e2e::Run second = root.run(root.args(words));
        EXPECT_EQ(second.status, 0) << second.out << tail(second.err);
        EXPECT_EQ(fileOrAbsent("/opt/loomsmith-patched"), "patched\n");
        EXPECT_TRUE(contains(second.err, "You already have the latest version")) << tail(second.err);
        EXPECT_FALSE(contains(root.record(), "apt-get install")) << root.record();
        EXPECT_EQ(root.aptDiff(), "");
    });
}

// A source served from a folder with a blank in its name, written as the
// refusal of a blank advises (%20): the installer and apt both fetch from it.
TEST(Install, SourceWithABlankWrittenAsPercent20) {
    testsupport::TempDir dir;
    e2e::Options options;
    options.source = dir.file("top") + "/";
    ASSERT_EQ(::mkdir(dir.file("top").c_str(), 0755), 0);
    int status = 0;
    testsupport::shell("cp -a " + shell_quote(e2e::sampleDir + ".") + " " + shell_quote(options.source + "my updates"),
                       &status);
    ASSERT_EQ(status, 0);
    runs::signSource(options.source + "my updates/");
    options.http = true;
    E2E_ROOT(options, [&](Root& root) {
        std::vector<std::string> words = root.args({"--select-release-id", "loomsmith-5.0", "--install-everything",
                                                    "--no-daemon"});
        words[1] += "my%20updates/";
        runs::publishAt(options.source + "my updates/", words[1]);
        const e2e::Run r = root.run(words);
        EXPECT_EQ(r.status, 0) << r.out << tail(r.err);
        EXPECT_TRUE(contains(r.err, text("install_ok"))) << tail(r.err);
        EXPECT_EQ(fileOrAbsent(sample + "loomsmith-core/VERSION"), "5.0\n");
        EXPECT_EQ(root.aptDiff(), "");
        expectDpkgClean();
    });
}

// A catalogue that requires 3.10.1 makes the 3.10.0 binary fetch the newer
// build published beside it, check it and re-execute it with the same
// arguments; the new build finishes the installation.
TEST(Install, SelfUpgradeIntoANewerBuildFinishesTheRun) {
    testsupport::TempDir dir;
    const e2e::Options options = e2e::selfUpgradeOptions(dir, false);
    E2E_ROOT(options, [&](Root& root) {
        const e2e::Run r = root.run(root.args({"--select-release-id", "loomsmith-5.0", "--install-everything"}));
        EXPECT_EQ(r.status, 0) << r.out << tail(r.err);
        EXPECT_EQ(fileOrAbsent(sample + "loomsmith-core/VERSION"), "5.0\n");
        const std::string log = root.log();
        // Both builds logged their banner into the one log.
        EXPECT_TRUE(contains(log, " 3.10.0 (built on ")) << tail(log);
        EXPECT_TRUE(contains(log, " 3.10.1 (built on ")) << tail(log);
        EXPECT_LT(log.find(" 3.10.0 (built on "), log.find(" 3.10.1 (built on ")) << tail(log);
        // The new build is kept in the cache and reports its version.
        const std::string cached = testsupport::shell(
            "for f in /var/cache/quorvance_installer/*; do case $f in *.md5sum) ;; *) \"$f\" "
            "--print-version-of-this-binary;; esac; done");
        EXPECT_EQ(cached, "3.10.1\n");
        EXPECT_EQ(root.aptDiff(), "");

        // The next run on this system starts from the cached build at
        // once; the version of this binary is printed before that switch.
        const e2e::Run again = root.run(root.args({"--print-version-of-this-binary"}));
        EXPECT_EQ(again.out, "3.10.0\n");
        const e2e::Run version = root.run(root.args({"--version"}));
        EXPECT_TRUE(contains(version.out, " 3.10.1 (built on ")) << version.out;
    });
}

// A package whose postinst starts a daemon with a plain "&" (its output on
// the terminal apt-get gives dpkg): after a successful installation the
// daemon still runs, as it does after "apt-get install -y" of the same
// package in the same root, and it hears a hang-up sent to it (it does not
// ignore SIGHUP). The installer still follows dpkg's progress.
TEST(Install, APostinstsDaemonOutlivesTheInstallation) {
    const std::string pidFile = e2e::gateDir + "/daemon-pid";
    const e2e::ExtraPackageSample sample(
        "qv-daemon", "", "sleep 600 &\necho $! > " + pidFile + ".new && mv " + pidFile + ".new " + pidFile + "\n");
    e2e::Options options;
    options.source = sample.source();
    options.system = sample.system();
    E2E_ROOT(options, [&](Root& root) {
        const e2e::Run r = root.run(
            root.args({"--select-release-id", "loomsmith-5.0", "--install-everything", "--no-daemon", "--debug"}));
        EXPECT_EQ(r.status, 0) << r.out << tail(r.err);
        EXPECT_TRUE(contains(r.err, text("install_ok"))) << tail(r.err);
        EXPECT_EQ(dpkgState("qv-daemon"), "install ok installed 1.0-1");
        EXPECT_TRUE(contains(root.log(), "ProductsProgress::set_progress: qv-daemon stage " +
                                             std::to_string(ProductsProgress::stage_installed)))
            << tail(root.log());
        const std::string daemon = testsupport::read_file(pidFile).substr(0, testsupport::read_file(pidFile).find('\n'));
        ASSERT_FALSE(daemon.empty());
        EXPECT_TRUE(running(daemon)) << "the daemon of the installer's run is gone (state " << processState(daemon)
                                     << ")";
        const std::string signals = testsupport::read_file("/proc/" + daemon + "/status");
        const size_t ignored = signals.find("SigIgn:\t");
        ASSERT_NE(ignored, std::string::npos) << signals;
        EXPECT_EQ(std::stoull(signals.substr(ignored + 8, 16), nullptr, 16) & (1ULL << (SIGHUP - 1)), 0u)
            << "the daemon ignores SIGHUP";
        ::kill(std::stoi(daemon), SIGHUP);
        EXPECT_TRUE(e2e::waitFor([&] {
            Root::reap();
            return !running(daemon);
        })) << "the daemon did not end on SIGHUP";
        expectDpkgClean();

        // apt-get alone, from the test's own shell, in the same root.
        testsupport::write_file(pidFile, "");
        int status = -1;
        const std::string purged = testsupport::shell("dpkg --purge qv-daemon 2>&1", &status);
        ASSERT_EQ(status, 0) << purged;
        const std::string installed =
            testsupport::shell("apt-get update >/dev/null 2>&1; apt-get install -y qv-daemon </dev/null 2>&1", &status);
        ASSERT_EQ(status, 0) << installed;
        const std::string alone = testsupport::read_file(pidFile).substr(0, testsupport::read_file(pidFile).find('\n'));
        ASSERT_FALSE(alone.empty());
        EXPECT_TRUE(running(alone)) << "the daemon of apt-get's run is gone";
        ::kill(std::stoi(alone), SIGKILL);
    });
}

}  // namespace install_test
}  // namespace
