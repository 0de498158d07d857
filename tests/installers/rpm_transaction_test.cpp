// Install groups run as one librpm transaction in a forked child, against a
// real RPM database of the test's own (a temporary HOME whose .rpmmacros
// points rpm there), with packages built by rpmbuild that carry no files.

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/stop.h"
#include "components/component_manager.h"
#include "installers/installer.h"
#include "installers/rpm_transaction.h"
#include "messages/messages.h"
#include "packages/package.h"
#include "packages/repository.h"
#include "system/progress.h"
#include "system/utils.h"
#include "tests/components/component_fixture.h"
#include "tests/installers/rpm_root_fixture.h"
#include "tests/packages/tools/package_builders.h"
#include "tests/support/patience.h"
#include "tests/support/test_support.h"

namespace {
namespace rpm_transaction_test {

using testsupport::shell;
using testsupport::write_file;

namespace {

class ChildInstaller : public Installer {
public:
    ChildInstaller(Repository* repository, ComponentManager* components) : Installer(repository, components, nullptr) {}
    cpkgs_t& resolveAll() override { return resolvedList; }
    void installPackageGroup(cpkgs_t&) override {}
};

// A private RPM database and the packages built for one case.
class RpmSystem {
public:
    RpmSystem() {
        int status = 0;
        std::string out = testsupport::use_private_rpm_database(dir, &status);
        EXPECT_EQ(status, 0) << out;
        // What the scriptlets of the test packages need.
        preinstall({build("shell", "1", "Provides: /bin/sh\n")});
        // Never the machine's own database.
        out = shell("rpm --eval '%_dbpath'");
        EXPECT_EQ(out, dir.file("db") + "\n");
    }

    // Builds a noarch package with the extra header lines and scriptlet
    // sections; returns its file.
    std::string build(const std::string& name, const std::string& version, const std::string& header = "",
                      const std::string& scripts = "") {
        return fixture::build_rpm(dir, name, version, header, scripts);
    }

    // Enters package files into the database with the rpm tool.
    void preinstall(const std::vector<std::string>& files) {
        std::string cmd = "rpm -i --nodeps";
        for (const std::string& f : files) cmd += " " + shell_quote(f);
        int status = 0;
        std::string out = shell(cmd + " 2>&1", &status);
        ASSERT_EQ(status, 0) << out;
    }

    // name-version of every installed package, sorted.
    std::string installed() { return shell("rpm -qa --qf '%{NAME}-%{VERSION}\\n' | sort | tr '\\n' ' '"); }

    testsupport::TempDir dir;
};

// The repository's view: installed records ('s') and package files ('u').
struct Scene {
    Repository repository;
    ComponentManager manager;
    ChildInstaller installer{&repository, &manager};
    fixture::Packages packages;

