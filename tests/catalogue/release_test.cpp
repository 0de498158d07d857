/*
 * Checks how a release judges itself against what is installed and which of its builds fits a
 * system. Helpers write package-cache records as text, load them into a Repository and build a
 * product with releases around them; calculate_status() then settles the installed version, the
 * actual flag, the install state and the mode texts that the tests read back. Status has to be
 * calculated before it is queried, and one test pins the errors given otherwise. The running
 * system is a set of static Opsys overrides, so tests that change them do so in a child process
 * and report through its exit status.
 */
#include "catalogue/release.h"

#include <cstdio>
#include <iostream>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "catalogue/product.h"
#include "messages/messages.h"
#include "packages/repository.h"
#include "sources/source_sys_std.h"
#include "system/opsys.h"
#include "tests/support/test_support.h"

namespace {
namespace release_test {

namespace {

// An installed package as a package-cache record.
std::string installed(const std::string& name, const std::string& version, const std::string& release,
                      const std::string& epoch = "", const std::string& suffix = ".rpm") {
    // The suffix reaches the F: line alone, and E: is written only for a non-empty epoch, so "no
    // epoch" and "epoch 0" give different records. For example ("torvi-core", "9.5.4", "13") gives
    // F:torvi-core-9.5.4-13.rpm, N:torvi-core, V:9.5.4, L:13, A:x86_64 and X:, one per line.
    std::string r = "F:" + name + "-" + version + "-" + release + suffix + "\nN:" + name + "\n";
    if (!epoch.empty()) r += "E:" + epoch + "\n";
    r += "V:" + version + "\nL:" + release + "\nA:x86_64\nX:\n";
    return r;
}

void load_installed(Repository& repository, const std::string& records) {
    // No records means nothing installed. The repository is left as it is, and fmemopen is not
    // asked for a zero-length buffer, which some C libraries refuse.
    if (records.empty()) return;
    std::string text = records;
    // The stream reads straight from the buffer of `text`, so the string must stay alive and
    // unchanged until fclose. The copy is there because fmemopen wants a non-const pointer.
    FILE* f = fmemopen(&text[0], text.size(), "r");
    ASSERT_NE(f, nullptr);
    repository.addFromCache(f, 's', Repository::dups_append, nullptr);
    std::fclose(f);
}

// The sections are ordered: a package of the first section decides the installed version even when
// one of the second is installed too. The status table relies on this with torvi-base 9.1 beside
// torvi-legacy 9.5.4.
boost::shared_ptr<Product> torvi() {
    boost::shared_ptr<Product> p(new Product("torvi", "Torvi"));
    p->keypackage_sections = {{"torvi-core", "torvi-base"}, {"torvi-legacy"}};
    return p;
}

// The default product is made anew on each call, so two releases made this way do not share one.
// Each pair in `builds` is a vendor and a system version, for Linux on x86_64.
boost::shared_ptr<Release> make_release(const std::string& version, const std::string& upgrade_from,
                                        const std::vector<std::pair<std::string, std::string>>& builds,
                                        const boost::shared_ptr<Product>& product = torvi()) {
    // The release must exist first, because each build is constructed with a pointer back to it.
    // The name becomes "Torvi " plus the version, which the expected error texts repeat.
    boost::shared_ptr<Release> r(new Release(product, "rel-" + version, "Torvi " + version, version, upgrade_from));
    for (const auto& b : builds)
        r->add_build(boost::shared_ptr<Build>(
            new Build(r, "Linux", b.first, b.second, "x86_64", "", "", "b/" + b.second + ".inf3", "")));
    return r;
}

// Runs `body` in a child whose running-system description comes from the
// overrides.
void on_system(const char* name, const char* vendor, const char* version, const std::function<void()>& body) {
    // The overrides are static, so setting them in the child keeps them from leaking into later
    // tests of this process.
    const int status = testsupport::run_in_child([&] {
        Opsys::override_os_name = name;
        Opsys::override_os_vendor = vendor;
        Opsys::override_os_version = version;
        Opsys::override_os_arch = "x86_64";
        body();
    });
    EXPECT_EQ(status, 0) << name << " " << vendor << " " << version;
}

TEST(ReleaseStatus, AgainstInstalledPackages) {
    // One row is the installed records, a release and the expected outcome. In the expected states
    // 1 goes with "install", 2 with "upgrade" and 4 with "up2date". A row that is not actual
    // carries -1 and empty mode texts, which are not compared, since the loop expects errors there
    // instead.
    struct Case {
        const char* what;
        std::string records;
        const char* version;
        const char* upgrade_from;
        std::vector<std::pair<std::string, std::string>> builds;
        const char* installed_version;
        bool actual;
        int install_state;
        const char* update_mode;
        const char* get_update_mode;
    };
    // A build for version "5" serves the running CentOS 5.3, so rows using this list differ only
    // in their versions and packages.
    const std::vector<std::pair<std::string, std::string>> centos = {{"CentOS", "5"}};
    // A release is actual when a build fits the system and the installed version lies between
    // upgrade_from and the release's own version, both ends included, or when nothing is
    // installed. Epochs compare before versions: installed 1:1.0 is above 9.5.4, while 0:9.5.4
    // equals 9.5.4. The installed version is reported with its epoch as recorded.
    const Case cases[] = {
        {"nothing installed", "", "9.5.4", "8.0", centos, "", true, 1, "install", "install"},
        {"same version installed", installed("torvi-core", "9.5.4", "13"), "9.5.4", "8.0", centos, "9.5.4", true, 4,
         "up2date", "up2date"},
        {"older installed", installed("torvi-core", "9.0.1", "2"), "9.5.4", "8.0", centos, "9.0.1", true, 2,
         "upgrade", "update"},
        {"newer installed", installed("torvi-core", "10.0", "1"), "9.5.4", "8.0", centos, "10.0", false, -1, "", ""},
        {"installed below upgrade_allowed_from", installed("torvi-core", "7.5", "1"), "9.5.4", "8.0", centos, "7.5",
         false, -1, "", ""},
        {"installed exactly upgrade_allowed_from", installed("torvi-core", "8.0", "1"), "9.5.4", "8.0", centos, "8.0",
         true, 2, "upgrade", "update"},
        {"builds for another vendor only", installed("torvi-core", "9.0", "1"), "9.5.4", "8.0", {{"Debian", "5.0"}},
         "9.0", false, -1, "", ""},
        {"no build, nothing installed", "", "9.5.4", "8.0", {}, "", false, -1, "", ""},
        {"second key package of the first section", installed("torvi-base", "9.1", "1"), "9.5.4", "8.0", centos,
         "9.1", true, 2, "upgrade", "update"},
        {"earlier section wins over later",
         installed("torvi-legacy", "9.5.4", "1") + installed("torvi-base", "9.1", "1"), "9.5.4", "8.0", centos, "9.1",
         true, 2, "upgrade", "update"},
        {"later section when the first has nothing", installed("torvi-legacy", "9.5.4", "1"), "9.5.4", "8.0", centos,
         "9.5.4", true, 4, "up2date", "up2date"},
        {"highest installed version of the name",
         installed("torvi-core", "9.0", "1") + installed("torvi-core", "9.5.4", "1"), "9.5.4", "8.0", centos,
         "9.5.4", true, 4, "up2date", "up2date"},
        {"epoch kept in the installed version", installed("torvi-core", "9.5.4", "1", "1"), "9.5.4", "8.0", centos,
         "1:9.5.4", false, -1, "", ""},
        {"epoch on both sides", installed("torvi-core", "9.5.4", "1", "1"), "1:9.5.4", "8.0", centos, "1:9.5.4", true,
         4, "up2date", "up2date"},
        // A missing epoch is epoch 0: "0:" on one side only changes nothing.
        {"epoch 0 installed, release without epoch", installed("torvi-core", "9.0", "1", "0"), "9.5.4", "8.0",
         centos, "0:9.0", true, 2, "upgrade", "update"},
        {"epoch 0 installed, same release without epoch", installed("torvi-core", "9.5.4", "1", "0"), "9.5.4",
         "8.0", centos, "0:9.5.4", true, 4, "up2date", "up2date"},
        {"epoch 0 installed, older release without epoch", installed("torvi-core", "9.6", "1", "0"), "9.5.4",
         "8.0", centos, "0:9.6", false, -1, "", ""},
        {"release with epoch 0, installed without", installed("torvi-core", "9.5.4", "1"), "0:9.5.4", "8.0", centos,
         "9.5.4", true, 4, "up2date", "up2date"},
        {"epoch 0 installed exactly upgrade_allowed_from", installed("torvi-core", "8.0", "1", "0"), "9.5.4", "8.0",
         centos, "0:8.0", true, 2, "upgrade", "update"},
        {"installed without epoch, upgrade_allowed_from with epoch 0", installed("torvi-core", "8.0", "1"), "9.5.4",
         "0:8.0", centos, "8.0", true, 2, "upgrade", "update"},
        {"epoch 1 installed still above a release without epoch", installed("torvi-core", "1.0", "1", "1"), "9.5.4",
         "8.0", centos, "1:1.0", false, -1, "", ""},
        {"epoch 0 on both sides", installed("torvi-core", "9.0", "1", "0"), "0:9.5.4", "8.0", centos, "0:9.0", true,
         2, "upgrade", "update"},
        {"unrelated package installed", installed("other", "9.5.4", "1"), "9.5.4", "8.0", centos, "", true, 1,
         "install", "install"},
        {"Debian package records", installed("torvi-core", "9.0", "1", "", ".deb"), "9.5.4", "8.0", centos, "9.0",
         true, 2, "upgrade", "update"},
    };
    on_system("Linux", "CentOS", "5.3", [&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            // A fresh repository per row keeps the records of one row from counting as installed
            // in the next.
            Repository repository;
            load_installed(repository, c.records);
            boost::shared_ptr<Release> r = make_release(c.version, c.upgrade_from, c.builds);
            r->calculate_status(repository);
            // Prints the row and the version found before the assertions below end the child, so a
            // failure can be traced to its row.
            if (r->installed_version() != c.installed_version || r->is_actual() != c.actual)
                std::cerr << "case: " << c.what << ": installed '" << r->installed_version() << "'\n";
            CHILD_ASSERT(r->installed_version() == c.installed_version);
            CHILD_ASSERT(r->is_actual() == c.actual);
            if (c.actual) {
                CHILD_ASSERT(r->install_state() == c.install_state);
                CHILD_ASSERT(r->update_mode() == c.update_mode);
                CHILD_ASSERT(r->get_update_mode() == c.get_update_mode);
            } else {
                // Here the status has been calculated but the release is not actual, so
                // install_state() must raise an internal error and not return a state.
                bool thrown = false;
                try {
                    r->install_state();
                } catch (const error& e) {
                    thrown = e.e_class == class_internal;
                }
                CHILD_ASSERT(thrown);
                // Never calculated: the mode texts are errors.
                thrown = false;
                try {
                    r->update_mode();
                } catch (const error& e) {
                    thrown = e.message() == "release " + r->name + ": update mode is not calculated.\n";
                }
                CHILD_ASSERT(thrown);
            }
            // The release holds its builds and each build points back through `parent`. Clearing
            // that pointer breaks the cycle so they can be freed.
            for (const auto& b : r->builds) b->parent.reset();
        }
    });
}

// Follows one installed release through its flags: 9.5.4 is up to date at grade 0, a microupdate
// lifts it to 1 and an update to 2. The mode text already turns to "update" at the first flag.
TEST(ReleaseStatus, UpdateFlagsOnlyForInstalledRelease) {
    on_system("Linux", "CentOS", "5.3", [] {
        Repository repository;
        load_installed(repository, installed("torvi-core", "9.5.4", "1"));
        boost::shared_ptr<Release> r = make_release("9.5.4", "8.0", {{"CentOS", "5"}});
        r->calculate_status(repository);
        CHILD_ASSERT(r->update_grade() == 0);
        r->set_microupdate_available();
        CHILD_ASSERT(r->update_mode() == "update" && r->get_update_mode() == "update");
        CHILD_ASSERT(r->update_grade() == 1);
        r->set_update_available();
        CHILD_ASSERT(r->update_grade() == 2);
        r->add_installed_component("panel");
        CHILD_ASSERT(r->installed_components() == std::vector<std::string>{"panel"});
        // The check made again names the component once.
        r->add_installed_component("panel");
        r->add_installed_component("tools");
        CHILD_ASSERT(r->installed_components() == (std::vector<std::string>{"panel", "tools"}));

        // An upgrade release records nothing.
        boost::shared_ptr<Release> next = make_release("9.6", "8.0", {{"CentOS", "5"}});
        // The repository still has 9.5.4, so release 9.6 is an upgrade. In that state the two
        // setters and add_installed_component() are accepted silently but leave the grade at 0,
        // the list empty and the mode at "upgrade".
        next->calculate_status(repository);
        CHILD_ASSERT(next->install_state() == Release::state_upgrade);
        next->set_update_available();
        next->set_microupdate_available();
        next->add_installed_component("panel");
        CHILD_ASSERT(next->update_grade() == 0 && next->installed_components().empty());
        CHILD_ASSERT(next->update_mode() == "upgrade");

        // A second calculation on a not actual release keeps the install state.
        Repository newer;
        load_installed(newer, installed("torvi-core", "9.7", "1"));
        // With 9.7 installed, release 9.5.4 is no longer actual. The installed version is
        // refreshed, but the mode text stays "update" from the first calculation; a release whose
        // first calculation ends as not actual gives an error there instead.
        r->calculate_status(newer);
        CHILD_ASSERT(!r->is_actual());
        CHILD_ASSERT(r->installed_version() == "9.7");
        CHILD_ASSERT(r->update_mode() == "update");

        for (const auto& b : r->builds) b->parent.reset();
        for (const auto& b : next->builds) b->parent.reset();
    });
}

TEST(ReleaseStatus, QueriesBeforeCalculationFail) {
    // calculate_status() is not called, so neither builds nor a system override are needed. The
    // state queries and the mode queries fail with different texts.
    boost::shared_ptr<Release> r = make_release("9.5.4", "8.0", {});
    const std::string text = "release Torvi 9.5.4 installation state not checked yet";
    testsupport::expect_error([&] { r->is_actual(); }, text, 3, 1, 1, 3);
    testsupport::expect_error([&] { r->is_installed(); }, text, 3, 1, 1, 3);
    testsupport::expect_error([&] { r->install_state(); }, text, 3, 1, 1, 3);
    testsupport::expect_error([&] { r->add_installed_component("x"); }, text, 3, 1, 1, 3);
    testsupport::expect_error([&] { r->update_mode(); }, "release Torvi 9.5.4: update mode is not calculated.", 3,
                              1, 1, 3);
    testsupport::expect_error([&] { r->get_update_mode(); }, "release Torvi 9.5.4: update mode is not calculated.",
                              3, 1, 1, 3);
}

TEST(ReleaseRecord, ConstructionAndIncompatibility) {
    // Both the version and the lowest version to upgrade from are required; an empty one makes the
    // constructor throw.
    EXPECT_THROW(make_release("", "8.0", {}), error);
    EXPECT_THROW(make_release("9.0", "", {}), error);

    boost::shared_ptr<Product> panel(new Product("torvi", "Torvi"));
    boost::shared_ptr<Product> builder(new Product("loomsmith", "Loomsmith"));
    boost::shared_ptr<Product> other(new Product("other", "Other"));
    // Incompatibility is read from the asking release's product and matched by product id. Only
    // `panel` lists "other", so a->c is true while c->a is false.
    panel->incompatible_with = {"other"};
    boost::shared_ptr<Release> a(new Release(panel, "a", "", "9.0", "8.0"));
    boost::shared_ptr<Release> b(new Release(builder, "b", "", "4.0", "3.0"));
    boost::shared_ptr<Release> c(new Release(other, "c", "", "1.0", "1.0"));
    EXPECT_TRUE(a->is_incompatible_with(*c));
    EXPECT_FALSE(c->is_incompatible_with(*a));
    EXPECT_FALSE(a->is_incompatible_with(*b));
    EXPECT_FALSE(a->selected);
    // This release was made with an empty name, so the label falls back to its id.
    EXPECT_EQ(a->label(), "a");
}

TEST(ReleaseRecord, DetailsUrlExpandsLocale) {
    const int status = testsupport::run_in_child([] {
        // The locale is process-wide, hence the child. The underscore of de_DE becomes a hyphen in
        // the expanded address, [VERSION] is left alone, and the raw form keeps both marks.
        Messages::setLocale("de_DE");
        boost::shared_ptr<Release> r = make_release("9.0", "8.0", {});
        r->set_details_url("http://example.invalid/[LOCALE]/notes/[VERSION].html");
        CHILD_ASSERT(r->details_url() == "http://example.invalid/de-DE/notes/[VERSION].html");
        CHILD_ASSERT(r->raw_details_url() == "http://example.invalid/[LOCALE]/notes/[VERSION].html");
    });
    EXPECT_EQ(status, 0);
}

TEST(ReleaseBestBuild, SelectAndDeprecation) {
    boost::shared_ptr<Release> r = make_release("9.0", "8.0", {});
    // Returns the added build so that the expectations can compare the very object chosen, not
    // just its fields.
    auto add = [&](const char* version, const char* deprecated) {
        boost::shared_ptr<Build> b(new Build(r, "Linux", "CentOS", version, "x86_64", "", "", std::string("b") + version,
                                             deprecated));
        r->add_build(b);
        return b;
    };
    boost::shared_ptr<Build> five = add("5", "");
    boost::shared_ptr<Build> exact = add("5.3", "true");
    // The exact version "5.3" beats the general "5" although it is deprecated: deprecation does
    // not steer the choice, it is only reported afterwards. On 5.4 the exact build does not fit
    // and "5" is taken.
    EXPECT_EQ(SelectBestBuild(*r, Opsys("Linux", "CentOS", "5.3", "x86_64", "")), exact);
    EXPECT_FALSE(IsBestBuildNotDeprecated(*r, Opsys("Linux", "CentOS", "5.3", "x86_64", "")));
    EXPECT_EQ(SelectBestBuild(*r, Opsys("Linux", "CentOS", "5.4", "x86_64", "")), five);
    EXPECT_TRUE(IsBestBuildNotDeprecated(*r, Opsys("Linux", "CentOS", "5.4", "x86_64", "")));
    // With no build for the vendor the result is a null pointer, and the deprecation query answers
    // false, so false alone does not prove that a build exists.
    EXPECT_FALSE(SelectBestBuild(*r, Opsys("Linux", "Debian", "5.0", "x86_64", "")));
    EXPECT_FALSE(IsBestBuildNotDeprecated(*r, Opsys("Linux", "Debian", "5.0", "x86_64", "")));
    for (const auto& b : r->builds) b->parent.reset();
}

// The products installed without a package manager: the version files are
// real files in a private mount namespace.
TEST(ReleaseStatus, VersionFilesWithoutPackageManager) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    struct stat st;
    // Both directories serve as mount points below, so they have to exist on the machine.
    if (::stat("/opt", &st) != 0 || ::stat("/usr/local", &st) != 0) GTEST_SKIP() << "no /opt or /usr/local";
    // The first word of the file is the installed version. On FreeBSD 8.2.0 and 8.1.1 are taken
    // from it, but 8.6.0 is not and counts as nothing installed; on MacOS 8.6.0 is taken, and on
    // Linux the file is ignored.
    struct Case {
        const char* os_name;
        const char* vendor;
        const char* torvi_file;  // null: no file
        const char* release;
        const char* installed_version;
        bool actual;
        int install_state;
    } const cases[] = {
        {"FreeBSD", "FreeBSD", "8.2.0 FreeBSD 7 13\n", "8.2.0", "8.2.0", true, 4},
        {"FreeBSD", "FreeBSD", "8.1.1 FreeBSD 7 13\n", "8.2.0", "8.1.1", true, 2},
        {"FreeBSD", "FreeBSD", "8.6.0 FreeBSD 7 13\n", "8.6.0", "", true, 1},
        {"FreeBSD", "FreeBSD", nullptr, "8.6.0", "", true, 1},
        {"MacOS", "FreeBSD", "8.6.0 MacOS 10 13\n", "8.6.0", "8.6.0", true, 4},
        {"Linux", "FreeBSD", "8.6.0 Linux 5 13\n", "8.6.0", "", true, 1},
    };
    for (const Case& c : cases) {
        const int status = testsupport::run_isolated([&] {
            // The empty tmpfs hides the machine's own files, so a real installation cannot affect
            // the result, and what is written here disappears with the namespace.
            CHILD_ASSERT(testsupport::mount_tmpfs("/usr/local", "mode=0755"));
            CHILD_ASSERT(testsupport::mount_tmpfs("/opt", "mode=0755"));
            if (c.torvi_file) {
                // Made after the mount, so it lands in the tmpfs; as that starts empty, mkdir
                // cannot meet an existing directory.
                CHILD_ASSERT(::mkdir("/usr/local/tvx", 0755) == 0);
                const std::string text = c.torvi_file;
                testsupport::write_file(SourceSysStd::torviVersionFile, text);
            }
            Opsys::override_os_name = c.os_name;
            Opsys::override_os_vendor = c.vendor;
            Opsys::override_os_version = "7.2";
            Opsys::override_os_arch = "x86_64";
            // Left empty on purpose: any installed version found below can come only from the
            // version file.
            Repository repository;
            boost::shared_ptr<Product> p = torvi();
            boost::shared_ptr<Release> r(new Release(p, "r", "", c.release, "8.0"));
            r->add_build(boost::shared_ptr<Build>(
                new Build(r, c.os_name, c.vendor, "7", "x86_64", "", "", "b.inf3", "")));
            r->calculate_status(repository);
            CHILD_ASSERT(r->installed_version() == c.installed_version);
            CHILD_ASSERT(r->is_actual() == c.actual);
            CHILD_ASSERT(r->install_state() == c.install_state);
            r->builds[0]->parent.reset();
        });
        // A null file name must not be streamed as a C string, so the row without a file prints a
        // fixed text.
        EXPECT_EQ(status, 0) << c.os_name << " " << (c.torvi_file ? c.torvi_file : "(no file)");
    }
}

} // namespace

}  // namespace release_test
}  // namespace
