// The package tools at work, as their locks show them: root's holder of a
// write lock on one of dpkg's, apt's or rpm's lock files, whatever its
// program, named by its executable and process id, or the living root
// process that zypp's pid file names and that holds it open, whatever the
// times (or the yum that yum's names). A free lock file, a read lock,
// another user's process, a pid file of an ended process, zypp's file that
// its process does not hold open or yum's written before its process
// started (a number given again) count as no tool. The
// lock files live in the test's own tree that stands in for the machine's
// root; every case runs with a /tmp of its own (the run record lies there).
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "system/lock.h"
#include "system/package_locks.h"
#include "tests/support/test_support.h"

namespace {
namespace package_locks_test {

namespace {

struct Case {
    const char* what;
    const char* lock;     // the lock file the stand-in holds, below the root; null: none
    const char* program;  // the stand-in's name; null: no stand-in
    // What is written to zypp's pid file: "" none, "pid" the stand-in's
    // process id, "old pid" the same with a time of writing a day before
    // the stand-in started, "ended" a process that has ended, else as is;
    // "yum pid" and "old yum pid" the same in yum's pid file.
    std::string zypp;
    bool found;  // the stand-in is reported
};

class RootOfTheTest {
public:
    explicit RootOfTheTest(const std::string& parent = std::string())
        : dir_(parent.empty() ? testsupport::TempDir() : testsupport::TempDir(parent)), saved_(package_locks::root) {
        // Every user may reach it, as the machine's root.
        ::chmod(dir_.path().c_str(), 0755);
        for (const char* d : {"/var/lib/dpkg", "/var/lib/apt/lists", "/var/cache/apt/archives", "/var/lib/rpm", "/run",
                              "/var/run"})
            testsupport::mkdirs(dir_.path() + d);
        package_locks::root = dir_.path();
        // The lock files are there whether or not a tool holds them, as on
        // a machine with dpkg and rpm.
        for (const char* f : {"/var/lib/dpkg/lock-frontend", "/var/lib/dpkg/lock", "/var/lib/apt/lists/lock",
                              "/var/cache/apt/archives/lock", "/var/lib/rpm/.rpm.lock"})
            testsupport::write_file(dir_.path() + f, "");
    }
    ~RootOfTheTest() { package_locks::root = saved_; }
    std::string file(const std::string& below) const { return dir_.path() + below; }

private:
    testsupport::TempDir dir_;
    std::string saved_;
};

// A process id that no process has: one of a child that has ended.
pid_t endedProcess() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

} // namespace

TEST(PackageLocks, ToolsAtWorkAreNamedByTheirLocks) {
    const std::vector<Case> cases = {
        {"no tool", nullptr, nullptr, "", false},
        {"apt-get holds dpkg's frontend lock", "/var/lib/dpkg/lock-frontend", "apt-get", "", true},
        {"dpkg holds its database lock", "/var/lib/dpkg/lock", "dpkg", "", true},
        {"apt-get fetches packages", "/var/cache/apt/archives/lock", "apt-get", "", true},
        {"apt-get update", "/var/lib/apt/lists/lock", "apt-get", "", true},
        {"rpm's transaction", "/var/lib/rpm/.rpm.lock", "rpm", "", true},
        {"a program that holds no lock", nullptr, "apt-get", "", false},
        {"zypper named in zypp's lock, holding it open", "/run/zypp.pid", "zypper", "pid", true},
        {"the same, the file written a day before it started (the clock stepped since)", "/run/zypp.pid", "zypper",
         "old pid", true},
        {"zypp's lock naming a living zypper, written after it started", nullptr, "zypper", "pid", true},
        {"zypp's lock older than the process of its number, not held open", nullptr, "zypper", "old pid", false},
        {"zypp's lock of an ended process", nullptr, "zypper", "ended", false},
        {"zypp's lock holding no number", "/run/zypp.pid", "zypper", "zypper\n", false},
        {"zypp's lock naming another root program (YaST's)", "/run/zypp.pid", "y2base", "pid", true},
        {"zypp's lock naming process 1", nullptr, nullptr, "1\n", false},
        {"yum named in yum's pid file", nullptr, "yum", "yum pid", true},
        {"yum's pid file older than the process of its number", nullptr, "yum", "old yum pid", false},
        {"yum's pid file naming zypper", nullptr, "zypper", "yum pid", false},
        {"a root program of no package tool's name holding dpkg's lock", "/var/lib/dpkg/lock", "fleet-agent", "",
         true},
        {"the same on rpm's lock", "/var/lib/rpm/.rpm.lock", "PackageKit-daemon", "", true},
    };
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs root to make namespaces";
    EXPECT_EQ(0, testsupport::run_isolated([&] {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RootOfTheTest root;
        std::unique_ptr<testsupport::ToolStandIn> tool;
        if (c.program) {
            tool.reset(new testsupport::ToolStandIn(c.program, c.lock ? root.file(c.lock) : std::string()));
            ASSERT_GT(tool->pid(), 0);
        }
        if (!c.zypp.empty()) {
            const bool yum = c.zypp == "yum pid" || c.zypp == "old yum pid";
            const std::string pidFile = root.file(yum ? "/var/run/yum.pid" : "/run/zypp.pid");
            if (c.zypp == "pid" || c.zypp == "old pid" || yum) {
                testsupport::write_file(pidFile, std::to_string(tool->pid()) + "\n");
            } else if (c.zypp == "ended") {
                testsupport::write_file(pidFile, std::to_string(endedProcess()) + "\n");
            } else {
                testsupport::write_file(pidFile, c.zypp);
            }
            if (c.zypp == "old pid" || c.zypp == "old yum pid") {
                struct timeval day_before[2];
                ::gettimeofday(&day_before[0], nullptr);
                day_before[0].tv_sec -= 86400;
                day_before[1] = day_before[0];
                ASSERT_EQ(::utimes(pidFile.c_str(), day_before), 0);
            }
        }
        const package_locks::tool found = package_locks::at_work();
        if (c.found) {
            EXPECT_EQ(found.pid, tool->pid());
            EXPECT_EQ(found.name, c.program);
        } else {
            EXPECT_FALSE(found) << found.name << " " << found.pid;
        }
        // Once the tool has ended, its lock no longer counts.
        if (tool) tool->end();
        EXPECT_FALSE(package_locks::at_work());
    }
    }));
}

// Without the lock files (a machine without dpkg or rpm) no tool is at work,
// and nothing is made.
TEST(PackageLocks, MissingLockFilesAreNoTool) {
    testsupport::TempDir empty;
    const std::string saved = package_locks::root;
    package_locks::root = empty.path();
    EXPECT_FALSE(package_locks::at_work());
    package_locks::root = saved;
    EXPECT_EQ(testsupport::shell("ls -A " + empty.path()), "");
}

// The texts the checks read: zypp's lock file (a process id alone on its
// line) and a process's /proc stat line (the start after 19 more fields,
// following the last parenthesis, whatever the program's name holds).
TEST(PackageLocks, LockFileAndProcessTexts) {
    const struct {
        const char* text;
        long pid;
    } lockFiles[] = {
        {"4242\n", 4242}, {" 4242 \n", 4242}, {"4242", 4242}, {"", 0},           {"\n", 0},
        {"zypper\n", 0},  {"42a\n", 0},       {"-42\n", 0},   {"4242\n17\n", 0}, {"123456789012345678901234\n", 0},
    };
    for (const auto& c : lockFiles) EXPECT_EQ(package_locks::pid_in_lock_file(c.text), c.pid) << c.text;

    const std::string fields = " 1 4242 4242 0 -1 4194304 91 0 0 0 0 0 0 0 20 0 1 0 123456 8531968 132\n";
    const struct {
        std::string stat;
        long long ticks;
    } stats[] = {
        {"4242 (sleep) S" + fields, 123456},
        {"4242 (a) (b) R" + fields, 123456},
        {"4242 (sleep) D" + fields, 123456},
        {"4242 (sleep) Z" + fields, -1},
        {"4242 (sleep) X" + fields, -1},
        {"4242 (sleep) S 1 4242 4242 0 -1\n", -1},
        {"4242 (sleep) S 1 4242 4242 0 -1 4194304 91 0 0 0 0 0 0 0 20 0 1 0 12x456 8531968\n", -1},
        {"4242 sleep S" + fields, -1},
        {"", -1},
    };
    for (const auto& c : stats) EXPECT_EQ(package_locks::start_ticks(c.stat), c.ticks) << c.stat;
    EXPECT_GT(package_locks::start_ticks(testsupport::read_file("/proc/self/stat")), 0);
}

// rpm's lock binds neither apt-get nor dpkg: where dpkg keeps the packages
// (its status file is there) a root rpm at work is no tool to wait for,
// while dpkg's holder still is.
TEST(PackageLocks, RpmsLockCountsOnlyWhereDpkgKeepsNoPackages) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs root to make namespaces";
    EXPECT_EQ(0, testsupport::run_isolated([] {
        const RootOfTheTest root;
        testsupport::write_file(root.file("/var/lib/dpkg/status"), "");
        {
            testsupport::ToolStandIn rpm("rpm", root.file("/var/lib/rpm/.rpm.lock"));
            ASSERT_GT(rpm.pid(), 0);
            EXPECT_FALSE(package_locks::at_work());
        }
        testsupport::ToolStandIn dpkg("dpkg", root.file("/var/lib/dpkg/lock"));
        EXPECT_EQ(package_locks::at_work().pid, dpkg.pid());
    }));
}

