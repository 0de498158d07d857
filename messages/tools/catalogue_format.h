// The format of the catalogue data files, shared by the generator that turns
// them into loaders and by the checker that reads the pinned texts.
//
//   - empty lines and lines whose first non-blank character is '#' are skipped;
//   - an entry is a line   key = "text"
//     where the text stands between the first and the last double quote of the
//     line and uses these escapes: \n line feed, \t tab, \" double quote,
//     \\ backslash, \xNN one byte (two hexadecimal digits). Any other
//     backslash sequence is refused, so a typo cannot slip into a text;
//   - a line that holds only a quoted text (first non-blank character '"')
//     continues the text of the entry above, so a long text can be written
//     line by line; a line feed of the text is still written as \n.
#ifndef QV_MESSAGES_TOOLS_CATALOGUE_FORMAT_H
#define QV_MESSAGES_TOOLS_CATALOGUE_FORMAT_H

#include <cctype>
#include <istream>
#include <string>
#include <utility>
#include <vector>

namespace catalogue_format {

typedef std::vector<std::pair<std::string, std::string>> Entries;

inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes the escapes of one quoted piece; on a fault returns false and says why.
inline bool decode(const std::string& raw, std::string& out, std::string& error) {
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (i + 1 >= raw.size()) {
            error = "backslash at the end of the text";
            return false;
        }
        char e = raw[++i];
        switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case 'x': {
            int h = i + 1 < raw.size() ? hex_value(raw[i + 1]) : -1;
            int l = i + 2 < raw.size() ? hex_value(raw[i + 2]) : -1;
            if (h < 0 || l < 0) {
                error = "bad \\x escape";
                return false;
            }
            if (h == 0 && l == 0) {
                error = "a text cannot hold a NUL byte";
                return false;
            }
            out += static_cast<char>(h * 16 + l);
            i += 2;
            break;
        }
        default:
            error = std::string("unknown escape \\") + e;
            return false;
        }
    }
    return true;
}

inline bool valid_key(const std::string& key) {
    if (key.empty()) return false;
    for (unsigned char c : key)
        if (!(std::isalnum(c) || c == '_' || c == '-' || c == '.')) return false;
    return true;
}

// Reads every entry of a data file in file order. On a fault returns false,
// with the line number and the reason in `error`.
inline bool read_entries(std::istream& in, Entries& entries, std::string& error) {
    std::string line;
    int number = 0;
    auto fault = [&](const std::string& what) {
        error = "line " + std::to_string(number) + ": " + what;
        return false;
    };
    while (std::getline(in, line)) {
        ++number;
        size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        size_t q1 = line.find('"');
        size_t q2 = line.rfind('"');
        if (q1 == std::string::npos || q2 == q1) return fault("expected: key = \"text\"");
        if (line.find_first_not_of(" \t\r", q2 + 1) != std::string::npos)
            return fault("text after the closing quote");
        std::string text, why;
        if (!decode(line.substr(q1 + 1, q2 - q1 - 1), text, why)) return fault(why);
        if (first == q1) {
            if (entries.empty()) return fault("a continued text before the first entry");
            entries.back().second += text;
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos || eq > q1) return fault("expected: key = \"text\"");
        std::string key = line.substr(first, eq - first);
        key.erase(key.find_last_not_of(" \t") + 1);
        if (!valid_key(key)) return fault("bad key '" + key + "'");
        entries.emplace_back(key, text);
    }
    return true;
}

} // namespace catalogue_format

#endif
