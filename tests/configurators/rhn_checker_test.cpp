/*
 * Checks what RHNChecker says about registration and the use of yum for a table of systems. Each
 * row runs in its own child over an overlaid /etc, so neither the overrides nor the files written
 * reach the next row or the real system.
 */
#include <string>

#include <gtest/gtest.h>

#include "configurators/rhn_checker.h"
#include "system/opsys.h"
#include "system/options.h"
#include "tests/support/overlay.h"
#include "tests/support/test_support.h"

namespace {
namespace rhn_checker_test {

namespace {

// The first four fields set up the system, the last two are the expected answers.
struct Case {
    const char* vendor;
    const char* version;
    bool useYumOption;
    bool systemId;
    bool registered;
    bool useYum;
};

} // namespace

// Registration needs both RedHat and the system id file. Yum ignores that file: el5 needs the
// option, el6 and el9 do without it, and el4, es4, el10 and a bare "el" refuse even with it.
TEST(RHNChecker, RegistrationAndYumRuleFollowVendorVersionOptionAndSystemId) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    const Case cases[] = {
        {"RedHat", "el5", false, true, true, false},
        {"RedHat", "el5", true, true, true, true},
        {"RedHat", "el5", true, false, false, true},
        {"RedHat", "el5.4", false, false, false, false},
        {"RedHat", "el6", false, true, true, true},
        {"RedHat", "el9", false, false, false, true},
        {"RedHat", "el4", true, true, true, false},
        {"RedHat", "es4", true, true, true, false},
        {"RedHat", "el10", true, true, true, false},
        {"RedHat", "el", true, true, true, false},
        {"CentOS", "el6", true, true, false, false},
        {"Debian", "12", true, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.vendor) + " " + c.version + (c.useYumOption ? " USE_YUM" : "") +
                     (c.systemId ? " systemid" : ""));
        testsupport::OverlayOptions options;
        options.dirs = {"/etc"};
        const int status = testsupport::run_overlaid(options, [&](const std::string&) {
            Opsys::override_os_vendor = c.vendor;
            Opsys::override_os_version = c.version;
            Options::instance().useYum = c.useYumOption;
            // Removes an id file the host may have.
            testsupport::shell("rm -rf /etc/sysconfig/rhn; mkdir -p /etc/sysconfig/rhn");
            if (c.systemId) testsupport::write_file(RHNChecker::systemIdFile, "<params/>\n");
            // Made last, once overrides and files are in place.
            RHNChecker checker;
            CHILD_ASSERT(checker.isRegistered() == c.registered);
            CHILD_ASSERT(checker.useYum() == c.useYum);
        });
        // Ends the whole test at the first row.
        if (status == 77) GTEST_SKIP() << "no overlay mounts";
        EXPECT_EQ(status, 0);
    }
}

}  // namespace rhn_checker_test
}  // namespace
