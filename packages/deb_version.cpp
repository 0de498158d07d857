#include "packages/deb_version.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <typeinfo>
#include <utility>

#include "common/error.h"
#include "messages/messages.h"

namespace {

inline bool isDigit(int c) {
    return c >= '0' && c <= '9';
}
inline bool isAlpha(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// The place of a character in the fragment order: '~' before the end of a
// text, the end (and digits) before letters, letters before everything
// else. The character is taken as a signed char.
inline int order(signed char ch) {
    if (ch == '~') return -1;
    if (ch == 0 || isDigit(ch)) return 0;
    if (isAlpha(ch)) return ch;
    return ch + 256;
}

// strtoul(…, 10) as it reads where unsigned long is 32 bits wide: leading
// white space and a sign are taken, a value beyond 32 bits gives the largest
// one, a negative value wraps. `end` is left at the text when there are no
// digits.
unsigned long readEpoch(const char* text, const char** end) {
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    if (!isDigit(*p)) {
        *end = text;
        return 0;
    }
    std::uint64_t value = 0;
    bool overflow = false;
    for (; isDigit(*p); ++p) {
        if (!overflow) {
            value = value * 10 + static_cast<unsigned>(*p - '0');
            if (value > UINT32_MAX) overflow = true;
        }
    }
    *end = p;
    if (overflow) return UINT32_MAX;
    std::uint32_t result = static_cast<std::uint32_t>(value);
    if (negative) result = 0u - result;
    return result;
}

error partComparisonError() {
    error e(class_internal, rep_none, sys_stable, supp_need);
    e << Messages::get("err_no_debpartver");
    return e;
}

// The bytes that make a stored version need the full text comparison: blanks,
// colons, hyphens, and a NUL inside the string (the text ends there).
const unsigned kBlank = 1, kColon = 2, kDash = 4, kNul = 8;

const std::uint64_t kOnes = 0x0101010101010101ull;
const std::uint64_t kHighs = 0x8080808080808080ull;

// Non-zero when one of the eight bytes is zero.
inline std::uint64_t zeroByte(std::uint64_t x) {
    return (x - kOnes) & ~x & kHighs;
}

inline unsigned specials8(std::uint64_t x) {
    unsigned found = 0;
    if (zeroByte(x ^ (kOnes * ' ')) | zeroByte(x ^ (kOnes * '\t'))) found |= kBlank;
    if (zeroByte(x ^ (kOnes * ':'))) found |= kColon;
    if (zeroByte(x ^ (kOnes * '-'))) found |= kDash;
    if (zeroByte(x)) found |= kNul;
    return found;
}

inline unsigned specialByte(char c) {
    switch (c) {
    case ' ':
    case '\t': return kBlank;
    case ':': return kColon;
    case '-': return kDash;
    case '\0': return kNul;
    default: return 0;
    }
}

// The special bytes of a string, eight at a time.
unsigned specials(const std::string& s) {
    const char* p = s.data();
    const std::size_t n = s.size();
    std::uint64_t x;
    if (n >= 8) {
        unsigned found = 0;
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            std::memcpy(&x, p + i, 8);
            found |= specials8(x);
        }
        if (i < n) {
            std::memcpy(&x, p + n - 8, 8);
            found |= specials8(x);
        }
        return found;
    }
    if (n >= 4) {
        std::uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + n - 4, 4);
        return specials8(lo | (static_cast<std::uint64_t>(hi) << 32));
    }
    unsigned found = 0;
    for (std::size_t i = 0; i < n; ++i) found |= specialByte(p[i]);
    return found;
}

// A stored version whose toString() text parses back into exactly its own
// fields: the epoch (0 when none), the version text ("no_versioning_data"
// for an empty one) and the release as the revision. Such a version is
// always informative, so it can be compared without building the text.
struct Direct {
    unsigned long epoch;
    const char* version;
    const char* revision;
};

bool isDirect(const Version* v) {
    const bool noRelease = v->release.empty();
    // Without an epoch a colon anywhere would be read as one; without a
    // release the last '-' of the version would split it.
    const unsigned verMask = kBlank | kNul | (v->hasEpoch ? 0 : kColon) | (noRelease ? kDash : 0);
    const unsigned relMask = kBlank | kNul | kDash | (v->hasEpoch ? 0 : kColon);
    if ((specials(v->version) & verMask) || (specials(v->release) & relMask)) return false;
    return v->hasEpoch || !noRelease || v->version != "<unknown>";
}

inline Direct directForm(const Version* v) {
    return Direct{v->hasEpoch ? v->epoch : 0ul, v->version.empty() ? "no_versioning_data" : v->version.c_str(),
                  v->release.c_str()};
}

} // namespace

DebVersion::DebVersion(const std::string& text) : Version(text) {
    direct_ = isDirect(this);
}

DebVersion::DebVersion(std::uint32_t e, bool withEpoch, std::string v, std::string r)
    : Version(e, withEpoch, std::move(v), std::move(r)) {
    direct_ = isDirect(this);
}