namespace {

// A program run by python3 from a script of the given name (as
// unattended-upgrade is), as the user `uid`: it renames itself (its comm)
// when asked, takes a read, write or open file description's write lock
// ("description") on `lock` ("-": none) or starts a second such script
// that takes it, and waits.
const char* const script_tool = R"PY(import fcntl, struct, subprocess, sys, time
lock, kind, comm, child = sys.argv[1:5]
if comm != '-':
    with open('/proc/self/comm', 'w') as f:
        f.write(comm)
if child != '-':
    p = subprocess.Popen([sys.executable, child, lock, kind, '-', '-'], stdout=subprocess.PIPE)
    p.stdout.readline()
elif lock != '-':
    f = open(lock, 'r' if kind == 'read' else 'r+')
    if kind == 'description':
        # A lock of the open file description, whose holder no lock query names.
        fcntl.fcntl(f, fcntl.F_OFD_SETLK, struct.pack('hhqqi', fcntl.F_WRLCK, 0, 0, 0, 0))
    else:
        fcntl.lockf(f, fcntl.LOCK_SH if kind == 'read' else fcntl.LOCK_EX)
sys.stdout.write('ready\n')
sys.stdout.flush()
time.sleep(600)
)PY";

class ScriptTool {
public:
    ScriptTool(const std::string& dir, const std::string& name, const std::string& lock, const std::string& kind,
               uid_t uid, const std::string& comm, const std::string& child) {
        const std::string script = dir + "/" + name;
        testsupport::write_file(script, script_tool);
        std::string childScript = "-";
        if (!child.empty()) {
            childScript = dir + "/" + child;
            testsupport::write_file(childScript, script_tool);
        }
        int ready[2];
        if (::pipe(ready) != 0) return;
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::dup2(ready[1], 1);
            ::close(ready[0]);
            ::close(ready[1]);
            if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                             ::setresuid(uid, uid, uid) != 0))
                ::_exit(126);
            ::execlp("python3", "python3", script.c_str(), lock.c_str(), kind.c_str(), comm.c_str(),
                     childScript.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(ready[1]);
        char line[8] = {0};
        ssize_t n;
        while ((n = ::read(ready[0], line, 6)) < 0 && errno == EINTR) {
        }
        ::close(ready[0]);
        if (n != 6 || std::string(line, 6) != "ready\n") {
            ADD_FAILURE() << "the script " << name << " did not start";
            end();
        }
    }
    ~ScriptTool() { end(); }
    pid_t pid() const { return pid_; }
    void end() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        int status;
        ::waitpid(pid_, &status, 0);
        pid_ = 0;
    }

