#include "ui/console/console_text.h"

namespace console_text {

namespace {

std::size_t columns(const std::string& text) {
    std::size_t n = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++n;
    return n;
}

std::string wrapped_line(const std::string& line, std::size_t width) {
    std::string out, word;
    std::size_t used = 0;
    auto put = [&] {
        if (word.empty()) return;
        const std::size_t n = columns(word);
        if (used > 0 && used + 1 + n > width) {
            out += "\n";
            used = 0;
        } else if (used > 0) {
            out += " ";
            ++used;
        }
        out += word;
        used += n;
        word.clear();
    };
    for (char c : line) {
        if (c == ' ')
            put();
        else
            word += c;
    }
    put();
    return out;
}

} // namespace

std::string wrapped(const std::string& text, std::size_t width) {
    if (width == 0) return text;
    std::string out;
    std::string::size_type at = 0;
    for (;;) {
        const std::string::size_type end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // A line that fits keeps its blanks as they are.
        out += columns(line) <= width ? line : wrapped_line(line, width);
        if (end == std::string::npos) break;
        out += "\n";
        at = end + 1;
    }
    return out;
}

} // namespace console_text
