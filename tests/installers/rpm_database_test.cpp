// What rpm lists installed, as the note keeps rpm's builds: its listing
// read, and the answers of its family against the real rpm on a database in
// a temporary root.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installers/package_database.h"
#include "packages/package.h"
#include "tests/components/component_fixture.h"
#include "tests/installers/rpm_root_fixture.h"
#include "tests/support/test_support.h"

namespace {
namespace rpm_database_test {

namespace {

// The builds noted before the package tool ran, as the resolved records
// name them, against rpm's list once it has: the epoch and version always,
// the release and architecture where the note names them, versions as rpm
// compares them; a build of the name beside another does not matter.
TEST(RpmDatabase, RpmBuildsNotedBeforeTheToolMatchWhatRpmLists) {
    const std::string listed = "torvi-core 0:10.0-1.noarch\nkernel 0:5.1-2.x86_64\nkernel 0:5.2-1.x86_64\n"
                               "libfoo 2:1.0-1.el8.x86_64\npackage qv-missing is not installed\n";
    const struct {
        const char* what;
        package_database::package_t wanted;
        bool inPlace;
    } cases[] = {
        {"the exact build", {"torvi-core", "0:10.0-1.noarch"}, true},
        {"no architecture noted", {"torvi-core", "0:10.0-1."}, true},
        {"no release noted", {"torvi-core", "0:10.0-.noarch"}, true},
        {"neither noted", {"torvi-core", "0:10.0-."}, true},
        {"a version rpm finds equal", {"torvi-core", "0:10.00-1.noarch"}, true},
        {"a dotted release and an epoch", {"libfoo", "2:1.0-1.el8."}, true},
        {"another epoch", {"libfoo", "0:1.0-1.el8.x86_64"}, false},
        {"another release", {"torvi-core", "0:10.0-2."}, false},
        {"another architecture", {"torvi-core", "0:10.0-1.x86_64"}, false},
        {"another version", {"torvi-core", "0:10.1-."}, false},
        {"one of two builds", {"kernel", "0:5.2-1.x86_64"}, true},
        {"a package rpm does not list", {"qv-missing", "0:1.0-1."}, false},
        {"a build of no form", {"torvi-core", "10.0"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(package_database::rpmListsInstalled(listed, {c.wanted}), c.inPlace);
    }
    EXPECT_FALSE(package_database::rpmListsInstalled(listed, {}));
}

// What the family notes before the package tool runs proves the package
// only once rpm lists it at that build (the release and the architecture
// where the resolved record names one), as rpm's whole check of the
// resolved build does; rpm then names the installed build as the note
// keeps it.
TEST(RpmDatabase, NotedBeforeTheToolProvesThePackageOnceRpmListsIt) {
    fixture::isolated_system([] {
        fixture::RpmRoot root;
        const std::string file = root.build("qvlib", "3.0", "Epoch: 2\n", "", "", "x86_64");
        const package_database::Family& rpm = package_database::rpm();
        const struct {
            const char* what;
            const char* resolved;  // [epoch:]version[-release]
            const char* arch;      // of the resolved record
            bool installed;
            bool inPlace;
        } cases[] = {
            {"not installed yet", "2:3.0-1", "x86_64", false, false},
            {"the resolved build", "2:3.0-1", "x86_64", true, true},
            {"no release resolved", "2:3.0", "x86_64", true, true},
            {"another version", "2:3.1-1", "x86_64", true, false},
            {"another release", "2:3.0-2", "x86_64", true, false},
            {"without its epoch", "3.0-1", "x86_64", true, false},
            {"another architecture", "2:3.0-1", "i686", true, false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            testsupport::shell("rpm -e --nodeps --allmatches qvlib 2>/dev/null");
            if (c.installed) root.preinstall({file});
            fixture::Packages packages;
            Package* resolved = packages.add("qvlib", c.resolved);
            resolved->setArch(c.arch);
            const std::vector<package_database::package_t> noted = rpm.toNote({resolved});
            ASSERT_EQ(noted.size(), 1u);
            EXPECT_EQ(rpm.listsInstalled(noted), c.inPlace) << noted[0].second;
            EXPECT_EQ(rpm.inPlace({resolved}), c.inPlace);
            const std::vector<package_database::package_t> listed =
                c.installed ? std::vector<package_database::package_t>{{"qvlib", "2:3.0-1.x86_64"}}
                            : std::vector<package_database::package_t>();
            EXPECT_EQ(rpm.installed({"qvlib", "qv-never-installed"}), listed);
        }
        // Nothing proves nothing.
        EXPECT_FALSE(rpm.listsInstalled({}));
        EXPECT_FALSE(rpm.inPlace({}));
    });
}

} // namespace

}  // namespace rpm_database_test
}  // namespace
