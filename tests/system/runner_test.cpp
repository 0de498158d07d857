// The one runner under every call form: groups and sessions, exec of the
// tool, the stop rule, and the descriptors a child keeps.
#include "system/runner.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/stop.h"
#include "system/child_process.h"
#include "system/execute.h"
#include "system/private_dir.h"
#include "system/progress.h"
#include "system/systemcmd.h"
#include "system/utils.h"
#include "tests/support/patience.h"
#include "tests/support/test_support.h"

namespace {
namespace runner_test {

using testsupport::read_file;
using testsupport::run_in_child;
using testsupport::TempDir;

namespace {

// Every call form, running `command` and giving back what it printed.
struct Form {
    const char* name;
    std::string (*run)(const std::string& command);
};

const Form forms[] = {
    {"executeCommand",
     [](const std::string& c) {
         std::ostringstream out;
         executeCommand(c.c_str(), false, false, &out);
         return out.str();
     }},
    {"getCommandOutput",
     [](const std::string& c) {
         std::string text;
         for (const std::string& line : getCommandOutput(c, "")) text += line + "\n";
         return text;
     }},
    {"SystemCmd",
     [](const std::string& c) {
         std::string text;
         SystemCmd cmd(c, SystemCmd::mode_read, false);
         char buffer[4096];
         while (std::fgets(buffer, sizeof buffer, cmd.file)) text += buffer;
         return text;
     }},
    {"PipedCommand",
     [](const std::string& c) {
         std::istringstream in("");
         std::ostringstream out, err;
         PipedCommand piped(c, &in, &out, &err);
         piped.run(false);
         return out.str();
     }},
    {"PipedCommand bound",
     [](const std::string& c) {
         std::istringstream in("");
         std::ostringstream out, err;
         PipedCommand piped(c, &in, &out, &err, true);
         piped.run(false);
         return out.str();
     }},
    {"executeInBackground",
     [](const std::string& c) {
         TempDir dir;
         const std::string out = dir.file("out");
         executeInBackground("{ " + c + "; } > " + shell_quote(out + ".new") + "; mv " + shell_quote(out + ".new") +
                                 " " + shell_quote(out),
                             nullptr);
         testsupport::wait_until([&] { return testsupport::present(out); });
         return read_file(out);
     }},
};

// A stand-in for a tool: an executable script of that name in `dir`, as a
// command line runs it (its path quoted: the tool is known by its name
// wherever it lies, a folder with a blank included).
std::string tool(const TempDir& dir, const std::string& name, const std::string& body) {
    const std::string path = dir.file(name);
    testsupport::write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return shell_quote(path);
}

bool gone(pid_t pid) {
    return ::kill(pid, 0) != 0 || read_file("/proc/" + std::to_string(pid) + "/stat").find(") Z ") != std::string::npos;
}

// Points the runner's shell at `path` while it lives.
class ShellIs {
public:
    explicit ShellIs(const char* path) : saved_(child_process::shell_path) { child_process::shell_path = path; }
    ~ShellIs() { child_process::shell_path = saved_; }
    ShellIs(const ShellIs&) = delete;
    ShellIs& operator=(const ShellIs&) = delete;

private:
    const char* saved_;
};

const char* const shells[] = {"/bin/dash", "/bin/bash"};

TEST(ExecLineTest, OneSimpleCommandIsExeced) {
    const struct {
        const char* line;
        const char* run;  // where dash is the shell; bash keeps every line
    } cases[] = {
        {"rpm -q gpg-pubkey --qf '%{NAME}\\n' 2>/dev/null", "exec rpm -q gpg-pubkey --qf '%{NAME}\\n' 2>/dev/null"},
        {"env LANG=C zypper --non-interactive info 'a b'", "exec env LANG=C zypper --non-interactive info 'a b'"},
        // The variables stay assignments of the shell, not words of env.
        {"DEBIAN_FRONTEND=noninteractive LANG=C apt-get -y install -- a </dev/null",
         "DEBIAN_FRONTEND=noninteractive LANG=C exec apt-get -y install -- a </dev/null"},
        {"ls \"x;y\" 2>&1", "exec ls \"x;y\" 2>&1"},
        {"'/opt/a b/zypper' in a", "exec '/opt/a b/zypper' in a"},
        {"rpm -q $X \"$Y\" # all", "exec rpm -q $X \"$Y\" # all"},
        // The last of commands joined by "&&".
        {"cd /x && make index", "cd /x && exec make index"},
        {"umask 077 && zypper addrepo -t rpm-md 'u' r10", "umask 077 && exec zypper addrepo -t rpm-md 'u' r10"},
        {"cd /x && exit 3", "cd /x && exit 3"},
        {"&& rpm -q", "&& rpm -q"},
        {"rpm -q &&", "rpm -q &&"},
        // Other lists, pipelines, subshells, substitutions and the shell's
        // own words stay as they are.
        {"a | b", "a | b"},
        {"sleep 600 &", "sleep 600 &"},
        {"touch x; exec sleep 600", "touch x; exec sleep 600"},
        {"exec sleep 600", "exec sleep 600"},
        {"rpm -q $(cat f)", "rpm -q $(cat f)"},
        {"(rpm -q)", "(rpm -q)"},
        {"exit 3", "exit 3"},
        {"kill -9 $$", "kill -9 $$"},
        {"echo 'a\\tb'", "echo 'a\\tb'"},
        {"A=1", "A=1"},
        {"trap 'x' TERM\nzypper in a\n", "trap 'x' TERM\nzypper in a\n"},
        // Builtins and reserved words of bash or dash, quoted too.
        {"cd /x && source p.sh", "cd /x && source p.sh"},
        {"'exit' 3", "'exit' 3"},
        {"time rpm -q", "time rpm -q"},
        {"A=1 \"B=2\" tool", "A=1 \"B=2\" tool"},
        {"'zypper' in a", "'zypper' in a"},
        // Expansions that could change the program or a variable.
        {"A=$B x", "A=$B x"},
        {"A=~ x", "A=~ x"},
        {"echo ${X:-a && b}", "echo ${X:-a && b}"},
        {"$TOOL -q", "$TOOL -q"},
        {"rp* -q", "rp* -q"},
        {"A=$'x' rpm", "A=$'x' rpm"},
        // Variables of the shell itself, commands that change how it runs
        // the rest, a redirection first, forms it reads further.
        {"PATH=/x rpm -q", "PATH=/x rpm -q"},
        {"trap 'echo gone' EXIT && rpm -q", "trap 'echo gone' EXIT && rpm -q"},
        {"set -x && rpm -q", "set -x && rpm -q"},
        {">f rpm -q", ">f rpm -q"},
        {"rpm -q <<EOF", "rpm -q <<EOF"},
        // A '#' where a redirection's target is due begins a comment.
        {"rpm -q >#f", "rpm -q >#f"},
        {"rpm -q 2> #f", "rpm -q 2> #f"},
        {"rpm -q \\\n-a", "rpm -q \\\n-a"},
    };
    for (const char* shell : shells) {
        ShellIs using_shell(shell);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(shell) + ": " + c.line);
            EXPECT_EQ(std::string(shell) == "/bin/dash" ? c.run : c.line, runner::exec_line(c.line));
        }
    }
}

// A stand-in program for the lines below: it prints the path it was run
// by, its arguments and its environment.
std::string print_program(const TempDir& dir, const std::string& name) {
    const std::string path = dir.file(name);
    testsupport::write_file(path, "#!/bin/sh\nprintf '<%s>' \"$0\" \"$@\"; echo\nenv | LC_ALL=C sort\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

struct Ran {
    std::string out;
    int status = -1;
};

// `line` run by the runner, and by the shell itself as "sh -c" with the
// same environment: what it printed and its wait status.
Ran run_line(const std::string& line, const std::string& out_file, bool by_runner) {
    const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    Ran ran;
    if (by_runner) {
        runner::Setup setup;
        setup.line = line;
        setup.out = out;
        setup.err = null;
        runner::Child child(setup);
        child.collect(ran.status, true);
    } else {
        child_process::ShellImage image(line, "sh", true);
        child_process::Spawn spawn;
        spawn.dup_to(out, 1);
        spawn.dup_to(null, 2);
        spawn.set_group(0);
        pid_t pid = -1;
        if (spawn.start(image, pid) == 0) child_process::wait_for(pid, &ran.status, 0);
    }
    ::close(out);
    ::close(null);
    ran.out = read_file(out_file);
    return ran;
}

// Keeps an environment variable's value and gives it back.
class EnvKept {
public:
    EnvKept(const char* name, const std::string& value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (old) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvKept() {
        if (had_) ::setenv(name_, old_.c_str(), 1);
        else ::unsetenv(name_);
    }
    EnvKept(const EnvKept&) = delete;
    EnvKept& operator=(const EnvKept&) = delete;

private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

// Whatever a line is, the runner runs the program the shell would run,
// with the same arguments, environment and exit status, where the shell
// is dash and where it is bash; under dash the plain ones are exec'd.
TEST(ExecLineTest, ALineRunsAsTheShellWouldRunIt) {
    TempDir dir;
    const std::string bin = dir.file("bin");
    ASSERT_EQ(0, ::mkdir(bin.c_str(), 0755));
    print_program(dir, "bin/qvtool");
    print_program(dir, "bin/x");
    testsupport::write_file(dir.file("p.sh"), "qvtool sourced \"$@\"\n");
    const std::string at = shell_quote(dir.path());
    const EnvKept path("PATH", bin + ":" + std::getenv("PATH"));
    const EnvKept b("B", "x qvtool");
    const struct {
        std::string line;
        bool execd;  // under dash
    } rows[] = {
        {"qvtool a 'b c' \"d e\" </dev/null", true},
        {"LANG=C A='1 2' B=\"3\" qvtool x", true},
        {"cd " + at + " && A=1 qvtool \"$HOME\" $B 2>&1", true},
        {shell_quote(bin + "/qvtool") + " q # a comment", true},
        {"nosuch-program-of-qv a", true},
        {"A=1 \"B=2\" qvtool", false},
        {"A=$B x", false},
        {"cd " + at + " && source ./p.sh", false},
        {"cd " + at + " && . ./p.sh", false},
        {"'exit' 3", false},
        {"A=1 exit 4", false},
        {"echo ${X:-a && qvtool b}", false},
        {"true && ${X:-qvtool} y", false},
        {"time qvtool t", false},
        {"command qvtool c", false},
        {"A=~ qvtool", false},
        {"PATH=\"$PATH\" qvtool p", false},
        {"IFS=: qvtool a:b", false},
        {"trap 'qvtool trapped' EXIT && qvtool e", false},
        {"exec qvtool own", false},
        {"'qvtool' q", false},
    };
    for (const char* shell : shells) {
        ShellIs using_shell(shell);
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(shell) + ": " + row.line);
            EXPECT_EQ(row.execd && std::string(shell) == "/bin/dash", runner::exec_line(row.line) != row.line);
            const Ran by_shell = run_line(row.line, dir.file("out"), false);
            const Ran by_runner = run_line(row.line, dir.file("out"), true);
            EXPECT_EQ(by_shell.out, by_runner.out);
            EXPECT_EQ(by_shell.status, by_runner.status);
        }
    }
}

// The tool a line is stopped as is the program that runs, never a name in
// quotes or in a variable's value.
TEST(ToolOfTest, PackageToolsAreKnownByName) {
    EXPECT_EQ("zypper removerepo r10", runner::last_command("umask 077 && zypper removerepo r10"));
    EXPECT_EQ(runner::Tool::package_int, runner::tool_of("zypper"));
    EXPECT_EQ(runner::Tool::package_int, runner::tool_of("/usr/bin/apt-get"));
    for (const char* name : {"rpm", "dpkg", "yum", "/usr/local/tvx/bin/yum_install", "up2date-nox"}) EXPECT_EQ(runner::Tool::package_term, runner::tool_of(name));
    for (const char* name : {"sh", "make", "rpmbuild", "zypper-log", ""}) EXPECT_EQ(runner::Tool::plain, runner::tool_of(name));
    const struct {
        const char* line;
        const char* program;
    } rows[] = {
        {"DEBIAN_FRONTEND=noninteractive apt-get install -y a </dev/null", "apt-get"},
        {"umask 077 && zypper removerepo r10", "zypper"},
        {"env LANG=C LC_ALL=C zypper --non-interactive info a", "zypper"},
        {"env --default-signal=HUP dpkg -i a.deb", "dpkg"},
        {"env A-B=1 apt-get x", "apt-get"},
        {"env -i A.B=1 zypper in a", "zypper"},
        {"exec rpm -qa", "rpm"},
        {"'/opt/a b/apt-get' update", "/opt/a b/apt-get"},
        {"rpm -qa | sort", "rpm"},
        {"A='x zypper' a | b", "a"},
        {"A=\"apt-get\" true", "true"},
        {"echo 'zypper in a' | sh", "echo"},
        {"x=\"a | zypper\" b", "b"},
        {"$TOOL install", ""},
        {"env -u X zypper in", ""},
        {"cd /x && rpm -q $(cat f)", "cd"},
        {"`zypper` in", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(row.program, runner::program_of(row.line));
    }
}

// No form runs its child in the installer's process group; a package tool
// gets a session of its own.
TEST(RunnerTest, EveryChildHasAGroupAndEveryPackageToolASession) {
    TempDir dir;
    const std::string zypper = tool(dir, "zypper", "exec cut -d' ' -f5,6 /proc/self/stat\n");
    for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        for (const bool package : {false, true}) {
            std::istringstream ids(form.run(package ? zypper : "cut -d' ' -f5,6 /proc/self/stat"));
            long group = 0, session = 0;
            ASSERT_TRUE(ids >> group >> session);
            EXPECT_NE(group, ::getpgid(0));
            EXPECT_NE(group, 0);
            // Bound commands keep the guard's group, in the installer's
            // session.
            if (package && std::string(form.name) != "PipedCommand bound" &&
                std::string(form.name) != "executeInBackground") {
                EXPECT_EQ(session, group) << "a package tool leads a session of its own";
            }
        }
    }
}

// No descriptor of the installer but those handed on reaches a child, in
// any form.
TEST(RunnerTest, ChildKeepsNoInstallerDescriptor) {
    TempDir dir;
    const std::string marker = dir.file("leak-marker");
    testsupport::write_file(marker, "x");
    const int file = ::open(marker.c_str(), O_RDONLY);
    int sockets[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets));
    ASSERT_GE(file, 0);
    fileops::PrivateDir work(fileops::temp_base() + "/qv-rpm-keys-XXXXXX", "the test");
    work.write("handed", "handed-text\n");
    const std::string handed = work.handOn("handed");
    for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        const std::string fds = form.run("ls -l /proc/self/fd/");
        EXPECT_NE(std::string::npos, fds.find("/proc/")) << fds;
        EXPECT_EQ(std::string::npos, fds.find("leak-marker")) << fds;
        EXPECT_EQ(std::string::npos, fds.find("socket:")) << fds;
        EXPECT_EQ("handed-text\n", form.run("cat " + handed));
    }
    ::close(file);
    ::close(sockets[0]);
    ::close(sockets[1]);
}

// Stop signals sent to the installer's whole group, again and again, while
// children are being started (as Ctrl+C or a fleet's kill of the group
// meets a start): each signal is the installer's, and no child, whether it
// gets a group or a session of its own, dies of one before its command
// runs.
TEST(RunnerTest, AGroupStopDuringAStartIsNotTheChilds) {
    EXPECT_EQ(0, run_in_child([] {
        CHILD_ASSERT(::setpgid(0, 0) == 0);
        struct sigaction heard;
        std::memset(&heard, 0, sizeof heard);
        heard.sa_handler = [](int) {};
        for (const int signo : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signo, &heard, nullptr);
        std::atomic<bool> starting{true};
        std::thread group([&] {
            while (starting.load())
                for (const int signo : {SIGTERM, SIGINT, SIGHUP}) ::kill(0, signo);
        });
        child_process::ShellImage image("exit 7", "sh", true);
        int killed = 0;
        for (int i = 0; i < 400; ++i) {
            child_process::Spawn spawn;
            if (i % 2)
                spawn.set_session();
            else
                spawn.set_group(0);
            pid_t pid = -1;
            if (spawn.start(image, pid) != 0) continue;
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 7) ++killed;
        }
        starting = false;
        group.join();
        CHILD_ASSERT(killed == 0);
    }));
}

