// The kept summary's key stands for rpm's database in every form rpm keeps
// it in and in the folder the installed rpm is configured with: a change of
// any of them loads the installed builds again.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"
#include "app/summary_cache.h"

namespace {
namespace summary_cache_test {

namespace {

TEST(SummaryCache, EachFormOfRpmsDatabaseChangesTheKey) {
    testsupport::TempDir dir;
    // rpm's usual folder and a configured one (SUSE's /usr/lib/sysimage/rpm).
    const std::vector<std::string> dirs = {dir.file("var-lib-rpm"), dir.file("sysimage-rpm")};
    for (const std::string& d : dirs) testsupport::mkdirs(d);
    for (const std::string& d : dirs)
        for (const char* name : {"Packages", "Packages.db", "rpmdb.sqlite"}) {
            const std::string path = d + "/" + name;
            SCOPED_TRACE(path);
            std::string before = summary_cache::package_database_lines(dirs);
            testsupport::write_file(path, "one");
            const std::string created = summary_cache::package_database_lines(dirs);
            EXPECT_NE(created, before) << "created";
            testsupport::write_file(path, "one and more");
            const std::string grown = summary_cache::package_database_lines(dirs);
            EXPECT_NE(grown, created) << "grown";
            // Written anew beside it and renamed into its place, as
            // rebuilding a database does: same size, another file.
            testsupport::write_file(path + ".new", "one and mor!");
            ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
            EXPECT_NE(summary_cache::package_database_lines(dirs), grown) << "replaced";
        }
}

TEST(SummaryCache, LooksWhereTheInstalledRpmKeepsItsDatabase) {
    int status = 0;
    std::string configured = testsupport::shell("rpm --eval '%{_dbpath}' 2>/dev/null", &status);
    if (status != 0) GTEST_SKIP() << "no rpm";
    while (!configured.empty() && (configured.back() == '\n' || configured.back() == '/')) configured.pop_back();
    const std::vector<std::string> dirs = summary_cache::rpm_database_dirs();
    ASSERT_FALSE(dirs.empty());
    EXPECT_EQ(dirs.front(), "/var/lib/rpm");
    EXPECT_NE(std::find(dirs.begin(), dirs.end(), configured), dirs.end()) << configured;
    const std::string lines = summary_cache::package_database_lines(dirs);
    for (const char* name : {"/Packages ", "/Packages.db ", "/rpmdb.sqlite "})
        EXPECT_TRUE(testsupport::contains(lines, "packages " + configured + name)) << lines;
}

} // namespace

}  // namespace summary_cache_test
}  // namespace
