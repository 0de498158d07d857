// The package tools at work, as their locks show them: the holder of one of
// dpkg's, apt's or rpm's lock files, named by its program name and process
// id, or the living process that zypp's lock file names. A free lock file,
// a pid file of an ended process or one written before its process started
// (a number given again) count as no tool. The lock files live in the
// test's own tree that stands in for the machine's root.
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "system/package_locks.h"
#include "tests/support/test_support.h"

namespace {

struct Case {
    const char* what;
    const char* lock;     // the lock file the stand-in holds, below the root; null: none
    const char* program;  // the stand-in's name; null: no stand-in
    // What is written to zypp's pid file: "" none, "pid" the stand-in's
    // process id, "old pid" the same with a time of writing a day before
    // the stand-in started, "ended" a process that has ended, else as is.
    std::string zypp;
    bool found;  // the stand-in is reported
};

class RootOfTheTest {
public:
    RootOfTheTest() : saved_(package_locks::root) {
        for (const char* d : {"/var/lib/dpkg", "/var/lib/apt/lists", "/var/cache/apt/archives", "/var/lib/rpm", "/run"})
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
        {"zypper named in zypp's lock", nullptr, "zypper", "pid", true},
        {"zypp's lock of an ended process", nullptr, "zypper", "ended", false},
        {"zypp's lock older than the process of its number", nullptr, "zypper", "old pid", false},
        {"zypp's lock holding no number", nullptr, "zypper", "zypper\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RootOfTheTest root;
        std::unique_ptr<testsupport::ToolStandIn> tool;
        if (c.program) {
            tool.reset(new testsupport::ToolStandIn(c.program, c.lock ? root.file(c.lock) : std::string()));
            ASSERT_GT(tool->pid(), 0);
        }
        if (!c.zypp.empty()) {
            const std::string pidFile = root.file("/run/zypp.pid");
            if (c.zypp == "pid" || c.zypp == "old pid") {
                testsupport::write_file(pidFile, std::to_string(tool->pid()) + "\n");
            } else if (c.zypp == "ended") {
                testsupport::write_file(pidFile, std::to_string(endedProcess()) + "\n");
            } else {
                testsupport::write_file(pidFile, c.zypp);
            }
            if (c.zypp == "old pid") {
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
