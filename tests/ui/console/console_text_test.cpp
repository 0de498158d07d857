// Console texts broken at blanks for an 80-column terminal: no word is cut,
// no line is longer than the width, and the words and line ends stay.

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "messages/messages.h"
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
        {"a word longer than a line", "a bbbbbbbbbbbb c", 5, "a\nbbbbbbbbbbbb\nc"},
        {"its own line ends kept", "aaa bbb\nccc ddd eee", 7, "aaa bbb\nccc ddd\neee"},
        {"characters, not bytes", "\xc3\xa9\xc3\xa9\xc3\xa9 \xc3\xa9\xc3\xa9", 6, "\xc3\xa9\xc3\xa9\xc3\xa9 \xc3\xa9\xc3\xa9"},
        {"nothing", "", 10, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(console_text::wrapped(c.text, c.width), c.wrapped);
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
