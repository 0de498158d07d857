// Turns one catalogue data file into the C++ loader of that table.
//
// Usage: qv_catalogue_gen <function name> <data file | -> <output .cpp>
//
// Data file format (UTF-8):
//   - empty lines and lines whose first non-blank character is '#' are skipped;
//   - every other line is   key = "text"
//     where the text stands between the first and the last double quote of the
//     line and uses these escapes: \n line feed, \t tab, \" double quote,
//     \\ backslash, \xNN one byte (two hexadecimal digits). Any other
//     backslash sequence is refused, so a typo cannot slip into a text.
// The loader assigns the entries in file order; a later entry of a key
// replaces an earlier one, as in the catalogue itself.
//
// "-" as the data file gives a loader with no entries.

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& file, int line, const std::string& what) {
    std::cerr << file << ":" << line << ": " << what << "\n";
    std::exit(1);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string decode(const std::string& raw, const std::string& file, int line) {
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (i + 1 >= raw.size()) fail(file, line, "backslash at the end of the text");
        char e = raw[++i];
        switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case 'x': {
            int h = i + 1 < raw.size() ? hex_value(raw[i + 1]) : -1;
            int l = i + 2 < raw.size() ? hex_value(raw[i + 2]) : -1;
            if (h < 0 || l < 0) fail(file, line, "bad \\x escape");
            if (h == 0 && l == 0) fail(file, line, "a text cannot hold a NUL byte");
            out += static_cast<char>(h * 16 + l);
            i += 2;
            break;
        }
        default:
            fail(file, line, std::string("unknown escape \\") + e);
        }
    }
    return out;
}

// A C++ string literal that gives back exactly these bytes.
std::string literal(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f && c != '?') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        }
    }
    return out + "\"";
}

bool valid_key(const std::string& key) {
    if (key.empty()) return false;
    for (unsigned char c : key)
        if (!(std::isalnum(c) || c == '_' || c == '-' || c == '.')) return false;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: qv_catalogue_gen <function> <data file|-> <output>\n";
        return 2;
    }
    const std::string function = argv[1];
    const std::string input = argv[2];
    const std::string output = argv[3];

    std::vector<std::pair<std::string, std::string>> entries;
    if (input != "-") {
        std::ifstream in(input, std::ios::binary);
        if (!in) fail(input, 0, "cannot open");
        std::string line;
        int number = 0;
        while (std::getline(in, line)) {
            ++number;
            size_t first = line.find_first_not_of(" \t\r");
            if (first == std::string::npos || line[first] == '#') continue;
            size_t eq = line.find('=');
            size_t q1 = line.find('"');
            size_t q2 = line.rfind('"');
            if (eq == std::string::npos || q1 == std::string::npos || q2 == q1 || eq > q1)
                fail(input, number, "expected: key = \"text\"");
            std::string key = line.substr(first, eq - first);
            key.erase(key.find_last_not_of(" \t") + 1);
            if (!valid_key(key)) fail(input, number, "bad key '" + key + "'");
            if (line.find_first_not_of(" \t\r", q2 + 1) != std::string::npos)
                fail(input, number, "text after the closing quote");
            entries.emplace_back(key, decode(line.substr(q1 + 1, q2 - q1 - 1), input, number));
        }
    }

    std::ostringstream cpp;
    cpp << "// Generated from " << (input == "-" ? std::string("no data file") : input)
        << "; edit the data file, not this one.\n"
        << "#include <map>\n#include <string>\n\n"
        << "void " << function << "(std::map<std::string, std::string>& texts)\n{\n";
    if (!entries.empty()) {
        cpp << "    static const char* const table[][2] = {\n";
        for (const auto& e : entries)
            cpp << "        {" << literal(e.first) << ", " << literal(e.second) << "},\n";
        cpp << "    };\n"
            << "    for (const auto& entry : table)\n"
            << "        texts[entry[0]] = entry[1];\n";
    } else {
        cpp << "    (void)texts;\n";
    }
    cpp << "}\n";

    // Write through a temporary so an interrupted build leaves no half file.
    const std::string temp = output + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << cpp.str();
        if (!out.flush()) fail(output, 0, "cannot write");
    }
    if (std::rename(temp.c_str(), output.c_str()) != 0) fail(output, 0, "cannot rename");
    return 0;
}