// The installer's whole group gets SIGTERM while a package tool works on a
// package's script: only the installer hears it, and passes the stop on
// to the tool itself as SIGINT; the tool lets the script finish, and the
// call returns once neither is left. So also where the shell keeps the
// line (bash) and runs the tool as its child.
TEST(RunnerTest, GroupStopReachesThePackageToolAloneAsItsOwnWayToStop) {
    for (const char* shell : shells) {
        SCOPED_TRACE(shell);
        TempDir dir;
        const std::string log = dir.file("log");
        const std::string started = dir.file("started");
        const std::string zypper = tool(
            dir, "zypper",
            "log=" + shell_quote(log) + "\ntrap 'echo zypper-int >> \"$log\"' INT\ntrap 'echo zypper-term >> \"$log\"' "
                "TERM\n"
                "sh -c 'trap \"echo script-cut >> \\$0; exit 1\" INT TERM HUP; touch \"$1\"; "
                "while [ ! -s \"$0\" ]; do sleep 0.02; done; sleep 0.2; echo script-done >> \"$0\"' " +
                shell_quote(log) + " " + shell_quote(started) +
                " &\nwait $!\nwait $!\necho $$ > " + shell_quote(dir.file("pid")) + "\nexit 8\n");
        EXPECT_EQ(0, run_in_child([&] {
            CHILD_ASSERT(::setpgid(0, 0) == 0);
            struct sigaction on_stop;
            std::memset(&on_stop, 0, sizeof on_stop);
            on_stop.sa_handler = [](int signo) { requestTermination(signo); };
            ::sigaction(SIGTERM, &on_stop, nullptr);
            std::thread stopper([&] {
                CHILD_ASSERT(testsupport::wait_until([&] { return testsupport::present(started); }));
                ::kill(0, SIGTERM);
            });
            ShellIs using_shell(shell);
            bool stopped = false;
            try {
                executeCommand((zypper + " </dev/null").c_str(), false, false, nullptr);
            } catch (const run_stop&) {
                stopped = true;
            }
            stopper.join();
            // zypper's own status after the stop is not its answer.
            CHILD_ASSERT(stopped);
            CHILD_ASSERT(read_file(log) == "zypper-int\nscript-done\n");
            CHILD_ASSERT(gone(std::atoi(read_file(dir.file("pid")).c_str())));
        }));
    }
}

