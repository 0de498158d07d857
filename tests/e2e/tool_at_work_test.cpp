// Another package tool at work when an installation starts: the
// administrator's dpkg -i of a package whose preinst waits, apt-get
// update on a source that holds its answer, or a root python3 that holds
// dpkg's locks itself (a script of the package library's, a fleet tool's
// module). The installation waits for it,
// saying which tool and process it waits for in the log and in the status
// answer, and then goes through once the tool has ended; with a short bound
// it ends naming the tool and its process; a stop during the wait ends it
// as the stop, and the record keeps what it waited for. No answer and no
// status record tells of packages that an interrupted installation left,
// nor advises dpkg --configure -a.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "messages/messages.h"
#include "system/utils.h"
#include "tests/e2e/root.h"
#include "tests/e2e/sample.h"
#include "tests/support/tree_paths.h"

namespace {
namespace tool_at_work_test {

namespace {

using e2e::contains;
using e2e::Root;
using e2e::tail;

// The administrator's own command, started in the background as from a root
// shell of its own; what it writes goes to `log`.
class AdminCommand {
public:
    AdminCommand(const std::string& line, const std::string& log) {
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setsid();
            const int in = ::open("/dev/null", O_RDONLY);
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || out < 0) ::_exit(126);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::signal(SIGPIPE, SIG_DFL);
            ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~AdminCommand() {
        if (pid_ <= 0 || ended_) return;
        ::kill(-pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    AdminCommand(const AdminCommand&) = delete;
    AdminCommand& operator=(const AdminCommand&) = delete;

    pid_t pid() const { return pid_; }

    // Whether it has ended (collected then).
    bool ended() {
        if (ended_) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        ended_ = true;
        return true;
    }

private:
    pid_t pid_ = -1;
    bool ended_ = false;
};

enum class Tool { dpkg_install, apt_update, python_lock };
enum class End { tool_ends, bound, stop };

struct Row {
    const char* name;
    Tool tool;
    End end;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class ToolAtWork : public ::testing::TestWithParam<Row> {};

// The status answer as XML, from the status record.
std::string xmlStatus(Root& root) { return root.run(root.args({"--query-status", "--enable-xml-output"})).out; }

// The single process running `program` in the root, 0 when none (or more).
long processOf(const std::string& program) {
    const std::string pids = trim(testsupport::shell("pgrep -x " + program));
    return pids.empty() || pids.find('\n') != std::string::npos ? 0 : std::atol(pids.c_str());
}

const std::vector<std::string> falseCauses = {"interrupted", "dpkg --configure -a", "Not found source",
                                              "Unable to add repository"};

} // namespace

TEST_P(ToolAtWork, InstallationWaitsForItAndNamesIt) {
    const Row& row = GetParam();
    const bool dpkg = row.tool == Tool::dpkg_install;
    const bool python = row.tool == Tool::python_lock;
    // The package the administrator installs with dpkg -i (its preinst
    // waits for the gate), or the one apt-get update reads the lists of.
    const e2e::ExtraPackageSample sample(dpkg || python ? "qv-admin" : "qv-listed", dpkg ? e2e::waitingPreinst() : "");
    const std::string gate = e2e::gateDir + "/open";
    e2e::Options options;
    options.source = sample.source();
    if (dpkg || python) {
        options.system = sample.system();
    } else {
        // The repository is served from a loopback server of the test's
        // own, which holds its release file until the gate opens; its
        // source line is written once the server's port is known.
        options.system = [&sample] {
            std::function<void()> known = sample.system();
            known();
            // Only its key stays: the source line names the server.
            ::unlink("/etc/apt/sources.list.d/qv-qv-listed.list");
        };
    }
    E2E_ROOT(options, [&](Root& root) {
        if (row.end == End::bound) {
            testsupport::write_file("/root/.velocamprc", "PACKAGE_TOOLS_WAIT = 2\n");
            ::chmod("/root/.velocamprc", 0600);
        }
        std::unique_ptr<servers::Process> stalled;
        std::unique_ptr<AdminCommand> admin;
        std::string program;
        if (dpkg) {
            const std::string deb =
                trim(testsupport::shell("find " + shell_quote(sample.repoRoot()) + " -name 'qv-admin_*.deb'"));
            ASSERT_NE(deb, "");
            admin.reset(new AdminCommand("dpkg -i " + shell_quote(deb), root.scratch() + "/admin.log"));
            ASSERT_TRUE(e2e::waitFor([] { return testsupport::present(e2e::gateDir + "/started"); }))
                << testsupport::read_file(root.scratch() + "/admin.log");
            program = "dpkg";
        } else if (python) {
            // Takes dpkg's locks for writing as the package library does,
            // and keeps them until the gate opens.
            const std::string script =
                "import fcntl, os, sys, time\n"
                "held = [os.open(p, os.O_RDWR | os.O_CREAT, 0o640) for p in "
                "('/var/lib/dpkg/lock-frontend', '/var/lib/dpkg/lock')]\n"
                "for fd in held: fcntl.lockf(fd, fcntl.LOCK_EX)\n"
                "open(sys.argv[1] + '.held', 'w').close()\n"
                "while not os.path.exists(sys.argv[1]): time.sleep(0.05)\n";
            admin.reset(new AdminCommand("exec " + shell_quote(servers::python()) + " -c " + shell_quote(script) + " " +
                                             shell_quote(gate),
                                         root.scratch() + "/admin.log"));
            ASSERT_TRUE(e2e::waitFor([&gate] { return testsupport::present(gate + ".held"); }))
                << testsupport::read_file(root.scratch() + "/admin.log");
            // Named by the interpreter as it was called: python3 runs no
            // script of a name.
            program = servers::python().substr(servers::python().rfind('/') + 1);
        } else {
            stalled.reset(new servers::Process({servers::python(), std::string(QV_TEST_DATA_DIR) + "/hold_server.py",
                                                sample.repoRoot(), "Release", gate},
                                               true));
            testsupport::write_file("/etc/apt/sources.list.d/qv-stalled.list",
                                    "deb http://127.0.0.1:" + std::to_string(stalled->port()) +
                                        "/files/ bookworm main\n");
            admin.reset(new AdminCommand("apt-get update", root.scratch() + "/admin.log"));
            ASSERT_TRUE(e2e::waitFor([&gate] { return testsupport::present(gate + ".held"); }))
                << testsupport::read_file(root.scratch() + "/admin.log");
            program = "apt-get";
        }
        // The tool forks helpers (apt's methods, gpgv, a package's scripts)
        // that bear its name until they exec: it is the one process of its
        // name once they have.
        long holder = 0;
        ASSERT_TRUE(e2e::waitFor([&] {
            holder = python ? static_cast<long>(admin->pid()) : processOf(program);
            return holder != 0;
        })) << testsupport::shell("ps -ef");
        const std::string waiting = testsupport::formatted("package_tool_wait", program, std::to_string(holder));

        const std::vector<std::string> install = {"--select-release-id", "loomsmith-5.0", "--install-everything",
                                                  "--no-daemon"};
        const pid_t pid = root.start(root.args(install));
        // The run waits, saying for whom, in its log and in the status
        // record that the status answer shows, as text and as XML. A
        // bounded wait may be over before a query asks: its log tells it.
        if (row.end == End::bound) {
            EXPECT_TRUE(e2e::waitFor([&] { return contains(root.log(), waiting + "\n"); })) << tail(root.log());
        } else {
            std::string status;
            EXPECT_TRUE(e2e::waitFor([&] {
                status = xmlStatus(root);
                return contains(status, "title=\"" + e2e::xmlEscaped(waiting) + "\"");
            })) << status << "\nthe log ends:\n" << tail(root.log());
            EXPECT_TRUE(contains(root.log(), waiting + "\n")) << tail(root.log());
            const std::string textStatus = root.run(root.args({"--query-status"})).out;
            EXPECT_TRUE(contains(textStatus, "\nOverall progress: ")) << textStatus;
            EXPECT_TRUE(contains(textStatus, ": - " + waiting + "\n")) << textStatus;
        }

        e2e::Run r;
        if (row.end == End::stop) {
            ::kill(pid, SIGTERM);
            r = root.wait(pid);
            // It did not wait for the tool: that one still works.
            EXPECT_FALSE(admin->ended());
            if (!python) {
                EXPECT_EQ(processOf(program), holder);
            }
        } else if (row.end == End::bound) {
            r = root.wait(pid);
            EXPECT_FALSE(admin->ended());
            if (!python) {
                EXPECT_EQ(processOf(program), holder);
            }
        }
        testsupport::write_file(gate, "");
        EXPECT_TRUE(e2e::waitFor([&] { return admin->ended(); })) << testsupport::read_file(root.scratch() + "/admin.log");
        if (row.end == End::tool_ends) r = root.wait(pid);

        std::string failure;
        switch (row.end) {
        case End::tool_ends:
            EXPECT_EQ(r.status, 0) << r.out << tail(r.err) << "\nthe log ends:\n" << tail(root.log());
            EXPECT_TRUE(contains(r.err, Messages::get("install_ok"))) << tail(r.err);
            break;
        case End::bound:
            failure = (message_format("err_package_tool_busy") % program % holder % 2).str();
            break;
        case End::stop:
            failure = "Terminated by signal SIGTERM";
            break;
        }
        const std::string after = xmlStatus(root);
        if (failure.empty()) {
            EXPECT_TRUE(contains(after, "<progress finished=\"true\">")) << after;
        } else {
            EXPECT_EQ(r.status, 1) << r.out << tail(r.err);
            EXPECT_TRUE(contains(r.out, "ERROR: " + failure)) << r.out;
            EXPECT_TRUE(contains(after, "<progress finished=\"true\" failed=\"true\"><error>" + e2e::xmlEscaped(failure)))
                << after;
            // A stopped run's record keeps what it waited for.
            const std::string afterText = root.run(root.args({"--query-status"})).out;
            EXPECT_TRUE(contains(afterText, "Velocamp failed: " + failure)) << afterText;
            if (row.end == End::stop) {
                EXPECT_TRUE(contains(after, "title=\"" + e2e::xmlEscaped(waiting) + "\"")) << after;
                EXPECT_TRUE(contains(afterText, ": - " + waiting + "\n")) << afterText;
            }
        }
        for (const std::string& cause : falseCauses) {
            EXPECT_FALSE(contains(r.out, cause)) << cause << " in:\n" << r.out;
            EXPECT_FALSE(contains(after, cause)) << cause << " in:\n" << after;
        }
        Root::reap();
    });
}

INSTANTIATE_TEST_SUITE_P(Failures, ToolAtWork,
                         ::testing::Values(Row{"DpkgInstallThenTheRun", Tool::dpkg_install, End::tool_ends},
                                           Row{"DpkgInstallPastTheBound", Tool::dpkg_install, End::bound},
                                           Row{"AptUpdateThenTheRun", Tool::apt_update, End::tool_ends},
                                           Row{"StopDuringTheWait", Tool::apt_update, End::stop},
                                           Row{"RootPythonHoldingDpkgsLocksThenTheRun", Tool::python_lock,
                                               End::tool_ends},
                                           Row{"RootPythonHoldingDpkgsLocksPastTheBound", Tool::python_lock,
                                               End::bound}),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace tool_at_work_test
}  // namespace