DebVersion::DebVersion(const DebVersion& other) : Version(other) {
    direct_ = isDirect(this);
}

DebVersion::~DebVersion() = default;

int DebVersion::compareEpoch(const Version*) const {
    throw partComparisonError();
}

int DebVersion::compareVersion(const Version*) const {
    throw partComparisonError();
}

int DebVersion::compareRelease(const Version*) const {
    throw partComparisonError();
}

int DebVersion::compareStrings(const char*, const char*) const {
    throw partComparisonError();
}

int DebVersion::compare(const Version* other) const {
    const bool otherDeb = typeid(*other) == typeid(DebVersion);
    int rc;
    if (direct_ && (otherDeb ? static_cast<const DebVersion*>(other)->direct_ : isDirect(other))) {
        const Direct a = directForm(this), b = directForm(other);
        if (a.epoch != b.epoch)
            rc = a.epoch > b.epoch ? 1 : -1;
        else if ((rc = compareDebFragments(a.version, b.version)) == 0)
            rc = compareDebFragments(a.revision, b.revision);
    } else {
        rc = compareDebVersionTexts(toString().c_str(), other->toString().c_str());
    }
    if (rc != 0 || otherDeb) return rc;
    // Equal to a plain version only when its RPM rules find the two equal
    // as well (to them a given epoch, even an empty one, is an epoch), so
    // that two versions are equal whichever one asks.
    if ((rc = other->compareEpoch(this)) == 0 && (rc = other->compareVersion(this)) == 0)
        rc = other->compareRelease(this);
    return -rc;
}

const char* parseDebVersion(DebVersionParts& parts, const char* text) {
    if (!*text) return "version string is empty";

    const char* token = text;
    while (isBlank(*token)) ++token;
    const char* p = token;
    while (*p && !isBlank(*p)) ++p;
    while (isBlank(*p)) ++p;
    if (*p) return "version string has embedded spaces";

    const char* rest = token;
    const char* colon = std::strchr(token, ':');
    if (colon) {
        const char* end = nullptr;
        parts.epoch = readEpoch(token, &end);
        if (end != colon) return "epoch in version is not number";
        if (colon[1] == '\0') return "nothing after colon in version number";
        rest = colon + 1;
    } else {
        parts.epoch = 0;
    }

    const char* dash = std::strrchr(rest, '-');
    if (dash) {
        parts.version.assign(rest, static_cast<std::size_t>(dash - rest));
        parts.revision.assign(dash + 1);
    } else {
        parts.version.assign(rest);
        parts.revision.clear();
    }
    return nullptr;
}

bool isInformative(const DebVersionParts& parts) {
    return parts.epoch != 0 || !parts.version.empty() || !parts.revision.empty();
}

int compareDebFragments(const char* x, const char* y) {
    if (!x) x = "";
    if (!y) y = "";
    while (*x || *y) {
        while ((*x && !isDigit(*x)) || (*y && !isDigit(*y))) {
            int ox = order(static_cast<signed char>(*x));
            int oy = order(static_cast<signed char>(*y));
            if (ox != oy) return ox - oy;
            ++x;
            ++y;
        }
        while (*x == '0') ++x;
        while (*y == '0') ++y;
        int firstDiff = 0;
        while (isDigit(*x) && isDigit(*y)) {
            if (!firstDiff) firstDiff = *x - *y;
            ++x;
            ++y;
        }
        if (isDigit(*x)) return 1;
        if (isDigit(*y)) return -1;
        if (firstDiff) return firstDiff;
    }
    return 0;
}

int compareDebVersionParts(const DebVersionParts& a, const DebVersionParts& b) {
    if (a.epoch > b.epoch) return 1;
    if (a.epoch < b.epoch) return -1;
    int rc = compareDebFragments(a.version.c_str(), b.version.c_str());
    if (rc) return rc;
    return compareDebFragments(a.revision.c_str(), b.revision.c_str());
}

int compareDebVersionTexts(const char* a, const char* b) {
    DebVersionParts pa, pb;
    if (a && std::strcmp(a, "<unknown>") != 0) {
        if (const char* why = parseDebVersion(pa, a)) {
            std::fprintf(stderr, "version a has bad syntax: %s\n", why);
            return kDebVersionRefused;
        }
    }
    if (b && std::strcmp(b, "<unknown>") != 0) {
        if (const char* why = parseDebVersion(pb, b)) {
            std::fprintf(stderr, "version b has bad syntax: %s\n", why);
            return kDebVersionRefused;
        }
    }
    if (!isInformative(pa)) {
        std::fputs("version a is noninformative\n", stderr);
        return kDebVersionRefused;
    }
    if (!isInformative(pb)) {
        std::fputs("version b is noninformative\n", stderr);
        return kDebVersionRefused;
    }
    return compareDebVersionParts(pa, pb);
}
