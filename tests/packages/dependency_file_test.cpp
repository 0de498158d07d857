/*
 * Exercises DependencyFile, a dependency on a path. The path is split into interned dir and name,
 * and these two decide key, equality, matching and hash. The facts about the file are tested apart
 * from that: the mode decides whether the accompanying text is read as an MD5 digest or as a link
 * target. Failing calls are checked for their error fields and for leaving the stored digest
 * alone. The last tests look at the pools that hand out cells for objects and digests, in part
 * inside a child process.
 */
#include "packages/dependency_file.h"

#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/log.h"
#include "packages/package.h"
#include "tests/support/test_support.h"

namespace {
namespace dependency_file_test {

namespace {

const int kRegular = S_IFREG | 0644;
const int kDirectory = S_IFDIR | 0755;
const int kSymlink = S_IFLNK | 0777;

std::string printed(const Dependency& d) {
    std::ostringstream out;
    d.print(out);
    return out.str();
}

// Captures what a block writes to std::clog.
class ClogCapture {
public:
    ClogCapture() : old_(std::clog.rdbuf(buf_.rdbuf())) {}
    // The old buffer goes back before buf_ is destroyed; clog would otherwise write into a dead
    // one.
    ~ClogCapture() { std::clog.rdbuf(old_); }
    std::string text() const { return buf_.str(); }

private:
    // Must stay declared before old_: members are initialised in this order, and old_'s
    // initialiser already hands buf_'s buffer to clog.
    std::ostringstream buf_;
    std::streambuf* old_;
};

struct SplitCase {
    const char* path;
    const char* dir;
    const char* name;
};

TEST(DependencyFile, SplitsPathAtTheLastSlash) {
    const SplitCase cases[] = {
        {"/usr/bin/perl", "/usr/bin/", "perl"},
        {"/", "/", ""},
        {"/etc/", "/etc/", ""},
        {"relative", "", "relative"},
        {"a/b", "a/", "b"},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.path);
        // dir keeps its slash, so dir and name put together give the path back: "/usr/bin/" and
        // "perl".
        DependencyFile f(c.path, 0, "", nullptr);
        EXPECT_STREQ(f.dir.c_str(), c.dir);
        EXPECT_STREQ(f.name.c_str(), c.name);
        EXPECT_EQ(f.getKey(), c.path);
        EXPECT_EQ(printed(f), c.path);
    }
}

TEST(DependencyFile, SamePathMatchesWhateverTheFileFacts) {
    DependencyFile a("/usr/bin/perl", kRegular, "0123456789abcdef0123456789abcdef", nullptr);
    DependencyFile b("/usr/bin/perl", kSymlink, "perl5.36", nullptr);
    DependencyFile c("/usr/bin/perl", kDirectory, "", nullptr);
    DependencyFile other("/usr/bin/perl5", kRegular, "", nullptr);
    DependencyFile otherDir("/usr/sbin/perl", kRegular, "", nullptr);
    for (const DependencyFile* x : {&a, &b, &c})
        for (const DependencyFile* y : {&a, &b, &c}) {
            EXPECT_TRUE(x->matches(y));
            EXPECT_TRUE(x->equals(y));
            EXPECT_TRUE(x->sameKey(y));
            EXPECT_EQ(x->hash(), y->hash());
        }
    EXPECT_FALSE(a.matches(&other));
    EXPECT_FALSE(a.matches(&otherDir));
    EXPECT_FALSE(a.matches(nullptr));
    EXPECT_FALSE(a.equals(nullptr));
}

TEST(DependencyFile, HashMixesTheIdentitiesOfDirectoryAndName) {
    DependencyFile f("/usr/lib/libz.so.1", 0, "", nullptr);
    // The hash is built from the addresses of the interned texts, cut to 32 bits. Equal texts
    // share one address, so equal paths hash alike within a run; the value means nothing outside
    // it.
    auto id = [](const InternedString& s) {
        return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(s.c_str()));
    };
    // n must lie between 1 and 31, as a shift by 32 bits is undefined.
    auto rotl = [](std::uint32_t v, unsigned n) { return (v << n) | (v >> (32 - n)); };
    EXPECT_EQ(f.hash(), rotl(id(f.dir), 21) * 5u + rotl(id(f.name), 19) * 3u);
}

TEST(DependencyFile, CloneKeepsPathAndMasterOnly) {
    Package master("m", "1");
    DependencyFile f("/usr/bin/env", kRegular, "00112233445566778899aabbccddeeff", &master);
    DependencyFile provide("/usr/bin/env", 0, "", nullptr);
    f.addResolver(&provide);
    std::unique_ptr<Dependency> copy(f.clone());
    DependencyFile* c = dynamic_cast<DependencyFile*>(copy.get());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->master, &master);
    EXPECT_EQ(c->dir, f.dir);
    EXPECT_EQ(c->name, f.name);
    // A fixed mode of the clone's own, not taken over from f. The clone has f's path but carries
    // none of its file facts.
    EXPECT_EQ(c->mode, 12345);
    EXPECT_EQ(c->md5, nullptr);
    EXPECT_TRUE(c->link.empty());
    EXPECT_EQ(c->getResolver(0), nullptr);
}

