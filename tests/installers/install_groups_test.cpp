// Installation in groups: which groups a resolved list is cut into, over
// small package-cache repositories, with a back-end that records each group
// instead of installing it.

#include <algorithm>
#include <csignal>
#include <initializer_list>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/stop.h"
#include "components/component_manager.h"
#include "installers/installer.h"
#include "messages/messages.h"
#include "packages/package.h"
#include "packages/repository.h"
#include "system/opsys.h"
#include "system/options.h"
#include "system/progress.h"
#include "tests/components/component_fixture.h"
#include "tests/packages/tools/resolver_fixture.h"
#include "tests/support/test_support.h"

namespace {
namespace install_groups_test {

// A package-cache record that provides its own name and version, as the
// records read from RPM headers do.
std::string rec(const std::string& name, const std::string& version, std::initializer_list<const char*> lines = {},
                const std::string& arch = "noarch") {
    // The provide lives in a named string because the list below holds only char pointers; its
    // text must outlast the loop that copies the lines.
    const std::string self = "P:" + name + " = " + version;
    std::vector<const char*> all(lines);
    all.push_back(self.c_str());
    std::string text = testtools::rec(name, version, {}, arch);
    std::string extra;
    for (const char* l : all) extra += std::string(l) + "\n";
    // Cuts the last three characters, the length of the closing X: line, and closes the record
    // again after the added lines. For rec("a", "1-1", {"R:b"}) the lines "R:b" and "P:a = 1-1"
    // end up just before X:.
    return text.substr(0, text.size() - 3) + extra + "X:\n";
}

namespace {

// Records every group as "name name ..." (file names of removers), and the
// types of the whole repository after each group; throws for the group
// whose text is `failOn`.
class RecordingInstaller : public Installer {
public:
    RecordingInstaller(Repository* repository, ComponentManager* components)
        : Installer(repository, components, nullptr) {}
    // Resolves nothing: the caller gets the list as it stands.
    cpkgs_t& resolveAll() override { return resolvedList; }
    // The text is stored before the throw, so a failing group still shows in the record. No
    // package type is changed here; types that differ after a run were set by installPackages
    // around this call.
    void installPackageGroup(cpkgs_t& group) override {
        std::string text;
        for (const Package* p : group) text += (text.empty() ? "" : " ") + label(p);
        groups.push_back(text);
        // The whole group text is compared, so "a" does not match a group "b a".
        if (text == failOn) throw error(class_packages, rep_none, sys_broken, supp_need) << "group failed";
    }
    // The architecture is added only when it is not noarch, which keeps twins apart: "t.x86_64"
    // and "t.i686", but plain "a".
    static std::string label(const Package* p) {
        std::string l = p->getName().str();
        if (p->getArch().str() != "noarch") l += "." + p->getArch().str();
        return l;
    }
    // Opens the inherited list to the tests, which fill it directly and then pass it to
    // installPackages.
    cpkgs_t& resolved() { return resolvedList; }

    std::vector<std::string> groups;
    std::string failOn;
};

// A repository of package-cache records: installed ones ('s') and those of
// the resolved list, each given its type.
struct Universe {
    // The repository and the manager must stay declared before the installer: members are built in
    // this order and the installer is given the addresses of both.
    Repository repository;
    ComponentManager manager;
    RecordingInstaller installer{&repository, &manager};

