// What dpkg lists installed: its listing as dpkg-query writes it, and the
// answers of its family to the note of the last steps and to the apt-get
// back-end, from the real dpkg.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installers/package_database.h"
#include "packages/deb_version.h"
#include "packages/package.h"
#include "tests/support/test_support.h"

namespace {
namespace dpkg_database_test {

namespace {

TEST(DpkgDatabase, DpkgListsEveryPackageFullyInstalledAtItsVersion) {
    DebPackage held("qv-held", new DebVersion("1.0-1"));
    DebPackage core("loomsmith-core", new DebVersion("1:5.0-1"));
    DebPackage anyVersion("libextra", new DebVersion(0, false, "", ""));
    const std::vector<const Package*> wanted = {&held, &core, &anyVersion};
    const struct {
        const char* what;
        const char* output;
        bool inPlace;
    } cases[] = {
        {"all installed", "qv-held 1.0-1 ii \nloomsmith-core 1:5.0-1 ii \nlibextra 0.3 ii \n", true},
        {"in another order", "libextra 0.3 ii \nloomsmith-core 1:5.0-1 ii \nqv-held 1.0-1 ii \n", true},
        {"unpacked, its postinst not run", "qv-held 1.0-1 iU \nloomsmith-core 1:5.0-1 ii \nlibextra 0.3 ii \n",
         false},
        {"half-configured", "qv-held 1.0-1 iF \nloomsmith-core 1:5.0-1 ii \nlibextra 0.3 ii \n", false},
        {"the older version", "qv-held 0.9-1 ii \nloomsmith-core 1:5.0-1 ii \nlibextra 0.3 ii \n", false},
        {"without the epoch", "qv-held 1.0-1 ii \nloomsmith-core 5.0-1 ii \nlibextra 0.3 ii \n", false},
        {"one unknown to dpkg",
         "qv-held 1.0-1 ii \nloomsmith-core 1:5.0-1 ii \ndpkg-query: no packages found matching libextra\n", false},
        {"a complaint naming it", "dpkg-query: qv-held 1.0-1 ii\nloomsmith-core 1:5.0-1 ii \nlibextra 0.3 ii \n",
         false},
        {"a name it begins", "qv-held-doc 1.0-1 ii \nloomsmith-core 1:5.0-1 ii \nlibextra 0.3 ii \n", false},
        {"a version no dpkg writes", "qv-held - ii \nloomsmith-core 1:5.0-1 ii \nlibextra 0.3 ii \n", false},
        {"nothing", "", false},
        {"two architectures, both installed",
         "qv-held 1.0-1 ii \nqv-held 1.0-1 ii \nloomsmith-core 1:5.0-1 ii \nlibextra 0.3 ii \n", true},
        {"two architectures, the second unpacked",
         "qv-held 1.0-1 ii \nqv-held 1.0-1 iU \nloomsmith-core 1:5.0-1 ii \nlibextra 0.3 ii \n", false},
        {"two architectures, the first half-configured",
         "qv-held 1.0-1 iF \nqv-held 1.0-1 ii \nloomsmith-core 1:5.0-1 ii \nlibextra 0.3 ii \n", false},
        {"two architectures, one at another version",
         "qv-held 1.0-1 ii \nloomsmith-core 1:5.0-1 ii \nlibextra 0.3 ii \nlibextra 0.2 ii \n", true},
        {"two architectures of the versioned one at two versions",
         "qv-held 1.0-1 ii \nqv-held 0.9-1 ii \nloomsmith-core 1:5.0-1 ii \nlibextra 0.3 ii \n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(package_database::dpkgListsInstalled(c.output, wanted), c.inPlace);
    }
}

// The real dpkg asked of its own package, installed at the version it
// lists: the family proves what it notes once dpkg lists it so, and an
// apt-get run's packages are in place only where every package it installs
// is, installed ones ('s'), removals and, in a system-only run, build
// packages left aside.
TEST(DpkgDatabase, RealDpkgProvesWhatTheFamilyNotes) {
    if (testsupport::shell("dpkg-query -W -f '${db:Status-Abbrev}' dpkg 2>/dev/null") != "ii ")
        GTEST_SKIP() << "no dpkg here";
    const std::string version = testsupport::shell("dpkg-query -W -f '${Version}' dpkg");
    const package_database::Family& dpkg = package_database::dpkg();
    DebPackage installed("dpkg", new DebVersion(version));
    DebPackage older("dpkg", new DebVersion("0.1-1"));
    DebPackage missing("qv-never-installed", new DebVersion("1.0-1"));
    EXPECT_EQ(dpkg.toNote({&installed, &missing}),
              (std::vector<package_database::package_t>{{"dpkg", version}, {"qv-never-installed", "1.0-1"}}));
    EXPECT_TRUE(dpkg.listsInstalled(dpkg.toNote({&installed})));
    EXPECT_TRUE(dpkg.inPlace({&installed}));
    EXPECT_FALSE(dpkg.inPlace({&older}));
    EXPECT_FALSE(dpkg.listsInstalled(dpkg.toNote({&installed, &missing})));
    EXPECT_FALSE(dpkg.inPlace({}));

    const struct {
        const char* what;
        Package::type_t type;  // of the record dpkg does not list
        bool systemOnly;
        bool inPlace;
    } cases[] = {
        {"a package to install", 'u', false, false},
        {"one already installed", 's', false, true},
        {"a removal", 'd', false, true},
        {"a build package", 'b', false, false},
        {"a build package of a system-only run", 'b', true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DebPackage other("qv-never-installed", new DebVersion("1.0-1"));
        other.setType(c.type);
        const cpkgs_t run = {&installed, &other};
        EXPECT_EQ(package_database::dpkgInPlace(run, c.systemOnly), c.inPlace);
    }
}

} // namespace

}  // namespace dpkg_database_test
}  // namespace
