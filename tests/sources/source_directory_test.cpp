// The local directory source over real package files: found below
// subdirectories, queried with the rpm tool, read whole on the full load.
// The loads announce their steps in the status record, so each test runs in
// a child with private namespaces.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "packages/package.h"
#include "packages/repository.h"
#include "sources/source_directory.h"
#include "system/utils.h"
#include "tests/packages/tools/log_capture.h"
#include "tests/packages/tools/package_builders.h"
#include "tests/support/test_support.h"

namespace {
namespace source_directory_test {

namespace {

using testsupport::formatted;

class Built {
public:
    static Built& get() {
        static Built built;
        return built;
    }
    std::string plain, epoch, log;

private:
    Built() {
        testtools::RpmSpec a;
        a.name = "plain";
        a.requires_ = {"other-cap >= 1"};
        a.files = {{"/usr/share/plain/file", "x\n"}};
        plain = testtools::build_rpm(dir.path(), a, &log);
        testtools::RpmSpec b;
        b.name = "withepoch";
        b.epoch = "3";
        b.version = "4.5";
        b.release = "6";
        epoch = testtools::build_rpm(dir.path(), b, &log);
    }
    testsupport::TempDir dir;
};

void copy(const std::string& from, const std::string& to) {
    testsupport::shell("mkdir -p " + shell_quote(to.substr(0, to.rfind('/'))) + " && cp " + shell_quote(from) + " " +
                       shell_quote(to));
}

#define ISOLATED(body)                                                              \
    do {                                                                            \
        const int status = testsupport::run_isolated([&] { body; });                 \
        if (status == 77) GTEST_SKIP() << "needs namespaces";                       \
        EXPECT_EQ(status, 0);                                                       \
    } while (0)

class Directory : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* home = std::getenv("HOME")) savedHome.reset(new std::string(home));
        Messages::get("read_dir_pkglist");
        ASSERT_FALSE(Built::get().plain.empty() || Built::get().epoch.empty()) << Built::get().log;
        dir = root.path() + "/pkgs dir";
        ::mkdir(dir.c_str(), 0755);
        // The rpm tool opens the database in the home even to query a
        // package file: a home and database of the test's own, never the
        // machine's.
        int status = 0;
        const std::string out = testsupport::use_private_rpm_database(rpmHome, &status);
        ASSERT_EQ(status, 0) << out;
    }
    void TearDown() override {
        if (savedHome)
            ::setenv("HOME", savedHome->c_str(), 1);
        else
            ::unsetenv("HOME");
    }
    testsupport::TempDir root;
    testsupport::TempDir rpmHome;
    std::unique_ptr<std::string> savedHome;
    std::string dir;
};

TEST_F(Directory, FindsPackagesBelowAndReadsThemWhole) {
    copy(Built::get().plain, dir + "/sub/deeper/plain.rpm");
    copy(Built::get().epoch, dir + "/with blank & $(touch marker);x.rpm");
    ::mkdir((dir + "/y.rpm").c_str(), 0755);  // a directory is no package
    testsupport::write_file(dir + "/notes.txt", "not listed\n");
    testsupport::write_file(dir + "/sub/deeper/plain.rpm.bak", "not listed\n");
    ISOLATED({
        CHILD_ASSERT(::chdir(root.path().c_str()) == 0);
        Repository r;
        SourceDirectory other(&r, dir);  // a second source with the same files
        SourceDirectory source(&r, dir);
        CHILD_ASSERT(!source.needDownload());
        source.getBrief();
        CHILD_ASSERT(r.pkgList.size() == 2);
        const Package* plain = nullptr;
        const Package* epoch = nullptr;
        for (const Package* p : r.pkgList) (p->getName().str() == "plain" ? plain : epoch) = p;
        CHILD_ASSERT(plain && epoch);
        CHILD_ASSERT(plain->getFileName() == dir + "/sub/deeper/plain.rpm");
        CHILD_ASSERT(epoch->getFileName() == dir + "/with blank & $(touch marker);x.rpm");
        CHILD_ASSERT(plain->getType() == 'u' && epoch->getType() == 'u');
        CHILD_ASSERT(dynamic_cast<const RPMPackage*>(plain) != nullptr);
        CHILD_ASSERT(plain->getVersion()->toString() == "1.2-3");
        CHILD_ASSERT(!plain->getVersion()->hasEpoch);
        CHILD_ASSERT(epoch->getVersion()->toString() == "3:4.5-6");
        CHILD_ASSERT(plain->getArch().str() == "noarch");
        CHILD_ASSERT(plain->getBuildTime() > 0);
        CHILD_ASSERT(plain->getFileTime() == 0);
        CHILD_ASSERT(plain->getRequire(0) == nullptr);  // dependencies come with the full load

        other.getBrief();
        CHILD_ASSERT(r.pkgList.size() == 4);
        source.getFull();
        CHILD_ASSERT(plain->getRequire(0) != nullptr);
        for (const Package* p : r.pkgList)
            if (p->getSource() == &other) CHILD_ASSERT(p->getRequire(0) == nullptr);
        CHILD_ASSERT(::access((root.path() + "/marker").c_str(), F_OK) != 0);
    });
    EXPECT_EQ(::access((root.path() + "/marker").c_str(), F_OK), -1);
}

TEST_F(Directory, MissingEmptyAndBrokenDirectories) {
    copy(Built::get().plain, dir + "/a/plain.rpm");
    ::mkdir((dir + "/b").c_str(), 0755);
    testsupport::write_file(dir + "/b/x.rpm", "this is no package\n");
    ISOLATED({
        Messages::setLocale("en_US");
        {
            Repository r;
            SourceDirectory missing(&r, root.path() + "/nowhere");
            bool thrown = false;
            try {
                missing.getBrief();
            } catch (const error& e) {
                thrown = true;
                CHILD_ASSERT(e.message() == formatted("err_open_missingdir", root.path() + "/nowhere") + "\n");
                CHILD_ASSERT(e.e_class == 4 && e.e_rep == 1 && e.e_sys == 1 && e.e_supp == 2);
            }
            CHILD_ASSERT(thrown && r.pkgList.empty());
        }
        {
            Repository r;
            const std::string empty = root.path() + "/empty";
            ::mkdir(empty.c_str(), 0755);
            SourceDirectory source(&r, empty);
            source.getFull();
            CHILD_ASSERT(r.pkgList.empty() && source.isFullLoaded());
        }
        {
            testtools::LogCapture log;
            Repository r;
            SourceDirectory source(&r, dir);
            bool thrown = false;
            try {
                source.getBrief();
            } catch (const error& e) {
                thrown = true;
                CHILD_ASSERT(e.message() == formatted("err_pkgread", dir + "/b/x.rpm") + "\n");
                CHILD_ASSERT(e.e_class == 4);
            }
            CHILD_ASSERT(thrown && !source.isBriefLoaded());
            // The first failure's text is logged; the exit status of the
            // broken query, met while that error is in flight, adds no
            // second error (the message above has one line).
            CHILD_ASSERT(log.contains(Messages::get("err_cache_unexpend")));
        }
    });
}

} // namespace

}  // namespace source_directory_test
}  // namespace
#undef ISOLATED
