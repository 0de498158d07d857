// The package lists of the selection, on real repositories read from
// package-cache records: the packages to install, the bootstrapper's, the
// removals, the container templates, and the components that a real
// resolution pulls in.
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalogue/products_progress.h"
#include "components/component_manager.h"
#include "messages/messages.h"
#include "packages/pkg_manager.h"
#include "tests/components/tree_builders.h"

namespace {
namespace package_lists_test {

using namespace fixture;

namespace {

// A package-cache record of an RPM that provides itself, with further
// tagged lines.
std::string rpm(const std::string& name, const std::string& version, const std::string& arch = "x86_64",
                const std::string& lines = "") {
    // The version is cut at its first dash: 1.0-1 gives V 1.0 and L 1. A version without a dash
    // would end up whole in both, since npos + 1 is 0. The extra lines go in before the closing X
    // line, so each must end with a line break.
    const std::string v = version.substr(0, version.find('-'));
    const std::string r = version.substr(version.find('-') + 1);
    return "F:" + name + "-" + version + "." + arch + ".rpm\nN:" + name + "\nV:" + v + "\nL:" + r + "\nA:" + arch +
           "\nP:" + name + " = " + version + "\n" + lines + "X:\n";
}

// A build package as the build description names it.
Package* named(Packages& owned, const std::string& name, const std::string& version,
               const std::string& arch = "x86_64") {
    // add() has set x86_64 already, so the architecture is replaced here. The package stays owned
    // by the Packages object, which has to outlive the use of the raw pointer in components and
    // lists.
    Package* p = owned.add(name, version);
    p->setArch(arch);
    return p;
}

Comp checkedComponent(const Catalogue& cat, const std::string& name, std::vector<Package*> packages,
                      bool checked = true) {
    Comp c = with_state(cat.component(name), 1);
    c->packages = packages;
    if (checked) c->setChecked(true);
    return c;
}

// Builds the repository's name cache, so that the logs of a test hold no
// rebuild line.
void settle(Repository& repository) {
    // The lookup is made for its side effect and the result is dropped. It has to run before a
    // LogCapture is created, because the capture shows what is written from then on.
    repository.findByName(InternedString(std::string()));
}

// The repository's record of that name and version.
const Package* recordOf(Repository& repository, const std::string& name, const std::string& version) {
    // Installed records are passed over: a test may load the same name and version as both
    // installed and on offer, as with p2-2.0-1, and the lists are expected to hold the one on
    // offer. With several matches the first wins.
    for (Package* p : repository.pkgList)
        if (name == p->getName().c_str() && p->getVersion()->toString() == version && p->getType() != 's') return p;
    ADD_FAILURE() << "no record " << name << " " << version;
    return nullptr;
}

std::string printedList(const cpkgs_t& list) {
    std::string out;
    for (const Package* p : list) {
        std::ostringstream text;
        p->print(text);
        out += text.str() + " ";
    }
    return out;
}

TEST(PackageLists, SchedulingBuildPackages) {
    Catalogue cat;
    Packages owned;
    Repository repository;
    // Each package stands for one outcome. p1 is asked for by a as 1.0-1 and by b as 1.5-1, and
    // the first in tree order stays. p2 is installed in the same version and is skipped. p3 is
    // installed as 0.9-1, so 1.0-1 is an upgrade. p4 belongs to the unchecked c.
    load(repository,
         rpm("p1", "1.0-1") + rpm("p1", "1.5-1") + rpm("p2", "2.0-1") + rpm("p3", "1.0-1") + rpm("p4", "1.0-1") +
             rpm("p5", "1.0-1"),
         'b');
    load(repository, rpm("p2", "2.0-1") + rpm("p3", "0.9-1") + rpm("p5", "1.0-1"), 's');

    Comp a = checkedComponent(cat, "a", {named(owned, "p1", "1.0-1"), named(owned, "p2", "2.0-1")});
    Comp b = checkedComponent(cat, "b", {named(owned, "p1", "1.5-1"), named(owned, "p3", "1.0-1")});
    Comp c = checkedComponent(cat, "c", {named(owned, "p4", "1.0-1")}, false);
    Comp d = checkedComponent(cat, "d", {named(owned, "p5", "1.0-1")});
    // p5-1.0-1 is installed already and would be skipped like p2; options set for its file name
    // make it scheduled all the same. The key is the whole file name, with architecture and
    // extension.
    d->portsOptions["p5-1.0-1.x86_64.rpm"]["WITH_X"] = "on";
    ComponentManager manager;
    manager.nodes() = {a, sub(cat, "s", {b, c}), d};

    ProductsProgress progress;
    settle(repository);
    LogCapture log;
    cpkgs_t list;
    manager.getPackagesToInstall(list, &repository, checked_pointer<SystemSpecificConfigurator>());
    // The repository's records, not the description's.
    EXPECT_EQ(list, (cpkgs_t{recordOf(repository, "p1", "1.0-1"), recordOf(repository, "p3", "1.0-1"),
                             recordOf(repository, "p5", "1.0-1")}));
    const std::string scheduled = "  Scheduling the following package for installation: ";
    const std::string registered = "ProductsProgress::add_product_package: '" + cat.release->name + "': ";
    // The whole text is compared, so a new or moved log line breaks this test. b's p1-1.5-1 leaves
    // no line at all: as p1 is already listed, it is passed over silently, unlike p2.
    EXPECT_EQ(log.text(),
              "\nGetting packages to installation list:\n"
              "Get packages to installation from selected component a\n" +
                  scheduled + "p1-1.0-1.x86_64.rpm\n" + registered + "p1\n" +
                  "  skip package 'p2-2.0-1.x86_64' from component a - there is same or newer version of this package "
                  "is installed (in system p2-2.0-1.x86_64)\n"
                  "Get packages to installation from selected component b\n" +
                  scheduled + "p3-1.0-1.x86_64.rpm\n" + registered + "p3\n" +
                  "Get packages to installation from selected component d\n" + scheduled +
                  "p5-1.0-1.x86_64.rpm\n" + registered + "p5\n" +
                  "Following packages will be installed: p1-1.0-1.x86_64 p3-1.0-1.x86_64 p5-1.0-1.x86_64 \n"
                  " ----------------\n");
}

TEST(PackageLists, APackageMissingFromTheRepositoryKeepsTheList) {
    Catalogue cat;
    Packages owned;
    Repository repository;
    load(repository, rpm("p1", "1.0-1") + rpm("p3", "1.0-1") + rpm("q", "9.0-1", "i686"), 'b');
    Comp a = checkedComponent(cat, "a", {named(owned, "p1", "1.0-1")});
    // The description's q differs from the repository's in architecture.
    Comp b = checkedComponent(cat, "b", {named(owned, "q", "9.0-1")});
    Comp c = checkedComponent(cat, "c", {named(owned, "p3", "1.0-1")});
    ComponentManager manager;
    manager.nodes() = {a, b, c};

    for (bool bootstrapper : {false, true}) {
        SCOPED_TRACE(bootstrapper);
        // The same packages serve as ordinary and as bootstrapper packages, so one set of
        // expectations holds for both calls.
        for (const Comp& comp : {a, b, c}) comp->bootstrapper_packages = comp->packages;
        Package* earlier = owned.add("earlier", "1-1");
        cpkgs_t list = {earlier};
        LogCapture log;
        try {
            if (bootstrapper)
                manager.getBootstrapperPackagesToInstall(list, &repository);
            else
                manager.getPackagesToInstall(list, &repository, nullptr);
            ADD_FAILURE() << "no error";
        } catch (const error& e) {
            EXPECT_EQ(e.message(), (message_format("err_misheaders") % ".inf3" % ".hdr.gz").str() + "\n");
            EXPECT_EQ((std::vector<int>{e.e_class, e.e_rep, e.e_sys, e.e_supp}), (std::vector<int>{1, 1, 1, 3}));
        }
        // a was done before b failed, so p1 stays behind the entry the caller had put in, and c's
        // p3 is never reached. A caller that catches the error has to reckon with a partly filled
        // list.
        EXPECT_EQ(list, (cpkgs_t{earlier, recordOf(repository, "p1", "1.0-1")}));
        EXPECT_NE(log.text().find("Package q-9.0-1.x86_64 from inf3 file not found in build headers (hdr.gz) file.\n"),
                  std::string::npos);
    }
}

TEST(PackageLists, ArchitectureChangeWarning) {
    struct Case {
        const char* installedArch;
        const char* newArch;
        bool warned;
    } cases[] = {
        {"i386", "i686", true},
        {"i686", "i586", true},
        {"i686", "x86_64", false},
        {"noarch", "i686", false},
    };
    // The version goes from 1.0-1 to 2.0-1 in each case, so the package is scheduled each time and
    // the warning alone depends on the architectures. A change between two 32-bit x86 kinds warns,
    // whether up or down; going from i686 to x86_64 or from noarch to i686 doesn't.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.installedArch) + " to " + c.newArch);
        Catalogue cat;
        Packages owned;
        Repository repository;
        load(repository, rpm("foo", "2.0-1", c.newArch), 'b');
        load(repository, rpm("foo", "1.0-1", c.installedArch), 's');
        ComponentManager manager;
        manager.nodes() = {checkedComponent(cat, "a", {named(owned, "foo", "2.0-1", c.newArch)})};
        LogCapture log;
        cpkgs_t list;
        manager.getPackagesToInstall(list, &repository, nullptr);
        EXPECT_EQ(list.size(), 1u);
        const std::string warning = std::string("Warning: The package architecture will be changed during upgrade: "
                                                "Trying to upgrade foo-1.0-1.") +
                                    c.installedArch + " to foo-2.0-1." + c.newArch + "\n";
        EXPECT_EQ(log.text().find(warning) != std::string::npos, c.warned);
    }
}

TEST(PackageLists, KeyPackagesOfTheFirstSectionOnly) {
    Catalogue cat;
    Packages owned;
    Repository repository;
    load(repository,
         rpm("k0", "1.0-1") + rpm("k1", "1.0-1") + rpm("k2", "1.0-1") + rpm("k2", "2.0-1") + rpm("k3", "1.0-1"), 'b');
    load(repository, rpm("k1", "1.0-1"), 's');
    // tool has no record in the repository, so it can get into the list only through the
    // configurator, and then as this very pointer.
    Package* tool = named(owned, "tool", "3.0-1");

    for (bool withConfigurator : {true, false}) {
        SCOPED_TRACE(withConfigurator);
        StandInConfigurator configurator;
        configurator.table["sys/tool"] = tool;
        configurator.configure();
        Comp a = checkedComponent(cat, "a", {named(owned, "k0", "1.0-1")});
        Comp k = checkedComponent(cat, "k", {});
        // Each section is a pair of lists, and the first list of the first section is what counts
        // here. k0 is listed already through a, k1 is installed, lib/k2 is looked up as k2 and
        // gives the newer 2.0-1, missing is found nowhere and sys/tool only in the configurator's
        // table. k3 has a record but sits in the second section, so it stays out.
        k->keypackages = {{{"k0", "k1", "lib/k2", "missing", "sys/tool"}, {"gone"}}, {{"k3"}, {}}};
        ComponentManager manager;
        manager.nodes() = {a, k, checkedComponent(cat, "idle", {}, false)};
        ProductsProgress progress;
        LogCapture log;
        cpkgs_t list;
        manager.getPackagesToInstall(list, &repository, withConfigurator ? &configurator : nullptr);
        cpkgs_t expect = {recordOf(repository, "k0", "1.0-1"), recordOf(repository, "k2", "2.0-1")};
        if (withConfigurator) expect.push_back(tool);
        EXPECT_EQ(list, expect);
        const std::string text = log.text();
        EXPECT_NE(text.find("  skip  keypackage 'k1-1.0-1.x86_64' from component k - same or newer version of this "
                            "package is already installed (in system k1-1.0-1.x86_64)\n"),
                  std::string::npos);
        EXPECT_NE(text.find("Warning: key package missing is not available\n"), std::string::npos);
        EXPECT_EQ(text.find("Warning: key package sys/tool is not available\n") == std::string::npos,
                  withConfigurator);
        EXPECT_NE(text.find("  add package from keypackage to install list: k2-2.0-1.x86_64.rpm\n"), std::string::npos);
        EXPECT_NE(text.find("ProductsProgress::add_product_package: '" + cat.release->name + "': k2\n"), std::string::npos);
        // The configurator is asked with the whole name.
        if (withConfigurator) {
            // Names found in the repository don't reach the configurator, so k0, k1 and k2 aren't
            // asked for. Neither is gone, from the second list of the section.
            EXPECT_EQ(configurator.asked, (std::vector<std::string>{"missing", "sys/tool"}));
        }
    }
}

TEST(PackageLists, APortComponentAddsNoKeyPackages) {
    Catalogue cat("torvi", "FreeBSD");
    // Two objects with equal name and version: one is what the component lists, the other the
    // repository's record, and the result must be the record. Both are declared before the
    // repository, so they outlive the pointer it holds.
    PkgPackage port("apache", "2.4");
    PkgPackage portRecord("apache", "2.4");
    Repository repository;
    load(repository, rpm("k1", "1.0-1"), 'b');
    repository.addPackage(&portRecord, nullptr);
    Comp c = checkedComponent(cat, "web", {&port});
    // k1 has a record and isn't installed, so nothing but the kind of the component keeps it out
    // of the list.
    c->keypackages = {{{"k1"}, {}}};
    ComponentManager manager;
    manager.nodes() = {c};
    cpkgs_t list;
    manager.getPackagesToInstall(list, &repository, nullptr);
    EXPECT_EQ(list, cpkgs_t{&portRecord});
}

TEST(PackageLists, BootstrapperPackages) {
    Catalogue cat;
    Packages owned;
    Repository repository;
    // All four have records, so what is absent from the list was left out by rule: p1 is an
    // ordinary package, k1 a key package, and bq belongs to the unchecked b.
    load(repository, rpm("bp", "1.0-1") + rpm("p1", "1.0-1") + rpm("k1", "1.0-1") + rpm("bq", "1.0-1"), 'b');
    Comp a = checkedComponent(cat, "a", {named(owned, "p1", "1.0-1")});
    a->bootstrapper_packages = {named(owned, "bp", "1.0-1")};
    a->keypackages = {{{"k1"}, {}}};
    Comp b = checkedComponent(cat, "b", {}, false);
    b->bootstrapper_packages = {named(owned, "bq", "1.0-1")};
    ComponentManager manager;
    manager.nodes() = {a, b};
    settle(repository);
    LogCapture log;
    cpkgs_t list;
    manager.getBootstrapperPackagesToInstall(list, &repository);
    EXPECT_EQ(list, cpkgs_t{recordOf(repository, "bp", "1.0-1")});
    EXPECT_EQ(log.text(),
              "\nGetting bootstrapper packages to installation list:\n"
              "Get bootstrapper packages to installation from selected component a\n"
              "  Scheduling the following package for installation: bp-1.0-1.x86_64.rpm\n"
              "Following bootstrapper packages will be installed: bp-1.0-1.x86_64 \n ----------------\n");
}

TEST(PackageLists, NothingCheckedAndNoRepository) {
    Catalogue cat;
    Packages owned;
    Comp idle = checkedComponent(cat, "idle", {named(owned, "p1", "1.0-1")}, false);
    // Filled so that the empty results below come from the component being unchecked and not from
    // its having nothing to give.
    idle->rmpackages = {"p1"};
    idle->jx_templates = {"t"};
    ComponentManager manager;
    manager.nodes() = {idle};
    Repository repository;

    // No checked component: nothing is asked of the repository.
    LogCapture log;
    cpkgs_t list;
    // The null repository is tolerated as long as no package has to be looked up in it; the same
    // call fails further down, once idle is checked.
    manager.getPackagesToInstall(list, nullptr, nullptr);
    manager.getBootstrapperPackagesToInstall(list, nullptr);
    EXPECT_TRUE(list.empty());
    EXPECT_NE(log.text().find("Following packages will be installed: (empty)\n ----------------\n"), std::string::npos);
    EXPECT_NE(log.text().find("Following bootstrapper packages will be installed: (empty)\n"), std::string::npos);
    EXPECT_TRUE(manager.getPackagesToRemove(nullptr).empty());
    EXPECT_TRUE(manager.getJXTemplListToInstall().empty());

    // The list is not cleared, and the closing line shows all of it.
    Package* earlier = named(owned, "earlier", "1-1");
    cpkgs_t kept = {earlier};
    manager.getPackagesToInstall(kept, &repository, nullptr);
    EXPECT_EQ(kept, cpkgs_t{earlier});
    EXPECT_NE(log.text().find("Following packages will be installed: earlier-1-1.x86_64 \n"), std::string::npos);

    // A checked component needs the repository.
    idle->setChecked(true);
    const std::string nullError = "Try of use NULL pointer: ../common/checked_pointer:";
    try {
        manager.getPackagesToInstall(list, nullptr, nullptr);
        ADD_FAILURE() << "no error";
    } catch (const error& e) {
        EXPECT_EQ(e.message().rfind(nullError, 0), 0u);
    }
    try {
        manager.getBootstrapperPackagesToInstall(list, nullptr);
        ADD_FAILURE() << "no error";
    } catch (const error& e) {
        EXPECT_EQ(e.message().rfind(nullError, 0), 0u);
    }
    try {
        manager.getPackagesToRemove(nullptr);
        ADD_FAILURE() << "no error";
    } catch (const error& e) {
        EXPECT_EQ(e.message().rfind(nullError, 0), 0u);
    }
}

TEST(PackageLists, RemovalsAndTemplates) {
    Catalogue cat;
    Repository repository;
    load(repository, rpm("old1", "1.0-1") + rpm("old2", "1.0-1") + rpm("old3", "1.0-1"), 's');
    load(repository, rpm("offered", "1.0-1"), 'b');
    Comp a = checkedComponent(cat, "a", {});
    // gone has no record at all and offered only one that isn't installed, so neither is returned.
    // b names old1 a second time, and the result keeps both: the removals follow the tree and
    // aren't made unique.
    a->rmpackages = {"old1", "gone", "offered", "old2"};
    a->jx_templates = {"t2", "t1"};
    Comp b = checkedComponent(cat, "b", {});
    b->rmpackages = {"old1"};
    b->jx_templates = {"t1", "t3"};
    Comp c = checkedComponent(cat, "c", {}, false);
    c->rmpackages = {"old3"};
    c->jx_templates = {"t9"};
    ComponentManager manager;
    manager.nodes() = {a, sub(cat, "s", {c, b})};
    EXPECT_EQ(manager.getPackagesToRemove(&repository), (std::vector<std::string>{"old1", "old2", "old1"}));
    // Templates come out sorted and once each, unlike the removals: t2, t1 from a and t1, t3 from
    // b become t1, t2, t3.
    EXPECT_EQ(manager.getJXTemplListToInstall(), (std::vector<std::string>{"t1", "t2", "t3"}));
}

TEST(PackageLists, NeedAlsoReadsARealResolution) {
    Catalogue cat;
    Packages owned;
    Repository repository;
    load(repository,
         rpm("app", "1.0-1", "x86_64", "R:libx\n") + rpm("libx", "1.0-1", "x86_64", "R:liby\n") +
             rpm("liby", "1.0-1", "x86_64", "R:osdep\n") + rpm("shared", "1.0-1") + rpm("tool", "1.0-1"),
         'b');
    load(repository, rpm("osdep", "1.0-1"), 'u');
    // Comes after both loads, because liby from the first requires osdep from the second.
    repository.resolveRequires();

    // main lists app and, in its second key-package section, shared.
    Comp main = checkedComponent(cat, "main", {named(owned, "app", "1.0-1")});
    main->keypackages = {{{"first"}, {}}, {{"shared"}, {}}};
    // The other components each try one rule. libx is in extra and in late, liby is a key package
    // of lib, shared is in dup but main has it too, osdep comes from the update source, and
    // nothing requires tool.
    Comp extra = checkedComponent(cat, "extra", {named(owned, "libx", "1.0-1")}, false);
    Comp late = checkedComponent(cat, "late", {named(owned, "libx", "1.0-1")}, false);
    Comp lib = checkedComponent(cat, "lib", {}, false);
    lib->keypackages = {{{"liby"}, {}}};
    Comp dup = checkedComponent(cat, "dup", {named(owned, "shared", "1.0-1")}, false);
    Comp os = checkedComponent(cat, "os", {named(owned, "osdep", "1.0-1")}, false);
    Comp idle = checkedComponent(cat, "idle", {named(owned, "tool", "1.0-1")}, false);
    ComponentManager manager;
    manager.nodes() = {main, extra, sub(cat, "s", {dup, os, late}), lib, idle};

    cpkgs_t resolved;
    // This gives app alone: key packages are taken from the first section, and its entry, first,
    // has no record. shared is in the second section and is therefore put in by hand.
    manager.getPackagesToInstall(resolved, &repository, nullptr);
    resolved.push_back(recordOf(repository, "shared", "1.0-1"));
    // The resolver works on resolved itself, so the packages it finds appear in this variable: app
    // and shared grow by libx, liby and osdep to 5.
    PkgManager resolver(repository, resolved, PkgManager::Settings());
    resolver.os_arch = "x86_64";
    try {
        resolver.findNecessaryPackages(false);
    } catch (const error& e) {
        FAIL() << e.message();
    }
    ASSERT_EQ(resolved.size(), 5u) << printedList(resolved);

    LogCapture log;
    // libx leads to late, the later of its two components in the tree, and liby to lib. shared
    // doesn't lead to dup because the checked main covers it, and osdep doesn't lead to os as it
    // isn't a build package.
    EXPECT_EQ(manager.needAlso(resolved), (std::vector<std::string>{"late", "lib"}));
    const std::string text = log.text();
    const std::string head = "The following packages will be installed because they are required by the packages "
                             "you selected for installation: ";
    ASSERT_EQ(text.rfind(head, 0), 0u) << text;
    std::string noted = text.substr(head.size());
    // Each name comes with a space in front, in addition to the one that ends the heading. The
    // order of the two names isn't fixed, so both are accepted.
    EXPECT_TRUE(noted == " 'libx' 'liby'\n" || noted == " 'liby' 'libx'\n") << noted;

    // Nothing checked: the components of the build packages chosen.
    main->setChecked(false);
    // app now leads to main and shared to dup, as no checked component covers them. The names are
    // sorted: main is first in the tree but last here.
    EXPECT_EQ(manager.needAlso(resolved), (std::vector<std::string>{"dup", "late", "lib", "main"}));
    // Nothing required: no line that lists nothing.
    const std::string before = log.text();
    EXPECT_TRUE(manager.needAlso(cpkgs_t()).empty());
    EXPECT_EQ(log.text(), before);
}

} // namespace

}  // namespace package_lists_test
}  // namespace