// A stopped plain command: the tool, not a shell above it, hears the stop,
// and the call ends with the stop only once no process of the command's
// group is left, also one that ignores SIGTERM (SIGKILL after the grace
// time); a tool that ends with a status of its own when it hears the stop
// ends the call with the stop all the same. The
// tool that ends on its own when it hears the stop has a grace time far
// longer than it needs on a busy machine; the one that ignores it a short
// one, which only decides when SIGKILL comes.
TEST(RunnerTest, StopReachesTheToolAndTheCallOutlivesTheGroup) {
    const int grace = runner::stop_grace_ms;
    TempDir dir;
    const std::string started = dir.file("started");
    const std::string log = dir.file("log");
    const struct {
        const char* what;
        std::string command;
        int grace_ms;
    } rows[] = {
        {"the tool itself", tool(dir, "worker", "log=" + shell_quote(log) + "\ntrap 'echo term >> \"$log\"; exit 3' TERM\necho $$ > " +
                                                    shell_quote(dir.file("pid")) + "\ntouch " + shell_quote(started) +
                                                    "\nwhile :; do sleep 0.02; done\n"),
         testsupport::patience_seconds * 1000},
        {"what ignores SIGTERM", tool(dir, "rpm", "sh -c 'trap \"\" TERM; echo $$ > \"$0\"; touch \"$1\"; "
                                                  "while :; do sleep 0.02; done' " +
                                                      shell_quote(dir.file("pid")) + " " + shell_quote(started) +
                                                      " &\nwait\n"),
         50},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        runner::stop_grace_ms = row.grace_ms;
        ::unlink(started.c_str());
        ::unlink(log.c_str());
        std::thread stopper([&] {
            testsupport::wait_until([&] { return testsupport::present(started); });
            requestTermination(SIGTERM);
        });
        bool stopped = false;
        try {
            stop_answered([&] { executeCommand(row.command.c_str(), false, false, nullptr); });
        } catch (const error&) {
            stopped = isTerminated();
        }
        stopper.join();
        resetTermination();
        const pid_t worker = std::atoi(read_file(dir.file("pid")).c_str());
        ASSERT_GT(worker, 0);
        EXPECT_TRUE(gone(worker)) << "left running: " << worker;
        if (!gone(worker)) ::kill(worker, SIGKILL);
        if (row.command.find("worker") != std::string::npos) {
            EXPECT_EQ("term\n", read_file(log));
        }
        EXPECT_TRUE(stopped);
    }
    runner::stop_grace_ms = grace;
}

