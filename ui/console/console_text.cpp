/*
 * Wraps text at blanks to fit the terminal and, while a WrappedLog lives, does so for the log's
 * console output. Text may arrive in pieces, so Lines carries the column and whether it stopped
 * inside a word from one call to the next.
 */
#include "ui/console/console_text.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "common/log.h"

namespace console_text {

namespace {

// UTF-8 bytes of the form 10xxxxxx continue a character and take no column.
bool continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xc0) == 0x80;
}

std::size_t columns(const std::string& text, std::size_t from, std::size_t to) {
    std::size_t n = 0;
    for (std::size_t i = from; i < to; ++i)
        if (!continuation(text[i])) ++n;
    return n;
}

std::size_t word_end(const std::string& text, std::size_t from) {
    return std::min(text.find_first_of(" \r\n", from), text.size());
}

} // namespace

std::string Lines::put(const std::string& text, std::size_t width) {
    if (width == 0) return text;
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (c == '\n' || c == '\r') {
            out += c;
            column_ = 0;
            inWord_ = false;
            ++at;
            continue;
        }
        if (c == ' ') {
            const std::size_t end = std::min(text.find_first_not_of(' ', at), text.size());
            const std::size_t blanks = end - at;
            const std::size_t next = columns(text, end, word_end(text, end));
            // With width 10, "hello world" needs 5 + 1 + 5 columns, so the newline replaces the
            // blank.
            if (next > 0 && column_ > 0 && column_ + blanks + next > width) {
                out += '\n';
                column_ = 0;
            } else {
                // A shrunken window can leave column_ beyond width; the test keeps the unsigned
                // subtraction from wrapping.
                const std::size_t kept = column_ < width ? std::min(blanks, width - column_) : 0;
                out.append(kept, ' ');
                column_ += kept;
            }
            inWord_ = false;
            at = end;
            continue;
        }
        const std::size_t end = word_end(text, at);
        // A word continued from the last piece isn't moved, as its start is already out.
        if (!inWord_ && column_ > 0 && column_ + columns(text, at, end) > width) {
            out += '\n';
            column_ = 0;
        }
        for (std::size_t from = at; from < end;) {
            std::size_t to = from + 1;
            while (to < end && continuation(text[to])) ++to;
            // Breaking before the next character, not after a full line, avoids an empty line when
            // a newline follows.
            if (column_ >= width) {
                out += '\n';
                column_ = 0;
            }
            out.append(text, from, to - from);
            ++column_;
            from = to;
        }
        inWord_ = true;
        at = end;
    }
    return out;
}

std::string wrapped(const std::string& text, std::size_t width) {
    return Lines().put(text, width);
}

std::size_t terminal_width(int fd) {
    struct winsize size = {};
    if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
    return size.ws_col;
}

WrappedLog::WrappedLog() {
    if (!::isatty(STDERR_FILENO)) return;
    // The width is asked at each piece: the operator may resize the window.
    Log::show_console_with([lines = Lines()](const std::string& text) mutable {
        return lines.put(text, terminal_width(STDERR_FILENO));
    });
    set_ = true;
}

WrappedLog::~WrappedLog() {
    // Without a terminal no hook was installed, so none is removed.
    if (set_) Log::show_console_with(nullptr);
}

} // namespace console_text
