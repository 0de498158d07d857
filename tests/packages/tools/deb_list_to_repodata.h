/*
 * Turns Debian control paragraphs into a matching pair of yum metadata documents. Lines are
 * gathered into a field map until a blank line or the end of input, then the paragraph is written
 * to both streams and the map is cleared. Relation fields first go through the record converter's
 * detail::relations, which yields "name op version" strings, and these are then rewritten as XML
 * entries. The same checksum text is the pkgid in both documents, which ties a package's file list
 * to its primary entry.
 */
#ifndef QV_TESTS_PACKAGES_DEB_LIST_TO_REPODATA_H
#define QV_TESTS_PACKAGES_DEB_LIST_TO_REPODATA_H

// Test-only converter from Debian control paragraphs (an apt "Packages"
// list) to yum primary and filelists metadata, for benchmarks of the yum
// metadata readers on a list of real size:
//
//   Package/Architecture        name, arch
//   Version                     version epoch/ver/rel
//   SHA256 (else MD5sum)        checksum (the pkgid of both files)
//   Description (first line)    summary
//   Filename, Size              location, size
//   Depends, Pre-Depends        rpm:requires (first choice of alternatives)
//   Provides                    rpm:provides
//   Conflicts, Breaks           rpm:conflicts
//   Replaces                    rpm:obsoletes
//
// Each package gets a few file entries: its documentation directory, a
// file in it, and a ghost log file.

#include <istream>
#include <map>
#include <ostream>
#include <string>

#include "tests/packages/tools/deb_list_to_cache.h"

namespace testtools {

namespace repodata_detail {

// Makes text fit for XML content and double-quoted attributes. Control characters other than tab
// are dropped, since XML 1.0 does not allow most of them; the unsigned cast keeps bytes from 0x80
// up, so UTF-8 text passes unchanged.
inline std::string escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default:
            if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') out += c;
        }
    }
    return out;
}

struct EVR {
    std::string epoch, ver, rel;
};

// Cuts the epoch at the first colon and the release at the last dash, so "1:2.3-4-5" gives epoch
// "1", ver "2.3-4" and rel "5". A part that is absent stays empty, and callers choose what to
// write for it.
inline EVR split(const std::string& full) {
    EVR v;
    std::string rest = full;
    size_t colon = rest.find(':');
    if (colon != std::string::npos) {
        v.epoch = rest.substr(0, colon);
        rest = rest.substr(colon + 1);
    }
    size_t dash = rest.rfind('-');
    if (dash != std::string::npos) {
        v.rel = rest.substr(dash + 1);
        rest.erase(dash);
    }
    v.ver = rest;
    return v;
}

// One "name op version" of the record converter as an rpm:entry.
inline std::string entry(const std::string& relation) {
    size_t blank = relation.find(' ');
    if (blank == std::string::npos) return "<rpm:entry name=\"" + escape(relation) + "\"/>";
    std::string name = relation.substr(0, blank);
    // For "foo >= 1:2.0-3" the blanks are at 3 and 6, so the operator is the two characters from 4
    // and the version starts at 7.
    size_t second = relation.find(' ', blank + 1);
    std::string op = relation.substr(blank + 1, second - blank - 1);
    EVR v = split(relation.substr(second + 1));
    static const std::map<std::string, std::string> flags = {
        {"<", "LT"}, {"<=", "LE"}, {"=", "EQ"}, {">=", "GE"}, {">", "GT"}};
    auto f = flags.find(op);
    std::string out = "<rpm:entry name=\"" + escape(name) + "\" flags=\"" + (f == flags.end() ? "EQ" : f->second) + "\"";
    // An absent epoch is written as 0, while an absent release leaves the attribute out, so the
    // entry names no release at all.
    out += " epoch=\"" + (v.epoch.empty() ? std::string("0") : escape(v.epoch)) + "\"";
    out += " ver=\"" + escape(v.ver) + "\"";
    if (!v.rel.empty()) out += " rel=\"" + escape(v.rel) + "\"";
    return out + "/>";
}

inline void section(std::ostream& out, const char* tag, const std::vector<std::string>& relations) {
    // Without relations the element is left out entirely rather than written empty.
    if (relations.empty()) return;
    out << "      <" << tag << ">\n";
    for (const auto& r : relations) out << "        " << entry(r) << "\n";
    out << "      </" << tag << ">\n";
}

} // namespace repodata_detail