// A command whose output the caller reads hears a stop of the run too:
// the read ends, and the call ends with the stop.
TEST(RunnerTest, StopReachesACommandWhoseOutputIsRead) {
    TempDir dir;
    const std::string started = dir.file("started");
    // Only the forms whose caller reads a stream; the others wait on the
    // command themselves.
    for (const Form& form : {forms[1], forms[2]}) {
        SCOPED_TRACE(form.name);
        ::unlink(started.c_str());
        std::thread stopper([&] {
            testsupport::wait_until([&] { return testsupport::present(started); });
            requestTermination(SIGINT);
        });
        EXPECT_THROW(form.run("echo first; touch " + shell_quote(started) + "; exec sleep 30"), run_stop);
        stopper.join();
        EXPECT_FALSE(takeTerminationRequest()) << "the stop was not passed on";
        EXPECT_TRUE(isTerminated());
        resetTermination();
    }
}

// The call forms whose caller reads what the command printed, as a stop
// of the run reaches them; "read, failing" is a reader that takes an output
// without its last line for a fault of the command.
const Form stoppable_forms[] = {
    forms[0],
    forms[1],
    forms[2],
    {"SystemCmd read, failing",
     [](const std::string& c) {
         std::string text;
         SystemCmd cmd(c, SystemCmd::mode_read, false);
         cmd.read([&](FILE* in) {
             char buffer[4096];
             while (std::fgets(buffer, sizeof buffer, in)) text += buffer;
             if (text.find("last\n") == std::string::npos) throw error() << "the list is cut short";
         });
         return text;
     }},
    {"PipedCommand stoppable",
     [](const std::string& c) {
         std::istringstream in("");
         std::ostringstream out, err;
         PipedCommand piped(c, &in, &out, &err, true);
         piped.run(false, true);
         return out.str();
     }},
};