TEST(DependencyFile, FileTypesOfModes) {
    DependencyFile f("/x", kDirectory, "", nullptr);
    EXPECT_TRUE(f.isDirectory());
    EXPECT_FALSE(f.isRegularFile());
    f.setMode(kRegular);
    EXPECT_TRUE(f.isRegularFile());
    EXPECT_FALSE(f.isDirectory());
    f.setMode(kSymlink);
    EXPECT_FALSE(f.isRegularFile());
    EXPECT_FALSE(f.isDirectory());
    // Only the low 16 bits are classified.
    f.setMode(0x10000 | kDirectory);
    EXPECT_TRUE(f.isDirectory());
}

struct DigestCase {
    const char* text;
    const char* stored;
};

TEST(DependencyFile, DigestsOfRegularFiles) {
    const DigestCase cases[] = {
        {"0123456789ABCDEF0123456789abcdef", "0123456789abcdef0123456789abcdef"},
        {"ffeeddccbbaa99887766554433221100deadbeefdeadbeefdeadbeefdeadbeef", "ffeeddccbbaa99887766554433221100"},
    };
    for (const DigestCase& c : cases) {
        // Digits are folded to lower case, and of a 64-digit text the first 32 are stored.
        DependencyFile f("/etc/passwd", kRegular, c.text, nullptr);
        ASSERT_NE(f.md5, nullptr);
        EXPECT_EQ(f.getMd5OrLink(), c.stored);
        EXPECT_TRUE(f.link.empty());
    }
}

TEST(DependencyFile, LinkTargetsOfOtherFiles) {
    // The mode decides how the third argument is read: for a symlink it is a target of free
    // length, for a regular file the hex digits of a digest.
    DependencyFile link("/usr/bin/vi", kSymlink, "/etc/alternatives/vi", nullptr);
    EXPECT_EQ(link.md5, nullptr);
    EXPECT_STREQ(link.link.c_str(), "/etc/alternatives/vi");
    EXPECT_EQ(link.getMd5OrLink(), "/etc/alternatives/vi");
    // Link targets are interned.
    DependencyFile again("/usr/bin/vim", kSymlink, "/etc/alternatives/vi", nullptr);
    EXPECT_EQ(again.link, link.link);

    DependencyFile empty("/usr/bin/true", kRegular, "", nullptr);
    EXPECT_EQ(empty.md5, nullptr);
    EXPECT_EQ(empty.getMd5OrLink(), "");
}

TEST(DependencyFile, WrongDigestLengthKeepsTheOldDigestAndLogsTheCellRelease) {
    DependencyFile f("/etc/hosts", kRegular, "00000000000000000000000000000001", nullptr);
    const int oldFileLevel = Log::file_level;
    // The release line is expected in Log::pending at this level. The level is shared with other
    // tests, hence saved above and put back below.
    Log::file_level = 3;
    Log::pending.str("");
    const std::string shortText(31, 'a');
    try {
        f.setMd5OrLink(shortText);
        FAIL() << "no error";
    } catch (const error& e) {
        EXPECT_EQ(e.e_class, 3);
        EXPECT_EQ(e.e_rep, 1);
        EXPECT_EQ(e.e_sys, 1);
        EXPECT_EQ(e.e_supp, 3);
        EXPECT_EQ(e.message(), "MD5 string size is not 32- 31 " + shortText + "\n");
    }
    Log::file_level = oldFileLevel;
    EXPECT_NE(Log::pending.str().find("void DependencyFile::md5rep_t::operator delete \n"), std::string::npos);
    // The new text is refused without touching the stored digest, so a caller that catches the
    // error can go on using f.
    EXPECT_EQ(f.getMd5OrLink(), "00000000000000000000000000000001");
}

