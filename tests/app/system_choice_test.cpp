// The choice of the system source, the configurator and the installer for
// the running system (set through the --override-os-* options) and the
// kind of the product's packages.
#include <sys/mount.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/system_choice.h"
#include "catalogue/source_manager.h"
#include "common/log.h"
#include "components/component_manager.h"
#include "configurators/auto_configurator.h"
#include "configurators/bsd_ports_configurator.h"
#include "configurators/debian_apt_configurator.h"
#include "configurators/up2date_configurator.h"
#include "configurators/yum_configurator.h"
#include "configurators/zypper_configurator.h"
#include "installers/install_rpm.h"
#include "installers/installer.h"
#include "packages/deb_version.h"
#include "packages/package.h"
#include "packages/repository.h"
#include "sources/file_fetcher.h"
#include "sources/source_sys_deb.h"
#include "sources/source_sys_pkg.h"
#include "sources/source_sys_rpm.h"
#include "system/opsys.h"
#include "tests/app/answer_fixture.h"
#include "tests/components/component_fixture.h"
#include "tests/support/test_support.h"

namespace {
namespace system_choice_test {

namespace {

// Turns the source's dynamic type into a word the tables can hold. A null pointer gives "none",
// the value the "Apple" row expects, and a class outside the three gives "other", which no row
// expects, so a new kind of source shows up as a failed comparison.
std::string sourceKind(Source* s) {
    if (!s) return "none";
    if (dynamic_cast<SourceSysDeb*>(s)) return "deb";
    if (dynamic_cast<SourceSysPkg*>(s)) return "pkg";
    if (dynamic_cast<SourceSysRPM*>(s)) return "rpm";
    return "other";
}

// Builds the option words that with_options applies. The system name follows from the vendor:
// exactly "FreeBSD" gives FreeBSD and everything else gives Linux, "Apple" included. Eight words
// result without an environment; osWords("CentOS", "5.5", "qz") gives ten.
std::vector<std::string> osWords(const std::string& vendor, const std::string& version,
                                 const std::string& environment = "") {
    std::vector<std::string> words{"--override-os-name", vendor == "FreeBSD" ? "FreeBSD" : "Linux",
                                   "--override-os-vendor", vendor, "--override-os-version", version,
                                   "--override-os-arch", "x86_64"};
    // An empty environment leaves the option out altogether instead of passing it an empty value.
    if (!environment.empty()) {
        words.push_back("--override-environment");
        words.push_back(environment);
    }
    return words;
}

// A one-component product whose package is of the kind: 'd' Debian, 'r' RPM,
// 's' standard, 'p' FreeBSD.
struct OneComponentProduct {
    // Ties one package into one component and that component into the tree, so that the code under
    // test can find the package's kind by walking the components. The component holds the package
    // as a raw pointer; the unique_ptr member is its owner.
    explicit OneComponentProduct(char kind) {
        // A letter outside the four leaves this null, and the null would be pushed into the
        // component as its package. Rows must therefore keep to 'd', 'r', 's' and 'p'.
        Package* p = nullptr;
        switch (kind) {
        case 'd': p = new DebPackage("torvi-core", new DebVersion("10.0-1")); break;
        case 'r': p = new RPMPackage("torvi-core", "10.0-1"); break;
        case 's': p = new StdPackage("torvi-core", "10.0"); break;
        case 'p': p = new PkgPackage("torvi-core", "10.0"); break;
        }
        package.reset(p);
        auto c = catalogue.component("base");
        c->packages.push_back(p);
        // This makes the tree non-empty, which make_system_configurator insists on; see
        // ConfiguratorNeedsAComponentTree for the other case.
        components.nodes().push_back(c);
    }
    fixture::Catalogue catalogue;
    std::unique_ptr<Package> package;
    ComponentManager components;
    Repository repository;
    // Takes the address of repository, so it has to stay declared after it: repository is then
    // constructed first and destroyed last.
    SourceManager sources{&repository};
};

// The counterpart of sourceKind for configurators. The first cast that succeeds decides, and a
// class derived from one of these counts as its base. Null gives "none", meaning that the factory
// chose no configurator.
std::string configuratorKind(SystemSpecificConfigurator* c) {
    if (!c) return "none";
    if (dynamic_cast<BSDPortsConfigurator*>(c)) return "ports";
    if (dynamic_cast<DebianAPTConfigurator*>(c)) return "apt";
    if (dynamic_cast<YumConfigurator*>(c)) return "yum";
    if (dynamic_cast<Up2dateConfigurator*>(c)) return "up2date";
    if (dynamic_cast<ZypperConfigurator*>(c)) return "zypper";
    return "other";
}

} // namespace

TEST(SystemChoice, SystemSourceByVendor) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    struct Row {
        const char* vendor;
        const char* kind;
    };
    // The "debian" row shows that vendor names are compared with their case: the lower-case
    // spelling is not taken for Debian and ends up with the rpm source, as CentOS does. "Apple"
    // gets no source although osWords names its system Linux, so there the vendor decides.
    for (const Row& row : std::vector<Row>{{"Debian", "deb"},
                                           {"Ubuntu", "deb"},
                                           {"FreeBSD", "pkg"},
                                           {"CentOS", "rpm"},
                                           {"SuSE", "rpm"},
                                           {"debian", "rpm"},
                                           {"Apple", "none"}}) {
        SCOPED_TRACE(row.vendor);
        answers::with_options(osWords(row.vendor, "5"), [&] {
            Repository repository;
            make_system_source(&repository, false);
            Source* first = last_system_source();
            EXPECT_EQ(sourceKind(first), row.kind);

            // Asked to warn, a second call keeps the first source; after
            // "Apple" there is none to warn about.
            const size_t before = Log::summary.str().size();
            // The summary log accumulates, so its size is taken before this call and only the text
            // added since is compared. The first call passed false and its output is not looked
            // at.
            make_system_source(&repository, true);
            const std::string logged = Log::summary.str().substr(before);
            if (first) {
                EXPECT_EQ(last_system_source(), first);
                EXPECT_EQ(logged, "Warning: system reader Source is already allocated\n");
            } else {
                EXPECT_EQ(last_system_source(), nullptr);
                EXPECT_EQ(logged, "");
            }
        });
    }
}

TEST(SystemChoice, YumAndZypperByVendorAndVersion) {
    using system_choice_detail::yum_chosen;
    using system_choice_detail::zypper_chosen;
    struct Row {
        const char* vendor;
        const char* version;
        // Decides for CentOS 5: the two 5.5 rows have opposite flags and yum follows this one.
        // CentOS 4.8 stays without yum even with it on, and CentOS 6.0 and CloudLinux take yum
        // with it off.
        bool useYum;
        // Decides for RedHat, where the two 5.5 rows again have opposite flags and yum follows
        // this one. It does not help CentOS 5.5 or Fedora.
        bool rhnYum;
        bool yum;
    };
    // The versions probe the edges of the CentOS range: 4.8 is below it, 6.0 and 9 are inside,
    // while 10.1 and an empty version are refused even with both flags on.
    for (const Row& row : std::vector<Row>{{"CentOS", "4.8", true, true, false},
                                           {"CentOS", "5.5", false, true, false},
                                           {"CentOS", "5.5", true, false, true},
                                           {"CentOS", "6.0", false, false, true},
                                           {"CentOS", "9", false, false, true},
                                           {"CentOS", "10.1", true, true, false},
                                           {"CentOS", "", true, true, false},
                                           {"CloudLinux", "5.5", false, false, true},
                                           {"RedHat", "5.5", true, false, false},
                                           {"RedHat", "5.5", false, true, true},
                                           {"Fedora", "14", true, true, false}}) {
        // The flags are printed side by side as digits: "CentOS 5.5 01" is the row with useYum off
        // and rhnYum on.
        EXPECT_EQ(yum_chosen(row.vendor, row.version, row.useYum, row.rhnYum), row.yum)
            << row.vendor << " " << row.version << " " << row.useYum << row.rhnYum;
    }
    struct ZRow {
        const char* vendor;
        const char* version;
        bool zypper;
    };
    // The edge lies between 10.3 and 11.0. The "9" row guards against comparing versions as text,
    // where "9" would sort after "11". The CentOS row has a version that suffices for SuSE, so
    // only its vendor can refuse it.
    for (const ZRow& row : std::vector<ZRow>{{"SuSE", "10.3", false},
                                             {"SuSE", "11.0", true},
                                             {"SuSE", "11.1", true},
                                             {"SuSE", "9", false},
                                             {"SuSE", "", false},
                                             {"CentOS", "11.1", false}}) {
        EXPECT_EQ(zypper_chosen(row.vendor, row.version), row.zypper) << row.vendor << " " << row.version;
    }
}

// Writes a file below a system directory (removes it for an empty content)
// through an overlay private to the calling (isolated) child; the directory
// is covered once.
void overlayFile(const std::string& dir, const std::string& relative, const std::string& content, mode_t mode) {
    // The name is derived from the directory, so yum and zypper, both below /usr/bin, share one
    // overlay while /etc gets another.
    const std::string base = "/tmp/overlay" + std::to_string(std::hash<std::string>()(dir));
    // The success of mkdir doubles as the "not yet covered" mark: a second call for the same
    // directory finds the base there and skips the mount. This relies on /tmp holding no such base
    // when the child starts.
    if (::mkdir(base.c_str(), 0700) == 0) {
        ::mkdir((base + "/upper").c_str(), 0755);
        ::mkdir((base + "/work").c_str(), 0700);
        // A failed mount returns from this function at once, before the unlink or the write below
        // could reach the real directory. It does not stop the caller.
        ASSERT_TRUE(testsupport::mount_overlay(dir, base + "/upper", base + "/work"));
    }
    // Through the overlay the unlink hides the file from this child only and leaves the real one
    // in place. Its result is ignored, since a file that was never there is just as absent; the
    // mode plays no part.
    if (content.empty()) {  // absent
        ::unlink((dir + "/" + relative).c_str());
        return;
    }
    // The file may lie several folders deep, such as sysconfig/rhn/systemid below /etc, so its
    // parents are made first. The path stands in single quotes and must not contain any itself.
    testsupport::shell("mkdir -p \"$(dirname '" + dir + "/" + relative + "')\"");
    testsupport::write_file(dir + "/" + relative, content);
    ::chmod((dir + "/" + relative).c_str(), mode);
}

// Each row furnishes a system of its own (vendor and version options, programs, version file,
// registration), sets the global options from its letters and then asks the factory once. The
// answer is either a configurator, compared by kind, or an error, compared by its full text.
TEST(SystemChoice, ConfiguratorByProductKind) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    struct Row {
        const char* what;
        const char* vendor;
        const char* version;
        const char* environment;
        // 'a' agent not allowed, 'n' native package managers not allowed,
        // 'u' USE_YUM on, 'y' a yum program present, 'l' a local source,
        // 'R' registered with RedHat Network, 'U' up2date not allowed,
        // 'z' a zypper program present, 'Z' none.
        const char* switches;
        // The letter given to OneComponentProduct.
        char kind;
        const char* panelVersion;  // null: no version file
        const char* expected;      // configurator kind, or the key of the error
        // The expected requireAllPanelComponents after the call. Rows that expect an error return
        // before it is compared, so their value has no effect.
        bool requireAll;
    };
    // Neighbouring rows mostly differ in one condition, which shows what decides. CentOS 6.2 gives
    // yum with "y", err_yum_not_found without it, and none with "ny", where yum is present but the
    // builds refuse it.
    const std::vector<Row> rows = {
        {"an RPM product on CentOS 5", "CentOS", "5.5", "", "", 'r', nullptr, "none", false},
        {"CentOS 5 with USE_YUM", "CentOS", "5.5", "", "uy", 'r', nullptr, "yum", false},
        {"CentOS 4 never takes yum", "CentOS", "4.8", "", "uy", 'r', nullptr, "none", false},
        {"CentOS 6 takes yum", "CentOS", "6.2", "", "y", 'r', nullptr, "yum", false},
        {"CloudLinux takes yum", "CloudLinux", "5.5", "", "y", 'r', nullptr, "yum", false},
        {"a two-digit CentOS version keeps librpm", "CentOS", "10.0", "", "uy", 'r', nullptr, "none", false},
        {"yum chosen but missing", "CentOS", "6.2", "", "", 'r', nullptr, "err_yum_not_found", false},
        {"yum not allowed by the builds", "CentOS", "6.2", "", "ny", 'r', nullptr, "none", false},
        {"registered RedHat 4 takes up2date", "RedHat", "el4", "", "R", 'r', nullptr, "up2date", false},
        {"registered RedHat 4 without up2date", "RedHat", "el4", "", "RU", 'r', nullptr, "none", false},
        {"registered RedHat 6 takes yum", "RedHat", "el6", "", "Ry", 'r', nullptr, "yum", false},
        {"registered RedHat 6 whose yum is missing", "RedHat", "el6", "", "R", 'r', nullptr, "err_yum_not_found",
         false},
        {"the same when the builds refuse native tools", "RedHat", "el6", "", "Rn", 'r', nullptr, "none", false},
        {"unregistered RedHat 6 takes yum", "RedHat", "el6", "", "y", 'r', nullptr, "yum", false},
        {"unregistered RedHat 5 without USE_YUM", "RedHat", "el5", "", "y", 'r', nullptr, "none", false},
        {"SuSE 10.3 has no zypper configurator", "SuSE", "10.3", "", "z", 'r', nullptr, "none", false},
        {"SuSE 11.1 takes zypper", "SuSE", "11.1", "", "z", 'r', nullptr, "zypper", false},
        {"SuSE 11.0 without zypper", "SuSE", "11.0", "", "Z", 'r', nullptr, "err_zypper_not_found", false},
        {"a product of standard packages", "Debian", "12", "", "", 's', nullptr, "none", false},
        {"a container whose agent is not usable", "CentOS", "5.5", "qz", "", 's', nullptr, "none", false},
        {"a container with the agent switched off", "CentOS", "5.5", "qz", "a", 's', nullptr, "none", false},
        {"FreeBSD packages from a local source", "FreeBSD", "8.1", "", "l", 'p', nullptr, "err_no_pkg_local_src",
         false},
        {"FreeBSD with control panel 8.0.1", "FreeBSD", "8.1", "", "", 'p', "8.0.1 FreeBSD 8.1 80108", "ports", true},
        {"FreeBSD with control panel 8.1.0", "FreeBSD", "8.1", "", "", 'p', "8.1.0 FreeBSD 8.1 81000", "ports",
         false},
        {"FreeBSD without a control panel", "FreeBSD", "8.1", "", "", 'p', nullptr, "ports", false},
        {"ports on another vendor with panel 8.0.1", "CentOS", "5.5", "", "", 'p', "8.0.1 CentOS 5 80108", "ports",
         false},
        {"a Debian product", "Debian", "12", "", "", 'd', nullptr, "apt", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string switches = row.switches;
        // The search minds case: 'u' and 'U', or 'z' and 'Z', are different switches.
        auto has = [&](char c) { return switches.find(c) != std::string::npos; };
        answers::with_options(osWords(row.vendor, row.version, row.environment), [&] {
            // An empty file system over /usr/local hides whatever the host has there, so a null
            // panelVersion really means that no version file is found.
            ASSERT_TRUE(testsupport::mount_tmpfs("/usr/local", "mode=0755"));
            if (row.panelVersion) {
                ::mkdir("/usr/local/tvx", 0755);
                testsupport::write_file("/usr/local/tvx/version", std::string(row.panelVersion) + "\n");
            }
            if (has('y')) overlayFile("/usr/bin", "yum", "#!/bin/sh\nexit 0\n", 0755);
            if (has('z')) overlayFile("/usr/bin", "zypper", "#!/bin/sh\nexit 0\n", 0755);
            if (has('Z')) overlayFile("/usr/bin", "zypper", "", 0);
            if (has('R')) overlayFile("/etc", "sysconfig/rhn/systemid", "<systemid/>\n", 0600);
            // The options are assigned in every row, also when the letter is absent, so each row
            // states its full setting and relies on no default.
            Options::instance().allowToUseUp2date = !has('U');
            ::setenv("PORTSDIR", "/nonexistent/ports", 1);
            Options::instance().allowToUseQzAgent = !has('a');
            Options::instance().useYum = has('u');
            // A global that the factory may set, so it is cleared before the call. The FreeBSD row
            // with panel 8.0.1 expects it true afterwards; panel 8.1.0, and 8.0.1 on CentOS,
            // expect it still false.
            requireAllPanelComponents = false;
            testsupport::TempDir target;
            // With 'l' the source is a path in the temporary folder, otherwise an http address;
            // the FreeBSD rows differ in outcome by this.
            const SourceUrl source(has('l') ? target.path() + "/products.inf3"
                                            : std::string("http://127.0.0.1:9/products.inf3"));
            FileFetcher fetcher(source, target.path());
            // Declared before the configurator, which is given pointers into it, so the product is
            // destroyed after the configurator.
            OneComponentProduct product(row.kind);
            product.sources.nativePackageManagers = !has('n');
            const std::string expected = row.expected;
            // Configurator kinds never begin with "err_", so the prefix alone tells the two
            // meanings of the expected column apart.
            if (expected.compare(0, 4, "err_") == 0) {
                try {
                    // The result is deleted only in case no error comes; control then reaches the
                    // failure on the next line.
                    delete make_system_configurator(&product.repository, &fetcher, source, &product.components,
                                                    PortsOverride(), &product.sources);
                    ADD_FAILURE() << "no error";
                } catch (const error& e) {
                    // The thrown message is the catalogue's text plus a line end, so the key is
                    // looked up and the newline added before comparing.
                    EXPECT_EQ(e.message(), Messages::get(expected) + "\n");
                }
                // Leaves the lambda for this row only; the loop goes on with the next.
                return;
            }
            std::unique_ptr<SystemSpecificConfigurator> c(make_system_configurator(
                &product.repository, &fetcher, source, &product.components, PortsOverride(), &product.sources));
            EXPECT_EQ(configuratorKind(c.get()), expected);
            EXPECT_EQ(requireAllPanelComponents, row.requireAll);
        });
    }
}

// Passes a ComponentManager without nodes and expects an error of class 3 rather than a null
// result. The vendor is Debian, whose product in the table above gets a configurator, so the empty
// tree is what makes the difference.
TEST(SystemChoice, ConfiguratorNeedsAComponentTree) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    answers::with_options(osWords("Debian", "12"), [&] {
        testsupport::TempDir target;
        const SourceUrl source(target.path() + "/products.inf3");
        FileFetcher fetcher(source, target.path());
        ComponentManager empty;
        Repository repository;
        SourceManager sources(&repository);
        try {
            make_system_configurator(&repository, &fetcher, source, &empty, PortsOverride(), &sources);
            ADD_FAILURE() << "no error";
        } catch (const error& e) {
            EXPECT_EQ(e.e_class, 3);
        }
    });
}