// A command that ends after the run's stop was taken is the stop, in every
// call form: one that the stop reached and that ends with a status and an
// output of its own (cut short), and one that ran whole after another wait
// had taken the stop. The caller never gets the output.
TEST(RunnerTest, ACommandThatEndsUnderTheStopIsTheStop) {
    TempDir dir;
    const std::string started = dir.file("started");
    const struct {
        const char* what;
        bool taken_before;  // else the stop comes while the command runs
        std::string command;
    } moments[] = {
        {"ended by the stop with its own status", false,
         "trap 'echo cut; exit 0' TERM INT; echo first; touch " + shell_quote(started) +
             "; while :; do sleep 0.02; done"},
        {"ran whole after the stop was taken", true, "echo first; echo last"},
    };
    for (const auto& moment : moments) {
        for (const Form& form : stoppable_forms) {
            SCOPED_TRACE(std::string(moment.what) + ", " + form.name);
            ::unlink(started.c_str());
            std::thread stopper;
            if (moment.taken_before) {
                requestTermination(SIGTERM);
                ASSERT_TRUE(takeTerminationRequest());
            } else {
                stopper = std::thread([&] {
                    testsupport::wait_until([&] { return testsupport::present(started); });
                    requestTermination(SIGTERM);
                });
            }
            std::string out = "<none>";
            try {
                out = form.run(moment.command);
                ADD_FAILURE() << "the call gave the output " << out;
            } catch (const run_stop& stop) {
                EXPECT_EQ(stop.signo(), SIGTERM);
            } catch (const error& e) {
                ADD_FAILURE() << "a failure instead of the stop: " << e.message();
            }
            if (stopper.joinable()) stopper.join();
            EXPECT_TRUE(isTerminated());
            resetTermination();
        }
    }
}

