/*
 * Checks file digests, the search for a line in a file, and the strict conversion of text to
 * integers, mostly through tables of inputs and expected results. Digests are compared with the
 * md5sum tool and, for two short inputs, with fixed values, so the two sources check each other.
 * Failures are provoked with missing files, directories and a file whose mode denies reading. That
 * last case needs root to set up and a child process that then gives root up, because root is not
 * stopped by mode bits.
 */
#include "system/digest.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "messages/messages.h"
#include "tests/support/test_support.h"

namespace {
namespace digest_test {

using testsupport::expect_error;
using testsupport::formatted;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// The digest as the system's md5sum tool gives it.
std::string md5sum_of(const std::string& path) {
    // The status starts at -1 so that it cannot pass for success unless it is set. Feeding the
    // file through standard input keeps its name out of the output, so the digest is the first 32
    // characters. The path is put between single quotes and must not contain one.
    int status = -1;
    std::string out = testsupport::shell("md5sum < '" + path + "'", &status);
    EXPECT_EQ(status, 0);
    return out.substr(0, 32);
}

// The order matters: once the user id is dropped, the process may no longer change its groups.
// Setting the real, effective and saved ids together leaves no way back, so this belongs in a
// child process only.
void become_nobody() {
    CHILD_ASSERT(::setgroups(0, nullptr) == 0);
    CHILD_ASSERT(::setresgid(65534, 65534, 65534) == 0);
    CHILD_ASSERT(::setresuid(65534, 65534, 65534) == 0);
}

} // namespace

TEST(Md5File, MatchesMd5sum) {
    TempDir dir;
    std::string binary;
    for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
    // 5 MiB is a whole number of 8192-byte blocks, so the extra 123 bytes leave a short last read.
    std::string large(5 * 1024 * 1024 + 123, '\0');
    // A fixed seed gives the same bytes on every run. The top byte is used because the low bits of
    // such a generator repeat after short periods.
    unsigned x = 12345;
    for (char& c : large) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    struct Case {
        std::string name, content;
    };
    const std::vector<Case> cases = {
        {"empty", ""},
        {"abc", "abc"},
        {"block", std::string(8192, 'q')},        // exactly one read block
        {"block_plus", std::string(8193, 'q')},   // one byte into the next
        {"padding", std::string(56, 'p')},        // MD5 padding boundary
        {"binary", binary},
        {"large", large},
    };
    for (const auto& c : cases) {
        const std::string path = dir.file(c.name);
        write_file(path, c.content);
        const std::string expected = md5sum_of(path);
        char buffer[33];
        // Filling the buffer leaves it without a terminator, so the string comparison below holds
        // only if md5_file writes the closing zero after the 32 digits.
        std::memset(buffer, 'z', sizeof buffer);
        // This compares addresses: the result must be the caller's own buffer.
        ASSERT_EQ(md5_file(path.c_str(), buffer), buffer) << c.name;
        EXPECT_EQ(std::string(buffer), expected) << c.name;
        EXPECT_EQ(md5_file_string(path), expected) << c.name;
    }
    EXPECT_EQ(md5_file_string(dir.file("empty")), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5_file_string(dir.file("abc")), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5File, AllocatesWhenGivenNoBuffer) {
    TempDir dir;
    write_file(dir.file("f"), "abc");
    char* digest = md5_file(dir.file("f").c_str(), nullptr);
    ASSERT_NE(digest, nullptr);
    EXPECT_STREQ(digest, "900150983cd24fb0d6963f7d28e17f72");
    // Without a buffer the caller owns the result and must release it with free.
    std::free(digest);
}

TEST(Md5File, FailuresGiveNullAndLeaveTheBuffer) {
    TempDir dir;
    char buffer[33] = "untouched";
    // Clearing errno first makes sure the value checked below was set by this call. Callers of
    // md5_file_string get an empty string instead, which no real digest can equal, not even that
    // of an empty file.
    errno = 0;
    EXPECT_EQ(md5_file(dir.file("missing").c_str(), buffer), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_STREQ(buffer, "untouched");
    EXPECT_EQ(md5_file_string(dir.file("missing")), "");

    // A directory opens but cannot be read: that is no digest either.
    errno = 0;
    EXPECT_EQ(md5_file(dir.path().c_str(), buffer), nullptr);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_STREQ(buffer, "untouched");
    EXPECT_EQ(md5_file_string(dir.path()), "");

    // So does a file whose reading fails part way.
    EXPECT_EQ(md5_file("/proc/self/mem", buffer), nullptr);
    EXPECT_STREQ(buffer, "untouched");
}

TEST(Md5File, UnreadableFile) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs root and namespaces";
    int outer = testsupport::run_with_open_dir([&](const std::string& base) {
        // The directory is opened to everyone, so that the refusal comes from the 0600 mode of the
        // file and not from the path to it.
        TempDir dir(base);
        ::chmod(dir.path().c_str(), 0755);
        write_file(dir.file("secret"), "s");
        ::chmod(dir.file("secret").c_str(), 0600);
        // Only the child gives up root; the process that owns the directory keeps the rights to
        // remove it.
        int status = testsupport::run_in_child([&] {
            become_nobody();
            char buffer[33] = "untouched";
            errno = 0;
            EXPECT_EQ(md5_file(dir.file("secret").c_str(), buffer), nullptr);
            EXPECT_EQ(errno, EACCES);
            EXPECT_STREQ(buffer, "untouched");
        });
        EXPECT_EQ(status, 0);
    });
    EXPECT_EQ(outer, 0);
}

TEST(FileHasLine, FindsTrimmedLines) {
    TempDir dir;
    const std::string path = dir.file("sources.list");
    write_file(path,
               "# comment\n"
               "deb http://example.com/debian stable main\n"
               "   include \"/etc/make.vc.conf\"   \n"
               "\tlast line without newline");
    struct Case {
        std::string line;
        bool found;
    };
    // Both the wanted line and the file's lines are trimmed at the ends, but the rest must match
    // exactly: case, inner spaces and full length all count. The empty line is not found here
    // because the file has no blank line.
    const std::vector<Case> cases = {
        {"deb http://example.com/debian stable main", true},
        {"  deb http://example.com/debian stable main \n", true},
        {"include \"/etc/make.vc.conf\"", true},
        {"last line without newline", true},
        {"\t last line without newline  ", true},
        {"DEB http://example.com/debian stable main", false},
        {"deb http://example.com/debian stable", false},
        {"deb  http://example.com/debian stable main", false},
        {"# comment", true},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(file_has_line(path.c_str(), c.line.c_str()), c.found) << c.line;

    // An empty line in the file matches an empty wanted line.
    write_file(path, "a\n\n");
    EXPECT_TRUE(file_has_line(path.c_str(), "  "));
    write_file(path, "");
    EXPECT_FALSE(file_has_line(path.c_str(), "a"));
    // An empty file has no lines at all, so even an empty wanted line is not found.
    EXPECT_FALSE(file_has_line(path.c_str(), ""));
}

TEST(FileHasLine, LongLinesArriveInPieces) {
    TempDir dir;
    const std::string path = dir.file("long");
    const std::string first(4095, 'a');
    // The line is read as a piece of 4095 characters followed by "tail", and each piece is
    // compared as if it were a line. So "tail" is found although no line of the file consists of
    // it alone.
    write_file(path, first + "tail\n");
    EXPECT_TRUE(file_has_line(path.c_str(), "tail"));
    EXPECT_TRUE(file_has_line(path.c_str(), first.c_str()));
    // A wanted line is cut to 4095 characters.
    EXPECT_TRUE(file_has_line(path.c_str(), (first + "ignored").c_str()));
}

TEST(FileHasLine, Failures) {
    TempDir dir;
    const std::string missing = dir.file("missing");
    // A file that cannot be opened gives err_fileread1. A directory opens and fails only when
    // read, which gives err_fileread2.
    expect_error([&] { file_has_line(missing.c_str(), "x"); },
                 formatted("err_fileread1", missing, std::strerror(ENOENT)), 4, 1, 1, 2);
    // A directory is not a file with no matching line.
    expect_error([&] { file_has_line(dir.path().c_str(), "x"); },
                 formatted("err_fileread2", dir.path(), std::strerror(EISDIR)), 4, 1, 1, 2);

    // A plain return lets the checks above, which need no privileges, count as a pass instead of
    // marking the test as skipped.
    if (!testsupport::can_isolate()) return;
    int outer = testsupport::run_with_open_dir([&](const std::string& base) {
        TempDir open(base);
        ::chmod(open.path().c_str(), 0755);
        write_file(open.file("secret"), "x\n");
        ::chmod(open.file("secret").c_str(), 0600);
        int status = testsupport::run_in_child([&] {
            become_nobody();
            expect_error([&] { file_has_line(open.file("secret").c_str(), "x"); },
                         formatted("err_fileread1", open.file("secret"), std::strerror(EACCES)), 4, 1, 1, 2);
        });
        EXPECT_EQ(status, 0);
    });
    EXPECT_EQ(outer, 0);
}

TEST(StrToInt, Numbers) {
    struct Case {
        std::string text;
        long value;
    };
    // Signs are accepted anywhere, but the number ends at the first one after its start: "12-3"
    // gives 12, and "--5" gives 0 because no digit precedes the second sign. Leading zeros do not
    // count towards the range. The lowest value is written as a subtraction because 2147483648
    // does not fit a 32-bit long.
    const std::vector<Case> cases = {
        {"", 0},
        {"+", 0},
        {"-", 0},
        {"0", 0},
        {"42", 42},
        {"+7", 7},
        {"-15", -15},
        {"007", 7},
        {"12-3", 12},
        {"1+2", 1},
        {"--5", 0},
        {"2147483647", 2147483647L},
        {"-2147483648", -2147483647L - 1},
        {"00000000000000000000002147483647", 2147483647L},
    };
    for (const auto& c : cases) EXPECT_EQ(str_to_int(c.text), c.value) << "text: " << c.text;
}

TEST(StrToInt, RejectsOtherCharactersAndOutOfRange) {
    // The range is that of a signed 32-bit integer even where long is wider, so
    // 9223372036854775807 is refused too. Spaces are not trimmed. The string with an embedded zero
    // has length 2, so a check that stopped at the terminator would wrongly see just "1".
    const std::vector<std::string> bad = {
        " 1",
        "1 ",
        "1.5",
        "12a",
        "0x10",
        "one",
        "\t",
        std::string("1\0", 2),
        "2147483648",
        "-2147483649",
        "99999999999",
        "9223372036854775807",
        "99999999999999999999999999",
        "-99999999999999999999999999",
    };
    for (const auto& text : bad) {
        try {
            str_to_int(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const error& e) {
            // Numbers out of range give the same message as text with wrong characters.
            EXPECT_EQ(e.message(), Messages::get("err_non_digit") + "\n") << text;
            EXPECT_EQ(e.e_class, 0);
            EXPECT_EQ(e.e_rep, 0);
            EXPECT_EQ(e.e_sys, 0);
            EXPECT_EQ(e.e_supp, 0);
        }
    }
}

}  // namespace digest_test
}  // namespace
