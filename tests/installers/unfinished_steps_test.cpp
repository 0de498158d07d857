// What a stopped installation leaves to be run: whether dpkg lists its
// packages in place (as dpkg-query writes them), and the note of the
// releases whose last steps were not run.

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installers/unfinished_steps.h"
#include "packages/deb_version.h"
#include "packages/package.h"
#include "tests/support/test_support.h"

namespace {

TEST(UnfinishedSteps, DpkgListsEveryPackageFullyInstalledAtItsVersion) {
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(unfinished_steps::dpkgListsInstalled(c.output, wanted), c.inPlace);
    }
}

// The note keeps each release once, forgets the ones taken off (the file
// goes with the last), and is believed only where root alone may change it.
TEST(UnfinishedSteps, NoteOfTheReleases) {
    if (::geteuid() != 0) GTEST_SKIP() << "the note is root's own file";
    testsupport::TempDir target;
    const std::string file = target.file(unfinished_steps::file_name);
    EXPECT_TRUE(unfinished_steps::releases(target.path()).empty());
    unfinished_steps::note(target.path(), {"loomsmith-5.0"}, {"loomsmith", "a name with blanks"});
    unfinished_steps::note(target.path(), {"torvi-10.1", "dorvel-2.0"}, {"torvi", "torvi:web"});
    unfinished_steps::note(target.path(), {"dorvel-2.0"}, {"dorvel"});
    EXPECT_EQ(unfinished_steps::releases(target.path()),
              (std::vector<std::string>{"loomsmith-5.0", "torvi-10.1", "dorvel-2.0"}));
    EXPECT_EQ(unfinished_steps::components(target.path(), {"loomsmith-5.0"}), std::vector<std::string>{"loomsmith"});
    EXPECT_EQ(unfinished_steps::components(target.path(), {"torvi-10.1", "dorvel-2.0"}),
              (std::vector<std::string>{"torvi", "torvi:web", "dorvel"}));
    EXPECT_EQ(unfinished_steps::pending(target.path(), {"torvi-10.0", "torvi-10.1"}),
              std::vector<std::string>{"torvi-10.1"});
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Written by another user, or open to others, it says nothing.
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    EXPECT_TRUE(unfinished_steps::releases(target.path()).empty());
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    EXPECT_TRUE(unfinished_steps::pending(target.path(), {"torvi-10.1"}).empty());
    ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);

    unfinished_steps::clear(target.path(), {"loomsmith-5.0", "dorvel-2.0"});
    EXPECT_EQ(unfinished_steps::releases(target.path()), std::vector<std::string>{"torvi-10.1"});
    unfinished_steps::clear(target.path(), {"torvi-10.1"});
    EXPECT_FALSE(testsupport::present(file));
}

} // namespace
