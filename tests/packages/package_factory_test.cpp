// The package factory, the `package` element and the file facts.

#include <memory>
#include <string>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <tinyxml.h>

#include "common/error.h"
#include "messages/messages.h"
#include "packages/deb_version.h"
#include "packages/package.h"
#include "system/utils.h"
#include "tests/packages/tools/log_capture.h"
#include "tests/support/test_support.h"

namespace {
namespace package_factory_test {

namespace {

using testtools::LogCapture;
using testsupport::TempDir;

// Several tests compare error texts with English literals, so the message locale is set to en_US
// before each test of this fixture. A test that changed the locale would not affect the next one.
class PackageFactory : public ::testing::Test {
protected:
    void SetUp() override { Messages::setLocale("en_US"); }
};

// Creates a package from each file name and checks either the class that results or the exact
// refusal. The name and version are the same in every row, so the file name alone decides the
// outcome.
TEST_F(PackageFactory, ClassComesFromTheFileSuffix) {
    struct Case {
        const char* file;
        char kind;  // r, d, s, p (a port), or 0 for a refusal
    };
    // The suffix is taken from the end of the whole text and is case-sensitive: "dir.deb/foo.rpm"
    // is an RPM, while "FOO.RPM" is refused. A known suffix wins over the port form, so
    // "kestro/foo.sh" gives 's', not 'p'. A port origin needs exactly two non-empty parts, neither
    // of them "..", which is why "kestro/" and "kestro/torvi/extra" fail.
    const Case cases[] = {
        {"foo-1.0-1.i386.rpm", 'r'}, {"foo_1.0-1_i386.deb", 'd'}, {"install_foo.sh", 's'},
        {"dir.deb/foo.rpm", 'r'},    {"FOO.RPM", 0},              {"foo.tgz", 0},
        {"", 0},                     {"foo.rpm.bak", 0},
        // Port origins: a category and a port of the ports tree.
        {"kestro/torvi", 'p'},       {"www/p5-libwww+ssl_2.0", 'p'}, {"kestro/foo.sh", 's'},
        {"kestro", 0},               {"/torvi", 0},               {"kestro/", 0},
        {"kestro/torvi/extra", 0},   {"../torvi", 0},             {"kestro/..", 0},
        {"kestro/tor vi", 0},        {"kestro/tor;vi", 0},        {"kestro/t\\x", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        if (c.kind == 0) {
            // ADD_FAILURE records the failure without leaving the loop, so the remaining rows
            // still run when one name is wrongly accepted.
            try {
                Package::create("foo", "1.0-1", c.file);
                ADD_FAILURE() << "accepted";
            } catch (const error& e) {
                EXPECT_EQ(e.message(), std::string("Unable to create package object from file ") + c.file + "\n");
                EXPECT_EQ(e.e_class, 0);
                EXPECT_EQ(e.e_supp, 0);
            }
            continue;
        }
        std::unique_ptr<Package> p(Package::create("foo", "1.0-1", c.file));
        EXPECT_EQ(p->getFileName(), c.file);
        EXPECT_EQ(p->getType(), 'n');
        EXPECT_EQ(p->getVersion()->toString(), "1.0-1");
        // Each cast is compared with the expected kind rather than just tested for success, so a
        // row also fails when the object can be cast to a second class. The version class is
        // checked the same way: DebVersion must appear for 'd' and for no other kind.
        EXPECT_EQ(dynamic_cast<RPMPackage*>(p.get()) != nullptr, c.kind == 'r');
        EXPECT_EQ(dynamic_cast<DebPackage*>(p.get()) != nullptr, c.kind == 'd');
        EXPECT_EQ(dynamic_cast<DebVersion*>(p->getVersion()) != nullptr, c.kind == 'd');
        EXPECT_EQ(dynamic_cast<StdPackage*>(p.get()) != nullptr, c.kind == 's');
        EXPECT_EQ(dynamic_cast<PkgPackage*>(p.get()) != nullptr, c.kind == 'p');
    }
}

// The document is destroyed on return, so the callers read the record after its source element is
// gone and the record must not depend on it. A parse error is reported as a test failure but does
// not stop the call. The caller owns the result.
std::unique_ptr<Package> from_xml(const std::string& xml) {
    TiXmlDocument doc;
    doc.Parse(xml.c_str());
    EXPECT_FALSE(doc.Error()) << xml;
    return std::unique_ptr<Package>(Package::createFromXml(doc.RootElement()));
}

TEST_F(PackageFactory, PackageElement) {
    struct Case {
        const char* xml;
        const char* version;
        const char* arch;
        const char* md5;
        int buildtime;
        int size;
    };
    // The release is joined to the version with a dash only when it is not empty: "1.0" and "3"
    // give "1.0-3", while "2:1.0" with an empty release stays "2:1.0". An empty arch becomes
    // "noarch", an empty digest 32 zeros and an empty number 0. Digest letters come back in lower
    // case. The last row has a child element, which must not disturb the attributes.
    const Case cases[] = {
        {R"(<package name="foo" file="foo-1.0-3.i386.rpm" version="1.0" release="3" arch="i386"
             md5="0123456789abcdef0123456789ABCDEF" buildtime="1200000000" size="4096"/>)",
         "1.0-3", "i386", "0123456789abcdef0123456789abcdef", 1200000000, 4096},
        {R"(<package name="foo" file="foo.rpm" version="2:1.0" release="" arch="" md5="" buildtime="" size=""/>)",
         "2:1.0", "noarch", "00000000000000000000000000000000", 0, 0},
        {R"(<package name="foo" file="foo_1.0_all.deb" version="1.0~rc1" release="2" arch="all" md5="" buildtime="5"
             size="6"><settings><x/></settings></package>)",
         "1.0~rc1-2", "all", "00000000000000000000000000000000", 5, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xml);
        std::unique_ptr<Package> p = from_xml(c.xml);
        EXPECT_STREQ(p->getName().c_str(), "foo");
        EXPECT_EQ(p->getVersion()->toString(), c.version);
        EXPECT_STREQ(p->getArch().c_str(), c.arch);
        EXPECT_EQ(p->getMD5String(), c.md5);
        EXPECT_EQ(p->getBuildTime(), c.buildtime);
        EXPECT_EQ(p->getSize(), c.size);
        EXPECT_EQ(p->getType(), 'n');
    }
}

// Drops one attribute per round from an otherwise acceptable element. All eight must be present,
// even those that may be empty.
TEST_F(PackageFactory, PackageElementWithoutAnAttribute) {
    const char* names[] = {"name", "file", "version", "release", "arch", "md5", "buildtime", "size"};
    for (const char* missing : names) {
        SCOPED_TRACE(missing);
        std::string xml = "<package";
        for (const char* n : names) {
            if (std::string(n) == missing) continue;
            // The file needs a known suffix, and the name and version get a non-empty text, so the
            // dropped attribute is the only defect. The other five stay empty, which is allowed.
            std::string value = std::string(n) == "file" ? "foo.rpm" : std::string(n) == "name" || std::string(n) == "version" ? "1" : "";
            xml += std::string(" ") + n + "=\"" + value + "\"";
        }
        xml += "/>";
        LogCapture log;
        try {
            from_xml(xml);
            ADD_FAILURE() << "accepted";
        } catch (const error& e) {
            EXPECT_EQ(e.message(), Messages::get("err_bad_pkgtag") + "\n");
            EXPECT_EQ(e.e_class, 1);
            EXPECT_EQ(e.e_supp, 3);
        }
        // The comparison is exact, so one line naming the dropped attribute must be the whole log
        // of the round.
        EXPECT_EQ(log.text(), std::string("No '") + missing + "' attribute for tag 'package'\n");
    }
}

TEST_F(PackageFactory, BadNumbersAndDigestsInTheElement) {
    // Each row has a single defect: letters after a number, two numbers in one value, a digest of
    // three digits, a version and release that are both empty, and a file suffix the factory does
    // not know.
    const char* xmls[] = {
        R"(<package name="foo" file="foo.rpm" version="1" release="" arch="" md5="" buildtime="12k" size=""/>)",
        R"(<package name="foo" file="foo.rpm" version="1" release="" arch="" md5="" buildtime="" size="1 2"/>)",
        R"(<package name="foo" file="foo.rpm" version="1" release="" arch="" md5="abc" buildtime="" size=""/>)",
        R"(<package name="foo" file="foo.rpm" version="" release="" arch="" md5="" buildtime="" size=""/>)",
        R"(<package name="foo" file="foo.zip" version="1" release="" arch="" md5="" buildtime="" size=""/>)",
    };
    for (const char* xml : xmls) {
        SCOPED_TRACE(xml);
        LogCapture log;
        EXPECT_THROW(from_xml(xml), error);
    }
}

// A line feed written as &#10; (or any other control character) in any
// attribute is refused: it would forge records in the package cache.
TEST_F(PackageFactory, ControlCharactersInAttributesAreRefused) {
    const char* names[] = {"name", "file", "version", "release", "arch", "md5", "buildtime", "size"};
    // The XML parser turns these references into real characters before the factory sees the
    // values. They cover a line feed at the start, a tab in the middle, a carriage return at the
    // end and a lone delete character.
    for (const char* bad : {"&#10;N:openssl", "a&#9;b", "x&#13;", "&#127;"}) {
        for (const char* attribute : names) {
            SCOPED_TRACE(std::string(attribute) + "=" + bad);
            std::string xml = "<package";
            for (const char* n : names) {
                std::string value = std::string(n) == "file" ? "foo.rpm" : std::string(n) == "name" || std::string(n) == "version" ? "1" : "";
                // For the file, the bad text goes before ".rpm", so the suffix is still good and
                // only the control character can cause the refusal. In a digest or number the
                // value is malformed anyway, yet the log must name the control character, so that
                // check has to come before the parsing.
                if (std::string(n) == attribute) value = std::string(n) == "file" ? std::string(bad) + ".rpm" : bad;
                xml += std::string(" ") + n + "=\"" + value + "\"";
            }
            xml += "/>";
            LogCapture log;
            try {
                from_xml(xml);
                ADD_FAILURE() << "accepted";
            } catch (const error& e) {
                EXPECT_EQ(e.message(), Messages::get("err_bad_pkgtag") + "\n");
                EXPECT_EQ(e.e_class, 1);
            }
            EXPECT_EQ(log.text(), std::string("Control character in the '") + attribute + "' attribute of tag 'package'\n");
        }
    }
}

// Compares the facts read from a real file with those the system reports: the time from stat and
// the digest from the md5sum program.
TEST_F(PackageFactory, FileFactsOfARealFile) {
    TempDir dir;
    std::string file = dir.file("foo-1.0-1.noarch.rpm");
    std::string content(100000, 'x');
    testsupport::write_file(file, content);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The file is fed through standard input and quoted for the shell. The cut keeps the 32 digits
    // and drops the name field that follows them.
    std::string md5sum = testsupport::shell("md5sum < " + shell_quote(file) + " | cut -c1-32");
    // Drops a line end that may follow the digits, as the comparison below is exact.
    md5sum.resize(32);

    std::unique_ptr<Package> p(Package::create("foo", "1.0-1", file));
    p->readFileInfo();
    EXPECT_EQ(p->getSize(), 100000);
    EXPECT_EQ(p->getFileTime(), static_cast<int32_t>(st.st_mtime));
    EXPECT_EQ(p->getMD5String(), md5sum);
}

// A size of zero is logged as an error but does not throw, and the digest is still computed. The
// expected value is the MD5 of no bytes at all, not the all-zero default of a new record.
TEST_F(PackageFactory, FileFactsOfAnEmptyFileOnlyLog) {
    TempDir dir;
    std::string file = dir.file("empty.rpm");
    testsupport::write_file(file, "");
    std::unique_ptr<Package> p(Package::create("foo", "1", file));
    LogCapture log;
    p->readFileInfo();
    EXPECT_EQ(p->getSize(), 0);
    EXPECT_EQ(p->getMD5String(), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_TRUE(log.contains("ERROR: Can't get size for " + file + "\n"));
}

TEST_F(PackageFactory, FileFactsOfAMissingOrUnreadableFile) {
    TempDir dir;
    // The factory judges only the name, so a package for a missing file can be created. The
    // failure comes later, from the file system library, and is not the program's own error type.
    std::unique_ptr<Package> missing(Package::create("foo", "1", dir.file("missing.rpm")));
    EXPECT_THROW(missing->readFileInfo(), boost::filesystem::filesystem_error);

    // A directory has a modification time but no digest.
    std::string sub = dir.file("sub.rpm");
    // The directory has an .rpm name so that the factory accepts it and the failure is left to
    // readFileInfo.
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    std::unique_ptr<Package> d(Package::create("foo", "1", sub));
    try {
        d->readFileInfo();
        ADD_FAILURE() << "accepted";
    } catch (const error& e) {
        EXPECT_EQ(e.message(), "Unable to get MD5 checksum of " + sub + " file.\n");
        EXPECT_EQ(e.e_class, 3);
    }
}

} // namespace

}  // namespace package_factory_test
}  // namespace
