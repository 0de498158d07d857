#include "sources/source_sys_std.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "messages/messages.h"
#include "tests/support/test_support.h"

namespace {

// Runs `body` with private, empty /usr/local and /opt holding only the
// given version files (null: no file).
void with_version_files(const char* torvi, const char* loomsmith, const std::function<void()>& body) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    struct stat st;
    if (::stat("/opt", &st) != 0 || ::stat("/usr/local", &st) != 0) GTEST_SKIP() << "no /opt or /usr/local";
    const int status = testsupport::run_isolated([&] {
        CHILD_ASSERT(::mount("tmpfs", "/usr/local", "tmpfs", 0, "mode=0755") == 0);
        CHILD_ASSERT(::mount("tmpfs", "/opt", "tmpfs", 0, "mode=0755") == 0);
        if (torvi) {
            CHILD_ASSERT(::mkdir("/usr/local/tvx", 0755) == 0);
            testsupport::write_file(SourceSysStd::torviVersionFile, torvi);
        }
        if (loomsmith) {
            CHILD_ASSERT(::mkdir("/opt/loomsmith", 0755) == 0);
            testsupport::write_file(SourceSysStd::loomsmithVersionFile, loomsmith);
        }
        body();
    });
    EXPECT_EQ(status, 0);
}

TEST(SourceSysStd, ProductVersions) {
    struct Case {
        const char* what;
        const char* torvi;
        const char* loomsmith;
        const char* product;
        const char* os;
        const char* version;
    } const cases[] = {
        {"control panel", "8.6.0 CentOS 5 13\n", nullptr, "torvi", "Linux", "8.6.0"},
        {"control panel on FreeBSD after 8.2.0", "8.6.0 FreeBSD 7 13\n", nullptr, "torvi", "FreeBSD", ""},
        {"control panel 8.2.0 on FreeBSD", "8.2.0 FreeBSD 7 13\n", nullptr, "torvi", "FreeBSD", "8.2.0"},
        {"control panel below 8.2.0 on FreeBSD", "8.1.9 FreeBSD 7 13", nullptr, "torvi", "FreeBSD", "8.1.9"},
        {"TORVI ids never take the FreeBSD rule", "8.6.0 FreeBSD 7 13\n", nullptr, "TORVI_X", "FreeBSD", "8.6.0"},
        {"quoted values", "'8.6.0' \"Cent OS\" 5 13 extra\nsecond line\n", nullptr, "torvi", "Linux", "8.6.0"},
        {"value with a dash is cut", "8.6.0-rc1 CentOS 5 13\n", nullptr, "torvi", "Linux", "8.6.0"},
        {"no control panel file", nullptr, "4.5.1-7\n", "torvi", "Linux", ""},
        {"site builder", nullptr, "  4.5.1-7 rest\n", "loomsmith", "Linux", "4.5.1"},
        {"site builder without dash", nullptr, "4.5.1", "loomsmith", "FreeBSD", "4.5.1"},
        {"site builder file of blanks", nullptr, "   \n ", "loomsmith", "Linux", ""},
        {"no site builder file", "8.6.0 CentOS 5 13\n", nullptr, "loomsmith", "Linux", ""},
        {"other product reads nothing", "8.6.0 CentOS 5 13\n", "4.5.1", "other", "Linux", ""},
        {"ids are case-sensitive", "8.6.0 CentOS 5 13\n", "4.5.1", "Torvi", "Linux", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        with_version_files(c.torvi, c.loomsmith, [&] {
            CHILD_ASSERT(SourceSysStd::getProductVersion(c.product, c.os) == c.version);
        });
    }
    with_version_files("8.6.0 CentOS 5 13\n", nullptr, [] {
        CHILD_ASSERT(SourceSysStd::readTorviVersion() == "8.6.0-13");
        CHILD_ASSERT(SourceSysStd::readLoomsmithVersion().empty());
    });
}

TEST(SourceSysStd, ShortControlPanelLine) {
    for (const char* text : {"8.6.0 CentOS 5\n", "", "\n8.6.0 CentOS 5 13\n"}) {
        with_version_files(text, nullptr, [] {
            const std::string expected = testsupport::formatted("err_bad_prodverfile", "/usr/local/tvx/version");
            for (const char* id : {"torvi", "TORVI"}) {
                bool thrown = false;
                try {
                    SourceSysStd::getProductVersion(id, "Linux");
                } catch (const error& e) {
                    thrown = e.message() == expected + "\n" && e.e_class == 4 && e.e_rep == 1 && e.e_sys == 1 &&
                             e.e_supp == 3;
                }
                CHILD_ASSERT(thrown);
            }
        });
    }
}

} // namespace
