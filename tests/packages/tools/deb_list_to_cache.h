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
//
// convert_deb_list_for_resolver writes records for the repository's
// relations instead, keeping Debian's meaning where records can:
//   - every package provides its own name at its version (P);
//   - an alternative group "a | b" becomes one required capability, named
//     after the group, provided by every package that meets an alternative,
//     at a version that ranks the alternatives as written: with n choices,
//     a package meeting the first provides "group = n", one meeting only
//     the second "group = n-1", and so on, so that the resolver's last rule
//     (the higher matching provide wins) takes the first choice that it can
//     where nothing else decides, as apt and dpkg read the group;
//   - versioned Conflicts/Breaks that no package of the list meets by
//     Debian's rules are dropped;
//   - Replaces become obsoletes only for names the package also conflicts
//     with, within the conflict's range;
//   - versions are rewritten (encode_version) so that the RPM comparison
//     orders them as dpkg does; file names end in ".rpm", so the records
//     compare their versions by the RPM rule.

#include <cctype>
#include <cstdlib>
#include <istream>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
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


// ------------------------------------------------------------ resolver mode

namespace detail {

// dpkg's order of one character of a non-digit run ('\0' is the end).
inline int deb_order(char c) {
    if (std::isdigit(static_cast<unsigned char>(c))) return 0;
    if (std::isalpha(static_cast<unsigned char>(c))) return c;
    if (c == '~') return -1;
    if (c) return static_cast<unsigned char>(c) + 256;
    return 0;
}

// dpkg's comparison of two upstream versions or two revisions.
inline int deb_verrevcmp(const char* a, const char* b) {
    while (*a || *b) {
        int first_diff = 0;
        while ((*a && !std::isdigit(static_cast<unsigned char>(*a))) ||
               (*b && !std::isdigit(static_cast<unsigned char>(*b)))) {
            int ac = deb_order(*a), bc = deb_order(*b);
            if (ac != bc) return ac - bc;
            ++a;
            ++b;
        }
        while (*a == '0') ++a;
        while (*b == '0') ++b;
        while (std::isdigit(static_cast<unsigned char>(*a)) && std::isdigit(static_cast<unsigned char>(*b))) {
            if (!first_diff) first_diff = *a - *b;
            ++a;
            ++b;
        }
        if (std::isdigit(static_cast<unsigned char>(*a))) return 1;
        if (std::isdigit(static_cast<unsigned char>(*b))) return -1;
        if (first_diff) return first_diff;
    }
    return 0;
}

struct DebVersionParts {
    long epoch = 0;
    std::string upstream;
    std::string revision;
};

inline DebVersionParts split_deb_version(const std::string& text) {
    DebVersionParts v;
    std::string rest = text;
    size_t colon = rest.find(':');
    if (colon != std::string::npos) {
        v.epoch = std::strtol(rest.substr(0, colon).c_str(), nullptr, 10);
        rest = rest.substr(colon + 1);
    }
    size_t dash = rest.rfind('-');
    if (dash != std::string::npos) {
        v.revision = rest.substr(dash + 1);
        rest.erase(dash);
    }
    v.upstream = rest;
    return v;
}

// dpkg's order of two whole versions.
inline int deb_compare(const std::string& a, const std::string& b) {
    DebVersionParts x = split_deb_version(a), y = split_deb_version(b);
    if (x.epoch != y.epoch) return x.epoch < y.epoch ? -1 : 1;
    int c = deb_verrevcmp(x.upstream.c_str(), y.upstream.c_str());
    if (c) return c;
    return deb_verrevcmp(x.revision.c_str(), y.revision.c_str());
}

// One non-digit run of dpkg's order as letters: '~' "AA", the end "BB", a
// letter "C" and itself, any other character "D" and a letter in ASCII
// order. Two runs so written compare as dpkg compares them.
inline void encode_run(const std::string& run, std::string& out) {
    static const std::string others = [] {
        std::string letters;
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
        int n = 0;
        for (int c = 0; c < 128; ++c)
            letters += c <= ' ' || std::isalnum(c) ? 'A' : alphabet[n < 51 ? n++ : 51];
        return letters;
    }();
    for (char c : run) {
        if (c == '~') {
            out += "AA";
        } else if (std::isalpha(static_cast<unsigned char>(c))) {
            out += 'C';
            out += c;
        } else {
            out += 'D';
            out += others[static_cast<unsigned char>(c) & 0x7f];
        }
    }
    out += "BB";
}

// An upstream version or revision rewritten for the RPM comparison: each
// of dpkg's (non-digit run, number) pairs becomes an alphabetic segment and
// a numeric one, and a closing end mark stands for the end of the text.
inline std::string encode_part(const std::string& text) {
    std::string out;
    size_t i = 0;
    const size_t n = text.size();
    do {
        size_t start = i;
        while (i < n && !std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
        encode_run(text.substr(start, i - start), out);
        start = i;
        while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
        out += i > start ? text.substr(start, i - start) : std::string("0");
    } while (i < n);
    out += "BB";
    return out;
}

} // namespace detail

// A Debian version as [epoch:]upstream[-revision] whose RPM order is dpkg's.
inline std::string encode_version(const std::string& debian) {
    detail::DebVersionParts v = detail::split_deb_version(debian);
    std::string out;
    if (debian.find(':') != std::string::npos) out = std::to_string(v.epoch) + ":";
    out += detail::encode_part(v.upstream);
    if (!v.revision.empty()) out += "-" + detail::encode_part(v.revision);
    return out;
}

namespace detail {

// One relation of a Debian field: name, operator (<< <= = >= >>, or empty)
// and version.
struct DebRelation {
    std::string name, op, version;
};

inline DebRelation parse_relation(const std::string& raw) {
    DebRelation r;
    std::string text = trim(raw);
    size_t paren = text.find('(');
    r.name = trim(text.substr(0, paren));
    if (paren != std::string::npos) {
        size_t close = text.find(')', paren);
        std::string inner =
            trim(text.substr(paren + 1, close == std::string::npos ? std::string::npos : close - paren - 1));
        size_t i = 0;
        while (i < inner.size() && (inner[i] == '<' || inner[i] == '>' || inner[i] == '=')) ++i;
        r.op = inner.substr(0, i);
        r.version = trim(inner.substr(i));
        if (r.op == "<") r.op = "<=";
        if (r.op == ">") r.op = ">=";
        if (r.version.empty()) r.op.clear();
    }
    size_t colon = r.name.find(':');
    if (colon != std::string::npos) r.name.erase(colon);
    size_t bracket = r.name.find_first_of("[<");
    if (bracket != std::string::npos) r.name = trim(r.name.substr(0, bracket));
    return r;
}

// The comma items of a field, each a list of alternatives.
inline std::vector<std::vector<DebRelation>> parse_field(const std::string& field) {
    std::vector<std::vector<DebRelation>> out;
    size_t start = 0;
    while (start <= field.size()) {
        size_t comma = field.find(',', start);
        std::string item = field.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        std::vector<DebRelation> group;
        size_t from = 0;
        while (from <= item.size()) {
            size_t bar = item.find('|', from);
            std::string alt = trim(item.substr(from, bar == std::string::npos ? std::string::npos : bar - from));
            if (!alt.empty()) group.push_back(parse_relation(alt));
            if (bar == std::string::npos) break;
            from = bar + 1;
        }
        if (!group.empty()) out.push_back(group);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

inline bool deb_op_admits(const std::string& op, int cmp) {
    if (op == "<<") return cmp < 0;
    if (op == "<=") return cmp <= 0;
    if (op == "=") return cmp == 0;
    if (op == ">=") return cmp >= 0;
    if (op == ">>") return cmp > 0;
    return true;
}

// The record form of a relation, versions encoded.
inline std::string record_relation(const DebRelation& r) {
    if (r.op.empty()) return r.name;
    static const std::map<std::string, std::string> ops = {
        {"<<", "<"}, {"<=", "<="}, {"=", "="}, {">=", ">="}, {">>", ">"}};
    return r.name + " " + ops.at(r.op) + " " + encode_version(r.version);
}

// Who offers a name: the package of that name, or a Provides entry.
struct Offer {
    size_t package;
    bool versioned;       // a package's own name, or a versioned Provides
    std::string version;  // Debian version when versioned
};

// Debian's rule: an unversioned Provides meets only unversioned relations.
inline bool offer_meets(const Offer& o, const DebRelation& r) {
    if (r.op.empty()) return true;
    if (!o.versioned) return false;
    return deb_op_admits(r.op, deb_compare(o.version, r.version));
}

inline std::string group_name(const std::vector<DebRelation>& group) {
    std::string name;
    for (const DebRelation& r : group) {
        if (!name.empty()) name += '|';
        name += r.name;
        if (!r.op.empty()) name += "(" + r.op + r.version + ")";
    }
    return name;
}

} // namespace detail

// Converts every paragraph of `in` for the repository's relations; returns
// the number of records written.
inline size_t convert_deb_list_for_resolver(std::istream& in, std::ostream& out) {
    using namespace detail;
    struct Para {
        std::string name, version, arch, file, size, md5;
        std::vector<std::vector<DebRelation>> requires_, conflicts, replaces;
        std::vector<DebRelation> provides;
        // Alternative groups it meets, with the rank of the first choice it
        // meets (the first of n choices ranks n, the last 1).
        std::vector<std::pair<std::string, size_t>> capabilities;
    };
    std::vector<Para> paras;
    {
        std::map<std::string, std::string> fields;
        std::string line, last;
        auto flush = [&]() {
            if (!fields["Package"].empty() && !fields["Version"].empty()) {
                Para p;
                p.name = fields["Package"];
                p.version = fields["Version"];
                p.arch = fields["Architecture"];
                p.file = fields["Filename"];
                p.size = fields["Size"];
                p.md5 = fields["MD5sum"];
                for (const char* k : {"Pre-Depends", "Depends"})
                    for (auto& g : parse_field(fields[k])) p.requires_.push_back(g);
                for (const char* k : {"Conflicts", "Breaks"})
                    for (auto& g : parse_field(fields[k])) p.conflicts.push_back(g);
                p.replaces = parse_field(fields["Replaces"]);
                for (auto& g : parse_field(fields["Provides"])) p.provides.push_back(g.front());
                paras.push_back(std::move(p));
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
                if (!last.empty()) fields[last] += " " + trim(line);
                continue;
            }
            size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            last = line.substr(0, colon);
            fields[last] = trim(line.substr(colon + 1));
        }
        flush();
    }

    std::unordered_map<std::string, std::vector<Offer>> offers;
    for (size_t i = 0; i < paras.size(); ++i) {
        offers[paras[i].name].push_back(Offer{i, true, paras[i].version});
        for (const DebRelation& p : paras[i].provides)
            offers[p.name].push_back(Offer{i, !p.version.empty() && p.op == "=", p.version});
    }
    auto met = [&](const DebRelation& r) {
        auto it = offers.find(r.name);
        if (it == offers.end()) return false;
        for (const Offer& o : it->second)
            if (offer_meets(o, r)) return true;
        return false;
    };

    // Alternative groups: one capability each, offered by every package
    // meeting an alternative.
    std::set<std::string> groups_done;
    for (const Para& p : paras) {
        for (const auto& g : p.requires_) {
            if (g.size() < 2) continue;
            std::string name = group_name(g);
            if (!groups_done.insert(name).second) continue;
            std::map<size_t, size_t> meeting;  // package -> rank of its best choice
            for (size_t k = 0; k < g.size(); ++k) {
                auto it = offers.find(g[k].name);
                if (it == offers.end()) continue;
                for (const Offer& o : it->second)
                    if (offer_meets(o, g[k])) meeting.emplace(o.package, g.size() - k);
            }
            for (const auto& m : meeting) paras[m.first].capabilities.emplace_back(name, m.second);
        }
    }

    for (const Para& p : paras) {
        DebVersionParts v = split_deb_version(p.version);
        std::string file = p.file;
        size_t slash = file.rfind('/');
        if (slash != std::string::npos) file = file.substr(slash + 1);
        if (file.empty()) file = p.name + "_" + p.version + "_" + p.arch + ".deb";
        if (file.size() > 4 && file.compare(file.size() - 4, 4, ".deb") == 0) file.erase(file.size() - 4);
        file += ".rpm";
        std::string md5 = p.md5.size() == 32 ? p.md5 : std::string(32, '0');

        out << "F:" << file << "\n"
            << "N:" << p.name << "\n";
        if (p.version.find(':') != std::string::npos) out << "E:" << v.epoch << "\n";
        out << "V:" << encode_part(v.upstream) << "\n"
            << "L:" << (v.revision.empty() ? std::string() : encode_part(v.revision)) << "\n"
            << "A:" << p.arch << "\n"
            << "f:0\n"
            << "s:" << (p.size.empty() ? std::string("0") : p.size) << "\n"
            << "B:0\n"
            << "M:" << md5 << "\n";
        for (const auto& g : p.requires_)
            out << "R:" << (g.size() == 1 ? record_relation(g.front()) : group_name(g)) << "\n";
        out << "P:" << p.name << " = " << encode_version(p.version) << "\n";
        for (const DebRelation& r : p.provides) out << "P:" << record_relation(r) << "\n";
        for (const auto& c : p.capabilities) out << "P:" << c.first << " = " << c.second << "\n";
        std::vector<DebRelation> kept;
        for (const auto& g : p.conflicts) {
            const DebRelation& r = g.front();
            if (!r.op.empty() && !met(r)) continue;
            kept.push_back(r);
            out << "C:" << record_relation(r) << "\n";
        }
        for (const auto& g : p.replaces) {
            const DebRelation& r = g.front();
            for (const DebRelation& c : kept) {
                if (c.name != r.name) continue;
                // Within the conflict's range: the conflict's bound, unless
                // only the replacement is bounded.
                out << "O:" << record_relation(c.op.empty() ? r : c) << "\n";
                break;
            }
        }
        out << "X:\n";
    }
    return paras.size();
}

} // namespace testtools

#endif