    void load(const std::string& records, Package::type_t type) { fixture::load(repository, records, type); }
    // Returns the first match, so with two versions of one name it cannot choose between them.
    // Packages already taken out of the list are found among the purged ones, which lets a test
    // look at them after a run. An unknown name fails the test but still returns null.
    Package* get(const std::string& name, const std::string& arch = "") {
        for (Package* p : repository.pkgList)
            if (p->getName().str() == name && (arch.empty() || p->getArch().str() == arch)) return p;
        for (const Package* p : repository.purgedPackages)
            if (p->getName().str() == name && (arch.empty() || p->getArch().str() == arch)) return const_cast<Package*>(p);
        ADD_FAILURE() << "no package " << name;
        return nullptr;
    }
    // The resolved list: the named packages in this order.
    void resolve(const std::vector<std::string>& names) {
        for (const std::string& n : names) {
            // The name is split at its first dot, "t.i686" into name "t" and architecture "i686",
            // so a package name containing a dot cannot be given here.
            size_t dot = n.find('.');
            installer.resolved().push_back(dot == std::string::npos ? get(n) : get(n.substr(0, dot), n.substr(dot + 1)));
        }
    }
};

void isolated(const std::function<void()>& body) {
    // The skip leaves only this helper, and the caller goes on after it; code that relies on the
    // body having run belongs inside the body.
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    EXPECT_EQ(testsupport::run_isolated([&] {
                  // Fixes the system the installer sees, so that the results do not depend on the
                  // host.
                  Opsys::override_os_name = "Linux";
                  Opsys::override_os_vendor = "CentOS";
                  Opsys::override_os_version = "5.3";
                  Opsys::override_os_arch = "x86_64";
                  // An error that escapes the body is turned into a test failure that shows its
                  // text.
                  try {
                      body();
                  } catch (const error& e) {
                      ADD_FAILURE() << "error: " << e.message();
                  }
              }),
              0);
}

// One row of the table: the packages by type, the order in which they are resolved, and the groups
// expected, in order and with the order inside each group.
struct GroupCase {
    const char* name;
    std::string installed;  // records of type 's'
    std::string offered;    // records of type 'u'
    std::string build;      // records of type 'b'
    std::vector<std::string> resolved;
    bool systemOnly;
    std::vector<std::string> groups;
};

} // namespace

TEST(InstallGroups, GroupFormationTable) {
    // In the chain row "a" needs "b", "b" needs "c", and "c" needs only the installed "base", so
    // the list a, b, c comes out as the groups c, b, a. In the mutual row neither can go first,
    // and both land in one group, "b a".
    const GroupCase cases[] = {
        {"chain: each group is the deepest missing dependency",
         rec("base", "1-1"),
         rec("a", "1-1", {"R:b"}) + rec("b", "1-1", {"R:c >= 1"}) + rec("c", "1-1", {"R:base"}),
         "",
         {"a", "b", "c"},
         false,
         {"c", "b", "a"}},
        {"mutual requirement: one group from the second pass",
         "",
         rec("a", "1-1", {"R:b"}) + rec("b", "1-1", {"R:a"}),
         "",
         {"a", "b"},
         false,
         {"b a"}},
        {"a cycle below a package: the cycle first, then its requirer",
         "",
         rec("top", "1-1", {"R:x"}) + rec("x", "1-1", {"R:y"}) + rec("y", "1-1", {"R:x"}),
         "",
         {"top", "x", "y"},
         false,
         {"y x", "top"}},
        {"twins of one name and version go together",
         "",
         rec("t", "1-1", {}, "x86_64") + rec("t", "1-1", {}, "i686") + rec("u", "1-1", {"R:t"}, "x86_64"),
         "",
         {"u.x86_64", "t.x86_64", "t.i686"},
         false,
         {"t.x86_64 t.i686", "u.x86_64"}},
        {"installed packages start no group",
         rec("old", "1-1"),
         rec("n", "2-1"),
         "",
         {"old", "n"},
         false,
         {"n"}},
        {"system only: build packages start no group but join one that needs them",
         "",
         rec("x", "1-1", {"R:needed"}),
         rec("needed", "1-1") + rec("product", "1-1"),
         {"product", "x", "needed"},
         true,
         {"needed", "x"}},
        {"without system only the build packages are groups of their own",
         "",
         rec("x", "1-1", {"R:needed"}),
         rec("needed", "1-1") + rec("product", "1-1"),
         {"product", "x", "needed"},
         false,
         {"product", "needed", "x"}},
        {"all installed: no group",
         rec("a", "1-1") + rec("b", "1-1"),
         "",
         "",
         {"a", "b"},
         false,
         {}},
    };
    for (const GroupCase& c : cases) {
        SCOPED_TRACE(c.name);
        isolated([&] {
            // The records must be loaded before resolve, which looks the names up in the
            // repository.
            Universe u;
            u.load(c.installed, 's');
            u.load(c.offered, 'u');
            u.load(c.build, 'b');
            u.resolve(c.resolved);
            // Expected step count: the packages allowed to start a group. It is taken before the
            // run, because installed packages turn into 's'. In the system-only row just "x"
            // counts, giving 1, although "needed" is installed as well; the mutual row gives 2
            // steps for its single group.
            uint32_t steps = 0;
            for (const Package* p : u.installer.resolved())
                if (p->getType() != 's' && !(c.systemOnly && p->getType() == 'b')) ++steps;
            u.installer.installPackages(u.installer.resolved(), c.systemOnly);
            EXPECT_EQ(u.installer.groups, c.groups);
            StatusShm shm;
            EXPECT_EQ(shm.record()->stage, 4u);
            EXPECT_EQ(shm.record()->step_n, steps);
        });
    }
}

TEST(InstallGroups, RequirersStayOutOfGroupsAndTinyRepository) {
    isolated([] {
        Universe u;
        u.load(rec("a", "1-1"), 'u');
        // A requirer stands first in the list, where it would be the first to start a group, yet
        // it is neither passed to the back-end nor counted, and it keeps its type 'd'.
        Package* requirer = u.repository.addRequirerFor("comp", "a", false);
        u.installer.resolved() = {requirer, u.get("a")};
        fixture::LogCapture log;
        u.installer.installPackages(u.installer.resolved(), false);
        EXPECT_EQ(u.installer.groups, std::vector<std::string>({"a"}));
        EXPECT_NE(log.text().find("Number of packages: 1\n"), std::string::npos) << log.text();
        EXPECT_EQ(requirer->getType(), 'd');
    });
}

TEST(InstallGroups, ResolutionFailingEveryAttempt) {
    isolated([] {
        // "a" needs "cap1", which every version of "x" provides, and "y",
        // which conflicts with all of them: each attempt black-lists the
        // newest version left and tries the next.
        Universe u;
        std::string records = rec("a", "1-1", {"R:cap1", "R:cap2"}) + rec("y", "1-1", {"P:cap2", "C:cap1"});
        // All 101 versions provide "cap1", which "y" conflicts with, while "a" needs "y" for
        // "cap2"; no choice of "x" can work.
        for (int i = 1; i <= 101; ++i) records += rec("x", std::to_string(i) + "-1", {"P:cap1"});
        u.load(records, 'u');
        u.installer.resolved() = {u.get("a"), u.get("y")};
        for (Package* p : u.repository.pkgList)
            if (p->getName().str() == "x") u.installer.resolved().push_back(p);
        // The starting list is separate from the resolved one and names only "a" and "y"; the
        // versions of "x" are just in the resolved list.
        cpkgs_t start = {u.get("a"), u.get("y")};
        testsupport::expect_error([&] { u.installer.installPackages(start, false); },
                                  Messages::get("err_prep_group"), 5, 1, 1, 3);
        // The failure comes before the back-end is called, so no group is recorded and "a" is
        // still only offered.
        EXPECT_TRUE(u.installer.groups.empty());
        EXPECT_EQ(u.get("a")->getType(), 'u');
    });
}

TEST(InstallGroups, TypesAfterEachGroup) {
    isolated([] {
        Universe u;
        u.load(rec("lib", "1-1") + rec("legacy", "1-1") + rec("keep", "1-1"), 's');
        u.load(rec("lib", "2-1") + rec("app", "1-1", {"R:lib >= 2", "O:legacy"}), 'u');
        // Both versions of "lib" share a name, so they are told apart by type, and before the run,
        // since the types change during it.
        Package* oldLib = nullptr;
        for (Package* p : u.repository.pkgList)
            if (p->getName().str() == "lib" && p->getType() == 's') oldLib = p;
        ASSERT_NE(oldLib, nullptr);
        Package* legacy = u.get("legacy");
        Package* keep = u.get("keep");
        Package* newLib = nullptr;
        for (Package* p : u.repository.pkgList)
            if (p->getName().str() == "lib" && p->getType() == 'u') newLib = p;
        Package* app = u.get("app");
        // The order is the reverse of what is needed: the installed lib 1-1 does not meet "lib >=
        // 2", so the new version has to go in before "app".
        u.installer.resolved() = {app, newLib};

        u.installer.installPackages(u.installer.resolved(), false);
        EXPECT_EQ(u.installer.groups, std::vector<std::string>({"lib", "app"}));
        // Installed now; the replaced version and the obsoleted package are
        // marked and out of the package list, the rest untouched.
        EXPECT_EQ(app->getType(), 's');
        EXPECT_EQ(newLib->getType(), 's');
        EXPECT_EQ(oldLib->getType(), 'z');
        EXPECT_EQ(legacy->getType(), 'z');
        EXPECT_EQ(keep->getType(), 's');
        std::vector<Package*> list(u.repository.pkgList.begin(), u.repository.pkgList.end());
        EXPECT_EQ(std::count(list.begin(), list.end(), oldLib), 0);
        EXPECT_EQ(std::count(list.begin(), list.end(), legacy), 0);
        EXPECT_EQ(std::count(list.begin(), list.end(), keep), 1);
        // The lookup by name must follow the change too, not only the package list.
        EXPECT_EQ(u.repository.getInstalledPackage(InternedString(std::string("lib"))), newLib);
    });
}

TEST(InstallGroups, FailedGroupKeepsTypesAndStops) {
    isolated([] {
        Universe u;
        u.load(rec("a", "1-1", {"R:b"}) + rec("b", "1-1") + rec("c", "1-1"), 'u');
        u.resolve({"a", "b", "c"});
        // "b" goes first as a requirement of "a" and stays installed; "a" is recorded and then
        // throws, and "c" is never reached.
        u.installer.failOn = "a";
        testsupport::expect_error([&] { u.installer.installPackages(u.installer.resolved(), false); }, "group failed",
                                  6, 1, 3, 3);
        EXPECT_EQ(u.installer.groups, std::vector<std::string>({"b", "a"}));
        EXPECT_EQ(u.get("b")->getType(), 's');
        EXPECT_EQ(u.get("a")->getType(), 'u');
        EXPECT_EQ(u.get("c")->getType(), 'u');
    });
}

TEST(InstallGroups, TerminationStopsBeforeTheNextGroup) {
    isolated([] {
        Universe u;
        u.load(rec("a", "1-1") + rec("b", "1-1"), 'u');
        u.resolve({"a", "b"});
        // The request is already pending when the run begins, so it has to be noticed before the
        // first group. It stays in force after the exception.
        requestTermination(SIGTERM);
        EXPECT_THROW(u.installer.installPackages(u.installer.resolved(), false), run_stop);
        EXPECT_TRUE(u.installer.groups.empty());
        EXPECT_TRUE(isTerminated());
    });
}

}  // namespace install_groups_test
}  // namespace