// The stop's signal may cut a reader's reading short: a read it interrupts
// ends the stream as the end of the output would. The command, still
// writing, then ends by the broken pipe rather than by the stop, before the
// stop was passed on to it; the call ends with the stop all the same, never
// with that end of the command or with what was read of its output.
TEST(RunnerTest, AReadingTheStopCutShortIsTheStop) {
    TempDir dir;
    const std::string started = dir.file("started");
    const std::string command = "echo first; touch " + shell_quote(started) + "; exec yes more";
    // Reads until the stop is asked, as a read that the signal cut.
    const auto readUntilTheStop = [](FILE* in, std::string& text) {
        char buffer[4096];
        while (!terminationAsked() && std::fgets(buffer, sizeof buffer, in)) text += buffer;
    };
    const struct {
        const char* what;
        std::function<std::string()> run;
    } readers[] = {
        {"SystemCmd::read, the status checked",
         [&] {
             std::string text;
             SystemCmd cmd(command, SystemCmd::mode_read, true);
             cmd.read([&](FILE* in) { readUntilTheStop(in, text); });
             return text;
         }},
        {"SystemCmd's stream, the command left at the end of its scope",
         [&] {
             std::string text;
             {
                 SystemCmd cmd(command, SystemCmd::mode_read, false);
                 readUntilTheStop(cmd.file, text);
             }
             return text;
         }},
    };
    for (const auto& reader : readers) {
        SCOPED_TRACE(reader.what);
        ::unlink(started.c_str());
        std::thread stopper([&] {
            testsupport::wait_until([&] { return testsupport::present(started); });
            requestTermination(SIGTERM);
        });
        try {
            const std::string out = reader.run();
            ADD_FAILURE() << "the call gave " << out.size() << " bytes of output";
        } catch (const run_stop& stop) {
            EXPECT_EQ(stop.signo(), SIGTERM);
        } catch (const error& e) {
            ADD_FAILURE() << "a failure instead of the stop: " << e.message();
        }
        stopper.join();
        EXPECT_TRUE(isTerminated());
        resetTermination();
    }
}

