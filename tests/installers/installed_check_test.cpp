// The check that follows a package tool's success, against the real rpm on
// a database in a temporary root: a resolved package counts as installed
// only when one installed build of it has its name, epoch, version, release
// and architecture.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installers/installed_check.h"
#include "messages/messages.h"
#include "packages/package.h"
#include "tests/components/component_fixture.h"
#include "tests/installers/rpm_root_fixture.h"
#include "tests/support/test_support.h"

namespace {
namespace installed_check_test {

namespace {

// The check takes the resolved qvlib as installed when `counts`; else it
// fails naming it as `build`.
void expectCheck(Package* wanted, bool counts, const std::string& build) {
    if (counts) {
        try {
            installed_check::require({wanted});
        } catch (const error& e) {
            ADD_FAILURE() << e.message();
        }
        return;
    }
    testsupport::expect_error([&] { installed_check::require({wanted}); },
                              (message_format("err_pkg_not_installed") % "qvlib" % build).str(), 6, 1, 3, 3);
}

TEST(InstalledCheck, ComparesEpochVersionReleaseAndArchitecture) {
    fixture::isolated_system([] {
        fixture::RpmRoot root;
        // Builds of one name that differ in one field each; the epoch one
        // has a folder of its own (its file name is the plain one's).
        testsupport::TempDir epochs;
        const std::string x86_64 = root.build("qvlib", "3.0", "", "", "", "x86_64");
        const std::string i686 = root.build("qvlib", "3.0", "", "", "", "i686");
        const std::string older = root.build("qvlib", "2.0", "", "", "", "x86_64");
        const std::string epoch2 = fixture::build_rpm(epochs, "qvlib", "3.0", "Epoch: 2\n", "", "", "x86_64");
        const std::string noarch = root.build("qvlib", "3.0");
        const struct {
            const char* what;
            const char* resolved;  // [epoch:]version-release
            const char* arch;      // of the resolved record
            std::vector<std::string> installed;
            bool counts;
        } cases[] = {
            {"the resolved build", "3.0-1", "x86_64", {x86_64}, true},
            {"only another architecture (multilib)", "3.0-1", "x86_64", {i686}, false},
            {"both architectures", "3.0-1", "x86_64", {i686, x86_64}, true},
            {"the resolved i686 beside x86_64", "3.0-1", "i686", {x86_64, i686}, true},
            {"no epoch resolved, epoch 2 installed", "3.0-1", "x86_64", {epoch2}, false},
            {"epoch 2 resolved and installed", "2:3.0-1", "x86_64", {epoch2}, true},
            {"epoch 2 resolved, none installed", "2:3.0-1", "x86_64", {x86_64}, false},
            {"epoch 0 resolved, none installed", "0:3.0-1", "x86_64", {x86_64}, true},
            {"an older version", "3.0-1", "x86_64", {older}, false},
            {"each field of another build", "3.0-1", "x86_64", {older, i686, epoch2}, false},
            {"one of several versions", "3.0-1", "x86_64", {older, x86_64}, true},
            {"another release", "3.0-2", "x86_64", {x86_64}, false},
            {"noarch", "3.0-1", "noarch", {noarch}, true},
            {"noarch resolved, x86_64 installed", "3.0-1", "noarch", {x86_64}, false},
            {"nothing installed", "3.0-1", "x86_64", {}, false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            testsupport::shell("rpm -e --nodeps --allmatches qvlib 2>/dev/null");
            if (!c.installed.empty()) root.preinstall(c.installed);
            fixture::Packages packages;
            Package* wanted = packages.add("qvlib", c.resolved);
            wanted->setArch(c.arch);
            expectCheck(wanted, c.counts, std::string(c.resolved) + "." + c.arch);
        }
    });
}

// Versions are the same only when rpm says so: its '~' sorts before
// anything, even the end ("1.0~rc1" is older than "1.0" and no
// "1.0rc1"), its '^' after the end but before anything else, and any run of
// other separators is one. Each row is checked against rpm's own comparison
// first, then against a build of that version installed by rpm.
TEST(InstalledCheck, ComparesVersionsAsRpmDoes) {
    fixture::isolated_system([] {
        fixture::RpmRoot root;
        const struct {
            const char* resolved;   // version of the resolved record (release 1)
            const char* installed;  // version of the installed build (release 1)
            bool counts;
        } cases[] = {
            {"1.0~rc1", "1.0~rc1", true},  {"1.0~rc1", "1.0rc1", false},     {"1.0rc1", "1.0~rc1", false},
            {"1.0", "1.0~rc1", false},     {"1.0~rc1", "1.0", false},         {"1.0^post1", "1.0^post1", true},
            {"1.0post1", "1.0^post1", false}, {"1.0^post1", "1.0", false},   {"1.0_0", "1.0.0", true},
            {"1.0~~a", "1.0~a", false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.resolved) + " resolved, " + c.installed + " installed");
            const std::string said = testsupport::shell("rpm --eval '%{lua: print(rpm.vercmp(\"" +
                                                        std::string(c.resolved) + "\", \"" + c.installed +
                                                        "\"))}'");
            EXPECT_EQ(said == "0\n", c.counts) << "rpm says " << said;
            testsupport::shell("rpm -e --nodeps --allmatches qvlib 2>/dev/null");
            root.preinstall({root.build("qvlib", c.installed)});
            fixture::Packages packages;
            Package* wanted = packages.add("qvlib", std::string(c.resolved) + "-1");
            wanted->setArch("noarch");
            expectCheck(wanted, c.counts, std::string(c.resolved) + "-1.noarch");
        }
    });
}

// rpm's lines are read word by word; its lines about an unknown name and
// any line of another shape are left out.
TEST(InstalledCheck, ParsesRpmLines) {
    const std::vector<installed_check::Installed> got = installed_check::parseQuery(
        "qvlib 0 3.0 1 x86_64\n"
        "qvlib 2 3.0 1.el9 i686\n"
        "package nothere is not installed\n"
        "qvlib (none) 3.0 1 x86_64\n"
        "qvlib -1 3.0 1 x86_64\n"
        "qvlib 0 3.0 1\n"
        "qvlib 99999999999 3.0 1 x86_64\n");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].epoch, 0u);
    EXPECT_EQ(got[1].name, "qvlib");
    EXPECT_EQ(got[1].epoch, 2u);
    EXPECT_EQ(got[1].version, "3.0");
    EXPECT_EQ(got[1].release, "1.el9");
    EXPECT_EQ(got[1].arch, "i686");
}

} // namespace

}  // namespace installed_check_test
}  // namespace
