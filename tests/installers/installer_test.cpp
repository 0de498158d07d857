/*
 * Runs the install sequence, the hold-list check and the package-database queries of Installer
 * through a stub back-end, with InstallRPM added where a real rpm database is needed. In the
 * install runs two records are kept side by side: the component actions append words to a marker
 * file, and the stub notes its package calls in a vector. Comparing both with a table row shows
 * which steps ran, in what order within each record, and which were skipped after a failure. The
 * hold-list tests need no actions or isolation, since they only compare records put in a
 * Repository with a resolved list filled by hand.
 */
#include "installers/installer.h"

#include <memory>

#include "catalogue/products_progress.h"
#include "installers/install_rpm.h"
#include "installers/package_database.h"
#include "messages/messages.h"
#include "tests/installers/installer_fixture.h"
#include "tests/installers/rpm_root_fixture.h"

namespace {
namespace installer_test {

using testsupport::expect_error;

namespace {

// A back-end whose package work is recorded, and fails on request.
class TestInstaller : public Installer {
public:
    TestInstaller(Repository* repository, ComponentManager* components) : Installer(repository, components, nullptr) {}
    // No resolving takes place: the list comes back as the test filled it, so a run works on
    // exactly the packages put in through resolved().
    cpkgs_t& resolveAll() override { return resolvedList; }
    // The call is noted before the failure is thrown, so a failed attempt still shows up in
    // `calls`. Two packages in a system-only run give "2 system", the same two in a full run give
    // "2".
    void installPackages(cpkgs_t& packages, bool systemOnly) override {
        calls.push_back(std::to_string(packages.size()) + (systemOnly ? " system" : ""));
        if (failPackages) throw error(class_packages, rep_none, sys_unsure, supp_maybe) << "group failed";
    }
    void installPackageGroup(cpkgs_t&) override {}
    // Hands out the inherited list itself by reference, so a test can assign to it and the
    // installer's own code sees the change.
    cpkgs_t& resolved() { return resolvedList; }
    cpkgs_t& bootstrapper() { return bootstrapperList; }

    std::vector<std::string> calls;
    bool failPackages = false;
};

// Everything one install run needs. The installer keeps company with objects it was given by
// pointer, so it is declared last: members are destroyed in reverse order, and it goes before the
// repository, tree and packages. `marker` is built from `dir` and must likewise stay below it.
struct Driver {
    testsupport::TempDir dir;
    std::string marker = dir.file("marker");
    Repository repository;
    fixture::Tree tree;
    fixture::Packages packages;
    std::unique_ptr<TestInstaller> installer;