TEST(DependencyFile, NonHexDigitIsReportedAndKeepsTheOldDigest) {
    DependencyFile f("/etc/hosts", kRegular, "", nullptr);
    // The text has the full 32 characters, so it passes the length check and fails on the last
    // one. 'g' is 103, which clog shows in hex as 67.
    std::string bad = "0123456789abcdef0123456789abcdeg";
    ClogCapture capture;
    try {
        f.setMd5OrLink(bad);
        FAIL() << "no error";
    } catch (const error& e) {
        EXPECT_EQ(e.e_class, 3);
        EXPECT_EQ(e.message(), "MD5 string contains non-hex symbol: g (103)\n");
    }
    EXPECT_EQ(capture.text(), "67\n");
    EXPECT_EQ(f.md5, nullptr);
    // The log stream's number base is left as it was.
    std::ostringstream probe;
    // With hex still set in the copied flags, 10 would print as "a".
    probe.flags(std::clog.flags());
    probe << 10;
    EXPECT_EQ(probe.str(), "10");
}

TEST(DependencyFile, ConstructorErrorLeavesNoObject) {
    EXPECT_THROW(DependencyFile("/x", kRegular, "123", nullptr), error);
}

TEST(DependencyFile, HexDigitValues) {
    EXPECT_EQ(hexDigitValue('0'), 0);
    EXPECT_EQ(hexDigitValue('9'), 9);
    EXPECT_EQ(hexDigitValue('a'), 10);
    EXPECT_EQ(hexDigitValue('F'), 15);
    ClogCapture capture;
    // '\xe9' is -23 where char is signed; widened to 32 bits and printed in hex, it becomes
    // ffffffe9.
    EXPECT_THROW(hexDigitValue('\xe9'), error);
    EXPECT_EQ(capture.text(), "ffffffe9\n");
}

TEST(DependencyFile, PoolsRefuseOtherSizes) {
    try {
        // Cells have one fixed size, so a request for another, as from a larger derived class,
        // must throw.
        DependencyFile::operator new(sizeof(DependencyFile) + 8);
        FAIL() << "no error";
    } catch (const error& e) {
        EXPECT_NE(e.message().find("DependencyFile, line 177."), std::string::npos) << e.message();
        EXPECT_EQ(e.e_class, 3);
    }
    try {
        DependencyFile::md5rep_t::operator new(8);
        FAIL() << "no error";
    } catch (const error& e) {
        EXPECT_NE(e.message().find("md5rep, line 8."), std::string::npos) << e.message();
    }
}

TEST(DependencyFile, CellsComeInBlocksOf16384) {
    int status = testsupport::run_in_child([] {
        // 49162 cells spread over at least four blocks. The first block may be in part used
        // already and the last need not be filled, so their runs are left out of the check.
        const std::size_t total = 3 * 16384 + 10;
        std::vector<DependencyFile*> files;
        files.reserve(total);
        for (std::size_t i = 0; i < total; ++i) files.push_back(new DependencyFile("/f", 0, "", nullptr));
        // Runs of neighbouring cells; every run between the first and the
        // last fills a whole block.
        std::vector<std::size_t> runs{1};
        for (std::size_t i = 1; i < total; ++i) {
            if (reinterpret_cast<char*>(files[i]) - reinterpret_cast<char*>(files[i - 1]) ==
                static_cast<std::ptrdiff_t>(sizeof(DependencyFile)))
                ++runs.back();
            else
                runs.push_back(1);
        }
        CHILD_ASSERT(runs.size() >= 3);
        for (std::size_t i = 1; i + 1 < runs.size(); ++i) CHILD_ASSERT(runs[i] == 16384);
        // A deleted cell is not reused.
        DependencyFile* last = files.back();
        delete last;
        DependencyFile* next = new DependencyFile("/g", 0, "", nullptr);
        CHILD_ASSERT(next != last);
        // Digest cells come zeroed.
        DependencyFile::md5rep_t* cell = new DependencyFile::md5rep_t;
        for (unsigned char b : cell->bytes) CHILD_ASSERT(b == 0);
    });
    EXPECT_EQ(status, 0);
}

} // namespace

}  // namespace dependency_file_test
}  // namespace
