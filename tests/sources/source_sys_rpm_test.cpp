// The installed RPM packages: the brief and full lists and the version
// query, against the real rpm with a database of its own (a HOME whose
// .rpmmacros points rpm there), filled with packages built here and entered
// with --justdb.

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "messages/messages.h"
#include "packages/package.h"
#include "packages/repository.h"
#include "sources/source_sys_pkg.h"
#include "sources/source_sys_rpm.h"
#include "system/utils.h"
#include "tests/sources/system_sources.h"
#include "tests/support/test_support.h"

namespace {
namespace source_sys_rpm_test {

using namespace systest;
using testsupport::read_file;
using testsupport::shell;
using testsupport::write_file;

namespace {

class SourceSysRPMTest : public SystemSourceTest {};

struct Rpm {
    std::string name;
    std::string version = "1.0";
    std::string release = "1";
    std::string epoch;
    std::string arch = "noarch";
    std::string extra;  // more header lines of the package
    bool files = false;
};

// An RPM database of its own in a temporary directory, made the one that
// rpm uses through HOME.
class RpmSystem {
public:
    RpmSystem() {
        int status = 0;
        const std::string out = testsupport::use_private_rpm_database(dir, &status);
        EXPECT_EQ(status, 0) << out;
    }

    // Builds the package and enters it into the database.
    void install(const Rpm& p) {
        std::string spec = "Name: " + p.name + "\nVersion: " + p.version + "\nRelease: " + p.release +
                           "\nSummary: test\nLicense: MIT\n" + p.extra;
        if (!p.epoch.empty()) spec += "Epoch: " + p.epoch + "\n";
        spec += "%description\ntest\n%install\n";
        if (p.files)
            spec += "mkdir -p %{buildroot}/opt/qv\nprintf hi > %{buildroot}/opt/qv/file\n"
                    "ln -s file %{buildroot}/opt/qv/link\n";
        spec += "%files\n";
        if (p.files) spec += "%dir /opt/qv\n/opt/qv/file\n/opt/qv/link\n";
        const std::string specFile = dir.file(p.name + "-" + p.arch + ".spec");
        write_file(specFile, spec);
        const std::string top = dir.file("top");
        int status = 0;
        std::string out = shell("rpmbuild -bb --quiet --target " + p.arch + " --define " + shell_quote("_topdir " + top) +
                                    " --define '_build_id_links none' --define '_binary_filedigest_algorithm 1' " +
                                    shell_quote(specFile) + " 2>&1",
                                &status);
        ASSERT_EQ(status, 0) << out;
        out = shell("rpm -i --justdb --nodeps --replacefiles " +
                        shell_quote(top + "/RPMS/" + p.arch + "/" + p.name + "-" + p.version + "-" + p.release + "." +
                                    p.arch + ".rpm") +
                        " 2>&1",
                    &status);
        ASSERT_EQ(status, 0) << out;
    }

    // The packages most cases use: one with files and every kind of
    // dependency, one with an epoch, one installed in two architectures.
    void installUsual() {
        Rpm alpha;
        alpha.name = "alpha";
        alpha.files = true;
        alpha.extra = "BuildArch: noarch\nRequires: bash >= 3\nProvides: alphacap = 2\nConflicts: oldalpha < 1\n"
                      "Obsoletes: alpha-legacy\n";
        install(alpha);
        Rpm beta;
        beta.name = "beta";
        beta.version = "3.1";
        beta.release = "4";
        beta.epoch = "2";
        beta.arch = "x86_64";
        install(beta);
        Rpm twin;
        twin.name = "twin";
        twin.arch = "x86_64";
        install(twin);
        twin.arch = "i686";
        install(twin);
    }