    void installedRecord(const std::string& name, const std::string& version) {
        std::string r = fixture::record(name, version, "1");
        r.insert(r.size() - 3, "P:" + name + " = " + version + "-1\n");
        fixture::load(repository, r, 's');
    }
    const Package* file(const std::string& name, const std::string& version, const std::string& path) {
        Package* p = packages.add(name, version + "-1");
        p->setType('u');
        p->setFileName(path);
        repository.addPackage(p, nullptr);
        return p;
    }
    const Package* remover(const std::string& name) { return repository.addRemoverFor(name); }
};

void isolated(const std::function<void()>& body) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    EXPECT_EQ(testsupport::run_isolated([&] {
                  ::setenv("TMPDIR", "/tmp", 1);
                  ::alarm(testsupport::body_seconds);
                  body();
              }),
              0);
}

// The error of the call, or "" with a failure when there was none.
std::string thrown(const std::function<void()>& call, std::vector<int>* classification = nullptr) {
    try {
        call();
    } catch (const error& e) {
        if (classification) *classification = {e.e_class, e.e_rep, e.e_sys, e.e_supp};
        return e.message();
    }
    ADD_FAILURE() << "no error";
    return "";
}

} // namespace

TEST(RpmTransactionChild, RemovesAndAddsInOneTransaction) {
    isolated([] {
        RpmSystem sys;
        // "ghost" is installed, but the repository knows it only as an
        // offered package: its remover erases nothing.
        sys.preinstall({sys.build("old", "1"), sys.build("ghost", "1")});
        Scene s;
        s.installedRecord("old", "1");
        fixture::load(s.repository, fixture::record("ghost", "1", "1"), 'u');
        const std::string fresh = sys.build("fresh", "2", "Requires: ghost\nConflicts: old\n");
        cpkgs_t group = {s.remover("old"), s.file("fresh", "2", fresh), s.remover("ghost")};

        fixture::LogCapture log;
        s.installer.installWithRpmTransaction(group);
        EXPECT_EQ(sys.installed(), "fresh-2 ghost-1 shell-1 ");
        const std::string text = log.text();
        EXPECT_NE(text.find(Messages::get("installing_pkglist") + "\n"), std::string::npos);
        EXPECT_NE(text.find("package fresh-2-1.x86_64\n"), std::string::npos) << text;
        EXPECT_NE(text.find("Committing changes...\n"), std::string::npos) << text;
        EXPECT_NE(text.find("fresh-2-1.noarch\n"), std::string::npos) << text;
        EXPECT_NE(text.find("Installation with rpm transaction OK\n"), std::string::npos) << text;
    });
}

TEST(RpmTransactionChild, MissingDependencyFailsInTheChild) {
    isolated([] {
        RpmSystem sys;
        sys.preinstall({sys.build("old", "1")});
        Scene s;
        s.installedRecord("old", "1");
        cpkgs_t group = {s.remover("old"), s.file("needy", "1", sys.build("needy", "1", "Requires: nowhere-lib\n"))};

        fixture::LogCapture log;
        std::vector<int> classification;
        EXPECT_EQ(thrown([&] { s.installer.installWithRpmTransaction(group); }, &classification),
                  Messages::get("err_rpmtrans_failed") + "\n");
        EXPECT_EQ(classification, std::vector<int>({6, 1, 3, 3}));
        const std::string text = log.text();
        EXPECT_NE(text.find("nowhere-lib is needed by needy-1-1.noarch"), std::string::npos) << text;
        EXPECT_NE(text.find("ERROR: " + Messages::get("err_rpmtrans_check")), std::string::npos) << text;
        EXPECT_EQ(text.find("Committing changes..."), std::string::npos) << text;
        // Nothing was changed.
        EXPECT_EQ(sys.installed(), "old-1 shell-1 ");
    });
}

TEST(RpmTransactionChild, PackageSignedByAnUnknownKeyIsInstalled) {
    isolated([] {
        RpmSystem sys;
        sys.preinstall({sys.build("old", "1")});
        const std::string signedFile = sys.build("signed", "1");
        std::string log;
        ASSERT_TRUE(testtools::sign_rpm(sys.dir.path(), signedFile, &log)) << log;
        const std::string verified = shell("rpm -Kv " + shell_quote(signedFile) + " 2>&1");
        EXPECT_NE(verified.find("NOKEY"), std::string::npos) << verified;
        Scene s;
        s.installedRecord("old", "1");
        cpkgs_t group = {s.remover("old"), s.file("signed", "1", signedFile)};
        s.installer.installWithRpmTransaction(group);
        EXPECT_EQ(sys.installed(), "shell-1 signed-1 ");
    });
}

TEST(RpmTransactionChild, EveryInstalledInstanceIsErased) {
    isolated([] {
        RpmSystem sys;
        sys.preinstall({sys.build("multi", "1"), sys.build("multi", "2")});
        ASSERT_EQ(sys.installed(), "multi-1 multi-2 shell-1 ");
        Scene s;
        s.installedRecord("multi", "1");
        s.installedRecord("multi", "2");
        cpkgs_t group = {s.remover("multi"), s.file("single", "1", sys.build("single", "1"))};
        s.installer.installWithRpmTransaction(group);
        EXPECT_EQ(sys.installed(), "shell-1 single-1 ");
    });
}

TEST(RpmTransactionChild, TerminationRequestStopsTheChild) {
    isolated([] {
        RpmSystem sys;
        sys.preinstall({sys.build("old", "1")});
        Scene s;
        s.installedRecord("old", "1");
        // The request comes while the scriptlet runs; the child stops at
        // the safe point after it.
        cpkgs_t group = {s.remover("old"), s.file("slow", "1", sys.build("slow", "1", "",
                                                                           "%pre\ntouch /tmp/pre.started\nsleep 10\n"))};

        // The wait allocates nothing: the fork may happen in the middle of
        // it, and the child must not inherit a lock of the allocator (the
        // sanitizers' allocator has no handler that frees it in the child).
        std::atomic<bool> waiting{false};
        std::thread requester([&waiting] {
            waiting = true;
            for (int i = 0; i < testsupport::patience_seconds * 200; ++i) {
                if (::access("/tmp/pre.started", F_OK) == 0) {
                    requestTermination(SIGTERM);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        while (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The transaction the stop ended is the stop, not a failure of rpm.
        EXPECT_THROW(s.installer.installWithRpmTransaction(group), run_stop);
        requester.join();
        EXPECT_TRUE(isTerminated());
    });
}

TEST(RpmTransactionChild, OutputLeftInThePipeIsRelayed) {
    isolated([] {
        RpmSystem sys;
        sys.preinstall({sys.build("old", "1")});
        Scene s;
        s.installedRecord("old", "1");
        // 20000 bytes at once when the child is about to end: more than
        // four reads of the relay.
        const std::string scripts = "%post\nhead -c 20000 /dev/zero | tr -c x x\necho END-OF-OUTPUT\n";
        cpkgs_t group = {s.remover("old"), s.file("chatty", "1", sys.build("chatty", "1", "", scripts))};

        fixture::LogCapture log;
        s.installer.installWithRpmTransaction(group);
        const std::string text = log.text();
        const std::string run(20000, 'x');
        EXPECT_NE(text.find(run + "END-OF-OUTPUT\n"), std::string::npos);
        EXPECT_LT(text.find(run), text.find("Installation with rpm transaction OK"));
    });
}

namespace {

// Armed, the next fork of the process waits in its prepare handler until
// another thread has opened a log statement, which it then keeps open for
// a while: the child starts with the log lock held by a thread it lacks.
std::atomic<bool> armed{false};
std::atomic<bool> holdNow{false};
std::atomic<bool> holding{false};

void beforeFork() {
    if (!armed.exchange(false)) return;
    holdNow = true;
    while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

} // namespace

TEST(RpmTransactionChild, ChildNeedsNoLockHeldByAnotherThread) {
    isolated([] {
        RpmSystem sys;
        sys.preinstall({sys.build("old", "1")});
        Scene s;
        s.installedRecord("old", "1");
        // The package's scriptlet leaves a mark once the child has
        // installed it.
        const std::string mark = sys.dir.file("calm-installed");
        const std::string scripts = "%post\ntouch " + shell_quote(mark) + "\n";
        cpkgs_t group = {s.remover("old"), s.file("calm", "1", sys.build("calm", "1", "", scripts))};

        ::pthread_atfork(beforeFork, nullptr, nullptr);
        std::thread holder([&] {
            while (!holdNow) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            Log statement(2);
            statement << "a statement of another thread, open across the transaction ";
            holding = true;
            // Long enough for the whole transaction; the child needs no
            // lock this thread holds. The wait allocates nothing and starts
            // no process: the fork may happen in the middle of it, and a
            // child must not inherit a lock of the allocator either.
            for (int i = 0; i < testsupport::patience_seconds * 4 && ::access(mark.c_str(), F_OK) != 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            statement << "ends\n";
        });
        armed = true;
        s.installer.installWithRpmTransaction(group);
        holder.join();
        EXPECT_EQ(sys.installed(), "calm-1 shell-1 ");
    });
}

TEST(RpmTransaction, RefusesADummyRemover) {
    isolated([] {
        RpmSystem sys;
        Repository repository;
        const Package* remover = repository.addRemoverFor("x");
        RpmTransaction t(RpmTransaction::Texts::fromCatalogue());
        testsupport::expect_error([&] { t.add(*remover); },
                                  "RpmTransaction::add(): pkg is dummyRemover, use 'remove()' method instead.", 3, 1, 2,
                                  3);
        fixture::Packages packages;
        Package* missing = packages.add("missing", "1-1");
        missing->setFileName(sys.dir.file("missing.rpm"));
        testsupport::expect_error([&] { t.add(*missing); },
                                  testsupport::formatted("err_pkgopen", sys.dir.file("missing.rpm")), 4, 1, 2, 2);
        write_file(sys.dir.file("junk.rpm"), "not a package");
        missing->setFileName(sys.dir.file("junk.rpm"));
        testsupport::expect_error([&] { t.add(*missing); },
                                  testsupport::formatted("err_pkgread_rpmts", sys.dir.file("junk.rpm")), 4, 1, 1, 2);
        // A name nothing matches adds nothing.
        t.remove("not-installed");
    });
}

}  // namespace rpm_transaction_test
}  // namespace
