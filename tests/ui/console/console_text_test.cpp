// Console texts broken at blanks for a terminal of a given width: no word
// that fits a line is cut, no line is longer than the width, and the words
// and line ends stay.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "messages/messages.h"
#include "tests/support/test_support.h"
#include "ui/console/console_text.h"

namespace {
namespace console_text_test {

namespace {

std::string words_of(const std::string& text) {
    std::istringstream in(text);
    std::string all;
    for (std::string word; in >> word;) all += word + " ";
    return all;
}

TEST(ConsoleText, WrapsAtBlanksWithinTheWidth) {
    const struct {
        const char* what;
        std::string text;
        std::size_t width;
        std::string wrapped;
    } cases[] = {
        {"fits", "Stopping now", 79, "Stopping now"},
        {"at the last blank that fits", "aaa bbb ccc ddd", 9, "aaa bbb\nccc ddd"},
        {"exactly the width", "aaa bbb", 7, "aaa bbb"},
        {"exactly the width, then a word", "aaa bbb ccc", 7, "aaa bbb\nccc"},
        {"a word longer than a line, broken at the width", "a bbbbbbbbbbbb c", 5, "a\nbbbbb\nbbbbb\nbb c"},
        {"a word exactly the width", "a bbbbb c", 5, "a\nbbbbb\nc"},
        {"its own line ends kept", "aaa bbb\nccc ddd eee", 7, "aaa bbb\nccc ddd\neee"},
        {"blanks within a line kept, at a break gone", "  aa  bb   cc", 8, "  aa  bb\ncc"},
        {"a carriage return begins the line", "aaaaa\raa bb", 5, "aaaaa\raa bb"},
        {"characters, not bytes", "\xc3\xa9\xc3\xa9\xc3\xa9 \xc3\xa9\xc3\xa9", 6, "\xc3\xa9\xc3\xa9\xc3\xa9 \xc3\xa9\xc3\xa9"},
        // Russian, and Japanese with no blank at all: broken between
        // characters, never inside one.
        {"a long Cyrillic word", "\xd0\xb4\xd0\xb0 \xd0\xbf\xd0\xb0\xd0\xba\xd0\xb5\xd1\x82\xd1\x8b", 4,
         "\xd0\xb4\xd0\xb0\n\xd0\xbf\xd0\xb0\xd0\xba\xd0\xb5\n\xd1\x82\xd1\x8b"},
        {"Japanese without blanks", "\xe5\xbe\x85\xe6\xa9\x9f\xe4\xb8\xad\xe3\x81\xa7\xe3\x81\x99", 2,
         "\xe5\xbe\x85\xe6\xa9\x9f\n\xe4\xb8\xad\xe3\x81\xa7\n\xe3\x81\x99"},
        {"nothing", "", 10, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(console_text::wrapped(c.text, c.width), c.wrapped);
    }
}

// The terminal's line goes on from one piece to the next: a piece that
// begins a word breaks before it when it does not fit, one that goes on
// with the last piece's word stays with it as far as the line goes.
TEST(ConsoleText, PiecesGoOnFromTheColumnTheLastOneLeft) {
    const struct {
        const char* what;
        std::vector<std::string> pieces;
        std::string shown;
    } cases[] = {
        {"a statement after a line left open", {"Fetch: ", "done, 12 files\n"}, "Fetch: \ndone, 12\nfiles\n"},
        {"a line ended by the last piece", {"aaa bbb\n", "ccc ddd eee\n"}, "aaa bbb\nccc ddd\neee\n"},
        {"a word split between pieces", {"aaa bb", "bbbb c"}, "aaa bbbb\nbb c"},
        {"blanks that end a piece", {"aaa  ", "bbbbbb"}, "aaa  \nbbbbbb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        console_text::Lines lines;
        std::string shown;
        for (const std::string& piece : c.pieces) shown += lines.put(piece, 8);
        EXPECT_EQ(shown, c.shown);
    }
}

// What the logger shows on standard error while the wizard's WrappedLog
// lives: broken at blanks at the width of a terminal (80 columns when the
// terminal does not tell it), whole on anything else.
TEST(ConsoleText, LoggedLinesBreakOnATerminalOnly) {
    const std::string line = "dpkg (process 1234) is working on the system's packages: waiting for it to finish.";
    const struct {
        const char* what;
        int columns;  // -1: a pipe
        std::string shown;
    } cases[] = {
        {"a pipe", -1, line + "\n"},
        {"a terminal 60 columns wide", 60,
         "dpkg (process 1234) is working on the system's packages:\nwaiting for it to finish.\n"},
        {"a terminal that does not tell its width", 0,
         "dpkg (process 1234) is working on the system's packages: waiting for it to\nfinish.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(testsupport::run_in_child([&] {
                      int ends[2] = {-1, -1};
                      if (c.columns < 0) {
                          CHILD_ASSERT(::pipe(ends) == 0);
                      } else {
                          // A terminal that passes the text on as it is.
                          ends[0] = ::posix_openpt(O_RDWR | O_NOCTTY);
                          CHILD_ASSERT(ends[0] >= 0 && ::grantpt(ends[0]) == 0 && ::unlockpt(ends[0]) == 0);
                          ends[1] = ::open(::ptsname(ends[0]), O_RDWR | O_NOCTTY);
                          CHILD_ASSERT(ends[1] >= 0);
                          struct termios raw;
                          CHILD_ASSERT(::tcgetattr(ends[1], &raw) == 0);
                          ::cfmakeraw(&raw);
                          CHILD_ASSERT(::tcsetattr(ends[1], TCSANOW, &raw) == 0);
                          struct winsize size = {};
                          size.ws_col = static_cast<unsigned short>(c.columns);
                          CHILD_ASSERT(::ioctl(ends[1], TIOCSWINSZ, &size) == 0);
                      }
                      const int saved = ::dup(STDERR_FILENO);
                      CHILD_ASSERT(saved >= 0 && ::dup2(ends[1], STDERR_FILENO) == STDERR_FILENO);
                      Log::console_level = 0;
                      Log::summary_level = Log::file_level = -1;
                      {
                          const console_text::WrappedLog wrapped;
                          Log(0) << line << "\n";
                      }
                      // A break takes a blank's place: as many bytes as were logged.
                      std::string shown;
                      char buffer[256];
                      while (shown.size() < line.size() + 1) {
                          const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
                          CHILD_ASSERT(n > 0);
                          shown.append(buffer, static_cast<size_t>(n));
                      }
                      ::dup2(saved, STDERR_FILENO);
                      EXPECT_EQ(shown, c.shown);
                  }),
                  0);
    }
}

// The catalogue's long console texts, as the console shows them.
TEST(ConsoleText, CatalogueTextsKeepTheirWords) {
    for (const char* key : {"install_stopping", "install_steps_not_run", "components_steps_not_run"}) {
        SCOPED_TRACE(key);
        const std::string text = Messages::get(key);
        const std::string shown = console_text::wrapped(text);
        EXPECT_EQ(words_of(shown), words_of(text));
        std::istringstream lines(shown);
        for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 79u) << line;
    }
}

} // namespace

}  // namespace console_text_test
}  // namespace
