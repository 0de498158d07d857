// The package-cache text format: reading records, writing them back, and
// records made from real Debian package lists.

#include <climits>
#include <cstdint>
#include <cstdio>
#include <sys/mount.h>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "messages/messages.h"
#include "packages/deb_version.h"
#include "packages/dependency.h"
#include "packages/dependency_file.h"
#include "packages/package.h"
#include "packages/package_arena.h"
#include "tests/packages/tools/deb_list_to_cache.h"
#include "tests/packages/tools/log_capture.h"
#include "tests/support/test_support.h"
#include "tests/support/tree_paths.h"

namespace {
namespace package_cache_test {

namespace {

using testtools::LogCapture;

// A read-only stream over a text.
class TextFile {
public:
    // The stream reads the bytes of text_ in place, so the copy held here has to live as long as
    // f_, while the caller's string may go at once. The cast only serves fmemopen's signature,
    // since mode "r" writes nothing.
    explicit TextFile(const std::string& text) : text_(text) {
        f_ = fmemopen(const_cast<char*>(text_.data()), text_.size(), "r");
    }
    // fclose on a null pointer is undefined, hence the test for a stream that could not be opened.
    ~TextFile() {
        if (f_) fclose(f_);
    }
    FILE* get() const { return f_; }

private:
    std::string text_;
    FILE* f_;
};

// Reads the record at the start of the text. A malformed one leaves as the exception of
// createFromCache, and the TextFile still closes its stream on the way out. A test that checks
// line numbers passes its own counter, the others let the local one count.
std::unique_ptr<Package> read_one(const std::string& text, int* counter = nullptr) {
    TextFile f(text);
    int lines = 0;
    std::unique_ptr<Package> p(Package::createFromCache(f.get(), counter ? counter : &lines));
    return p;
}

// Reads every record of a stream as the repository's loader does: white
// space between records is skipped one character at a time.
std::vector<std::unique_ptr<Package>> read_all(FILE* f, int* counter) {
    std::vector<std::unique_ptr<Package>> out;
    for (;;) {
        int c = getc(f);
        if (c == EOF) break;
        if (isspace(c)) {
            // createFromCache counts just the lines it reads itself, so a newline between two
            // records has to be counted here or the line numbers of later errors would be too low.
            if (c == '\n') ++*counter;
            continue;
        }
        // The character belongs to the record's first line, so it goes back for createFromCache to
        // read that line whole. One character is all that ungetc guarantees to take back.
        ungetc(c, f);
        out.emplace_back(Package::createFromCache(f, counter));
        // The reader leaves the type at 'n', and dumpToCache skips such a record. With 'u' the
        // packages can go straight to dump_all.
        out.back()->setType('u');
    }
    return out;
}

// Writes the packages one after the other into memory. The null file name lets each record keep
// its own name, and a package the writer refuses adds nothing, so a refused single record shows as
// an empty text.
std::string dump_all(const std::vector<std::unique_ptr<Package>>& packages) {
    char* buffer = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&buffer, &size);
    for (const auto& p : packages) p->dumpToCache(out, nullptr);
    // Closing comes first: buffer and size are only sure to be up to date after a flush or close
    // of the stream.
    fclose(out);
    std::string text(buffer, size);
    // open_memstream allocates the buffer with malloc and leaves it to the caller, also after
    // fclose.
    free(buffer);
    return text;
}

// Gives the dependency as its own print writes it, for example "bar >= 2.0". The pointer is
// dereferenced, so a getRequire or getProvide result past the end of the list, which is null, must
// not come here.
std::string printed(const Dependency* d) {
    std::ostringstream s;
    d->print(s);
    return s.str();
}

// Looks the text up by its key, so the tests of malformed records don't depend on the wording of
// the messages.
std::string key_text(const char* key) {
    return Messages::get(key);
}

class PackageCache : public ::testing::Test {
protected:
    // Some tests compare messages with literal English text, so the locale is set before each test
    // and not left to the environment.
    void SetUp() override { Messages::setLocale("en_US"); }
};

// The file name decides the class: .rpm, .deb and install_*.sh names give the three kinds. A
// record without F: gets a made-up name from its name and version, so N:foo, E:2, V:1.0, L:3
// become dummy_filename_foo-2:1.0-3.rpm and with that an RPMPackage.
TEST_F(PackageCache, RecordsGiveTheirFieldsAndClass) {
    struct Case {
        const char* text;
        const char* name;
        const char* version;  // Version::toString
        const char* file;
        const char* arch;
        char kind;  // r RPMPackage, d DebPackage, s StdPackage
    };
    const Case cases[] = {
        {"N:foo\nV:1.0\nX:\n", "foo", "1.0", "dummy_filename_foo-1.0.rpm", "all", 'r'},
        {"N:foo\nE:2\nV:1.0\nL:3\nX:\n", "foo", "2:1.0-3", "dummy_filename_foo-2:1.0-3.rpm", "all", 'r'},
        {"N:foo\nE:(none)\nV:1.0\nL:(none)\nA:i386\nX:\n", "foo", "1.0", "dummy_filename_foo-1.0.rpm", "i386", 'r'},
        {"V:1.0\nX:\n", "nameless", "1.0", "dummy_filename_nameless-1.0.rpm", "all", 'r'},
        {"F:foo_1:2.0-1_all.deb\nN:foo\nE:1\nV:2.0\nL:1\nA:all\nX:\n", "foo", "1:2.0-1", "foo_1:2.0-1_all.deb", "all", 'd'},
        {"F:dir/install_foo.sh\nN:foo\nV:3\nX:\n", "foo", "3", "dir/install_foo.sh", "all", 's'},
        // comments, surrounding blanks and tabs, values after blanks
        {"# head\n  N:   foo  \n\tV:1.0\n# between\nX:\n", "foo", "1.0", "dummy_filename_foo-1.0.rpm", "all", 'r'},
        // an empty first value may be given again
        {"N:\nN:foo\nV:1.0\nX:\n", "foo", "1.0", "dummy_filename_foo-1.0.rpm", "all", 'r'},
        // an unknown tag is only logged
        {"N:foo\nQ:what\nV:1.0\nX:\n", "foo", "1.0", "dummy_filename_foo-1.0.rpm", "all", 'r'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture log;
        std::unique_ptr<Package> p = read_one(c.text);
        ASSERT_TRUE(p);
        EXPECT_STREQ(p->getName().c_str(), c.name);
        EXPECT_EQ(p->getVersion()->toString(), c.version);
        EXPECT_EQ(p->getFileName(), c.file);
        EXPECT_STREQ(p->getArch().c_str(), c.arch);
        // A freshly read record has no real type and no source yet; both are the caller's to set.
        EXPECT_EQ(p->getType(), 'n');
        EXPECT_EQ(p->getSource(), nullptr);
        switch (c.kind) {
        case 'r': EXPECT_NE(dynamic_cast<RPMPackage*>(p.get()), nullptr); break;
        case 'd':
            EXPECT_NE(dynamic_cast<DebPackage*>(p.get()), nullptr);
            // The version object has to be the Debian one as well, or the package would be
            // compared by another order than Debian's.
            EXPECT_NE(dynamic_cast<DebVersion*>(p->getVersion()), nullptr);
            break;
        case 's': EXPECT_NE(dynamic_cast<StdPackage*>(p.get()), nullptr); break;
        }
    }
}

TEST_F(PackageCache, NumbersDigestAndDependencies) {
    LogCapture log;
    std::unique_ptr<Package> p = read_one(
        "F:foo-1.0-1.noarch.rpm\nN:foo\nV:1.0\nL:1\nA:noarch\nf:1200000000\ns:4096\nB:1100000000\n"
        "M:0123456789ABCDEF0123456789abcdef\nS:ignored\n"
        "R:bar >= 2.0\nR:rpmlib(PayloadFilesHavePrefix) <= 4.0-1\nR:/bin/sh\nC:old < 1.0\nO:older\n"
        "P:foo-virtual = 1.0\nX:\n");
    EXPECT_EQ(p->getFileTime(), 1200000000);
    EXPECT_EQ(p->getSize(), 4096);
    EXPECT_EQ(p->getBuildTime(), 1100000000);
    // The digest was given in mixed case and comes back in lower case.
    EXPECT_EQ(p->getMD5String(), "0123456789abcdef0123456789abcdef");
    ASSERT_NE(p->getRequire(1), nullptr);
    EXPECT_EQ(printed(p->getRequire(0)), "bar >= 2.0");
    // The third R: line is at index 1, because the dropped rpmlib( line takes up no index. Its
    // leading slash makes it a file dependency.
    EXPECT_NE(dynamic_cast<DependencyFile*>(p->getRequire(1)), nullptr);
    EXPECT_EQ(p->getRequire(2), nullptr);  // the rpmlib( requirement is dropped
    EXPECT_EQ(printed(p->getConflict(0)), "old < 1.0");
    EXPECT_EQ(printed(p->getObsolete(0)), "older");
    EXPECT_EQ(printed(p->getProvide(0)), "foo-virtual = 1.0");
    // A dependency points back to the package that holds it.
    EXPECT_EQ(p->getRequire(0)->master, p.get());
}

// A P: line becomes a file provide only when an m: or 5: line follows directly, so the reader has
// to look at the next line before it can make the object.
TEST_F(PackageCache, FileProvidesAndTheirContinuationLines) {
    const std::string digest = "d41d8cd98f00b204e9800998ecf8427e";
    LogCapture log;
    std::unique_ptr<Package> p = read_one("N:foo\nV:1\n"
                                          "P:/usr/bin/foo\nm:33261\n5:" + digest + "\n"
                                          "P:/usr/bin/plain\n"
                                          "P:/usr/bin/onlydigest\n5:" + digest + "\n"
                                          "P:/usr/bin/twice\nm:1\n5:a\nm:41471\n5:b\n"
                                          "P:/etc/indented\n m:33188\n"
                                          "X:\n");
    auto* f0 = dynamic_cast<DependencyFile*>(p->getProvide(0));
    ASSERT_NE(f0, nullptr);
    // The mode is written in decimal: 33261 is octal 100755.
    EXPECT_EQ(f0->mode, 33261);
    EXPECT_EQ(f0->getMd5OrLink(), digest);
    // no continuation: a named provide whatever its first character
    EXPECT_NE(dynamic_cast<DependencyLogical*>(p->getProvide(1)), nullptr);
    EXPECT_EQ(printed(p->getProvide(1)), "/usr/bin/plain");
    auto* f2 = dynamic_cast<DependencyFile*>(p->getProvide(2));
    ASSERT_NE(f2, nullptr);
    // Either continuation is enough on its own; without m: the mode stays 0.
    EXPECT_EQ(f2->mode, 0);
    EXPECT_EQ(f2->getMd5OrLink(), digest);
    // the last of each continuation counts
    auto* f3 = dynamic_cast<DependencyFile*>(p->getProvide(3));
    ASSERT_NE(f3, nullptr);
    EXPECT_EQ(f3->mode, 41471);
    EXPECT_EQ(f3->getMd5OrLink(), "b");
    // an indented continuation is not one: the provide ends, the line is logged
    EXPECT_NE(dynamic_cast<DependencyLogical*>(p->getProvide(4)), nullptr);
    // The indented line adds no provide of its own either.
    EXPECT_EQ(p->getProvide(5), nullptr);
    // The line is handled as an ordinary tag line here: its leading blank is trimmed, and m is no
    // tag outside a file provide.
    EXPECT_TRUE(log.contains("Warning: unknow tag in cache, whole line is: m:33188'"));
}

// Each text breaks one rule of the format, and the message has to name the line on which the
// reader noticed it, which can be later than the cause: a missing V: shows only at the first line
// that needs the package.
TEST_F(PackageCache, MalformedRecordsFailWithTheirLine) {
    struct Case {
        const char* text;
        const char* key;   // first line of the message
        const char* line;  // the context line, or "" when there is none
    };
    // A blank line is allowed between records but not inside one, and a line that is just "(none)"
    // counts as blank, so its context is empty. After the first dependency no descriptive tag such
    // as L: may follow. A text ending right after a file path fails as err_cache_descend, with the
    // path's line as context, and not as a plain early end.
    const Case cases[] = {
        {"N:foo\nV:1.0\n", "err_cache_unexpend", ""},
        {"", "err_cache_unexpend", ""},
        {"N:foo\n\nV:1.0\nX:\n", "err_cache_shortline", "input line  2: "},
        {"N:foo\n(none)\nX:\n", "err_cache_shortline", "input line  2: "},
        {"N:foo\nV\nX:\n", "err_cache_shortline", "input line  2: V"},
        {"N:foo\nV=1.0\nX:\n", "err_cache_semicolon", "input line  2: V=1.0"},
        {"N:foo\nN:bar\nV:1\nX:\n", "err_cache_multitag", "input line  2: N:bar"},
        {"N:foo\nV:1\nR:a\nL:2\nX:\n", "err_cache_descend", "input line  4: L:2"},
        {"N:foo\nV:1\nP:/usr/bin/foo\n", "err_cache_descend", "input line  3: P:/usr/bin/foo"},
        {"N:foo\nV:1\nP:/usr/bin/foo\nm\nX:\n", "err_cache_shortline", "input line  4: m"},
        {"N:foo\nV:1\nP:/usr/bin/foo\n5-abc\nX:\n", "err_cache_semicolon", "input line  4: 5-abc"},
        {"N:foo\nR:bar\nX:\n", "err_cache_pkgvers", "input line  2: R:bar"},
        {"N:foo\nX:\n", "err_cache_pkgvers", "input line  2: X:"},
        // # comments count as lines
        {"# one\n# two\nN:foo\nX:\n", "err_cache_pkgvers", "input line  4: X:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture log;
        // The line number in the message comes from this counter, so each case has to start again
        // at 0.
        int counter = 0;
        try {
            read_one(c.text, &counter);
            ADD_FAILURE() << "accepted";
        } catch (const error& e) {
            // These four codes are the same for every malformed record, so only the message tells
            // the cases apart.
            EXPECT_EQ(e.e_class, 1);
            EXPECT_EQ(e.e_rep, 1);
            EXPECT_EQ(e.e_sys, 1);
            EXPECT_EQ(e.e_supp, 3);
            std::string message = e.message();
            // The context line comes first and the explanation second, each ended by a newline. A
            // text that just stops before X: has no line to show, so only the explanation is
            // there.
            if (*c.line) {
                EXPECT_EQ(message, std::string("Error in Package::createFromCache: ") + c.line + "\n" +
                                       key_text(c.key) + "\n");
            } else {
                EXPECT_EQ(message, key_text(c.key) + "\n");
            }
        }
    }
}

// When an operation called by the reader fails, its own text stays as the first line and the
// reader adds the context as a second one, instead of replacing the cause by a general message.
TEST_F(PackageCache, FailuresOfTheCalledOperationsKeepTheirOwnText) {
    struct Case {
        const char* text;
        const char* first_line;  // the failure's own text (the older line)
    };
    // In the MD5 case the 3 in the expected text is the length of the given "abc".
    const Case cases[] = {
        {"F:foo.tgz\nN:foo\nV:1\nX:\n", "Unable to create package object from file foo.tgz"},
        {"N:foo\nV:1\ns:12k\nX:\n", "Invalid number format."},
        {"N:foo\nV:1\nM:abc\nX:\n", "MD5 string size is not 32- 3 abc"},
        {"N:foo\nV:1\nP:/usr/bin/foo\nm:x1\nX:\n", "Invalid number format."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture log;
        try {
            read_one(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const error& e) {
            ASSERT_EQ(e.lines.size(), 2u);
            EXPECT_EQ(e.lines[0], c.first_line);
            // rfind with position 0 can only match at the start, so this is a test for a prefix.
            // The line number and the line itself are left out of the comparison.
            EXPECT_EQ(e.lines[1].rfind("Error in Package::createFromCache: input line  ", 0), 0u) << e.lines[1];
        }
    }
}

// A reader with a fixed buffer would cut the long lines, count the pieces as lines of their own
// and take the rest of a name for a new tag. The checks below would show each of these.
TEST_F(PackageCache, LinesOfAnyLengthAreReadWhole) {
    LogCapture log;
    const std::string long_name(100000, 'a');
    const std::string long_path = "/usr/share/" + std::string(5000, 'p');
    int counter = 0;
    std::unique_ptr<Package> p =
        read_one("N:foo\nV:1\nR:" + long_name + " >= 1.0\nP:" + long_path + "\nm:33188\n5:\nX:\n", &counter);
    // N, V, R, P, m, 5 and X are seven lines, the one of more than 100,000 characters counting
    // once.
    EXPECT_EQ(counter, 7);
    EXPECT_EQ(printed(p->getRequire(0)), long_name + " >= 1.0");
    EXPECT_EQ(p->getRequire(1), nullptr);
    EXPECT_EQ(printed(p->getProvide(0)), long_path);
    EXPECT_EQ(p->getProvide(1), nullptr);
}

TEST_F(PackageCache, ReadingStopsAfterTheEndLineAndCountsLines) {
    LogCapture log;
    TextFile f("N:a\nV:1\nX:\n\n\nN:b\nV:2\nX:\ntrailing garbage");
    int counter = 0;
    std::unique_ptr<Package> a(Package::createFromCache(f.get(), &counter));
    EXPECT_EQ(counter, 3);
    // the rest stays unread
    char rest[16] = {};
    // The reader has taken the newline of the X: line and nothing after it, so the next line is
    // the first of the two blank ones. A loader can therefore go on from the same stream.
    ASSERT_NE(fgets(rest, sizeof(rest), f.get()), nullptr);
    EXPECT_STREQ(rest, "\n");
}

TEST_F(PackageCache, WriterRefusesRecordsItCannotWrite) {
    LogCapture log;
    std::vector<std::unique_ptr<Package>> none;
    // read_one leaves the type as the reader set it, which is what this case needs.
    none.emplace_back(read_one("N:foo\nV:1\nX:\n"));  // kind 'n'
    // A record without a type is skipped with a log line; it is no error, and the other packages
    // of a dump would still be written.
    EXPECT_EQ(dump_all(none), "");
    EXPECT_TRUE(log.contains("skip dump package of no type\n"));

    std::vector<std::unique_ptr<Package>> given;
    given.emplace_back(read_one("F:foo.rpm\nN:foo\nV:1\nL:2\nA:noarch\nX:\n"));
    given.back()->setType('u');
    char* buffer = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&buffer, &size);
    // The second argument takes the place of the package's own file name, foo.rpm, in the F: line.
    given.back()->dumpToCache(out, "other-name.rpm");
    fclose(out);
    std::string text(buffer, size);
    free(buffer);
    // Values the record never gave are written as zeros, the digest as 32 of them. There is no E:
    // line, because the package has no epoch.
    EXPECT_EQ(text, "F:other-name.rpm\nN:foo\nV:1\nL:2\nA:noarch\nf:0\ns:0\nB:0\n"
                    "M:00000000000000000000000000000000\nX:\n");
}

// The comparison is byte for byte, so the data file has to keep to the writer's own form: its
// order of tags, no comments and no blank lines between records.
TEST_F(PackageCache, HandWrittenRecordsComeBackUnchanged) {
    const std::string text = testsupport::read_file(std::string(QV_TEST_DATA_DIR) + "/records.cache");
    LogCapture log;
    TextFile f(text);
    int counter = 0;
    auto packages = read_all(f.get(), &counter);
    ASSERT_EQ(packages.size(), 4u);
    EXPECT_EQ(dump_all(packages), text);
}

// Records converted from an excerpt of a real Debian package list.
TEST_F(PackageCache, ConvertedDebianListComesBackUnchanged) {
    std::ifstream in(std::string(QV_TEST_DATA_DIR) + "/Packages.excerpt");
    std::ostringstream records;
    size_t count = testtools::convert_deb_list(in, records);
    // The number of packages in the excerpt; it has to change together with that file. It also
    // keeps the comparison below from passing on two empty texts.
    ASSERT_EQ(count, 36u);
    LogCapture log;
    TextFile f(records.str());
    int counter = 0;
    auto packages = read_all(f.get(), &counter);
    ASSERT_EQ(packages.size(), count);
    EXPECT_EQ(dump_all(packages), records.str());
    for (const auto& p : packages) {
        EXPECT_NE(dynamic_cast<DebPackage*>(p.get()), nullptr) << *p;
        EXPECT_NE(dynamic_cast<DebVersion*>(p->getVersion()), nullptr) << *p;
    }
}

// dpkg-query's own answer for every installed package: name -> version.
std::map<std::string, std::string> installed_by_dpkg() {
    std::map<std::string, std::string> out;
    std::istringstream lines(testsupport::shell(
        "dpkg-query -W -f '${db:Status-Status} ${Package} ${Version}\\n' | awk '$1 == \"installed\" {print $2, $3}'"));
    std::string name, version;
    while (lines >> name >> version) out[name] = version;
    return out;
}

TEST_F(PackageCache, RecordsOfTheInstalledSystem) {
    std::ifstream status("/var/lib/dpkg/status");
    // Without dpkg on the machine there is nothing to compare with, so the test is skipped and
    // does not fail.
    if (!status) GTEST_SKIP() << "no dpkg status file";
    std::ostringstream records;
    size_t count = testtools::convert_deb_list(status, records, true);
    std::map<std::string, std::string> dpkg = installed_by_dpkg();
    // Guards against a pass on an empty or nearly empty list, for which the loops below would
    // check next to nothing.
    ASSERT_GT(count, 10u);

    LogCapture log;
    TextFile f(records.str());
    int counter = 0;
    auto packages = read_all(f.get(), &counter);
    ASSERT_EQ(packages.size(), count);
    EXPECT_EQ(dump_all(packages), records.str());

    std::set<std::string> names;
    for (const auto& p : packages) {
        std::string name = p->getName().c_str();
        names.insert(name);
        auto it = dpkg.find(name);
        ASSERT_NE(it, dpkg.end()) << name;
        EXPECT_EQ(p->getVersion()->toString(), it->second) << name;
        // Debian order: the record's version equals dpkg's text read anew
        DebVersion again(it->second);
        EXPECT_EQ(p->getVersion()->compare(&again), 0) << name;
    }
    // The loop has shown that every record's name is known to dpkg. Equal numbers of distinct
    // names then mean that no installed package was left out of the records.
    EXPECT_EQ(names.size(), dpkg.size());
}

// Records made by the other readers (a .deb, a `package` element, an RPM
// header) hold values the cache reader once read differently; each comes
// back with the same fields.
TEST_F(PackageCache, OddValuesSurviveTheRoundTrip) {
    struct Case {
        const char* name;
        const char* file;
        const char* version;  // as a package reader gives it
        int32_t buildTime;
        int32_t fileTime;
        const char* require;
    };
    // The unsigned times show what a 32-bit signed field makes of them: 3000000000 is stored as
    // -1294967296 and 4294967295 as -1. The versions have an empty part or a dash at an end, where
    // the split into epoch, version and release is easily lost.
    const Case cases[] = {
        {"openssl(none)", "openssl(none).rpm", "99:1.0", 5, 6, "libssl(none) >= 1(none)"},
        {"empty", "empty.rpm", "2:", 0, 0, "a"},
        {"empty-release", "empty-release.deb", "3:-7", 0, 0, "a"},
        {"dash", "dash.rpm", "1.0-2-", 0, 0, "a"},
        {"dashes", "dashes.deb", "-1-", 0, 0, "a"},
        {"late", "late.rpm", "1.0-1", -1, -1, "a"},
        {"after2038", "after2038.rpm", "1.0-1", static_cast<int32_t>(3000000000u), static_cast<int32_t>(4294967295u), "a"},
        {"minimum", "minimum.rpm", "1.0-1", INT32_MIN, INT32_MIN, "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<Package>> given;
        // The version goes in as one text, so the package's own parser splits it, and the round
        // trip is compared with that split.
        given.emplace_back(Package::create(c.name, c.version, c.file));
        Package& p = *given.back();
        p.setType('u');
        p.setBuildTime(c.buildTime);
        p.setArch("x86_64");
        p.addRequire(c.require);
        p.addProvide("/usr/bin/(none)");
        const std::string text = dump_all(given);
        // An empty text means that the writer refused the record, and reading it back would only
        // fail with a less clear message.
        ASSERT_NE(text, "");
        LogCapture log;
        std::unique_ptr<Package> back = read_one(text);
        EXPECT_STREQ(back->getName().c_str(), c.name);
        EXPECT_EQ(back->getFileName(), c.file);
        EXPECT_EQ(back->getVersion()->toString(), p.getVersion()->toString());
        // The same printed version could come from different splits, so the parts are compared one
        // by one as well.
        EXPECT_EQ(back->getVersion()->hasEpoch, p.getVersion()->hasEpoch);
        EXPECT_EQ(back->getVersion()->epoch, p.getVersion()->epoch);
        EXPECT_EQ(back->getVersion()->version, p.getVersion()->version);
        EXPECT_EQ(back->getVersion()->release, p.getVersion()->release);
        EXPECT_EQ(back->getBuildTime(), c.buildTime);
        ASSERT_NE(back->getRequire(0), nullptr);
        EXPECT_EQ(printed(back->getRequire(0)), printed(p.getRequire(0)));
        EXPECT_EQ(printed(back->getProvide(0)), "/usr/bin/(none)");
        // Writing it again gives the same record.
        back->setType('u');
        std::vector<std::unique_ptr<Package>> again;
        // Moving leaves back null, so all checks on it have to stand above this line.
        again.emplace_back(std::move(back));
        EXPECT_EQ(dump_all(again), text);
    }
}

// An epoch above 2^31-1 comes back with its value, in the writer's signed
// form and in the unsigned form query tools print; so do times.
TEST_F(PackageCache, LargeEpochsAndTimesInEitherForm) {
    LogCapture log;
    // Both are the same 32 bits: 3000000000 - 4294967296 = -1294967296.
    for (const char* epoch : {"3000000000", "-1294967296"}) {
        SCOPED_TRACE(epoch);
        std::unique_ptr<Package> p = read_one(std::string("F:a.rpm\nN:a\nE:") + epoch +
                                              "\nV:1.0\nL:1\nf:4294967295\nB:2200000000\nX:\n");
        EXPECT_TRUE(p->getVersion()->hasEpoch);
        EXPECT_EQ(p->getVersion()->epoch, 3000000000u);
        EXPECT_EQ(p->getVersion()->version, "1.0");
        // 4294967295 is 2^32 - 1, which is -1 in a signed 32-bit field.
        EXPECT_EQ(p->getFileTime(), -1);
        EXPECT_EQ(p->getBuildTime(), static_cast<int32_t>(2200000000u));
        // An explicit epoch above every smaller one.
        Version small("5:1.0-1");
        // Read as a signed number the epoch would be -1294967296 and sort below 5, so this fails
        // if the comparison loses the unsigned type.
        EXPECT_GT(p->getVersion()->compare(&small), 0);
    }
    // Beyond 32 bits a time is still refused when the record is made.
    try {
        read_one("N:a\nV:1\nB:4294967296\nX:\n");
        ADD_FAILURE() << "accepted";
    } catch (const error& e) {
        EXPECT_NE(e.message().find("input line  4: X:"), std::string::npos) << e.message();
    }
}

// A large epoch written in its signed form reads back also without a
// release, and a dependency with an empty version is not written at all.
TEST_F(PackageCache, LargeEpochWithoutReleaseAndEmptyDependencyVersion) {
    LogCapture log;
    std::vector<std::unique_ptr<Package>> records;
    records.emplace_back(read_one("N:a\nE:3000000000\nV:1.0\nX:\n"));
    records.back()->setType('u');
    const std::string written = dump_all(records);
    // The writer turns 3000000000 into its signed form, so the second reading below tests that
    // form and not the one given above.
    ASSERT_NE(written.find("E:-1294967296\n"), std::string::npos) << written;
    std::unique_ptr<Package> again = read_one(written);
    EXPECT_EQ(again->getVersion()->epoch, 3000000000u);
    EXPECT_EQ(again->getVersion()->version, "1.0");

    std::vector<std::unique_ptr<Package>> empty;
    // "2:" is an epoch with nothing after it. The reader accepts such a requirement, but the
    // writer then refuses the whole record and not just this line.
    empty.emplace_back(read_one("F:b.rpm\nN:b\nV:1\nR:a = 2:\nX:\n"));
    empty.back()->setType('u');
    EXPECT_EQ(dump_all(empty), "");
    EXPECT_TRUE(log.contains("Cant dump package")) << log.text();
}

// "(none)" stands for nothing only as a whole value.
TEST_F(PackageCache, NoneOnlyAsTheWholeValue) {
    LogCapture log;
    // The blank before (none) in the E: line is trimmed before the comparison, so it still counts
    // as no value. R:(none) adds no requirement, which is why a(none) is at index 0.
    std::unique_ptr<Package> p = read_one("N:openssl(none)\nE: (none)\nV:1.0(none)\nL:(none)\nR:(none)\nR:a(none) >= 1\nX:\n");
    EXPECT_STREQ(p->getName().c_str(), "openssl(none)");
    EXPECT_FALSE(p->getVersion()->hasEpoch);
    EXPECT_EQ(p->getVersion()->toString(), "1.0(none)");
    ASSERT_NE(p->getRequire(0), nullptr);
    EXPECT_EQ(printed(p->getRequire(0)), "a(none) >= 1");
    EXPECT_EQ(p->getRequire(1), nullptr);
}

// A value that would break the record's lines, or read back as nothing, is
// refused: nothing of the record is written and the log shows it escaped.
TEST_F(PackageCache, WriterRefusesValuesThatWouldForgeRecords) {
    struct Case {
        const char* name;
        const char* file;
        const char* require;
    };
    // Each case has one bad field and two good ones, so a refusal can only come from that field.
    // The first would otherwise add an N: line of its own, and the third a second requirement.
    const Case cases[] = {
        {"\nN:openssl", "a.rpm", "b"},
        {"a", "a\rb.rpm", "b"},
        {"a", "a.rpm", "b\nR:c"},
        {"a\x7f", "a.rpm", "b"},
        {"(none)", "a.rpm", "b"},
        {"a", "a.rpm", "(none)"},
    };
    // A file name the reader makes no record of (given by the caller).
    {
        LogCapture log;
        std::vector<std::unique_ptr<Package>> given;
        // The package is made with a valid name and renamed afterwards, because creating one from
        // a .tgz file already fails.
        given.emplace_back(Package::create("a", "1.0", "a.rpm"));
        given.back()->setType('u');
        given.back()->setFileName("a.tgz");
        EXPECT_EQ(dump_all(given), "");
        EXPECT_TRUE(log.contains("Cant dump package a-1.0")) << log.text();
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + std::string("|") + c.file + "|" + c.require);
        LogCapture log;
        std::vector<std::unique_ptr<Package>> given;
        given.emplace_back(Package::create(c.name, "1.0", c.file));
        given.back()->setType('u');
        given.back()->addRequire(c.require);
        EXPECT_EQ(dump_all(given), "");
        EXPECT_TRUE(log.contains("Cant dump package ")) << log.text();
        // The only newline is the one that ends the log line, so a newline inside a value was
        // escaped. An empty log would pass here too, since npos equals size() - 1 for size 0, so
        // the check above is needed with it.
        EXPECT_EQ(log.text().find('\n'), log.text().size() - 1) << log.text();
    }
}

// The reader trims the blanks around a value, so a provided file's link
// target with blanks at its ends would read back as another one: the record
// is refused. Inside the target a blank is kept.
TEST_F(PackageCache, WriterRefusesLinkTargetsWithBlanksAtTheirEnds) {
    const struct {
        const char* target;
        bool written;
    } cases[] = {{"../share/data", true}, {"../my data", true}, {"../share/data ", false}, {" ../share/data", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.target + "'");
        LogCapture log;
        std::vector<std::unique_ptr<Package>> given;
        // The m: and 5: lines are there so that the reader makes a file provide, whose target can
        // then be replaced.
        given.push_back(read_one("F:foo.rpm\nN:foo\nV:1\nP:/usr/bin/link\nm:41471\n5:x\nX:\n"));
        given.back()->setType('u');
        auto* link = dynamic_cast<DependencyFile*>(given.back()->getProvide(0));
        ASSERT_NE(link, nullptr);
        // Setting the target directly goes round the reader's trimming, so the blanks really reach
        // the writer. The package still owns the provide.
        link->setMd5OrLink(c.target);
        const std::string text = dump_all(given);
        if (c.written) {
            // The newlines on both sides make this match the whole line, so a target cut short or
            // given extra blanks would not be found.
            EXPECT_NE(text.find(std::string("\n5:") + c.target + "\n"), std::string::npos) << text;
        } else {
            EXPECT_EQ(text, "");
            EXPECT_TRUE(log.contains("Cant dump package ")) << log.text();
        }
    }
}

// A write that fails (a full file system) is an error naming the file.
TEST_F(PackageCache, FailedWriteIsAnError) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    // The tmpfs is mounted in an isolated child process, so the mount does not touch the rest of
    // the system.
    int status = testsupport::run_isolated([] {
        Messages::setLocale("en_US");
        testsupport::TempDir dir;
        CHILD_ASSERT(testsupport::mount_tmpfs(dir.path(), "size=8k"));
        std::unique_ptr<Package> p(Package::create("foo", "1.0-1", "foo.rpm"));
        p->setType('u');
        // The 200 requirement lines take 23 to 25 bytes each, about 4.9 kB for one record.
        for (int i = 0; i < 200; ++i) p->addRequire(("requirement-number-" + std::to_string(i)).c_str());
        const std::string path = dir.path() + "/records.cache";
        FILE* out = fopen(path.c_str(), "w");
        CHILD_ASSERT(out != nullptr);
        bool thrown = false;
        try {
            // One hundred records are about 490 kB against 8 kB of space, far more than a stream
            // buffer could hold back, so the failure has to show inside dumpToCache and not first
            // at fclose.
            for (int i = 0; i < 100; ++i) p->dumpToCache(out);
        } catch (const error& e) {
            thrown = true;
            CHILD_ASSERT(e.message().find("Failed to write to the file " + path + ": No space left on device") !=
                         std::string::npos);
            CHILD_ASSERT(e.e_class == 4);
        }
        // The file has to be closed before umount, which fails as busy while a file on it is open.
        // The check that the error came at all waits until both are done.
        fclose(out);
        umount(dir.path().c_str());
        CHILD_ASSERT(thrown);
    });
    EXPECT_EQ(status, 0);
}

// Records read with an arena share one version per dependency version text
// and leave their self-provides to the arena, which outlives them.
TEST_F(PackageCache, ArenaRecordsShareVersionsAndKeepSelfProvides) {
    const std::string text = "F:a_1_all.deb\nN:a\nV:1\nL:\nR:libc6 >= 2.36\nP:x = 1\nX:\n"
                             "F:b_2_all.deb\nN:b\nE:1\nV:2\nL:3\nR:libc6 >= 2.36\nR:/bin/sh\nC:a << 1\nX:\n";
    LogCapture log;
    // Declared before the packages and outside their block, so it is destroyed after them: they
    // keep pointers to memory that belongs to it.
    PackageArena arena;
    // Set inside the block and used after it, when both packages are gone.
    Dependency* self = nullptr;
    {
        TextFile f(text);
        int counter = 0;
        std::unique_ptr<Package> a(Package::createFromCache(f.get(), &counter, &arena));
        std::unique_ptr<Package> b(Package::createFromCache(f.get(), &counter, &arena));
        // The first record has 7 lines and the second 9; both calls add to the same counter.
        EXPECT_EQ(counter, 16);
        EXPECT_EQ(a->getArena(), &arena);
        EXPECT_NE(dynamic_cast<DebVersion*>(b->getVersion()), nullptr);
        EXPECT_EQ(b->getVersion()->toString(), "1:2-3");
        auto* ra = dynamic_cast<DependencyLogical*>(a->getRequire(0));
        auto* rb = dynamic_cast<DependencyLogical*>(b->getRequire(0));
        ASSERT_TRUE(ra && rb);
        // The addresses are compared, not the values: the text "2.36" occurs in both records and
        // has to give one shared object.
        EXPECT_EQ(ra->version.get(), rb->version.get());
        EXPECT_NE(dynamic_cast<DependencyFile*>(b->getRequire(1)), nullptr);
        EXPECT_EQ(printed(b->getConflict(0)), "a <= 1");
        // A clone owns a copy of its own.
        std::unique_ptr<Dependency> copy(ra->clone());
        EXPECT_NE(static_cast<DependencyLogical*>(copy.get())->version.get(), ra->version.get());
        // The self-provide is no P: line of the record; it is made from the name and version, here
        // "b = 1:2-3".
        self = b->getSelfProvide();
        ra->addResolver(self);
        EXPECT_TRUE(ra->resolvers.size() == 1 && ra->resolvers[0] == self);
        // Lists of arena records still grow and shrink.
        a->addRequire("late");
        // Takes the first requirement, ra, out of the list without destroying it, so "late" moves
        // up to index 0.
        a->removeRequire(0);
        EXPECT_EQ(printed(a->getRequire(0)), "late");
        delete ra;  // taken out of the list, so the caller's; its memory stays the arena's
        std::vector<std::unique_ptr<Package>> both;
        both.push_back(std::move(a));
        both.push_back(std::move(b));
        for (auto& p : both) p->setType('u');
        // Package b still writes "libc6 >= 2.36" although ra, which shared that version object,
        // has been deleted: the version lives as long as one of its users. The self-provides are
        // missing from both records, as they are not part of the written lists.
        EXPECT_EQ(dump_all(both), "F:a_1_all.deb\nN:a\nV:1\nL:\nA:all\nf:0\ns:0\nB:0\nM:00000000000000000000000000000000\n"
                                  "R:late\nP:x = 1\nX:\n"
                                  "F:b_2_all.deb\nN:b\nE:1\nV:2\nL:3\nA:all\nf:0\ns:0\nB:0\n"
                                  "M:00000000000000000000000000000000\nR:libc6 >= 2.36\nR:/bin/sh\nC:a <= 1\nX:\n");
    }
    // The records are gone; their self-provide is still the arena's.
    std::ostringstream out;
    self->print(out);
    EXPECT_EQ(out.str(), "b = 1:2-3");
}

} // namespace

}  // namespace package_cache_test
}  // namespace
