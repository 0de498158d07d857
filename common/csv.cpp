/*
 * Splits the text in one pass with a single position: each round skips white space, then takes a
 * quoted item, an empty place or an unquoted item, and moves past the comma behind it. So the text
 * a, "b c",,d gives the three items a, b c and d.
 */
#include "common/csv.h"

#include "common/error.h"
#include "messages/messages.h"

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

CommaSeparatedValues::CommaSeparatedValues(const std::string& text) {
    const size_t n = text.size();
    size_t pos = 0;
    while (true) {
        while (pos < n && is_space(text[pos])) ++pos;
        if (pos >= n) return;

        if (text[pos] == '"') {
            ++pos;
            std::string item;
            while (pos < n) {
                char c = text[pos];
                // A backslash before another character is ordinary text and is kept.
                if (c == '\\' && pos + 1 < n && text[pos + 1] == '"') {
                    item += '"';
                    pos += 2;
                } else if (c == '"') {
                    ++pos;
                    break;
                } else {
                    item += c;
                    ++pos;
                }
            }
            // Added even when empty, so "" yields an empty item where a bare empty place yields
            // none.
            push_back(item);
            size_t comma = text.find(',', pos);
            if (comma == std::string::npos) return;
            pos = comma + 1;
            continue;
        }

        if (text[pos] == ',') {
            // An empty place: nothing to add.
            ++pos;
            continue;
        }

        size_t end = pos;
        while (end < n && !is_space(text[end]) && text[end] != ',') ++end;
        push_back(text.substr(pos, end - pos));
        pos = end;
        while (pos < n && is_space(text[pos])) ++pos;
        if (pos >= n) return;
        if (text[pos] == ',') {
            ++pos;
            continue;
        }
        // For the text a b the position has passed the space and stands on b, neither a comma nor
        // the end.
        throw error(0, 0, 0, 0) << Messages::get("err_csv_no_quote");
    }
}
