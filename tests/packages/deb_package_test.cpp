// Debian package files read through dpkg: real packages built with dpkg-deb.

#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/error.h"
#include "messages/messages.h"
#include "packages/deb_version.h"
#include "packages/package.h"
#include "tests/packages/tools/log_capture.h"
#include "tests/packages/tools/package_builders.h"
#include "tests/support/test_support.h"

namespace {
namespace deb_package_test {

namespace {

using testsupport::TempDir;
using testtools::LogCapture;

std::string control(const std::string& name, const std::string& version, const std::string& arch,
                    const std::string& extra = "") {
    return "Package: " + name + "\nVersion: " + version + "\nArchitecture: " + arch +
           "\nMaintainer: Test <test@example.invalid>\n" + extra +
           "Description: a test package\n a longer description\n";
}

// The name and version given to create are fillers that readInfo replaces from the file, so a test
// that sees the package's own values knows they were read. The unique_ptr frees the package if
// readInfo throws.
std::unique_ptr<Package> read_deb(const std::string& file) {
    std::unique_ptr<Package> p(Package::create("placeholder", "0.1", file));
    p->readInfo();
    return p;
}

class DebPackageFile : public ::testing::Test {
protected:
    // The expected error texts are looked up through Messages, so the locale is fixed and the
    // environment has no say.
    void SetUp() override { Messages::setLocale("en_US"); }
    TempDir dir;
};

TEST_F(DebPackageFile, NameVersionArchitectureAndFileFacts) {
    struct Case {
        const char* version;
        const char* arch;
        const char* shown;  // Version::toString
    };
    const Case cases[] = {
        {"1:2.3-4", "all", "1:2.3-4"},
        {"2.0~rc1", "amd64", "2.0~rc1"},
        {"0.9.8-1+deb12u1", "i386", "0.9.8-1+deb12u1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        std::string log;
        // The architecture in the file name keeps the three packages apart; the one for all is
        // read again after the loop.
        std::string file = testtools::build_deb(dir.path(), std::string("qvdeb-") + c.arch + ".deb",
                                                control("qvdeb", c.version, c.arch), {{"usr/share/qvdeb/x", "x\n"}}, &log);
        ASSERT_FALSE(file.empty()) << log;
        std::unique_ptr<Package> p = read_deb(file);
        EXPECT_STREQ(p->getName().c_str(), "qvdeb");
        EXPECT_EQ(p->getVersion()->toString(), c.shown);
        EXPECT_NE(dynamic_cast<DebVersion*>(p->getVersion()), nullptr);
        EXPECT_STREQ(p->getArch().c_str(), c.arch);
        EXPECT_EQ(p->getRequire(0), nullptr);  // no dependencies are read

        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(p->getSize(), st.st_size);
        EXPECT_EQ(p->getFileTime(), static_cast<int32_t>(st.st_mtime));
        std::string md5 = testsupport::shell("md5sum < " + shell_quote(file) + " | cut -c1-32");
        // Drops whatever follows the 32 digits, such as a line break, which would make the
        // comparison fail.
        md5.resize(32);
        EXPECT_EQ(p->getMD5String(), md5);
    }
    // The epoch, version and release of 1:2.3-4, ordered the Debian way.
    std::string file = dir.file("qvdeb-all.deb");
    // Relies on the first case of the loop having built this file.
    std::unique_ptr<Package> p = read_deb(file);
    EXPECT_TRUE(p->getVersion()->hasEpoch);
    EXPECT_EQ(p->getVersion()->epoch, 1u);
    EXPECT_EQ(p->getVersion()->version, "2.3");
    EXPECT_EQ(p->getVersion()->release, "4");
    // In Debian order a tilde sorts before the end of the text, so 2.3~rc1 is older than 2.3
    // though it is longer.
    DebVersion rc("1:2.3~rc1-4");
    EXPECT_GT(p->getVersion()->compare(&rc), 0);
}

TEST_F(DebPackageFile, OnlyUnindentedLinesNameFields) {
    // Continuation lines of the description that read like fields.
    std::string text = "Package: qvreal\nVersion: 1.0\nArchitecture: all\nMaintainer: Test <test@example.invalid>\n"
                       "Description: a test package\n"
                       " Package: evil\n"
                       " Version: 9.9\n"
                       "\tArchitecture: hppa\n";
    std::string log;
    std::string file = testtools::build_deb(dir.path(), "qvreal.deb", text, {}, &log);
    ASSERT_FALSE(file.empty()) << log;
    std::unique_ptr<Package> p = read_deb(file);
    // A reader that trimmed leading blanks could take evil, 9.9 and hppa from the description;
    // both a space and a tab are tried.
    EXPECT_STREQ(p->getName().c_str(), "qvreal");
    EXPECT_EQ(p->getVersion()->toString(), "1.0");
    EXPECT_STREQ(p->getArch().c_str(), "all");
}

TEST_F(DebPackageFile, FileNamesCannotChangeTheCommand) {
    std::string log;
    std::string built = testtools::build_deb(dir.path(), "plain.deb", control("qvodd", "1.0", "all"), {}, &log);
    ASSERT_FALSE(built.empty()) << log;
    // File names as a package directory lists them, read from inside it.
    std::string sub = dir.file("sub");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    // Names that a shell or dpkg could misread: a space, a quote that closes a quoted argument,
    // command substitution in both forms, separators, a variable, and a leading dash that looks
    // like an option.
    const char* names[] = {
        "a b.deb", "x'; touch marker; '.deb", "$(touch marker).deb", "`touch marker`.deb",
        "a;touch marker;.deb", "a\"b$HOME.deb", "-I.deb", "--version.deb",
    };
    for (const char* name : names) {
        SCOPED_TRACE(name);
        std::string target = sub + "/" + name;
        ASSERT_EQ(::link(built.c_str(), target.c_str()), 0);
        EXPECT_EQ(testsupport::run_in_child([&] {
                      // The working directory belongs to the process, so it is changed in the
                      // child. With the bare name passed on, a leading dash is not hidden behind a
                      // path, and a stray touch would put marker in sub, where the parent looks.
                      CHILD_ASSERT(chdir(sub.c_str()) == 0);
                      std::unique_ptr<Package> p(Package::create("placeholder", "0.1", name));
                      p->readInfo();
                      CHILD_ASSERT(std::string(p->getName().c_str()) == "qvodd");
                  }),
                  0);
        EXPECT_FALSE(boost::filesystem::exists(sub + "/marker"));
        unlink(target.c_str());
    }
}

TEST_F(DebPackageFile, CorruptedAndForeignFilesFailNamingTheFile) {
    std::string log;
    std::string good = testtools::build_deb(dir.path(), "good.deb", control("qvgood", "1.0", "all"),
                                            {{"usr/share/qvgood/data", std::string(20000, 'd')}}, &log);
    ASSERT_FALSE(good.empty()) << log;
    std::string content = testsupport::read_file(good);

    std::string truncated = dir.file("truncated.deb");
    testsupport::write_file(truncated, content.substr(0, 100));
    std::string scrambled = dir.file("scrambled.deb");
    std::string bad = content;
    // Leaves the length and the first 70 bytes as they are, then changes bytes 70, 77, 84 and so
    // on; XOR with a nonzero value alters each byte it touches, as 0x64 becomes 0x3e.
    for (size_t i = 70; i < bad.size(); i += 7) bad[i] = static_cast<char>(bad[i] ^ 0x5a);
    testsupport::write_file(scrambled, bad);
    std::string text = dir.file("text.deb");
    testsupport::write_file(text, "this is not a Debian package\n");

    for (const std::string& file : {truncated, scrambled, text}) {
        SCOPED_TRACE(file);
        LogCapture capture;
        std::unique_ptr<Package> p(Package::create("placeholder", "0.1", file));
        try {
            p->readInfo();
            ADD_FAILURE() << "accepted";
        } catch (const error& e) {
            // Fatal, because back() on an empty list is undefined. At least two lines means that
            // something stands before the closing line that names the file.
            ASSERT_GE(e.lines.size(), 2u);
            EXPECT_EQ(e.lines.back(), (boost::format(Messages::get("err_pkgread")) % file).str());
            EXPECT_EQ(e.e_class, 4);
            EXPECT_EQ(e.e_supp, 2);
        }
    }
}

TEST_F(DebPackageFile, MissingFileAndMissingVersion) {
    {
        LogCapture capture;
        std::unique_ptr<Package> p(Package::create("placeholder", "0.1", dir.file("missing.deb")));
        // A missing file gives Boost's exception and not the error that damaged files raise, so a
        // caller has to expect both types.
        EXPECT_THROW(p->readInfo(), boost::filesystem::filesystem_error);
    }
    // dpkg-deb refuses a package without a version, so the control data are
    // served by a stand-in dpkg that prints a control file without one.
    std::string bin = dir.file("bin");
    mkdir(bin.c_str(), 0755);
    testsupport::write_file(bin + "/dpkg", "#!/bin/sh\nprintf 'Package: qvnover\\nArchitecture: all\\n'\n");
    chmod((bin + "/dpkg").c_str(), 0755);
    std::string file = dir.file("nover.deb");
    // The file must exist, as a missing one throws; its content need not be a package, because the
    // script ignores its arguments.
    testsupport::write_file(file, "stand-in");
    EXPECT_EQ(testsupport::run_in_child([&] {
                  // With bin in front, dpkg resolves to the script, while the old entries still
                  // supply other tools. Set in the child, it leaves the PATH of later tests alone.
                  setenv("PATH", (bin + ":" + getenv("PATH")).c_str(), 1);
                  std::unique_ptr<Package> p(Package::create("placeholder", "0.1-2", file));
                  p->readInfo();
                  CHILD_ASSERT(std::string(p->getName().c_str()) == "qvnover");
                  // The name comes from the control data, but with no Version field the one given
                  // to create stays.
                  CHILD_ASSERT(p->getVersion()->toString() == "0.1-2");
              }),
              0);
}

} // namespace

}  // namespace deb_package_test
}  // namespace
