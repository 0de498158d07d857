// The installed Debian packages: the brief list and the version query,
// against the real dpkg-query, awk and grep reading a status file of the
// test's own (DPKG_ADMINDIR).

#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "messages/messages.h"
#include "packages/deb_version.h"
#include "packages/package.h"
#include "packages/repository.h"
#include "sources/source_sys_deb.h"
#include "tests/sources/system_sources.h"
#include "tests/support/test_support.h"

namespace {
namespace source_sys_deb_test {

using namespace systest;

namespace {

// Checks a package source against dpkg-query: a shared table of rows is written out as a dpkg
// status file, and what the source reports is compared with the expectations held in the same
// rows. Building a DpkgSystem writes the database and points DPKG_ADMINDIR at it, so it has to
// come before the first query of a case. The cases cover the brief list, the version query, the
// unfinished packages and two failing loads. The last case puts a script in place of dpkg-query
// instead of using a database.
class SourceSysDebTest : public SystemSourceTest {};

struct DebRow {
    const char* name;
    const char* status;
    const char* version;
    // Depends on the wanted action as well as the state: "install ok unpacked" is listed, "hold ok
    // unpacked" is not.
    bool listed;          // by the brief list
    // Keeps the epoch and ends at the first '-', not the last: "1:2.3-4" gives "1:2.3" and
    // "2.0-beta-1" gives "2.0". Empty means that the query has no answer, which can hold for a
    // listed package too.
    const char* answer;   // of the version query
};

// UnfinishedPackages picks rows 0, 6 and 7 by index, so a row inserted before "leaving" changes
// what that case tests.
const DebRow rows[] = {
    {"alpha", "install ok installed", "1:2.3-4", true, "1:2.3"},
    {"beta", "install ok installed", "2.0-beta-1", true, "2.0"},
    {"plain", "install ok installed", "7", true, "7"},
    // Left unfinished by a failed script or an interrupted run: installed,
    // though not at a version the query answers.
    {"unpacked", "install ok unpacked", "1.1-1", true, ""},
    {"halfconf", "install ok half-configured", "1.2-1", true, ""},
    {"halfinst", "install ok half-installed", "1.3-1", true, ""},
    {"held", "hold ok installed", "3.0-2", true, "3.0"},
    {"leaving", "deinstall ok installed", "4.0-1", true, "4.0"},
    {"purging", "purge ok installed", "5.0-1", true, "5.0"},
    {"confonly", "deinstall ok config-files", "6.0-1", false, ""},
    {"heldunpacked", "hold ok unpacked", "6.1-1", false, ""},
    {"gone", "purge ok not-installed", "", false, ""},
    {"broken", "install reinstreq half-installed", "6.2-1", false, ""},
    // Selected again after its removal: only its configuration files.
    {"reselected", "install ok config-files", "1.6-1", false, ""},
};

// A dpkg database of its own holding the given packages.
class DpkgSystem {
public:
    // Taking the array by reference keeps its length, so the range-for below works for a table of
    // any size.
    template <typename Rows>
    explicit DpkgSystem(const Rows& packages) {
        const std::string admin = dir.file("dpkg");
        ::mkdir(admin.c_str(), 0755);
        ::mkdir((admin + "/info").c_str(), 0755);
        ::mkdir((admin + "/updates").c_str(), 0755);
        std::string status;
        for (const DebRow& p : packages) {
            status += std::string("Package: ") + p.name + "\nStatus: " + p.status + "\nPriority: optional\n";
            status += "Architecture: amd64\n";
            // A row with an empty version, such as "gone", gets no Version field at all rather
            // than an empty one.
            if (*p.version) status += std::string("Version: ") + p.version + "\n";
            // The blank line ends the stanza; without it the next package's fields would run on
            // into this one.
            status += "Maintainer: Test <test@example.invalid>\nDescription: test\n\n";
        }
        testsupport::write_file(admin + "/status", status);
        ::setenv("DPKG_ADMINDIR", admin.c_str(), 1);
    }
    // Initialized before the constructor's body runs, which is why the body can already use it.
    testsupport::TempDir dir;
};

TEST_F(SourceSysDebTest, BriefListTakesInstalledStates) {
    isolated([] {
        DpkgSystem sys(rows);
        Repository r;
        SourceSysDeb src(&r);
        src.getBrief();
        EXPECT_EQ(last_step(), "check_system_packages");
        // Counted from the rows found, so that comparing it with the list's size below also
        // exposes packages that no row accounts for.
        size_t listed = 0;
        for (const DebRow& row : rows) {
            Package* p = find_package(r, row.name);
            EXPECT_EQ(p != nullptr, row.listed) << row.name;
            // For a row that is not listed, absence is the expected result and there is nothing
            // more to inspect.
            if (!p) continue;
            ++listed;
            // The whole version is kept here, revision included, unlike the shortened answer of
            // the version query.
            EXPECT_EQ(p->getVersion()->toString(), row.version);
            EXPECT_NE(dynamic_cast<DebPackage*>(p), nullptr) << row.name;
            EXPECT_NE(dynamic_cast<DebVersion*>(p->getVersion()), nullptr) << row.name;
            EXPECT_EQ(p->getType(), 's');
            EXPECT_EQ(p->getSource(), &src);
            EXPECT_EQ(p->getArch().str(), "amd64");
            EXPECT_EQ(p->getFileName(), std::string(row.name) + "_installed.deb");
        }
        EXPECT_EQ(r.pkgList.size(), listed);
        EXPECT_EQ(find_package(r, "alpha")->getVersion()->epoch, 1u);

        // The full level adds nothing.
        src.getFull();
        EXPECT_TRUE(src.isFullLoaded());
        EXPECT_EQ(r.pkgList.size(), listed);
    });
}

TEST_F(SourceSysDebTest, VersionQuery) {
    isolated([] {
        DpkgSystem sys(rows);
        Repository r;
        SourceSysDeb src(&r);
        for (const DebRow& row : rows) {
            EXPECT_EQ(src.getPkgVersionFromSystemDirectly(row.name), row.answer) << row.name;
            // The repository gives the same answers although it was only handed to the source's
            // constructor.
            EXPECT_EQ(r.getPkgVersionFromSystemDirectly(row.name), row.answer) << row.name;
        }
        EXPECT_EQ(src.getPkgVersionFromSystemDirectly("unknown"), "");
        EXPECT_EQ(src.getPkgVersionFromSystemDirectly(""), "");
        // This file must never appear: its existence after a query would mean that a name had been
        // executed.
        const std::string mark = sys.dir.file("MARK");
        std::vector<std::string> names = hostile_names(mark);
        // These two are well-formed dpkg-query options, so they must be taken as names that match
        // nothing, not obeyed.
        names.push_back("--admindir=" + sys.dir.path());
        names.push_back("-l");
        for (const std::string& name : names) {
            EXPECT_EQ(src.getPkgVersionFromSystemDirectly(name), "") << name;
            EXPECT_FALSE(exists(mark)) << name;
        }
        // The queries above leave the repository as empty as it was.
        EXPECT_TRUE(r.pkgList.empty());
    });
}

// The packages an interrupted run left unfinished, with their states, in
// dpkg's order; none on a clean system.
TEST_F(SourceSysDebTest, UnfinishedPackages) {
    isolated([] {
        {
            // The inner block ends this system before the next one is built, whose constructor
            // then overwrites DPKG_ADMINDIR.
            DpkgSystem sys(rows);
            // Includes "broken" and "heldunpacked", which the brief list omits. The order is by
            // name, not that of the table, and packages with only configuration files left do not
            // count.
            EXPECT_EQ(SourceSysDeb::unfinishedPackages(),
                      "broken (half-installed), halfconf (half-configured), halfinst (half-installed), "
                      "heldunpacked (unpacked), unpacked (unpacked)");
        }
        // Fully installed packages with the wanted actions install, hold and deinstall: a pending
        // removal alone does not make a package unfinished.
        const DebRow clean[] = {rows[0], rows[6], rows[7]};
        DpkgSystem sys(clean);
        EXPECT_EQ(SourceSysDeb::unfinishedPackages(), "");
    });
}

TEST_F(SourceSysDebTest, NothingInstalledFailsTheBriefList) {
    isolated([] {
        // The database is valid and has a record, but none in a state that the brief list takes,
        // so the load ends in an error instead of an empty list.
        const DebRow none[] = {{"confonly", "deinstall ok config-files", "6.0-1", false, ""}};
        DpkgSystem sys(none);
        Repository r;
        SourceSysDeb src(&r);
        try {
            src.getBrief();
            ADD_FAILURE() << "no error";
        } catch (const error& e) {
            EXPECT_EQ(e.message(), Messages::get("err_deb_info_brief") + "\ndpkg-query command failed\n");
            EXPECT_EQ(e.e_class, 4);
            EXPECT_EQ(e.e_rep, 2);
            EXPECT_EQ(e.e_sys, 2);
            EXPECT_EQ(e.e_supp, 2);
        }
        // A failed load must not leave the source marked as loaded.
        EXPECT_FALSE(src.isBriefLoaded());
        EXPECT_TRUE(r.pkgList.empty());
    });
}

// A record the reader refuses: its error, with the context, reported once.
TEST_F(SourceSysDebTest, UnreadableRecordIsReportedOnce) {
    isolated([] {
        testsupport::TempDir bin;
        prepend_path(bin.path());
        // The first record is complete up to its closing "X:" line; the second has the line
        // "broken", which lacks the letter and colon that start the others.
        write_script(bin.file("dpkg-query"),
                     "printf 's:install ok installed\\nF:a_installed.deb\\nN:a\\nV:1\\nA:all\\nX:\\n'\n"
                     "printf 's:install ok installed\\nF:b_installed.deb\\nN:b\\nbroken\\nX:\\n'\n");
        Repository r;
        SourceSysDeb src(&r);
        try {
            src.getBrief();
            ADD_FAILURE() << "no error";
        } catch (const error& e) {
            // The context is the last line added, after the reader's own error.
            EXPECT_EQ(e.lines.back(), Messages::get("err_deb_info_brief"));
            // The reader's error already explains the failure, so the general one about the
            // command must not be added to it.
            EXPECT_EQ(e.message().find("dpkg-query command failed"), std::string::npos) << e.message();
        }
        // The record read before stays.
        EXPECT_NE(find_package(r, "a"), nullptr);
    });
}

} // namespace

}  // namespace source_sys_deb_test
}  // namespace
