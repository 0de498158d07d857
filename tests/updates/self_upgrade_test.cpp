/*
 * Drives the self-upgrade check with small XML documents and tests the name of the installer
 * binary for several platforms. The requirement lives in static strings of SelfUpgrade, so it
 * outlasts each call: a test either seeds it or builds on what its last check left there. Cases
 * that depend on the command line run in a child process, and the parent sees only its exit
 * status.
 */
#include "updates/self_upgrade.h"

#include <string>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/log.h"
#include "system/saved_args.h"
#include "messages/messages.h"
#include "tests/system/options_fixture.h"

namespace {
namespace self_upgrade_test {

namespace {

// Runs the check on the root of a document given as text.
void check(const std::string& xml) {
    // A failed ASSERT returns from this helper alone, so the caller goes on with the requirement
    // unchanged. Exceptions from the check pass through to the caller, which two tests rely on.
    TiXmlDocument doc;
    doc.Parse(xml.c_str());
    ASSERT_FALSE(doc.Error()) << doc.ErrorDesc();
    SelfUpgrade::check_required_VC_version(doc.RootElement());
}

// Seeds all four fields with known values, so that a test can tell which of them a later check
// overwrote.
void set_requirement(const std::string& version, const std::string& directory, const std::string& name,
                     const std::string& md5) {
    SelfUpgrade::required_version = version;
    SelfUpgrade::required_binary_directory = directory;
    SelfUpgrade::required_binary_name = name;
    SelfUpgrade::required_md5 = md5;
}

} // namespace

// Debian and Ubuntu keep two parts of the version (8.04.1 gives 8.04), CentOS and CloudLinux keep
// one (5.4.2 gives 5). The vendor is matched by case, so "debian" keeps 4.0.1. In "4..1" the
// second part is empty, which leaves "4.". The i486, i586 and i686 machines all become i386, while
// amd64 stays as it is.
TEST(SelfUpgradeBinaryName, ReducedVersionAndArchitecture) {
    struct Row {
        const char *name, *vendor, *version, *arch, *expected;
    } rows[] = {
        {"Linux", "Debian", "4.0.1", "i686", "quorvance_installer_Debian_4.0_i386"},
        {"Linux", "Debian", "5.0", "i586", "quorvance_installer_Debian_5.0_i386"},
        {"Linux", "Ubuntu", "8.04", "i486", "quorvance_installer_Ubuntu_8.04_i386"},
        {"Linux", "Ubuntu", "8.04.1", "x86_64", "quorvance_installer_Ubuntu_8.04_x86_64"},
        {"Linux", "CentOS", "5.4", "x86_64", "quorvance_installer_CentOS_5_x86_64"},
        {"Linux", "CloudLinux", "5.4.2", "i386", "quorvance_installer_CloudLinux_5_i386"},
        {"Linux", "RedHat", "el5", "x86_64", "quorvance_installer_RedHat_el5_x86_64"},
        {"Linux", "SuSE", "10.3", "i686", "quorvance_installer_SuSE_10.3_i386"},
        {"FreeBSD", "FreeBSD", "7.2", "amd64", "quorvance_installer_FreeBSD_7.2_amd64"},
        // Not Linux: never shortened, whatever the vendor.
        {"Darwin", "CentOS", "5.4", "x86_64", "quorvance_installer_CentOS_5.4_x86_64"},
        // Empty pieces count.
        {"Linux", "Debian", "4..1", "i686", "quorvance_installer_Debian_4._i386"},
        {"Linux", "debian", "4.0.1", "i686", "quorvance_installer_debian_4.0.1_i386"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(SelfUpgrade::detail::binaryNameOf(r.name, r.vendor, r.version, r.arch), r.expected)
            << r.vendor << " " << r.version;
}

// The steps run in order on the same static fields; moving one changes what the later ones start
// from.
TEST(SelfUpgradeCheck, RecordsTheRequirementWithoutTheOptions) {
    // No requirement element: the earlier requirement stays.
    set_requirement("1.0", "Dir", "bin", "abc");
    check("<build><other version='9.0'/></build>");
    EXPECT_EQ(SelfUpgrade::required_version, "1.0");
    EXPECT_EQ(SelfUpgrade::required_md5, "abc");

    // Equal to the own version: stored, nothing thrown; defaults filled in.
    check("<build><required_installer version='3.10.0'/></build>");
    EXPECT_EQ(SelfUpgrade::required_version, "3.10.0");
    EXPECT_EQ(SelfUpgrade::required_binary_directory, "Quorvance_Installer");
    EXPECT_EQ(SelfUpgrade::required_binary_name, SelfUpgrade::getBinaryName());
    // A missing md5 is stored as empty once a version is given, so the earlier "abc" does not
    // survive.
    EXPECT_EQ(SelfUpgrade::required_md5, "");

    // required_velocamp wins over required_installer, wherever it stands.
    check("<product><required_installer version='9.9'/>"
          "<required_velocamp version='3.9.9' binary_directory='D' binary_name='N' md5='M'/></product>");
    // Parts compare as numbers: 3.9.9 is below the own 3.10.0, so nothing is thrown, though as
    // text it would sort higher.
    EXPECT_EQ(SelfUpgrade::required_version, "3.9.9");
    EXPECT_EQ(SelfUpgrade::required_binary_directory, "D");
    EXPECT_EQ(SelfUpgrade::required_binary_name, "N");
    EXPECT_EQ(SelfUpgrade::required_md5, "M");

    // An empty or absent version clears the version only.
    check("<build><required_installer binary_name='other'/></build>");
    EXPECT_EQ(SelfUpgrade::required_version, "");
    // Still the name from the step before; without a version the element's other attributes are
    // not taken over.
    EXPECT_EQ(SelfUpgrade::required_binary_name, "N");
    // The version is already empty here, so it is set again to make the next clearing visible.
    set_requirement("1.0", "D", "N", "M");
    check("<build><required_installer version='' md5='x'/></build>");
    EXPECT_EQ(SelfUpgrade::required_version, "");
    EXPECT_EQ(SelfUpgrade::required_md5, "M");
}

TEST(SelfUpgradeCheck, NewerRequirementFollowsTheOption) {
    SKIP_UNLESS_ISOLATED();
    const std::string warning =
        "Current velocamp version '3.10.0', required = '3.10.1', but won't upgrade self due --disable-self-upgrade\n";
    struct Row {
        std::vector<std::string> args;
        const char* version;
        bool throws;
        size_t warnings;
    } rows[] = {
        {{}, "3.10.1", true, 0},
        {{"--disable-self-upgrade"}, "3.10.1", false, 1},
        {{}, "3.10.0", false, 0},
        {{"--disable-self-upgrade"}, "3.10.0", false, 0},
        {{}, "1:1.0", true, 0},  // an epoch outranks any plain version
    };
    for (const Row& row : rows) {
        int status = optest::run_with_home([&] {
            optest::Args args(row.args);
            save_arguments(args.argc(), args.argv());
            // Counted before the check, so that only warnings added by this row are compared.
            const size_t before = testsupport::occurrences(Log::summary.str(), warning);
            bool thrown = false;
            try {
                check(std::string("<build><required_installer version='") + row.version + "'/></build>");
            } catch (const SelfUpgrade::NeedSelfUpgrade&) {
                thrown = true;
            }
            CHILD_ASSERT(thrown == row.throws);
            CHILD_ASSERT(testsupport::occurrences(Log::summary.str(), warning) - before == row.warnings);
            // Holds for the throwing rows too: the requirement is recorded before the exception
            // leaves the check.
            CHILD_ASSERT(SelfUpgrade::required_version == row.version);
        });
        // The argument count tells apart rows with the same version, such as the two for 3.10.1.
        EXPECT_EQ(status, 0) << row.version << " " << row.args.size();
    }
}

TEST(SelfUpgradeCheck, ErrorsGetTheSelfUpgradeLine) {
    SKIP_UNLESS_ISOLATED();
    // A command line the options refuse makes the check fail with an error;
    // its own classification stays.
    int status = optest::run_with_home([] {
        optest::Args args{"stray-word"};
        save_arguments(args.argc(), args.argv());
        try {
            // 4.0 is above the own 3.10.0, the case in which the disabling option matters and the
            // command line has to be read.
            check("<build><required_installer version='4.0'/></build>");
            CHILD_ASSERT(false);
        } catch (const error& e) {
            // At least two lines: the original error and the self-upgrade line added after it.
            CHILD_ASSERT(e.lines.size() >= 2);
            CHILD_ASSERT(e.lines.back() == Messages::get("err_self_upgrade_failed"));
            // The line added last comes first in the composed message.
            CHILD_ASSERT(e.message().find(Messages::get("err_self_upgrade_failed")) == 0);
        }
    });
    EXPECT_EQ(status, 0);
}

}  // namespace self_upgrade_test
}  // namespace