private:
    pid_t pid_ = 0;
};

} // namespace

// Every root process holding a lock for writing counts (on dpkg's frontend
// lock, which apt-get will not take while any lock is held on it, a read
// lock too; a lock of an open file description as well), named by what it
// runs: the interpreter as called and its script with its path
// (unattended-upgrade's python3, any other script), the tool that started
// the holder (zypper for its rpm), or the interpreter alone where the
// script's name cannot be shown; never by what it calls itself (its comm,
// a line break in it). Another user's lock and a read lock elsewhere count
// for nothing.
TEST(PackageLocks, OnlyRootsToolsHoldingAWriteLockCount) {
    struct Case {
        const char* what;
        const char* script;  // the script's name
        const char* lock;
        const char* kind;   // "read", "write" or "description"
        uid_t uid;
        std::string comm;   // what it renames itself to; "-": nothing
        const char* child;  // the script it starts to hold the lock; "": none
        const char* named;  // the script of the tool reported; null: none; "": the interpreter alone
    };
    const std::vector<Case> cases = {
        {"unattended-upgrade's python3 holding dpkg's lock", "unattended-upgrade", "/var/lib/dpkg/lock", "write", 0,
         "-", "", "unattended-upgrade"},
        {"root's read lock on dpkg's frontend lock", "apt-job.py", "/var/lib/dpkg/lock-frontend", "read", 0, "-", "",
         "apt-job.py"},
        {"root's lock of an open file description on dpkg's frontend lock", "apt-job.py",
         "/var/lib/dpkg/lock-frontend", "description", 0, "-", "", "apt-job.py"},
        {"the same on dpkg's lock", "holder", "/var/lib/dpkg/lock", "description", 0, "-", "", "holder"},
        {"another user's read lock on dpkg's frontend lock", "apt-get", "/var/lib/dpkg/lock-frontend", "read", 65534,
         "-", "", nullptr},
        {"root's rpm holding its lock", "rpm", "/var/lib/rpm/.rpm.lock", "write", 0, "-", "", "rpm"},
        {"rpm that zypper started", "zypper", "/var/lib/rpm/.rpm.lock", "write", 0, "-", "rpm", "zypper"},
        {"another user's read lock on rpm's lock, named zypper", "zypper", "/var/lib/rpm/.rpm.lock", "read", 65534,
         "zypper", "", nullptr},
        {"another user's write lock on a lock file it may write", "apt-get", "/var/lib/dpkg/lock-frontend", "write",
         65534, "-", "", nullptr},
        {"root's read lock on rpm's lock", "rpm", "/var/lib/rpm/.rpm.lock", "read", 0, "-", "", nullptr},
        {"a root script of another program holding dpkg's lock", "holder", "/var/lib/dpkg/lock", "write", 0, "-", "",
         "holder"},
        {"a root process of another program", "holder", "/var/lib/rpm/.rpm.lock", "write", 0, "-", "", "holder"},
        {"a root process that calls itself zypper", "holder", "/var/lib/rpm/.rpm.lock", "write", 0, "zypper", "",
         "holder"},
        {"a root process that calls itself zypper with a line break", "holder", "/var/lib/rpm/.rpm.lock", "write", 0,
         "zypper\nBUSY: x", "", "holder"},
        {"a script named with a line break", "zyp\nper", "/var/lib/rpm/.rpm.lock", "write", 0, "-", "", ""},
    };
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs root to make namespaces";
    if (testsupport::shell("command -v python3") == "") GTEST_SKIP() << "needs python3";
    EXPECT_EQ(0, testsupport::run_with_open_dir([&](const std::string& open) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            testsupport::TempDir scripts(open);
            ::chmod(scripts.path().c_str(), 0755);
            const RootOfTheTest root(open);
            // The other user may write the lock file it locks for writing.
            if (c.uid != 0 && std::string(c.kind) == "write") ::chmod(root.file(c.lock).c_str(), 0666);
            ScriptTool tool(scripts.path(), c.script, root.file(c.lock), c.kind, c.uid, c.comm, c.child);
            ASSERT_GT(tool.pid(), 0);
            const package_locks::tool found = package_locks::at_work();
            if (c.named) {
                // python3 as it was called, not the executable (python3.11).
                std::string named = "python3";
                if (*c.named) named += " " + scripts.path() + "/" + c.named;
                EXPECT_EQ(found.name, named);
                EXPECT_EQ(found.pid, tool.pid());
            } else {
                EXPECT_FALSE(found) << found.name << " " << found.pid;
            }
            EXPECT_FALSE(found.killed_runs);
        }
    }));
}