// Converts every paragraph of `in`; returns the number of packages written.
inline size_t convert_deb_list_to_repodata(std::istream& in, std::ostream& primary, std::ostream& filelists) {
    using namespace repodata_detail;
    std::map<std::string, std::string> fields;
    std::string line, last;
    size_t count = 0;
    // Both headers go out before any paragraph is read, so their package count is a fixed 0; the
    // real number is the return value.
    primary << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<metadata xmlns=\"http://linux.duke.edu/metadata/common\" "
               "xmlns:rpm=\"http://linux.duke.edu/metadata/rpm\" packages=\"0\">\n";
    filelists << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                 "<filelists xmlns=\"http://linux.duke.edu/metadata/filelists\" packages=\"0\">\n";
    // Writes the gathered paragraph if it has both a Package and a Version, and clears the map
    // either way, so no field leaks into the next one. Repeated blank lines find an empty map and
    // write nothing.
    auto flush = [&]() {
        auto get = [&](const char* k) {
            auto it = fields.find(k);
            return it == fields.end() ? std::string() : it->second;
        };
        const std::string name = get("Package");
        if (!name.empty() && !get("Version").empty()) {
            EVR v = split(get("Version"));
            std::string sum = get("SHA256");
            std::string type = "sha256";
            if (sum.empty()) {
                sum = get("MD5sum");
                type = "md5";
            }
            // With no digest at all, the running count serves as pkgid: "0" if this is the first
            // package written. It differs between such packages because count grows with each one.
            if (sum.empty()) sum = std::to_string(count);
            // Escaped here once, as are version and doc below, because the results go into the
            // output as they are; escaping again would turn "&amp;" into "&amp;amp;".
            const std::string arch = escape(get("Architecture"));
            const std::string version = "<version epoch=\"" + (v.epoch.empty() ? std::string("0") : escape(v.epoch)) +
                                        "\" ver=\"" + escape(v.ver) + "\" rel=\"" + escape(v.rel) + "\"/>";
            std::string size = get("Size");
            if (size.empty()) size = "0";
            primary << "<package type=\"rpm\">\n  <name>" << escape(name) << "</name>\n  <arch>" << arch
                    << "</arch>\n  " << version << "\n  <checksum type=\"" << type << "\" pkgid=\"YES\">" << sum
                    << "</checksum>\n  <summary>" << escape(get("Description")) << "</summary>\n"
                    << "  <description>" << escape(get("Description")) << "</description>\n"
                    << "  <packager/>\n  <url>" << escape(get("Homepage")) << "</url>\n"
                    << "  <time file=\"1700000000\" build=\"1690000000\"/>\n  <size package=\"" << escape(size)
                    << "\" installed=\"" << escape(get("Installed-Size")) << "\" archive=\"0\"/>\n"
                    << "  <location href=\"" << escape(get("Filename")) << "\"/>\n  <format>\n"
                    << "      <rpm:license>unknown</rpm:license>\n      <rpm:group>" << escape(get("Section"))
                    << "</rpm:group>\n";
            std::vector<std::string> provides = detail::relations(get("Provides"));
            // The package also provides its own name at its full version, in the same "name =
            // version" form that entry parses, so this section is never empty.
            provides.push_back(name + " = " + get("Version"));
            section(primary, "rpm:provides", provides);
            std::vector<std::string> conflicts = detail::relations(get("Conflicts"));
            // Breaks has no section of its own and is added to the conflicts; Pre-Depends and
            // Depends are joined the same way below.
            for (const auto& b : detail::relations(get("Breaks"))) conflicts.push_back(b);
            section(primary, "rpm:conflicts", conflicts);
            section(primary, "rpm:obsoletes", detail::relations(get("Replaces")));
            std::vector<std::string> requires_ = detail::relations(get("Pre-Depends"));
            for (const auto& d : detail::relations(get("Depends"))) requires_.push_back(d);
            section(primary, "rpm:requires", requires_);
            primary << "  </format>\n</package>\n";

            const std::string doc = "/usr/share/doc/" + escape(name);
            filelists << "<package pkgid=\"" << sum << "\" name=\"" << escape(name) << "\" arch=\"" << arch
                      << "\">\n  " << version << "\n  <file type=\"dir\">" << doc << "</file>\n  <file>" << doc
                      << "/copyright</file>\n  <file type=\"ghost\">/var/log/" << escape(name)
                      << ".log</file>\n</package>\n";
            ++count;
        }
        fields.clear();
        last.clear();
    };
    while (std::getline(in, line)) {
        // Without this a blank line ending in CRLF would not count as the end of a paragraph.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) {
            flush();
            continue;
        }
        if (line[0] == ' ' || line[0] == '\t') continue;  // only first lines are kept
        // The first colon ends the field name, so "Version: 1:2.3" keeps its epoch in the value.
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        last = line.substr(0, colon);
        fields[last] = detail::trim(line.substr(colon + 1));
    }
    // The last paragraph may end at the end of input without a blank line, and it must be written
    // before the closing tags.
    flush();
    primary << "</metadata>\n";
    filelists << "</filelists>\n";
    return count;
}

} // namespace testtools

#endif