    Driver(bool failPrep = false, bool failPost = false) {
        using fixture::action;
        // Each command echoes its word before it exits, so an action made to fail with status 1
        // still leaves its word in the marker. That is why a failed prep reads "prep" and then
        // "preprollback", with no "prepcommit".
        tree.add("a", action(marker, "prep", "sequence='prep'", failPrep ? 1 : 0) +
                          action(marker, "prepcommit", "sequence='prep' stage='commit'") +
                          action(marker, "preprollback", "sequence='prep' stage='rollback'") +
                          action(marker, "pkgsrollback", "sequence='pkgs' stage='rollback'") +
                          action(marker, "post", "sequence='post'", failPost ? 1 : 0));
        installer.reset(new TestInstaller(&repository, &tree.manager));
    }
    // A marker that can't be read gives an empty text. This is the expected result when no action
    // ran, as in the system-only success, because only the first echo creates the file.
    std::string text() const {
        std::string t;
        try {
            t = testsupport::read_file(marker);
        } catch (...) {
        }
        return t;
    }
};

// GTEST_SKIP returns from this helper alone, not from the test that called it, so code after a
// call to isolated() still runs. Keep all work that needs the namespace inside `body`.
void isolated(const std::function<void()>& body) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    EXPECT_EQ(testsupport::run_isolated(body), 0);
}

} // namespace

// The rows pin the order of the steps. With prep failing, `calls` is still {"1"}: the bootstrapper
// list went in before the prep actions, and the main list was never reached. A system-only run
// leaves out the bootstrapper list and the prep and post actions, yet a package failure there
// still runs the pkgs rollback. A post failure comes after the packages and triggers no rollback.
TEST(InstallerDriver, RunsActionsAroundThePackageWork) {
    struct Case {
        const char* name;
        bool systemOnly, failPrep, failPackages, failPost, withBootstrapper;
        const char* thrown;  // catalogue key, "group failed", or empty
        const char* marker;
        std::vector<std::string> calls;
    } cases[] = {
        {"success", false, false, false, false, true, "", "prep\nprepcommit\npost\n", {"1", "2"}},
        {"system only", true, false, false, false, true, "", "", {"2 system"}},
        {"package failure", false, false, true, false, false, "group failed", "prep\nprepcommit\npkgsrollback\n",
         {"2"}},
        {"package failure, system only", true, false, true, false, false, "group failed", "pkgsrollback\n",
         {"2 system"}},
        {"prep fails", false, true, false, false, true, "err_prep_actions_failed", "prep\npreprollback\n", {"1"}},
        {"post fails", false, false, false, true, false, "err_post_actions_failed", "prep\nprepcommit\npost\n", {"2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        isolated([&] {
            Driver d(c.failPrep, c.failPost);
            d.installer->resolved() = {d.packages.add("x", "1-1"), d.packages.add("y", "1-1")};
            // One package here against two in the resolved list, so the counts in `calls` tell the
            // two installs apart.
            if (c.withBootstrapper) d.installer->bootstrapper() = {d.packages.add("boot", "1-1")};
            d.installer->failPackages = c.failPackages;
            std::string thrown;
            try {
                d.installer->install(c.systemOnly);
            } catch (const error& e) {
                thrown = e.message();
                // The stub's own error carries the classification it was thrown with, so only
                // errors raised by the driver itself are held to the four numbers below.
                if (std::string(c.thrown) != "group failed") {
                    EXPECT_EQ(std::vector<int>({e.e_class, e.e_rep, e.e_sys, e.e_supp}), std::vector<int>({4, 0, 2, 2}));
                }
            }
            // An error's message ends each part with a newline, hence the "\n" added to the bare
            // text. An empty key means nothing was thrown, and `thrown` then stays empty too.
            std::string expected = *c.thrown == 0 ? ""
                                   : std::string(c.thrown) == "group failed"
                                       ? "group failed\n"
                                       : Messages::get(c.thrown) + "\n";
            // A failed "post" action is named with its exit status on a line
            // of its own.
            if (c.failPost)
                expected += (message_format("err_action_exit_status") % "post" %
                             ("echo post >> " + shell_quote(d.marker) + "; exit 1") % "1")
                                .str() +
                            "\n";
            EXPECT_EQ(thrown, expected);
            EXPECT_EQ(d.text(), c.marker);
            EXPECT_EQ(d.installer->calls, c.calls);
        });
    }
}

// An empty resolved list is still handed to installPackages, which notes "0", while an empty
// bootstrapper list causes no call at all.
TEST(InstallerDriver, EmptyListStillAnnouncesAndRunsActions) {
    isolated([&] {
        Driver d;
        fixture::LogCapture log;
        d.installer->install(false);
        EXPECT_EQ(d.text(), "prep\nprepcommit\npost\n");
        EXPECT_EQ(d.installer->calls, std::vector<std::string>({"0"}));
        EXPECT_NE(log.text().find(Messages::get("install_start") + "\n"), std::string::npos);
    });
}

// The progress record is reached through one process-wide pointer, set while an installer exists
// and null again once it is destroyed. The first check therefore also needs every earlier test to
// have destroyed its installer.
TEST(InstallerDriver, ProgressRecordLivesWithTheInstaller) {
    Repository repository;
    ComponentManager manager;
    EXPECT_EQ(ProductsProgress::get_instance(), nullptr);
    {
        TestInstaller installer(&repository, &manager);
        EXPECT_NE(ProductsProgress::get_instance(), nullptr);
    }
    EXPECT_EQ(ProductsProgress::get_instance(), nullptr);
}

// Handling the package failure needs the component manager, so the null pointer error reaches the
// caller in place of "group failed". The rfind from position 0 is a prefix test, leaving the rest
// of the message open.
TEST(InstallerDriver, NullComponentManagerOnFailure) {
    isolated([&] {
        Repository repository;
        TestInstaller installer(&repository, nullptr);
        installer.failPackages = true;
        try {
            installer.install(true);
            ADD_FAILURE() << "no error";
        } catch (const error& e) {
            EXPECT_EQ(e.message().rfind("Try of use NULL pointer: ", 0), 0u) << e.message();
        }
    });
}

TEST(InstallerDriver, KernelInResolvedList) {
    Repository repository;
    ComponentManager manager;
    TestInstaller installer(&repository, &manager);
    fixture::Packages packages;
    Package* kernel = packages.add("kernel", "2.6-1");
    kernel->addProvide("kernel");
    Package* other = packages.add("vim", "1-1");
    installer.resolved() = {other};
    EXPECT_FALSE(installer.isKernelInResolvedList());
    kernel->setType('s');
    installer.resolved() = {other, kernel};
    EXPECT_FALSE(installer.isKernelInResolvedList());
    // The list holds pointers, so changing the type on the record is enough and the list need not
    // be filled again. The same kernel is passed over as 's' and found as 'u'.
    kernel->setType('u');
    EXPECT_TRUE(installer.isKernelInResolvedList());
}

// ------------------------------------------------------------ hold list

namespace {

// One row of the hold-list table: `installed` goes into the repository, `resolved` into the
// installer's list. `obsoletes` and `firstType` apply to the first resolved package only, so each
// row must resolve at least one. `argument` and `classification` are read only when `key` is not
// empty; an accepted row may leave them blank.
struct HoldCase {
    const char* name;
    std::vector<std::string> hold;
    std::vector<std::pair<std::string, std::string>> installed;  // name, version
    std::vector<std::pair<std::string, std::string>> resolved;   // name, version ("" only obsoletes)
    std::vector<std::string> obsoletes;                           // of the first resolved package
    char firstType;                                               // type of the first resolved package
    const char* key;                                              // "" accepted
    std::string argument;
    std::vector<int> classification;
};

} // namespace

// Hold entries are expressions searched for anywhere in a name: "php" also catches libphp-extra,
// while "^php" would not. A downgrade is judged against the highest installed version, so 5.2-1 is
// refused when 5.0-1 and 5.3-1 are both installed, and it is reported ahead of a hold on the same
// package. Obsoleted names are checked against the hold list even for an upgrade with nothing of
// that name installed.
TEST(InstallerPackageSet, HoldListTable) {
    const HoldCase cases[] = {
        {"empty hold list, upgrade", {}, {{"php", "5.1-1"}}, {{"php", "5.2-1"}}, {}, 'u', "", "", {}},
        {"held removal", {"^php"}, {}, {{"remover", "1-1"}}, {"php-cli"}, 'd', "err_rmhold", "php-cli", {5, 1, 1, 1}},
        {"file obsoletes skipped", {"php"}, {}, {{"remover", "1-1"}}, {"/usr/bin/php"}, 'd', "", "", {}},
        {"held replacement", {"^php"}, {{"php", "5.1-1"}}, {{"php", "5.2-1"}}, {}, 'u', "err_hold_replace",
         "php-5.1-1.x86_64", {5, 1, 1, 1}},
        {"held, same version", {"^php"}, {{"php", "5.1-1"}}, {{"php", "5.1-1"}}, {}, 'u', "", "", {}},
        {"unanchored match", {"php"}, {{"libphp-extra", "1-1"}}, {{"libphp-extra", "2-1"}}, {}, 'u',
         "err_hold_replace", "libphp-extra-1-1.x86_64", {5, 1, 1, 1}},
        {"downgrade", {}, {{"php", "5.2-1"}}, {{"php", "5.1-1"}}, {}, 'u', "err_downgrade", "php", {5, 1, 1, 2}},
        {"downgrade before hold", {"^php"}, {{"php", "5.2-1"}}, {{"php", "5.1-1"}}, {}, 'u', "err_downgrade", "php",
         {5, 1, 1, 2}},
        {"installed type skipped", {"^php"}, {{"php", "5.2-1"}}, {{"php", "5.1-1"}}, {"php"}, 's', "", "", {}},
        {"highest installed compared", {}, {{"php", "5.0-1"}, {"php", "5.3-1"}}, {{"php", "5.2-1"}}, {}, 'u',
         "err_downgrade", "php", {5, 1, 1, 2}},
        {"nothing installed", {"^zz"}, {}, {{"php", "5.1-1"}}, {"zzold"}, 'u', "err_rmhold", "zzold", {5, 1, 1, 1}},
    };
    for (const HoldCase& c : cases) {
        SCOPED_TRACE(c.name);
        Repository repository;
        fixture::Packages installedPackages;
        for (const auto& i : c.installed) {
            Package* p = installedPackages.add(i.first, i.second);
            p->setType('s');
            repository.addPackage(p, nullptr);
        }
        fixture::Packages packages;
        ComponentManager manager;
        TestInstaller installer(&repository, &manager);
        for (const auto& r : c.resolved) installer.resolved().push_back(packages.add(r.first, r.second));
        // The list hands out pointers to const, but the records were created as plain Package
        // objects by `packages`, so casting the const away to set up the row is well defined.
        Package* first = const_cast<Package*>(installer.resolved().front());
        first->setType(c.firstType);
        for (const std::string& o : c.obsoletes) first->addObsolete(o.c_str());
        if (!*c.key) {
            EXPECT_NO_THROW(installer.checkPackageSet(c.hold));
            continue;
        }
        expect_error([&] { installer.checkPackageSet(c.hold); }, testsupport::formatted(c.key, c.argument),
                     c.classification[0], c.classification[1], c.classification[2], c.classification[3]);
    }
}

// With the resolved list left empty, the error can only come from the expressions themselves. The
// valid "^ok" in front shows that a later entry is checked as well.
TEST(InstallerPackageSet, BadExpressionBeforeAnyPackage) {
    Repository repository;
    ComponentManager manager;
    TestInstaller installer(&repository, &manager);
    EXPECT_THROW(installer.checkPackageSet({"^ok", "(["}), error);
}

// The run's packages as the back-end's own package database has them, on
// a real rpm database: records already installed ('s'), removals and, in
// a system-only run, build packages are not the run's; a back-end without
// such a database notes none and never has them in place.
TEST(InstallerPackageDatabase, TheRunsPackagesAsTheBackEndsDatabaseHasThem) {
    fixture::isolated_system([] {
        fixture::RpmRoot root;
        const std::string file = root.build("qvlib", "3.0", "", "", "", "x86_64");
        Repository repository;
        ComponentManager manager;
        fixture::Packages packages;
        Package* lib = packages.add("qvlib", "3.0-1");
        Package* installed = packages.add("qvold", "1.0-1");
        installed->setType('s');
        Package* removal = packages.add("qvgone", "1.0-1");
        removal->setType('d');
        InstallRPM rpm(&repository, &manager, nullptr);
        TestInstaller none(&repository, &manager);
        rpm.getResolvedList() = {lib, installed, removal};
        none.getResolvedList() = rpm.getResolvedList();
        // The expected version text spells out epoch 0 although the record was added as plain
        // "3.0-1", so it takes the form epoch:version-release.arch.
        const std::vector<package_database::package_t> built = {{"qvlib", "0:3.0-1.x86_64"}};

        EXPECT_EQ(rpm.packagesToNote(false), built);
        // Asked before the build is installed and again after, with the same installer, so the
        // answer has to follow the rpm database and not an earlier result.
        EXPECT_FALSE(rpm.packagesInPlace(false));
        EXPECT_TRUE(rpm.packagesListed(false).empty());
        root.preinstall({file});
        EXPECT_TRUE(rpm.packagesInPlace(false));
        EXPECT_EQ(rpm.packagesListed(false), built);
        EXPECT_TRUE(none.packagesToNote(false).empty());
        EXPECT_FALSE(none.packagesInPlace(false));
        EXPECT_TRUE(none.packagesListed(false).empty());

        lib->setType('b');
        EXPECT_EQ(rpm.packagesToNote(false), built);
        EXPECT_TRUE(rpm.packagesToNote(true).empty());
        // The build is installed at this point, but a system-only run leaves it out and has
        // nothing to note. An empty set counts as not in place, not as trivially complete.
        EXPECT_FALSE(rpm.packagesInPlace(true));
        EXPECT_TRUE(rpm.packagesListed(true).empty());
    });
}

}  // namespace installer_test
}  // namespace
