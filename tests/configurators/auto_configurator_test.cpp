/*
 * Checks that a system configurator runs its hooks only when its state allows it, and that
 * auto_configurator, which owns one, undoes its changes on exit or replacement. The test
 * configurators count hook calls, restore while the run is being stopped, or edit files and put
 * them back. As the holder deletes its configurator, results are kept outside it, in a record, a
 * list of steps or the files themselves. Stop cases run in a child process and file cases in an
 * overlaid /etc, which keeps their effects away from the other tests and the real system.
 */
#include "configurators/auto_configurator.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/error.h"
#include "common/stop.h"
#include "messages/messages.h"
#include "packages/package.h"
#include "system/execute.h"
#include "system/progress.h"
#include "tests/support/overlay.h"
#include "tests/support/test_support.h"

namespace {
namespace auto_configurator_test {

using testsupport::expect_error;

namespace {

// Counts the calls of its hooks into a shared record that outlives it.
struct Record {
    int configure = 0, prepare = 0, restore = 0, deleted = 0;
};

// Makes the protected hooks observable. The counters go up before a hook throws, so a failed
// attempt is counted as well.
class RecordingConfigurator : public SystemSpecificConfigurator {
public:
    explicit RecordingConfigurator(Record& record) : record(record) {}
    ~RecordingConfigurator() override { ++record.deleted; }
    void reconfigure() override {}
    Installer* createInstaller(checked_pointer<ComponentManager>) override { return nullptr; }

