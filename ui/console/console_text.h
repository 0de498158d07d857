#ifndef QV_UI_CONSOLE_CONSOLE_TEXT_H
#define QV_UI_CONSOLE_CONSOLE_TEXT_H

#include <cstddef>
#include <string>

namespace console_text {

// Text put out piece by piece on a terminal of `width` columns, broken into
// lines at blanks as it goes, so that the terminal never breaks a word: a
// word that does not fit on the line under way begins the next one (the
// blanks before it go), and a word longer than a line is broken at the
// width. Other blanks and the text's own line ends stay. Columns are counted
// as characters (a UTF-8 sequence is one, never split); a line end or a
// carriage return begins a line. A piece that goes on with the word the
// last one ended with (no blank between) cannot move it: it is broken at
// the width if it must be.
class Lines {
public:
    std::string put(const std::string& text, std::size_t width);

private:
    std::size_t column_ = 0;
    bool inWord_ = false;
};

// The text broken into lines of at most `width` columns as above, from the
// start of a line.
std::string wrapped(const std::string& text, std::size_t width = 79);

// The columns of the terminal on `fd`; 80 when it does not tell them.
std::size_t terminal_width(int fd);

// While it lives, and when standard error is a terminal, what the logger
// shows there breaks into lines at blanks at the terminal's width, as the
// wizard's own texts do. The log file and every other output keep the
// lines whole.
class WrappedLog {
public:
    WrappedLog();
    ~WrappedLog();
    WrappedLog(const WrappedLog&) = delete;
    WrappedLog& operator=(const WrappedLog&) = delete;

private:
    bool set_ = false;
};

} // namespace console_text

#endif