// A tool is the killed run's when that run started it: it carries the
// run's mark (what the run starts inherits it) and the run never recorded
// its end. The administrator's tool started afterwards is another tool at
// work; a killed run's tool is named before it.
TEST(PackageLocks, AKilledRunsToolIsOneItStarted) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs root to make namespaces";
    EXPECT_EQ(0, testsupport::run_isolated([] {
        const RootOfTheTest root;
        run_record::begin();
        {
            testsupport::ToolStandIn aptGet("apt-get", root.file("/var/lib/dpkg/lock-frontend"));
            const package_locks::tool found = package_locks::at_work();
            EXPECT_EQ(found.name, "apt-get");
            EXPECT_EQ(found.pid, aptGet.pid());
            EXPECT_TRUE(found.killed_runs);
        }
        {
            // The run's zypper, named by zypp's pid file, comes before the
            // rpm of the administrator's shell (no mark) on rpm's lock.
            testsupport::ToolStandIn zypper("zypper", root.file("/run/zypp.pid"));
            testsupport::write_file(root.file("/run/zypp.pid"), std::to_string(zypper.pid()) + "\n");
            const std::string mark = ::getenv(run_record::environment_name);
            ::unsetenv(run_record::environment_name);
            testsupport::ToolStandIn rpm("rpm", root.file("/var/lib/rpm/.rpm.lock"));
            package_locks::tool found = package_locks::at_work();
            EXPECT_EQ(found.name, "zypper");
            EXPECT_EQ(found.pid, zypper.pid());
            EXPECT_TRUE(found.killed_runs);
            zypper.end();
            found = package_locks::at_work();
            EXPECT_EQ(found.name, "rpm");
            EXPECT_EQ(found.pid, rpm.pid());
            EXPECT_FALSE(found.killed_runs);
            ::setenv(run_record::environment_name, mark.c_str(), 1);
        }
        // Once the run has recorded its end, its tools are no killed run's.
        testsupport::ToolStandIn dpkg("dpkg", root.file("/var/lib/dpkg/lock"));
        EXPECT_TRUE(package_locks::at_work().killed_runs);
        run_record::end();
        const package_locks::tool found = package_locks::at_work();
        EXPECT_EQ(found.name, "dpkg");
        EXPECT_FALSE(found.killed_runs);
    }));
}