// The run's own work after its stop runs under a Shield: its command is not
// sent the stop, runs to its end and is answered as itself; the stop stays
// pending for the run's next check point. A shielded command that outlives
// its bound is stopped, and that is no stop of the run.
TEST(RunnerTest, AShieldedCommandRunsToItsEndWithinItsOwnBound) {
    TempDir dir;
    const std::string started = dir.file("started"), gate = dir.file("gate");
    for (const Form& form : {forms[0], forms[1], forms[2]}) {
        SCOPED_TRACE(form.name);
        ::unlink(started.c_str());
        ::unlink(gate.c_str());
        std::thread stopper([&] {
            testsupport::wait_until([&] { return testsupport::present(started); });
            requestTermination(SIGTERM);
            testsupport::write_file(gate, "");
        });
        std::string out;
        {
            const runner::Shield shield;
            EXPECT_TRUE(runner::shielded());
            out = form.run("trap 'echo cut; exit 0' TERM INT; touch " + shell_quote(started) + "; while [ ! -e " +
                           shell_quote(gate) + " ]; do sleep 0.02; done; echo whole");
        }
        stopper.join();
        EXPECT_FALSE(runner::shielded());
        EXPECT_EQ(out, "whole\n");
        EXPECT_THROW(checkTermination(), run_stop);
        resetTermination();
    }

    const int bound = runner::shield_bound_ms, grace = runner::stop_grace_ms;
    runner::shield_bound_ms = 50;
    runner::stop_grace_ms = 50;
    {
        const runner::Shield shield;
        EXPECT_EQ(executeCommand("exec sleep 600", false, false, nullptr), 1);
    }
    runner::shield_bound_ms = bound;
    runner::stop_grace_ms = grace;
    EXPECT_FALSE(terminationAsked());
}

