// Turns one catalogue data file into the C++ loader of that table.
//
// Usage: qv_catalogue_gen <function name> <data file | -> <output .cpp>
//
// The data file format is described in catalogue_format.h.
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

#include "catalogue_format.h"

namespace {

[[noreturn]] void fail(const std::string& file, int line, const std::string& what) {
    std::cerr << file << ":" << line << ": " << what << "\n";
    std::exit(1);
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
        std::string error;
        if (!catalogue_format::read_entries(in, entries, error)) {
            std::cerr << input << ": " << error << "\n";
            return 1;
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