    testsupport::TempDir dir;
};

bool hasProvide(const Package* p, const std::string& text) {
    for (unsigned i = 0; p->getProvide(i); ++i) {
        std::ostringstream out;
        p->getProvide(i)->print(out);
        if (out.str() == text) return true;
    }
    return false;
}

TEST_F(SourceSysRPMTest, BriefFullAndReload) {
    isolated([] {
        RpmSystem sys;
        sys.installUsual();
        Repository r;
        SourceSysRPM src(&r);
        // A record of another origin equal to an installed one stays beside it.
        Package* foreign = new Package("alpha", "1.0-1");
        foreign->setArch("noarch");
        r.addPackage(foreign, nullptr);

        src.getBrief();
        EXPECT_EQ(last_step(), "check_system_packages");
        std::vector<Package*> brief = packages_of(r, &src);
        ASSERT_EQ(brief.size(), 4u);
        for (Package* p : brief) {
            EXPECT_EQ(p->getType(), 's');
            EXPECT_EQ(p->getFileName().rfind("system_installed_brief_", 0), 0u) << p->getFileName();
            EXPECT_EQ(p->getRequire(0), nullptr);
        }
        const Package* beta = nullptr;
        for (Package* p : brief)
            if (p->getName().str() == "beta") beta = p;
        ASSERT_NE(beta, nullptr);
        EXPECT_EQ(beta->getVersion()->toString(), "2:3.1-4");
        EXPECT_EQ(beta->getArch().str(), "x86_64");
        EXPECT_EQ(beta->getFileName(), "system_installed_brief_beta-3.1-4.rpm");
        // "(none)" epochs are dropped.
        for (Package* p : brief)
            if (p->getName().str() != "beta") {
                EXPECT_FALSE(p->getVersion()->hasEpoch) << *p;
            }

        src.getFull();
        EXPECT_EQ(last_step(), "read_system_packages");
        EXPECT_TRUE(src.isFullLoaded());
        std::vector<Package*> full = packages_of(r, &src);
        ASSERT_EQ(full.size(), 4u);
        int twins = 0;
        for (Package* p : full) {
            EXPECT_EQ(p->getType(), 's');
            EXPECT_EQ(p->getFileName().rfind("system_installed_", 0), 0u);
            EXPECT_EQ(p->getFileName().find("brief"), std::string::npos) << p->getFileName();
            twins += p->getName().str() == "twin";
        }
        EXPECT_EQ(twins, 2);
        Package* alpha = nullptr;
        for (Package* p : full)
            if (p->getName().str() == "alpha") alpha = p;
        ASSERT_NE(alpha, nullptr);
        EXPECT_EQ(alpha->getFileName(), "system_installed_alpha-1.0-1.noarch.rpm");
        ASSERT_NE(alpha->getRequire(0), nullptr);
        EXPECT_TRUE(hasProvide(alpha, "alphacap = 2"));
        EXPECT_NE(alpha->getConflict(0), nullptr);
        EXPECT_NE(alpha->getObsolete(0), nullptr);
        bool file = false;
        for (unsigned i = 0; alpha->getProvide(i); ++i) {
            std::ostringstream out;
            alpha->getProvide(i)->print(out);
            file = file || out.str().find("/opt/qv/file") != std::string::npos;
        }
        EXPECT_TRUE(file);
        // The other origin's record is still there, once.
        EXPECT_EQ(r.pkgList.size(), 5u);
        EXPECT_EQ(r.pkgList[0], foreign);

        // The file the shell wrote stays, readable by root only.
        struct stat st;
        ASSERT_EQ(::lstat(SourceSysRPM::cacheFileName, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);

        src.reload();
        EXPECT_TRUE(src.isBriefLoaded());
        EXPECT_FALSE(src.isFullLoaded());
        std::vector<Package*> again = packages_of(r, &src);
        ASSERT_EQ(again.size(), 4u);
        for (Package* p : again) EXPECT_EQ(p->getFileName().rfind("system_installed_brief_", 0), 0u);
        src.getFull();
        for (Package* p : packages_of(r, &src)) EXPECT_EQ(p->getFileName().find("brief"), std::string::npos);
        EXPECT_EQ(packages_of(r, &src).size(), 4u);
    });
}

TEST_F(SourceSysRPMTest, EmptyDatabaseGivesNoPackages) {
    isolated([] {
        RpmSystem sys;
        Repository r;
        SourceSysRPM src(&r);
        src.getFull();
        EXPECT_TRUE(r.pkgList.empty());
        EXPECT_TRUE(src.isFullLoaded());
    });
}

// Whatever is found at the cache file's name is neither written through nor
// read as installed packages.
TEST_F(SourceSysRPMTest, FullListIgnoresWhatWasPlantedAtTheCachePath) {
    isolated([] {
        RpmSystem sys;
        Rpm one;
        one.name = "one";
        one.extra = "BuildArch: noarch\n";
        sys.install(one);
        const std::string victim = sys.dir.file("victim");
        const std::string forged = "F:evil-6-6.noarch.rpm\nN:evil\nV:6\nL:6\nA:noarch\nX:\n";
        for (bool symlink : {true, false}) {
            write_file(victim, forged);
            ::unlink(SourceSysRPM::cacheFileName);
            if (symlink) {
                ASSERT_EQ(::symlink(victim.c_str(), SourceSysRPM::cacheFileName), 0);
            } else {
                write_file(SourceSysRPM::cacheFileName, forged);
                ::chmod(SourceSysRPM::cacheFileName, 0666);
            }
            Repository r;
            SourceSysRPM src(&r);
            src.getFull();
            EXPECT_EQ(read_file(victim), forged);
            ASSERT_EQ(r.pkgList.size(), 1u) << symlink;
            EXPECT_EQ(r.pkgList[0]->getName().str(), "one");
            EXPECT_EQ(find_package(r, "evil"), nullptr);
            struct stat st;
            ASSERT_EQ(::lstat(SourceSysRPM::cacheFileName, &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0600u);
        }
        // A directory in the way cannot be replaced: the full list fails.
        ::unlink(SourceSysRPM::cacheFileName);
        ASSERT_EQ(::mkdir(SourceSysRPM::cacheFileName, 0755), 0);
        Repository r;
        SourceSysRPM src(&r);
        try {
            src.getFull();
            ADD_FAILURE() << "no error";
        } catch (const error& e) {
            EXPECT_EQ(e.lines.back(), Messages::get("err_rpm_info_full"));
            EXPECT_EQ(e.lines.size(), 2u);
        }
        EXPECT_FALSE(src.isFullLoaded());
    });
}

// rpm stand-ins for the failures the real one does not easily show.
TEST_F(SourceSysRPMTest, FailuresCarryTheirContext) {
    isolated([] {
        testsupport::TempDir bin;
        prepend_path(bin.path());
        // The brief list prints one record, then fails.
        write_script(bin.file("rpm"),
                     "case \"$*\" in *brief*) printf 'F:a-1-1.rpm\\nN:a\\nE:(none)\\nV:1\\nL:1\\nA:noarch\\nX:\\n'; "
                     "exit 1;; esac\necho 'rpm: broken database' >&2\nexit 3\n");
        Repository r;
        SourceSysRPM src(&r);
        try {
            src.getBrief();
            ADD_FAILURE() << "no error";
        } catch (const error& e) {
            ASSERT_EQ(e.lines.size(), 2u);
            EXPECT_EQ(e.lines[1], Messages::get("err_rpm_info_brief"));
            EXPECT_EQ(e.lines[0], "velocamp: Error in execution of rpm");
            EXPECT_EQ(e.e_class, 4);
            EXPECT_EQ(e.e_rep, 2);
            EXPECT_EQ(e.e_sys, 2);
            EXPECT_EQ(e.e_supp, 2);
        }
        EXPECT_FALSE(src.isBriefLoaded());
        // The record read before the failure stays.
        ASSERT_EQ(packages_of(r, &src).size(), 1u);

        // A malformed record cut off by a failing rpm: the reader's error is
        // what is reported, not the exit status on top of it.
        write_script(bin.file("rpm"), "printf 'F:a-1-1.rpm\\nN:a\\nbroken\\nX:\\n'\nexit 1\n");
        Repository r2;
        SourceSysRPM src2(&r2);
        try {
            src2.getBrief();
            ADD_FAILURE() << "no error";
        } catch (const error& e) {
            EXPECT_EQ(e.lines.back(), Messages::get("err_rpm_info_brief"));
            EXPECT_EQ(e.message().find("Error in execution"), std::string::npos) << e.message();
            EXPECT_NE(e.message().find("broken"), std::string::npos) << e.message();
        }

        // The full list's command fails.
        write_script(bin.file("rpm"), "case \"$*\" in *brief*) exit 0;; esac\necho 'rpm: broken database' >&2\nexit 3\n");
        src.getBrief();  // nothing printed: an empty system
        try {
            src.getFull();
            ADD_FAILURE() << "no error";
        } catch (const error& e) {
            ASSERT_EQ(e.lines.size(), 2u);
            EXPECT_EQ(e.lines[1], Messages::get("err_rpm_info_full"));
            EXPECT_NE(e.lines[0].find("(3)"), std::string::npos) << e.lines[0];
        }
        EXPECT_FALSE(src.isFullLoaded());
    });
}

TEST_F(SourceSysRPMTest, VersionQuery) {
    isolated([] {
        RpmSystem sys;
        sys.installUsual();
        Repository r;
        // A source that does not ask the database answers nothing.
        SourceSysPkg other(&r);
        EXPECT_EQ(r.getPkgVersionFromSystemDirectly("alpha"), "");
        SourceSysRPM src(&r);
        const struct {
            const char* name;
            const char* answer;
        } cases[] = {
            {"alpha", "1.0"},
            {"beta", "3.1"},  // the version alone, without epoch and release
            {"missing", ""},
            {"twin", ""},     // installed in two architectures
            {"", ""},
        };
        for (const auto& c : cases) {
            EXPECT_EQ(src.getPkgVersionFromSystemDirectly(c.name), c.answer) << c.name;
            EXPECT_EQ(r.getPkgVersionFromSystemDirectly(c.name), c.answer) << c.name;
        }
        const std::string mark = sys.dir.file("MARK");
        std::vector<std::string> names = hostile_names(mark);
        // rpm would run the macro of an option.
        names.push_back("--eval=%(touch " + mark + ")");
        names.push_back("-qa");
        for (const std::string& name : names) {
            EXPECT_EQ(src.getPkgVersionFromSystemDirectly(name), "") << name;
            EXPECT_FALSE(exists(mark)) << name;
        }
        // Nothing was loaded by the queries.
        EXPECT_TRUE(r.pkgList.empty());
    });
}

} // namespace

}  // namespace source_sys_rpm_test
}  // namespace