// Every row runs as Debian 12, yet an RPM package gets InstallRPM and a standard one InstallStd:
// without a configurator's own installer the package's kind decides, not the vendor. Debian and
// FreeBSD packages then get no installer at all.
TEST(SystemChoice, InstallerFromConfiguratorOrPackageKind) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    struct Row {
        char kind;
        bool withConfigurator;
        const char* expected;
    };
    const std::vector<Row> rows = {
        {'r', false, "rpm"}, {'s', false, "std"}, {'d', false, "none"}, {'p', false, "none"},
        // A configurator without an installer of its own: by the package kind.
        {'r', true, "rpm"}, {'d', true, "none"}};
    // (The apt configurator's own back-end is InstallDeb.)
    for (const Row& row : rows) {
        // The letter is made a string first, since adding a char to a literal would move a pointer
        // instead of joining text.
        SCOPED_TRACE(std::string(1, row.kind) + (row.withConfigurator ? " with configurator" : ""));
        answers::with_options(osWords("Debian", "12"), [&] {
            OneComponentProduct product(row.kind);
            // Built in every row but passed only when the row asks for it. Standing before the
            // installer, it also outlives it.
            auto_configurator::DummyConfigurator dummy;
            std::unique_ptr<Installer> installer(installer_factory(
                &product.repository, &product.components, row.withConfigurator ? &dummy : nullptr));
            // Stays "none" when the factory returns null, because a dynamic_cast of a null pointer
            // is null too and the last branch tests the pointer itself. An installer of another
            // class becomes "other", which no row expects.
            std::string kind = "none";
            if (dynamic_cast<InstallRPM*>(installer.get())) kind = "rpm";
            else if (dynamic_cast<InstallStd*>(installer.get())) kind = "std";
            else if (installer) kind = "other";
            EXPECT_EQ(kind, row.expected);
        });
    }
}

}  // namespace system_choice_test
}  // namespace
