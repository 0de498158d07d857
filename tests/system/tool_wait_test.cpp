// The wait for another package tool at work: a root process that holds
// dpkg's, apt's or rpm's lock (a stand-in under the tool's name, or under
// another) or that zypp's lock file names is waited for, named on the console and in the log and as
// the current stage's text in the status record, until it ends; a stop ends
// the wait as the stop, and a tool still at work after the setting's time
// ends it naming the tool and its process. A step that fails while a tool
// holds a lock runs again after it. Each case runs in private mount and IPC
// namespaces (the status record and its lock file are the case's own); the
// lock files live in the case's own tree.
#include "system/tool_wait.h"

#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/log.h"
#include "common/stop.h"
#include "messages/messages.h"
#include "system/options.h"
#include "system/package_locks.h"
#include "system/progress.h"
#include "tests/support/patience.h"
#include "tests/support/test_support.h"

namespace {
namespace tool_wait_test {

namespace {

// The tree standing in for the machine's root, with the lock files a
// machine with dpkg, apt and rpm has, free.
class LockTree {
public:
    LockTree() {
        for (const char* d : {"/var/lib/dpkg", "/var/lib/apt/lists", "/var/cache/apt/archives", "/var/lib/rpm", "/run"})
            testsupport::mkdirs(dir_.path() + d);
        for (const char* f : {"/var/lib/dpkg/lock-frontend", "/var/lib/dpkg/lock", "/var/lib/apt/lists/lock",
                              "/var/cache/apt/archives/lock", "/var/lib/rpm/.rpm.lock"})
            testsupport::write_file(dir_.path() + f, "");
        package_locks::root = dir_.path();
    }
    ~LockTree() { package_locks::root.clear(); }
    std::string file(const std::string& below) const { return dir_.path() + below; }

private:
    testsupport::TempDir dir_;
};

// A tool at work as the case makes it: a stand-in holding `lock`, or one
// that zypp's lock file names and that holds it open, as libzypp does.
struct Holder {
    const char* what;
    const char* program;
    const char* lock;  // below the tree; null: named in /run/zypp.pid
};

const Holder holders[] = {
    {"the administrator's dpkg -i", "dpkg", "/var/lib/dpkg/lock-frontend"},
    {"apt-get install between its calls of dpkg", "apt-get", "/var/lib/dpkg/lock"},
    {"apt-get update", "apt-get", "/var/lib/apt/lists/lock"},
    {"rpm's transaction", "rpm", "/var/lib/rpm/.rpm.lock"},
    {"another zypper", "zypper", nullptr},
    {"YaST, named in zypp's lock file", "y2base", nullptr},
    {"a root program of another name holding dpkg's lock", "fleet-agent", "/var/lib/dpkg/lock-frontend"},
};

std::unique_ptr<testsupport::ToolStandIn> startTool(const LockTree& tree, const Holder& holder) {
    std::unique_ptr<testsupport::ToolStandIn> tool(
        new testsupport::ToolStandIn(holder.program, tree.file(holder.lock ? holder.lock : "/run/zypp.pid")));
    if (!holder.lock) testsupport::write_file(tree.file("/run/zypp.pid"), std::to_string(tool->pid()) + "\n");
    return tool;
}

std::string stageTitle() {
    StatusShm shm;
    const status_record_t* r = shm.record();
    return std::string(r->stage_title, ::strnlen(r->stage_title, sizeof r->stage_title));
}

std::string waitingText(const Holder& holder, pid_t pid) {
    return testsupport::formatted("package_tool_wait", holder.program, std::to_string(pid));
}

// What the log's capture (the lines at level 0 and 1, as the web console
// shows them) took during the case.
class Capture {
public:
    Capture() { Log::capture = &text_; }
    ~Capture() { Log::capture = nullptr; }
    std::string text() {
        Log lock(5);  // holds the log's mutex while the text is read
        return text_.str();
    }

private:
    std::ostringstream text_;
};

// Sets the test settings of one case: a short poll, the given bound.
void settings(long bound) {
    package_locks::wait_poll_ms = 20;
    Options::instance().packageToolsWait = bound;
    resetTermination();
    Progress().beginRun();
    Progress().stage(1, 0);
}

} // namespace

// Whatever lock the tool holds, the run waits for it, saying whom it waits
// for in the log and in the status record while it waits, and goes on once
// the tool has ended, with the stage's own text back. Without a tool the
// wait says nothing and returns at once.
TEST(ToolWait, WaitsForTheToolAtWorkNamingIt) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs root to make namespaces";
    for (const Holder& holder : holders) {
        SCOPED_TRACE(holder.what);
        EXPECT_EQ(0, testsupport::run_isolated([&holder] {
            const LockTree tree;
            settings(3600);
            Capture capture;
            const std::string ownTitle = stageTitle();
            CHILD_ASSERT(!package_locks::wait_while_busy());
            CHILD_ASSERT(capture.text().empty());

            std::unique_ptr<testsupport::ToolStandIn> tool = startTool(tree, holder);
            const std::string waiting = waitingText(holder, tool->pid());
            bool seen = false;
            std::thread watcher([&] {
                seen = testsupport::wait_until([&] { return stageTitle() == waiting; });
                tool->end();
            });
            const bool waited = package_locks::wait_while_busy();
            watcher.join();
            CHILD_ASSERT(waited);
            CHILD_ASSERT(seen);
            CHILD_ASSERT(testsupport::occurrences(capture.text(), waiting + "\n") == 1);
            CHILD_ASSERT(stageTitle() == ownTitle);
        }));
    }
}

// A tool still at work after the setting's time ends the run naming it and
// its process and its own remedy alone, with the stage's own text back; a
// stop during the wait ends it as the stop, at once, saying what the run
// waited for, and the record keeps it.
TEST(ToolWait, TheBoundAndTheStopEndTheWait) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs root to make namespaces";
    const struct {
        const char* what;
        long bound;      // seconds
        bool stop;       // SIGTERM comes once the record shows the wait
    } cases[] = {
        {"past the bound", 1, false},
        {"a bound of none", 0, false},
        {"a stop", 3600, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(0, testsupport::run_isolated([&c] {
            const LockTree tree;
            settings(c.bound);
            const Holder& holder = holders[0];
            std::unique_ptr<testsupport::ToolStandIn> tool = startTool(tree, holder);
            const std::string ownTitle = stageTitle();
            std::thread stopper([&] {
                if (!c.stop) return;
                if (testsupport::wait_until([&] { return stageTitle() == waitingText(holder, tool->pid()); }))
                    requestTermination(SIGTERM);
            });
            std::string message, report;
            try {
                stop_answered([] { package_locks::wait_while_busy(); });
            } catch (const error& e) {
                message = e.message();
                report = e.report();
            }
            stopper.join();
            if (c.stop) {
                // The answer says what the run waited for when it stopped.
                CHILD_ASSERT(message == terminationText(SIGTERM) + "\n" + waitingText(holder, tool->pid()) + "\n");
            } else {
                // Its own remedy alone: no stock advice after it.
                const std::string named = (message_format("err_package_tool_busy") % holder.program % tool->pid() %
                                           c.bound).str();
                CHILD_ASSERT(message == named + "\n");
                CHILD_ASSERT(report == message);
            }
            // The tool was not touched: it still works.
            CHILD_ASSERT(package_locks::at_work().pid == tool->pid());
            CHILD_ASSERT(stageTitle() == (c.stop ? waitingText(holder, tool->pid()) : ownTitle));
            resetTermination();
        }));
    }
}

// A process that only answers a query waits like a run, saying so in the
// log, and leaves the last run's record as it is.
TEST(ToolWait, AQueryWaitsLeavingTheLastRunsRecord) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs root to make namespaces";
    EXPECT_EQ(0, testsupport::run_isolated([] {
        const LockTree tree;
        settings(3600);
        Progress().fail("the last installation failed");
        const std::string lastTitle = stageTitle();
        Progress::keepLastRunsRecord();
        Capture capture;
        std::unique_ptr<testsupport::ToolStandIn> tool = startTool(tree, holders[0]);
        const std::string waiting = waitingText(holders[0], tool->pid());
        bool seen = false;
        std::thread watcher([&] {
            seen = testsupport::wait_until([&] { return testsupport::contains(capture.text(), waiting); });
            tool->end();
        });
        const bool waited = package_locks::wait_while_busy();
        watcher.join();
        CHILD_ASSERT(waited && seen);
        CHILD_ASSERT(stageTitle() == lastTitle);
        StatusShm shm;
        CHILD_ASSERT(shm.record()->failed == 1);
        CHILD_ASSERT(std::string(shm.record()->error_text) == "the last installation failed");
    }));
}

