// The back-ends with the own resolver: what resolveAll makes of a selection
// over package-cache repositories, and a small product built with rpmbuild,
// resolved and installed group by group into a temporary root.

#include <csignal>
#include <functional>
#include <set>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "components/component_manager.h"
#include "installers/install_rpm.h"
#include "messages/messages.h"
#include "packages/package.h"
#include "packages/repository.h"
#include "sources/source_directory.h"
#include "sources/source_sys_rpm.h"
#include "system/opsys.h"
#include "system/options.h"
#include "system/progress.h"
#include "tests/components/component_fixture.h"
#include "tests/installers/rpm_root_fixture.h"
#include "tests/support/patience.h"
#include "tests/support/test_support.h"

namespace {
namespace install_rpm_test {

namespace {

void isolated(const std::function<void()>& body) { fixture::isolated_system(body); }

// A package-cache record of an x86_64 RPM that provides itself, with
// further tagged lines.
std::string rec(const std::string& name, const std::string& version, const std::string& lines = "", int size = 0) {
    // Splits at the first dash: 1.0-1 gives V:1.0 and L:1. A version without a dash would land
    // whole in both lines, since npos + 1 wraps to 0.
    const std::string v = version.substr(0, version.find('-'));
    const std::string r = version.substr(version.find('-') + 1);
    // The P: line carries version and release together, and a size of 0 leaves the s: line out.
    // Extra lines must end in a newline, because X: is appended straight after them to close the
    // record.
    return "F:" + name + "-" + version + ".x86_64.rpm\nN:" + name + "\nV:" + v + "\nL:" + r + "\nA:x86_64\n" +
           (size ? "s:" + std::to_string(size) + "\n" : std::string()) + "P:" + name + " = " + version + "\n" +
           lines + "X:\n";
}

// A selection over a repository of records: components, each with the
// description's own records of its packages.
struct Selection {
    // Members are destroyed in reverse order, so the manager goes before the repository, the
    // package records and the catalogue that its components were made from.
    fixture::Catalogue catalogue;
    fixture::Packages owned;
    Repository repository;
    ComponentManager manager;

