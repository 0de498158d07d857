// Standard script packages: name, version, architecture and provide read
// from the file name, then the file's own facts.

#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/error.h"
#include "messages/messages.h"
#include "packages/package.h"
#include "tests/packages/tools/log_capture.h"
#include "tests/support/test_support.h"

namespace {
namespace std_package_test {

namespace {

using testsupport::TempDir;

// A null dependency gives an empty string, so a provide that was never added shows up as a failed
// comparison instead of a crash.
std::string printed(const Dependency* d) {
    std::ostringstream out;
    if (d) d->print(out);
    return out.str();
}

// Each row pairs a file name with the fields expected from it; the rows pin down where the name,
// version, release and architecture are cut when a separator could match in more than one place.
TEST(StdPackage, ReadsItsFileName) {
    Messages::setLocale("en_US");
    const struct {
        const char* file;
        const char* name;
        const char* version;
        const char* release;
        const char* arch;
    } cases[] = {
        {"foo-tools_v8.2.0_build17.3_os_CentOS_5_i386.sh", "foo-tools", "8.2.0", "17.3", "i386"},
        // x86_64 is one architecture, not the system's "_x86" and "64".
        {"bar_v1.0_build2_os_Debian_4.0_x86_64.sh", "bar", "1.0", "2", "x86_64"},
        {"bar_v1.0_build2_os_Debian_4.0_amd64.sh", "bar", "1.0", "2", "amd64"},
        // The name keeps an earlier "_v".
        {"my_vtool_v2.1_build5_os_RedHat_el5_i686.sh", "my_vtool", "2.1", "5", "i686"},
        {"a_v1_v2_build3_os_X_1_i386.sh", "a_v1", "2", "3", "i386"},
        // The dot before "sh" is any character.
        {"qux_v3_build4_os_FreeBSD_7_i386xsh", "qux", "3", "4", "i386"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const std::string path = dir.file(c.file);
        // The same 17 bytes go into every file (10 for the first line, 7 for the second), so one
        // size and one MD5 digest hold for all rows.
        testsupport::write_file(path, "#!/bin/sh\nexit 0\n");
        // Reached through the record's readInfo slot, as the directory source does.
        std::unique_ptr<Package> p(new StdPackage("placeholder", "0"));
        p->setFileName(path);
        // The capture has to exist before readInfo runs, because the check below looks for the
        // line logged during that call.
        testtools::LogCapture log;
        p->readInfo();
        EXPECT_TRUE(log.contains("readInfo " + path + "\n"));
        EXPECT_EQ(p->getName().str(), c.name) << c.file;
        EXPECT_EQ(p->getVersion()->version, c.version) << c.file;
        EXPECT_EQ(p->getVersion()->release, c.release) << c.file;
        EXPECT_FALSE(p->getVersion()->hasEpoch);
        EXPECT_EQ(p->getArch().str(), c.arch) << c.file;
        // The one provide is built from the parsed fields, for example "foo-tools = 8.2.0-17.3",
        // and index 1 must give null.
        EXPECT_EQ(printed(p->getProvide(0)), std::string(c.name) + " = " + c.version + "-" + c.release);
        EXPECT_EQ(p->getProvide(1), nullptr);
        EXPECT_EQ(p->getSize(), 17);
        EXPECT_EQ(p->getMD5String(), "33e4fd94e2560e008e2c3b431d0e3419") << "digest of " << c.file;
    }
}

// Each name breaks one part of the expected pattern, and a refusal must leave the package exactly
// as it was created.
TEST(StdPackage, RefusesOtherNames) {
    // The locale is fixed because the exact text of the error message is compared below.
    Messages::setLocale("en_US");
    TempDir dir;
    const std::string names[] = {
        "foo_v1_build2_os_CentOS_5_i386.sh",       // no directory
        dir.file("foo_v1_build2_CentOS_5_i386.sh"),  // no "_os_"
        dir.file("foo_v1_build2_os_CentOS_i386.sh"),  // no version of the system
        dir.file("foo-1.0.sh"),
    };
    for (const std::string& name : names) {
        std::unique_ptr<Package> p(Package::create("placeholder", "0.1-2", name));
        try {
            p->readInfo();
            // Reached only when readInfo returns normally; ADD_FAILURE does not stop the test, so
            // the state checks and the remaining names still run.
            ADD_FAILURE() << "no error for " << name;
        } catch (const error& e) {
            EXPECT_EQ(e.message(), "Incorrect package file name " + name + ".\n");
            EXPECT_EQ(e.e_class, 1);
            EXPECT_EQ(e.e_rep, 1);
            EXPECT_EQ(e.e_sys, 1);
            EXPECT_EQ(e.e_supp, 3);
        }
        // Left as it was.
        EXPECT_EQ(p->getName().str(), "placeholder");
        // "0.1-2" is the version given to create, so a parse that stored some fields before
        // failing would show here or in the two checks around it.
        EXPECT_EQ(p->getVersion()->toString(), "0.1-2");
        EXPECT_EQ(p->getProvide(0), nullptr);
    }
}

// The path is well formed but no file is written there, which separates the two steps of readInfo:
// the name is parsed and stored first, and the failure comes afterwards.
TEST(StdPackage, MissingFileFailsAfterTheName) {
    TempDir dir;
    const std::string path = dir.file("foo-tools_v8.2.0_build17.3_os_CentOS_5_i386.sh");
    std::unique_ptr<Package> p(Package::create("placeholder", "0", path));
    // Any exception type is accepted; what matters is the state left behind, with name, version
    // and provide already replaced.
    EXPECT_ANY_THROW(p->readInfo());
    EXPECT_EQ(p->getName().str(), "foo-tools");
    EXPECT_EQ(p->getVersion()->toString(), "8.2.0-17.3");
    EXPECT_EQ(printed(p->getProvide(0)), "foo-tools = 8.2.0-17.3");
}

} // namespace

}  // namespace std_package_test
}  // namespace