// A command started under a Bound, in every call form that waits for it,
// that runs past it is stopped as a stop would stop it (one that ignores
// SIGTERM ends by SIGKILL after the grace time), the call returns or fails,
// and the Bound tells that it ended the command;
// no stop of the run comes of it. A command that ends in time is untouched.
TEST(RunnerTest, ABoundEndsACommandThatRunsPastIt) {
    const int grace = runner::stop_grace_ms;
    runner::stop_grace_ms = 50;
    for (const Form& form : forms) {
        // A command started in the background is no wait of the thread's:
        // the installer never waits for it, and no bound holds it.
        if (std::string(form.name) == "executeInBackground") continue;
        SCOPED_TRACE(form.name);
        for (const char* line : {"exec sleep 600", "trap '' TERM; while :; do sleep 0.02; done"}) {
            SCOPED_TRACE(line);
            const runner::Bound bound(50);
            try {
                form.run(line);
            } catch (const error&) {
                // A reader that fails for a child ended by a signal: the
                // caller is answered all the same.
            }
            EXPECT_TRUE(bound.ended_command());
        }
        {
            const runner::Bound bound(600000);
            EXPECT_EQ(form.run("echo whole"), "whole\n");
            EXPECT_FALSE(bound.ended_command());
        }
        {
            const runner::Bound none(0);
            EXPECT_EQ(form.run("sleep 0.1; echo whole"), "whole\n");
            EXPECT_FALSE(none.ended_command());
        }
    }
    runner::stop_grace_ms = grace;
    EXPECT_FALSE(terminationAsked());
    {
        const runner::Bound bound(50);
        EXPECT_EQ(executeCommand("exec sleep 600", false, false, nullptr), 1);
        EXPECT_TRUE(bound.ended_command());
    }
}

} // namespace

}  // namespace runner_test
}  // namespace
