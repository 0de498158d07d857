/*
 * Fills a page template in one forward pass, writing unchanged text in runs straight from the
 * input and a catalogue text or an escaped page value for each placeholder.
 */
#include "ui/web/server/template.h"

#include <cctype>

#include "messages/messages.h"

std::string htmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // Reads only the input, so the "&" of a reference just added is not escaped again.
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

void renderTemplate(const char* data, size_t length, std::map<std::string, std::string>& values, std::ostream& out) {
    size_t copied = 0;  // everything before this has been written
    size_t i = 0;
    while (i < length) {
        if (data[i] != '{') {
            ++i;
            continue;
        }
        const bool value = i + 1 < length && data[i + 1] == '@';
        const size_t start = i + (value ? 2 : 1);
        size_t end = start;
        // May run to 49 characters, one past the limit, which tells a name too long from one of
        // exactly 48.
        while (end < length && end - start <= template_name_limit && data[end] != '}' &&
               !std::isspace(static_cast<unsigned char>(data[end])))
            ++end;
        if (end >= length || data[end] != '}' || end == start || end - start > template_name_limit) {
            // Not a placeholder: the "{" stays and the search goes on after it.
            ++i;
            continue;
        }
        out.write(data + copied, static_cast<std::streamsize>(i - copied));
        // For "{@ab}" at i = 10, start is 12 and end 14.
        const std::string name(data + start, end - start);
        if (value)
            out << htmlEscape(values[name]);
        else
            out << Messages::get(name);
        i = copied = end + 1;
    }
    out.write(data + copied, static_cast<std::streamsize>(length - copied));
}