    void load(const std::string& records, Package::type_t type) { fixture::load(repository, records, type); }
    // The component gets records of its own rather than the repository's, so the installer has to
    // match the two by what they say, not by address. An unchecked component is still pushed to
    // the manager.
    boost::shared_ptr<VcComponent> add(const std::string& name, const std::vector<std::string>& packages,
                                       bool checked, const std::vector<std::string>& bootstrapper = {}) {
        auto c = fixture::with_state(catalogue.component(name), 1);
        for (const std::string& p : packages) c->packages.push_back(record(p));
        for (const std::string& p : bootstrapper) c->bootstrapper_packages.push_back(record(p));
        if (checked) c->setChecked(true);
        manager.nodes().push_back(c);
        return c;
    }
    // "name-version"
    Package* record(const std::string& text) {
        // Cuts at the first dash, so app-1.0-1 becomes app and 1.0-1; a package name with a dash
        // in it cannot be written this way.
        const size_t dash = text.find('-');
        return owned.add(text.substr(0, dash), text.substr(dash + 1));
    }
    Package* get(const std::string& name) {
        // Takes the first record of that name, whatever its version. A miss is reported and gives
        // null, so ask only for names that were loaded.
        for (Package* p : repository.pkgList)
            if (p->getName().str() == name) return p;
        ADD_FAILURE() << "no package " << name;
        return nullptr;
    }
};

// Both back-ends, with their lists open to the tests.
template <typename Backend>
struct Open : Backend {
    Open(Selection& s) : Backend(&s.repository, &s.manager, nullptr) {}
    // Backend is a dependent base, so the member is found only through this->.
    cpkgs_t& bootstrapper() { return this->bootstrapperList; }
};

// "name name ..." of a list.
std::string names(const cpkgs_t& list) {
    std::string text;
    for (const Package* p : list) text += (text.empty() ? "" : " ") + p->getName().str();
    return text;
}

// Includes the newline, so a match means that the message ends its log line.
const std::string searching() { return Messages::get("searching_need_pkgs") + "\n"; }

} // namespace

// InstallRPM puts the bootstrapper packages ahead of the rest and refuses a second resolution on
// the same object, while InstallStd leaves them out and can be asked again. lib is listed by no
// component and comes in through app's requirement.
TEST(OwnResolverBackends, BootstrapperPackagesFirstAndOneResolutionOnly) {
    isolated([] {
        Selection s;
        s.load(rec("app", "1.0-1", "R:lib\n") + rec("lib", "1.0-1") + rec("boot", "1.0-1"), 'b');
        s.add("base", {"app-1.0-1"}, true, {"boot-1.0-1"});
        {
            Open<InstallRPM> rpm(s);
            fixture::LogCapture log;
            EXPECT_EQ(names(rpm.resolveAll()), "boot app lib");
            EXPECT_EQ(names(rpm.bootstrapper()), "boot");
            EXPECT_NE(log.text().find(searching()), std::string::npos);
            testsupport::expect_error([&] { rpm.resolveAll(); },
                                      "An internal error occured in velocamp, rev.300417 InstallRPM, line 104.", 3, 1,
                                      1, 3);
        }
        {
            // The same selection once more: the lists are the installer's own.
            Open<InstallStd> std(s);
            EXPECT_EQ(names(std.resolveAll()), "app lib");
            EXPECT_TRUE(std.bootstrapper().empty());
            // A second call adds to the first call's list; nothing is new.
            EXPECT_EQ(names(std.resolveAll()), "app lib");
        }
    });
}

// InstallRPM turns a build package listed only by an unchecked component into type 't', in the
// repository itself. The standard back-end goes first, as the test must see that it leaves tool at
// 'b'; after InstallRPM the type would already be changed.
TEST(OwnResolverBackends, BuildPackagesOfUncheckedComponents) {
    isolated([] {
        Selection s;
        s.load(rec("app", "1.0-1") + rec("shared", "1.0-1") + rec("tool", "1.0-1"), 'b');
        s.load(rec("upd", "1.0-1"), 'u');
        s.add("base", {"app-1.0-1", "shared-1.0-1"}, true);
        s.add("extra", {"tool-1.0-1", "shared-1.0-1", "upd-1.0-1"}, false);
        {
            Open<InstallStd> std(s);
            std.resolveAll();
            EXPECT_EQ(s.get("tool")->getType(), 'b');
        }
        Open<InstallRPM> rpm(s);
        EXPECT_EQ(names(rpm.resolveAll()), "app shared");
        EXPECT_EQ(s.get("tool")->getType(), 't');
        // Listed by a checked component too: stays a build package.
        EXPECT_EQ(s.get("shared")->getType(), 'b');
        EXPECT_EQ(s.get("app")->getType(), 'b');
        EXPECT_EQ(s.get("upd")->getType(), 'u');
    });
}

// libx 2.0-1 is the newer one but requires gone, which nothing provides, so it is ruled out and
// app's requirement falls to 1.0-1.
TEST(OwnResolverBackends, UnresolvableRequirementsAreBlackListedFirst) {
    isolated([] {
        Selection s;
        s.load(rec("app", "1.0-1", "R:libx\n"), 'b');
        s.load(rec("libx", "2.0-1", "R:gone\n") + rec("libx", "1.0-1"), 'u');
        s.add("base", {"app-1.0-1"}, true);
        Open<InstallRPM> rpm(s);
        const cpkgs_t& resolved = rpm.resolveAll();
        ASSERT_EQ(names(resolved), "app libx");
        EXPECT_EQ(resolved[1]->getVersion()->toString(), "1.0-1");
    });
}

TEST(OwnResolverBackends, ResolverFailures) {
    isolated([] {
        Selection s;
        s.load(rec("app", "1.0-1", "R:nowhere\n"), 'b');
        s.add("base", {"app-1.0-1"}, true);
        {
            SCOPED_TRACE("recorded problems");
            Open<InstallRPM> rpm(s);
            const testsupport::CallOutcome c = testsupport::call_capturing_stdout([&] { rpm.resolveAll(); });
            ASSERT_TRUE(c.thrown);
            const std::string heading = "Rpm failed to resolve packages:\nDependency report:\n";
            ASSERT_EQ(c.out.substr(0, heading.size()), heading);
            // Makes sure that there is a report between the heading and the final newline, so the
            // length computed next cannot wrap below zero.
            ASSERT_GT(c.out.size(), heading.size() + 1);
            const std::string report = c.out.substr(heading.size(), c.out.size() - heading.size() - 1);
            EXPECT_NE(report, "(N/A)");
            EXPECT_EQ(c.out.back(), '\n');
            // The report is the last line of the message, marked as shown.
            ASSERT_GT(c.message.size(), report.size() + 1);
            EXPECT_EQ(c.message.substr(c.message.size() - report.size() - 1), report + "\n");
            // Together with the line before: the message ends in the report but has text of its
            // own ahead of it.
            EXPECT_NE(c.message, report + "\n");
            EXPECT_EQ(c.classification[0], 5);
            EXPECT_EQ(c.flags, std::set<int>({0}));
        }
        {
            SCOPED_TRACE("the same with the standard back-end");
            // The standard back-end fails on the same missing requirement but prints nothing and
            // sets no flag.
            Selection t;
            t.load(rec("app", "1.0-1", "R:nowhere\n"), 'b');
            t.add("base", {"app-1.0-1"}, true);
            Open<InstallStd> std(t);
            const testsupport::CallOutcome c = testsupport::call_capturing_stdout([&] { std.resolveAll(); });
            EXPECT_TRUE(c.thrown);
            EXPECT_EQ(c.out, "");
            EXPECT_TRUE(c.flags.empty());
        }
        {
            SCOPED_TRACE("no problem recorded");
            // A key package that only the system knows, and a termination
            // request that the resolver is the first to see.
            Selection t;
            // Nothing is loaded into the repository here; tool is known through this table alone
            // and reaches the resolver as a key package of the component.
            fixture::StandInConfigurator system;
            system.table["tool"] = t.owned.add("tool", "1.0-1");
            system.configure();
            auto c = fixture::with_state(t.catalogue.component("base", "", "", {{{"tool"}, {}}}), 1);
            c->setChecked(true);
            t.manager.nodes().push_back(c);
            InstallRPM rpm(&t.repository, &t.manager, &system);
            // Requested before the call, yet the resolved list afterwards holds tool: the list is
            // filled first, and the stop strikes after that.
            requestTermination(SIGTERM);
            const testsupport::CallOutcome c2 = testsupport::call_capturing_stdout([&] { rpm.resolveAll(); });
            ASSERT_TRUE(c2.thrown);
            EXPECT_EQ(names(rpm.getResolvedList()), "tool");
            // A stop is no failure of the resolver: no report of one.
            EXPECT_EQ(c2.out, "");
            EXPECT_TRUE(isTerminated());
            // The stop error as it was thrown.
            resetTermination();
            // Raises the plain stop for comparison. The request is cleared and made anew, with the
            // same signal, so that the two errors differ in nothing but the place they come from.
            requestTermination(SIGTERM);
            const testsupport::CallOutcome stop = testsupport::call_capturing_stdout([] { checkTermination(); });
            EXPECT_EQ(c2.message, stop.message);
            EXPECT_EQ(c2.classification, stop.classification);
            EXPECT_TRUE(c2.flags.empty());
        }
    });
}

// With the option on, InstallRPM takes just what the checked component lists: lib, though app
// needs it, and boot are left out, and no search is announced. InstallStd takes no notice and
// still adds lib.
TEST(OwnResolverBackends, DisabledMajorUpdatesTakeTheInstallListOnly) {
    isolated([] {
        Selection s;
        s.load(rec("app", "1.0-1", "R:lib\n") + rec("lib", "1.0-1") + rec("boot", "1.0-1"), 'b');
        s.add("base", {"app-1.0-1"}, true, {"boot-1.0-1"});
        Options::instance().disableMajorUpdates = true;
        {
            Open<InstallRPM> rpm(s);
            fixture::LogCapture log;
            EXPECT_EQ(names(rpm.resolveAll()), "app");
            EXPECT_TRUE(rpm.bootstrapper().empty());
            EXPECT_EQ(log.text().find(searching()), std::string::npos);
        }
        Open<InstallStd> std(s);
        EXPECT_EQ(names(std.resolveAll()), "app lib");
    });
}

TEST(OwnResolverBackends, NeededSpace) {
    struct Case {
        const char* name;
        std::string build, updates;
        std::vector<std::string> selected;
        // Whole kilobytes, divided per kind before adding. In the second case the build packages
        // have 1000 + 536 = 1536 bytes, which gives 1, and the update has 1536, which gives 1 as
        // well: 2 in all, where 3072 bytes divided once would give 3. In the first case 1000 + 23
        // = 1023 gives 0.
        int kilobytes;
    } cases[] = {
        {"1023 bytes count 0", rec("app", "1.0-1", "R:lib\n", 1000) + rec("lib", "1.0-1", "", 23), "", {"app-1.0-1"},
         0},
        {"each kind truncated on its own",
         rec("app", "1.0-1", "R:lib\nR:ulib\n", 1000) + rec("lib", "1.0-1", "", 536), rec("ulib", "1.0-1", "", 1536),
         {"app-1.0-1"}, 2},
        {"nothing selected", rec("app", "1.0-1", "", 4096), "", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        isolated([&] {
            for (int backend = 0; backend < 2; ++backend) {
                // Made anew for each back-end, since resolving can change package types in the
                // repository.
                Selection s;
                s.load(c.build, 'b');
                s.load(c.updates, 'u');
                // An empty selection also leaves the component unchecked, so the 4096 bytes of app
                // in the third case are not counted.
                s.add("base", c.selected, !c.selected.empty());
                std::unique_ptr<Installer> installer;
                if (backend == 0)
                    installer.reset(new InstallRPM(&s.repository, &s.manager, nullptr));
                else
                    installer.reset(new InstallStd(&s.repository, &s.manager, nullptr));
                fixture::LogCapture log;
                EXPECT_EQ(installer->resolveAll().empty(), c.selected.empty());
                EXPECT_EQ(installer->getNeededSpace(), c.kilobytes);
                // Only InstallRPM announces the search when nothing is selected.
                const bool announced = log.text().find(searching()) != std::string::npos;
                EXPECT_EQ(announced, backend == 0 || !c.selected.empty()) << backend;
            }
        });
    }
}

// Takes real package files the whole way: build, read from the directory, resolve, check the set,
// install. prod-base needs prod-lib 1.0 while the root holds 0.9, so prod-lib has to be upgraded
// before prod-base can go in.
TEST(OwnResolverBackends, SmallProductInstalledGroupByGroup) {
    isolated([] {
        fixture::RpmRoot sys;
        sys.preinstall({sys.build("prod-lib", "0.9", "", "", ""), sys.build("unrelated", "1")});
        testsupport::TempDir product;
        auto make = [&](const std::string& name, const std::string& header, const std::string& sections,
                        const std::string& files) {
            const std::string file = sys.build(name, "1.0", header, sections, files);
            testsupport::shell("cp " + shell_quote(file) + " " + shell_quote(product.path()));
        };
        make("prod-base", "Requires: prod-lib >= 1.0\n",
             "%install\nmkdir -p %{buildroot}/opt/prod\necho base > %{buildroot}/opt/prod/base\n",
             "/opt/prod/base\n");
        make("prod-lib", "", "%install\nmkdir -p %{buildroot}/opt/prod\necho lib > %{buildroot}/opt/prod/lib\n",
             "/opt/prod/lib\n");
        make("prod-extra", "", "", "");

        Repository repository;
        // Both sources feed one repository, which puts the installed prod-lib 0.9 beside the 1.0
        // of the product directory.
        SourceSysRPM installed(&repository);
        SourceDirectory build(&repository, product.path());
        fixture::Catalogue catalogue;
        fixture::Packages owned;
        ComponentManager manager;
        auto component = [&](const std::string& name, const std::vector<std::string>& packages, bool checked) {
            auto c = fixture::with_state(catalogue.component(name), 1);
            for (const std::string& p : packages) {
                Package* r = owned.add(p, "1.0-1");
                // The record has to agree with the built file, such as prod-lib-1.0-1.noarch.rpm,
                // in architecture as well as in name and version.
                r->setArch("noarch");
                c->packages.push_back(r);
            }
            if (checked) c->setChecked(true);
            manager.nodes().push_back(c);
        };
        component("base", {"prod-base", "prod-lib"}, true);
        component("extra", {"prod-extra"}, false);

        InstallRPM installer(&repository, &manager, nullptr);
        fixture::LogCapture log;
        // The resolved list keeps the component's order, prod-base first; the order by requirement
        // comes in only at install.
        EXPECT_EQ(names(installer.resolveAll()), "prod-base prod-lib");
        installer.checkPackageSet({});
        installer.install(false);

        EXPECT_EQ(sys.installed(), "prod-base-1.0 prod-lib-1.0 shell-1 unrelated-1 ");
        EXPECT_EQ(testsupport::read_file(sys.root + "/opt/prod/lib"), "lib\n");
        EXPECT_EQ(testsupport::read_file(sys.root + "/opt/prod/base"), "base\n");
        // One group each, the requirement first.
        const std::string text = log.text();
        // The command names a single file and is matched up to its newline, so a second package in
        // the same group would break the match.
        const size_t lib = text.find("Execute command rpm -U  --test -- '" + product.path() + "/prod-lib-1.0-1.noarch.rpm' \n");
        const size_t base = text.find("Execute command rpm -U  --test -- '" + product.path() + "/prod-base-1.0-1.noarch.rpm' \n");
        EXPECT_NE(lib, std::string::npos) << text;
        // Needed besides the comparison below: npos is the largest size_t, so a missing prod-base
        // command would pass as coming later than prod-lib.
        EXPECT_NE(base, std::string::npos);
        EXPECT_LT(lib, base);
    });
}

}  // namespace install_rpm_test
}  // namespace