// A step that fails because another tool took the lock after the look runs
// again once that tool has ended; one that fails with no tool at work is a
// failure of its own, not run again; one that goes on failing while tools
// come and go is run a few times only.
TEST(ToolWait, AStepRefusedForAToolsLockRunsAgainAfterIt) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs root to make namespaces";
    const struct {
        const char* what;
        int toolTakesLockOnRun;  // the run of the step during which a tool takes the lock; 0 none
        int failingRuns;         // the step fails on its first runs
        bool result;
        int runs;
    } cases[] = {
        {"refused for the lock a tool took", 1, 1, true, 2},
        {"a failure with no tool at work", 0, 5, false, 1},
        {"a success", 0, 0, true, 1},
        {"failing whatever comes", 1, 100, false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(0, testsupport::run_isolated([&c] {
            const LockTree tree;
            settings(3600);
            std::unique_ptr<testsupport::ToolStandIn> tool;
            std::thread ender;
            int runs = 0;
            const bool result = package_locks::run_when_free([&] {
                ++runs;
                if (runs == c.toolTakesLockOnRun) {
                    tool = startTool(tree, holders[0]);
                    // The tool ends once the run waits for it.
                    ender = std::thread([&] {
                        testsupport::wait_until([&] { return stageTitle() == waitingText(holders[0], tool->pid()); });
                        tool->end();
                    });
                }
                return runs > c.failingRuns;
            });
            if (ender.joinable()) ender.join();
            CHILD_ASSERT(result == c.result);
            CHILD_ASSERT(runs == c.runs);
        }));
    }
}

}  // namespace tool_wait_test
}  // namespace