// The readers of /proc: the parent in a stat line, root in a status text,
// a process's name from its executable and arguments (an interpreter's
// script; nothing that could not be shown), an entry of an environment.
TEST(PackageLocks, ProcessTexts) {
    const std::string fields = " 1 4242 4242 0 -1 4194304 91 0 0 0 0 0 0 0 20 0 1 0 123456 8531968 132\n";
    EXPECT_EQ(package_locks::parent_of("4242 (a) b) S" + fields), 1);
    EXPECT_EQ(package_locks::parent_of("4242 (sleep) S"), 0);
    EXPECT_EQ(package_locks::parent_of("4242 (sleep) S x"), 0);

    const struct {
        const char* status;
        bool root;
    } statuses[] = {
        {"Name:\tdpkg\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\n", true},
        {"Name:\tzypper\nUid:\t65534\t65534\t65534\t65534\n", false},
        {"Uid:\t65534\t0\t0\t0\n", false},
        {"Uid:\t0\t65534\t0\t0\n", false},
        {"Name:\tx\n", false},
        {"Uid:\t\n", false},
        {"", false},
    };
    for (const auto& c : statuses) EXPECT_EQ(package_locks::runs_as_root(c.status), c.root) << c.status;

    using std::string;
    using namespace std::string_literals;
    const struct {
        string executable;
        string arguments;  // NUL-separated
        string name;
    } programs[] = {
        {"/usr/bin/apt-get", "apt-get\0install\0"s, "apt-get"},
        {"/usr/bin/python3.11", "/usr/bin/python3\0/usr/bin/unattended-upgrade\0"s,
         "unattended-upgrade"},
        {"/usr/bin/python3.11", "python3\0-u\0-E\0/usr/bin/yum\0install\0"s, "yum"},
        {"/usr/bin/python3", "python3\0-c\0import x\0"s, "python3"},
        {"/usr/bin/perl", "perl\0-w\0/usr/sbin/x\0"s, "x"},
        {"/bin/bash", "bash\0/usr/bin/apt.systemd.daily\0"s, "apt.systemd.daily"},
        {"/usr/bin/pythonista", "pythonista\0/x/zypper\0"s, "pythonista"},
        {"/usr/bin/zyp\nper", "", ""},
        {"/usr/bin/python3", "python3\0/tmp/a\x1b[2Jb\0"s, ""},
        {"/usr/bin/-rf", "", ""},
        {"", "", ""},
    };
    for (const auto& c : programs)
        EXPECT_EQ(package_locks::program_name(c.executable, c.arguments), c.name) << c.executable;

    // As the operator is told: the interpreter as called and the script
    // with its path, a relative one from the working folder.
    const struct {
        string executable;
        string arguments;
        string folder;
        string shown;
    } shown[] = {
        {"/usr/bin/apt-get", "apt-get\0install\0"s, "/", "apt-get"},
        {"/usr/bin/python3.11", "/usr/bin/python3\0/usr/bin/unattended-upgrade\0"s, "/",
         "python3 /usr/bin/unattended-upgrade"},
        {"/usr/bin/python3.11", "python3\0-u\0apt-job.py\0x\0"s, "/srv/jobs", "python3 /srv/jobs/apt-job.py"},
        {"/usr/bin/python3.11", "python3\0apt-job.py\0"s, "/", "python3 /apt-job.py"},
        {"/usr/bin/python3.11", "python3\0-c\0import x\0"s, "/", "python3"},
        {"/usr/bin/python3.11", "/opt/x\0/usr/bin/y\0"s, "/", "python3.11 /usr/bin/y"},
        {"/usr/bin/python3.11", "python3\0/tmp/a b\0"s, "/", "python3"},
        {"/bin/bash", "bash\0/usr/bin/apt.systemd.daily\0"s, "/", "bash /usr/bin/apt.systemd.daily"},
        {"/usr/bin/zyp\nper", "", "/", ""},
    };
    for (const auto& c : shown)
        EXPECT_EQ(package_locks::shown_program(c.executable, c.arguments, c.folder), c.shown) << c.arguments;

    const string environment = "PATH=/bin\0VC_INSTALLER_RUN=12.345\0HOME=/root"s;
    EXPECT_TRUE(package_locks::environment_holds(environment, "VC_INSTALLER_RUN=12.345"));
    EXPECT_TRUE(package_locks::environment_holds(environment, "HOME=/root"));
    EXPECT_FALSE(package_locks::environment_holds(environment, "VC_INSTALLER_RUN=12.34"));
    EXPECT_FALSE(package_locks::environment_holds(environment, "VC_INSTALLER_RUN=12.3456"));
    EXPECT_FALSE(package_locks::environment_holds(environment, ""));
    EXPECT_FALSE(package_locks::environment_holds("", "HOME=/root"));
}

}  // namespace package_locks_test
}  // namespace
