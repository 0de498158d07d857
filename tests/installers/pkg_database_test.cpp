// What FreeBSD's pkg_info lists installed: its listing read, and the
// answers of its family, asked of the stand-in FreeBSD tools.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installers/package_database.h"
#include "packages/package.h"
#include "tests/configurators/ports_fixture.h"

namespace {
namespace pkg_database_test {

namespace {

// pkg_info's lines read as the note keeps FreeBSD's packages: the first
// word split at its last '-'.
TEST(PkgDatabase, PkgInfoListsPackagesByTheirWords) {
    EXPECT_EQ(package_database::pkgListed("torvi-core-10.0                FreeBSD port of Torvi\n"
                                          "perl-5.8.9_3\tPractical Extraction\n"
                                          "-nameless comment\nnodash comment\ntrailing- comment\n\n"),
              (std::vector<package_database::package_t>{{"torvi-core", "10.0"}, {"perl", "5.8.9_3"}}));
}

// The family notes a port by its name alone (pkg_add has not named its
// version yet): listed under any version it is in place; one noted with a
// version is in place at that version only; what pkg_info does not list,
// or a pkg_info that cannot answer, proves nothing.
TEST(PkgDatabase, NotedByNameUntilPkgInfoNamesTheVersion) {
    ports::Standins tools;
    tools.answer("pkg_info", 0, "torvi-core-10.0     FreeBSD port of Torvi\nperl-5.8.9_3\tPractical Extraction\n");
    const package_database::Family& pkg = package_database::pkg();
    PkgPackage core("torvi-core", "9.0");
    PkgPackage perl("perl", "5.8.9_3");
    PkgPackage missing("qv-never-installed", "1.0");
    EXPECT_EQ(pkg.toNote({&core, &perl}),
              (std::vector<package_database::package_t>{{"torvi-core", ""}, {"perl", ""}}));
    const struct {
        const char* what;
        std::vector<package_database::package_t> noted;
        bool inPlace;
    } cases[] = {
        {"by name, another version listed", {{"torvi-core", ""}}, true},
        {"at the listed version", {{"torvi-core", "10.0"}, {"perl", "5.8.9_3"}}, true},
        {"at another version", {{"torvi-core", "9.0"}}, false},
        {"one pkg_info does not list", {{"torvi-core", ""}, {"qv-never-installed", ""}}, false},
        {"nothing", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(pkg.listsInstalled(c.noted), c.inPlace);
    }
    EXPECT_TRUE(pkg.inPlace({&core, &perl}));
    EXPECT_FALSE(pkg.inPlace({&core, &missing}));
    EXPECT_FALSE(pkg.inPlace({}));
    EXPECT_EQ(pkg.installed({"torvi-core", "qv-never-installed"}),
              (std::vector<package_database::package_t>{{"torvi-core", "10.0"}}));
    tools.answer("pkg_info", 1);
    EXPECT_FALSE(pkg.listsInstalled({{"torvi-core", ""}}));
    EXPECT_TRUE(pkg.installed({"torvi-core"}).empty());
}

} // namespace

}  // namespace pkg_database_test
}  // namespace