    bool failConfigure = false;
    bool failRestore = false;
    // Handed out for any package name and not owned; the test that sets it keeps the package on
    // its stack.
    Package* answer = nullptr;

protected:
    Package* queryPackage(const std::string&) override { return answer; }
    void doConfigure() override {
        ++record.configure;
        if (failConfigure) throw error(class_system, rep_none, sys_unsure, supp_maybe) << "configure failed";
    }
    void doPrepareSystem() override { ++record.prepare; }
    void doRestore() override {
        ++record.restore;
        if (failRestore) throw error(class_system, rep_none, sys_unsure, supp_maybe) << "restore failed";
    }

private:
    Record& record;
};

// Builds the expected internal error text from the build's revision and the source line that
// raises it. The line numbers passed by the tests must follow when the checks in the configurator
// move.
std::string internal_text(int line) {
    return "An internal error occured in velocamp, rev." + std::to_string(QV_BUILD_REVISION) +
           " SystemSpecificConfigurator, line " + std::to_string(line) + ".";
}

} // namespace

TEST(Configurator, WrappersRunTheirHooksOnce) {
    Record r;
    RecordingConfigurator c(r);
    // Nothing has been configured yet, so restore() must return without reaching the hook.
    c.restore();
    EXPECT_EQ(r.restore, 0);
    c.configure();
    // A second configure() is refused with an internal error before the hook runs, which is why
    // the count below stays at 1. prepareSystem() follows the same rule.
    expect_error([&] { c.configure(); }, internal_text(25), 3, 1, 1, 3);
    c.prepareSystem();
    expect_error([&] { c.prepareSystem(); }, internal_text(32), 3, 1, 1, 3);
    EXPECT_EQ(r.configure, 1);
    EXPECT_EQ(r.prepare, 1);
    EXPECT_TRUE(c.isConfigured());
    EXPECT_TRUE(c.isPrepared());
    // Restoring does not make the configurator unconfigured, otherwise the second call would be
    // skipped like the one at the start and the count would be 1.
    c.restore();
    c.restore();
    EXPECT_EQ(r.restore, 2);
}

TEST(Configurator, FailedConfigureRestoresAndStaysUnconfigured) {
    Record r;
    RecordingConfigurator c(r);
    c.failConfigure = true;
    // configure() runs the restore hook itself before passing the error on, so changes made
    // half-way are undone even though the configurator never counts as configured. The numbers 4,
    // 1, 2, 2 are what the test expects for class_system, rep_none, sys_unsure and supp_maybe.
    expect_error([&] { c.configure(); }, "configure failed", 4, 1, 2, 2);
    EXPECT_EQ(r.restore, 1);
    EXPECT_FALSE(c.isConfigured());
    // This call does nothing: the configurator is not configured and its cleanup has already run.
    c.restore();
    EXPECT_EQ(r.restore, 1);
    // A failing restore does not hide the configure error.
    c.failRestore = true;
    expect_error([&] { c.configure(); }, "configure failed", 4, 1, 2, 2);
    EXPECT_EQ(r.restore, 2);
    // A failed attempt does not block a later one, so configure() may be called again once the
    // cause is gone.
    c.failConfigure = false;
    c.configure();
    EXPECT_TRUE(c.isConfigured());
}

TEST(Configurator, FindSystemPackageNeedsConfigure) {
    Record r;
    RecordingConfigurator c(r);
    RPMPackage package("php", "5.1-1");
    c.answer = &package;
    // The answer is already set, so the error shows that the configured state is checked before
    // the query's result is returned.
    expect_error([&] { c.findSystemPackage("php"); }, Messages::get("err_sysconf_init"), 3, 1, 1, 3);
    c.configure();
    EXPECT_EQ(c.findSystemPackage("php"), &package);

    // The dummy is a usable configurator that finds nothing: after configure() its lookups give
    // null instead of failing, and its other steps pass quietly.
    auto_configurator::DummyConfigurator dummy;
    dummy.configure();
    EXPECT_EQ(dummy.findSystemPackage("php"), nullptr);
    EXPECT_EQ(dummy.createInstaller(nullptr), nullptr);
    dummy.prepareSystem();
    dummy.restore();
}

// The restore on exit needs both the flag and a configured configurator; deletion happens in every
// case. In the last row the error must stay inside the holder's destructor, since letting it
// escape would end the process.
TEST(AutoConfigurator, HoldsResetsAndRestoresOnExit) {
    struct Case {
        const char* name;
        bool restoreOnExit, configured, failRestore;
        int restores;
    } cases[] = {
        {"restore on exit", true, true, false, 1},
        {"skip cleanup", false, true, false, 0},
        {"never configured", true, false, false, 0},
        {"restore throws", true, true, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Record r;
        {
            auto* held = new RecordingConfigurator(r);
            held->failRestore = c.failRestore;
            auto_configurator holder(held, c.restoreOnExit);
            EXPECT_EQ(holder.get(), held);
            if (c.configured) holder->configure();
        }
        // Read only after the inner scope has closed, because the holder's destructor does the
        // restoring and deleting.
        EXPECT_EQ(r.restore, c.restores);
        EXPECT_EQ(r.deleted, 1);
    }
}

TEST(AutoConfigurator, ResetReplacesAndRestoresTheOldOne) {
    // The records outlive the holders, whose configurators count into them
    // when the holders go.
    Record r, s;
    auto_configurator holder(nullptr, true);
    // A holder given null creates a dummy, so get() and the arrow operator have an object to work
    // on.
    SystemSpecificConfigurator* first = holder.get();
    ASSERT_NE(dynamic_cast<auto_configurator::DummyConfigurator*>(first), nullptr);
    holder.reset(nullptr);
    EXPECT_NE(dynamic_cast<auto_configurator::DummyConfigurator*>(holder.get()), nullptr);

    auto* a = new RecordingConfigurator(r);
    holder.reset(a);
    // Resetting to the pointer already held must change nothing; deleting it here would leave a
    // dangling for the configure() call below.
    holder.reset(a);
    EXPECT_EQ(r.deleted, 0);
    a->configure();
    // The old configurator is restored before it is deleted, so r ends with one of each.
    holder.reset(new RecordingConfigurator(s));
    EXPECT_EQ(r.restore, 1);
    EXPECT_EQ(r.deleted, 1);

    auto_configurator skipping(new RecordingConfigurator(r), false);
    skipping->configure();
    // With the flag false a replaced configurator is deleted without being restored: deleted goes
    // from 1 to 2 while restore stays at 1.
    skipping.reset(nullptr);
    EXPECT_EQ(r.restore, 1);
    EXPECT_EQ(r.deleted, 2);
}

namespace {

// A restore of three steps that meets the run's check points and reads a
// command's output (as apt's restore lists its index files), with a stop of
// the run asked during its first step, or by a configure that fails half-way;
// the steps done go to a record that outlives it.
class StoppedRestore : public SystemSpecificConfigurator {
public:
    explicit StoppedRestore(std::vector<std::string>& done) : done(done) {}
    void reconfigure() override {}
    Installer* createInstaller(checked_pointer<ComponentManager>) override { return nullptr; }

    bool stopInConfigure = false;
    bool stopInRestore = false;

protected:
    Package* queryPackage(const std::string&) override { return nullptr; }
    // Asks for the stop and then meets a check point, so configure() is left by a run_stop and the
    // cleanup begins with the stop already pending.
    void doConfigure() override {
        if (!stopInConfigure) return;
        requestTermination(SIGTERM);
        checkTermination();
    }
    void doRestore() override {
        if (stopInRestore) requestTermination(SIGTERM);
        for (const char* step : {"first", "second", "third"}) {
            // With a stop pending this would normally throw run_stop; inside a restore it has to
            // let the step go on.
            checkTermination();
            const std::vector<std::string> out = getCommandOutput("echo", step);
            done.push_back(out.empty() ? "<none>" : out.front());
        }
    }

private:
    std::vector<std::string>& done;
};

} // namespace

// Every restore runs to its end under a stop: no stop is raised inside it,
// its commands are not sent the stop and give their whole output; the stop
// stays the run's, raised by its next check point (or, after a configure
// that the stop ended, travelling on as the stop it is).
TEST(AutoConfigurator, RestoreRunsToItsEndUnderAStop) {
    const struct {
        const char* name;
        bool before, during, inConfigure;
    } cases[] = {
        {"stop before the restore", true, false, false},
        {"stop during the restore", false, true, false},
        {"stop ends the configure", false, false, true},
    };
    const std::vector<std::string> all = {"first", "second", "third"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A requested stop belongs to the whole process, so each case gets a child of its own, and
        // the conditions checked there are reported through its exit status.
        EXPECT_EQ(0, testsupport::run_in_child([&] {
            std::vector<std::string> done;
            auto* configurator = new StoppedRestore(done);
            configurator->stopInRestore = c.during;
            configurator->stopInConfigure = c.inConfigure;
            bool stopped = false;
            {
                auto_configurator holder(configurator, true);
                try {
                    holder->configure();
                } catch (const run_stop& stop) {
                    stopped = stop.signo() == SIGTERM;
                }
                CHILD_ASSERT(stopped == c.inConfigure);
                // The failed configure() has already restored by the time it throws, so all three
                // steps are present while the holder still exists.
                if (c.inConfigure) CHILD_ASSERT(done == all);
                // Empties the list so that the next comparison sees only the steps run by the
                // reset.
                done.clear();
                if (c.before) requestTermination(SIGTERM);
                holder.reset(nullptr);
                if (!c.inConfigure) CHILD_ASSERT(done == all);
            }
            // Here the stop has already come out of configure() as a run_stop, so there is no
            // later check point to test.
            if (c.inConfigure) return;
            try {
                // The restore held the stop back without consuming it, so this first check point
                // after it must raise it.
                checkTermination();
            } catch (const run_stop& stop) {
                stopped = stop.signo() == SIGTERM;
            }
            CHILD_ASSERT(stopped && isTerminated());
        }));
    }
}

// ------------------------------------------------------ system files

namespace {

// Changes files below /etc step by step and undoes each change it made,
// putting back content, mode and owner; fails after `failAfter` steps.
class FileConfigurator : public SystemSpecificConfigurator {
public:
    explicit FileConfigurator(int failAfter) : failAfter(failAfter) {}
    void reconfigure() override {}
    Installer* createInstaller(checked_pointer<ComponentManager>) override { return nullptr; }

protected:
    Package* queryPackage(const std::string&) override { return nullptr; }
    void doConfigure() override {
        // Each step() comes before a change, so failAfter 0 fails with nothing touched, 1 with the
        // list rewritten and 2 with the added file present too. At 3 all the calls pass.
        step();
        saved = testsupport::read_file(list);
        // Content, mode and owner are read before the first write, since they are gone afterwards.
        // The changes below touch all three, so a restore that put back only the content would be
        // noticed.
        stat(list.c_str(), &savedStat);
        testsupport::write_file(list, "deb http://127.0.0.1/ stable main\n");
        chmod(list.c_str(), 0600);
        EXPECT_EQ(chown(list.c_str(), 1, 1), 0);
        changedList = true;
        step();
        testsupport::write_file(added, "new\n");
        madeAdded = true;
        step();
    }
    // Undoes only what the flags say was done. Without them, a failure at the first step would
    // overwrite the list with an empty string.
    void doRestore() override {
        if (madeAdded) unlink(added.c_str());
        if (changedList) {
            testsupport::write_file(list, saved);
            // The mask keeps the permission bits and removes the file type that st_mode also
            // holds.
            chmod(list.c_str(), savedStat.st_mode & 07777);
            EXPECT_EQ(chown(list.c_str(), savedStat.st_uid, savedStat.st_gid), 0);
        }
        madeAdded = changedList = false;
    }

private:
    void step() {
        // Compares the number of earlier calls and then counts this one: with failAfter 1 the
        // first call compares 0 and passes, the second compares 1 and throws.
        if (done++ == failAfter) throw error(class_system, rep_none, sys_unsure, supp_maybe) << "stopped";
    }
    int failAfter;
    int done = 0;
    bool changedList = false, madeAdded = false;
    std::string saved;
    struct stat savedStat {};

public:
    const std::string list = "/etc/qv-overlay-test/sources.list";
    const std::string added = "/etc/qv-overlay-test/added.list";
};

} // namespace

TEST(AutoConfigurator, FailedConfigureLeavesTheSystemAsItWas) {
    // The test writes below /etc, so without isolation it is skipped rather than run on the real
    // system.
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    testsupport::OverlayOptions options;
    options.dirs = {"/etc"};
    options.tools = {{"apt-get", "echo stand-in \"$@\"\n"}};
    for (int failAfter : {0, 1, 2, 3}) {
        SCOPED_TRACE(failAfter);
        const int status = testsupport::run_overlaid(options, [&](const std::string& scratch) {
            // Confirms that the replaced apt-get is the one found, before anything relies on the
            // overlay.
            EXPECT_EQ(testsupport::shell("apt-get -y x"), "stand-in -y x\n");
            // rfind with position 0 tests for a prefix: HOME has to lie under /tmp/.
            EXPECT_EQ(std::string(getenv("HOME")).rfind("/tmp/", 0), 0u);
            EXPECT_FALSE(scratch.empty());
            mkdir("/etc/qv-overlay-test", 0755);
            testsupport::write_file("/etc/qv-overlay-test/sources.list", "deb http://127.0.0.1/ old main\n");
            chmod("/etc/qv-overlay-test/sources.list", 0644);
            const std::vector<std::string> files = {"/etc/qv-overlay-test/sources.list",
                                                    "/etc/qv-overlay-test/added.list"};
            // added.list does not exist yet, so the comparison also shows whether a restore leaves
            // that file behind.
            testsupport::Snapshot before(files);
            auto* configurator = new FileConfigurator(failAfter);
            {
                auto_configurator holder(configurator, true);
                if (failAfter < 3) {
                    EXPECT_THROW(holder->configure(), error);
                    // The files must be back as soon as configure() has thrown, while the holder
                    // is still alive.
                    EXPECT_EQ(before.diff(testsupport::Snapshot(files)), "");
                } else {
                    holder->configure();
                    // Shows that the snapshots do notice the changes, so the empty differences
                    // elsewhere mean something.
                    EXPECT_NE(before.diff(testsupport::Snapshot(files)), "");
                }
            }
            // For failAfter 3 this is where the undoing shows: the holder has just ended and
            // restored a fully configured system.
            EXPECT_EQ(before.diff(testsupport::Snapshot(files)), "");
        });
        EXPECT_EQ(status, 0);
    }
    // Nothing reached the real /etc.
    struct stat st;
    EXPECT_NE(lstat("/etc/qv-overlay-test", &st), 0);
}

}  // namespace auto_configurator_test
}  // namespace
