#ifndef QV_UI_CONSOLE_CONSOLE_TEXT_H
#define QV_UI_CONSOLE_CONSOLE_TEXT_H

#include <cstddef>
#include <string>

namespace console_text {

// The text broken into lines of at most `width` columns at blanks, so that
// a terminal of that width never breaks a word; a word longer than a line
// stands alone on its line. The text's own line ends stay. Columns are
// counted as characters (a UTF-8 sequence is one).
std::string wrapped(const std::string& text, std::size_t width = 79);

} // namespace console_text

#endif
