#ifndef QV_TESTS_PACKAGES_DEB_LIST_TO_CACHE_H
#define QV_TESTS_PACKAGES_DEB_LIST_TO_CACHE_H

// Test-only converter from Debian control paragraphs (an apt "Packages"
// list or dpkg's status file) to package-cache records, written in the
// exact form the record writer uses, so that reading a converted list and
// writing it back gives the same bytes.
//
//   Package/Version/Architecture   N, E, V, L, A
//   Filename (base name)           F (else name_version_arch.deb)
//   Size, MD5sum                   s, M
//   Depends, Pre-Depends           R (the first choice of each alternative)
//   Provides                       P
//   Conflicts, Breaks              C
//   Replaces                       O
//
// With `installed_only`, paragraphs whose Status is not "install ok
// installed" are skipped (for dpkg's status file).

#include <cctype>
#include <istream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace testtools {

namespace detail {

inline std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// One relation "name (op version)" in the record's dependency form.
inline std::string relation(const std::string& raw) {
    std::string text = trim(raw);
    std::string name, op, version;
    size_t paren = text.find('(');
    if (paren == std::string::npos) {
        name = trim(text);
    } else {
        name = trim(text.substr(0, paren));
        size_t close = text.find(')', paren);
        std::string inner = trim(text.substr(paren + 1, close == std::string::npos ? std::string::npos : close - paren - 1));
        size_t i = 0;
        while (i < inner.size() && (inner[i] == '<' || inner[i] == '>' || inner[i] == '=')) ++i;
        op = inner.substr(0, i);
        version = trim(inner.substr(i));
    }
    // Architecture qualifiers (name:any) and restriction lists are dropped.
    size_t colon = name.find(':');
    if (colon != std::string::npos) name.erase(colon);
    size_t bracket = name.find_first_of("[<");
    if (bracket != std::string::npos) name = trim(name.substr(0, bracket));
    if (op.empty() || version.empty()) return name;
    static const std::map<std::string, std::string> ops = {
        {"<<", "<"}, {">>", ">"}, {"<=", "<="}, {">=", ">="}, {"=", "="}, {"<", "<="}, {">", ">="}};
    auto it = ops.find(op);
    return name + " " + (it == ops.end() ? std::string("=") : it->second) + " " + version;
}

// Splits a relation field at commas; alternatives keep their first choice.
inline std::vector<std::string> relations(const std::string& field) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= field.size()) {
        size_t comma = field.find(',', start);
        std::string item = field.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t bar = item.find('|');
        if (bar != std::string::npos) item.erase(bar);
        item = trim(item);
        if (!item.empty()) out.push_back(relation(item));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

inline void write_record(std::ostream& out, const std::map<std::string, std::string>& f) {
    auto get = [&](const char* k) {
        auto it = f.find(k);
        return it == f.end() ? std::string() : it->second;
    };
    std::string name = get("Package");
    std::string full = get("Version");
    std::string arch = get("Architecture");
    std::string epoch, rest = full, release;
    size_t colon = rest.find(':');
    if (colon != std::string::npos && colon > 0) {
        bool digits = true;
        for (size_t i = 0; i < colon; ++i) digits = digits && std::isdigit(static_cast<unsigned char>(rest[i]));
        if (digits) {
            epoch = rest.substr(0, colon);
            rest = rest.substr(colon + 1);
        }
    }
    size_t dash = rest.rfind('-');
    std::string version = rest;
    if (dash != std::string::npos) {
        version = rest.substr(0, dash);
        release = rest.substr(dash + 1);
    }
    std::string file = get("Filename");
    size_t slash = file.rfind('/');
    if (slash != std::string::npos) file = file.substr(slash + 1);
    if (file.empty()) file = name + "_" + rest + "_" + arch + ".deb";
    std::string md5 = get("MD5sum");
    if (md5.size() != 32) md5 = std::string(32, '0');
    std::string size = get("Size");
    if (size.empty()) size = "0";

    out << "F:" << file << "\n"
        << "N:" << name << "\n";
    if (!epoch.empty()) out << "E:" << std::stol(epoch) << "\n";
    out << "V:" << version << "\n"
        << "L:" << release << "\n"
        << "A:" << arch << "\n"
        << "f:0\n"
        << "s:" << size << "\n"
        << "B:0\n"
        << "M:" << md5 << "\n";
    for (const char* k : {"Pre-Depends", "Depends"})
        for (const auto& r : relations(get(k))) out << "R:" << r << "\n";
    for (const auto& r : relations(get("Provides"))) out << "P:" << r << "\n";
    for (const char* k : {"Conflicts", "Breaks"})
        for (const auto& r : relations(get(k))) out << "C:" << r << "\n";
    for (const auto& r : relations(get("Replaces"))) out << "O:" << r << "\n";
    out << "X:\n";
}

} // namespace detail

// Converts every paragraph of `in`; returns the number of records written.
inline size_t convert_deb_list(std::istream& in, std::ostream& out, bool installed_only = false) {
    std::map<std::string, std::string> fields;
    std::string line, last;
    size_t count = 0;
    auto flush = [&]() {
        if (!fields.empty() && !fields["Package"].empty() && !fields["Version"].empty() &&
            (!installed_only || fields["Status"] == "install ok installed")) {
            detail::write_record(out, fields);
            ++count;
        }
        fields.clear();
        last.clear();
    };
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) {
            flush();
            continue;
        }
        if (line[0] == ' ' || line[0] == '\t') {
            // A continuation line belongs to the field above it.
            if (!last.empty()) fields[last] += " " + detail::trim(line);
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        last = line.substr(0, colon);
        fields[last] = detail::trim(line.substr(colon + 1));
    }
    flush();
    return count;
}

} // namespace testtools

#endif
