#include "packages/version.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <typeinfo>
#include <utility>

#include "common/error.h"
#include "packages/deb_version.h"
#include "messages/messages.h"

namespace {

// Letters and digits of the POSIX locale; every other byte separates.
inline bool isDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}
inline bool isAlpha(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool isAlnum(unsigned char c) {
    return isDigit(c) || isAlpha(c);
}

error emptyVersionError() {
    error e(class_repository, rep_none, sys_stable, supp_need);
    e << Messages::get("err_empty_version");
    return e;
}

} // namespace

Version::Version(const std::string& text) : epoch(0), hasEpoch(false), direct_(false) {
    parse(text.c_str());
}

Version::Version(std::uint32_t e, bool withEpoch, std::string v, std::string r)
    : epoch(e), hasEpoch(withEpoch), direct_(false), version(std::move(v)), release(std::move(r)) {}

Version::~Version() = default;

int Version::parse(const char* text) {
    if (!text || !*text) throw emptyVersionError();
    std::size_t length = std::strlen(text);
    // The last '-' splits the release off; a colon after it belongs to the
    // release.
    const char* dash = static_cast<const char*>(::memrchr(text, '-', length));
    if (!dash) {
        readEpochAndVersion(text, length);
        return 0;
    }
    if (dash == text) throw emptyVersionError();
    readEpochAndVersion(text, static_cast<std::size_t>(dash - text));
    return setRelease(dash + 1);
}

void Version::readEpochAndVersion(const char* text, std::size_t length) {
    if (length == 0) throw emptyVersionError();
    const char* colon = static_cast<const char*>(std::memchr(text, ':', length));
    if (!colon) {
        version.assign(text, length);
        return;
    }
    // Read as strtol reads it: leading blanks and a sign are taken, the
    // number stops at the first non-digit, no digits give 0. Only a value
    // outside the signed 32-bit range refuses the epoch.
    std::string head(text, static_cast<std::size_t>(colon - text));
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(head.c_str(), &end, 10);
    if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
        version.assign(text, length);
        return;
    }
    epoch = static_cast<std::uint32_t>(static_cast<std::int32_t>(value));
    hasEpoch = true;
    version.assign(colon + 1, static_cast<std::size_t>(text + length - (colon + 1)));
}

int Version::setRelease(const char* text) {
    if (!text || !*text) return -1;
    release = text;
    return 0;
}

std::string Version::getVersionString() const {
    std::string text;
    if (hasEpoch) {
        text = std::to_string(epoch);
        text += ':';
    }
    text += version.empty() ? "no_versioning_data" : version;
    return text;
}

std::string Version::toString() const {
    std::string text = getVersionString();
    if (!release.empty()) {
        text += '-';
        text += release;
    }
    return text;
}

std::ostream& Version::print(std::ostream& out) const {
    return out << toString();
}

int Version::compareEpoch(const Version* other) const {
    if (!hasEpoch) return other->hasEpoch ? -1 : 0;
    if (!other->hasEpoch) return 1;
    if (epoch == other->epoch) return 0;
    return epoch < other->epoch ? -1 : 1;
}

int Version::compareVersion(const Version* other) const {
    return compareStrings(version.c_str(), other->version.c_str());
}

int Version::compareRelease(const Version* other) const {
    return compareStrings(release.c_str(), other->release.c_str());
}

int Version::compare(const Version* other) const {
    int rc = compareEpoch(other);
    if (rc) return rc;
    rc = compareVersion(other);
    if (rc) return rc;
    rc = compareRelease(other);
    // Equal to a Debian version only when its rules find the two equal as
    // well (to them an empty epoch is epoch 0, to these a given epoch), so
    // that two versions are equal whichever one asks.
    if (rc == 0 && typeid(*other) == typeid(DebVersion)) return -other->compare(this);
    return rc;
}

int Version::compareStrings(const char* a, const char* b) const {
    return rpmCompare(a, b);
}

int Version::rpmCompare(const char* a, const char* b) {
    // Identical texts first: two equal texts that end in a separator would
    // otherwise compare as lower.
    if (std::strcmp(a, b) == 0) return 0;

    const unsigned char* one = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* two = reinterpret_cast<const unsigned char*>(b);
    while (*one && *two) {
        while (*one && !isAlnum(*one)) ++one;
        while (*two && !isAlnum(*two)) ++two;

        const unsigned char* seg1 = one;
        const unsigned char* seg2 = two;
        bool numeric;
        if (isDigit(*one)) {
            while (isDigit(*one)) ++one;
            while (isDigit(*two)) ++two;
            numeric = true;
        } else {
            while (isAlpha(*one)) ++one;
            while (isAlpha(*two)) ++two;
            numeric = false;
        }

        if (seg1 == one) return -1;  // only separators left in a
        if (seg2 == two) return numeric ? 1 : -1;

        if (numeric) {
            // Numbers of any length: the longer run without leading zeros
            // is greater, equal lengths compare by their digits.
            while (*seg1 == '0') ++seg1;
            while (*seg2 == '0') ++seg2;
            std::ptrdiff_t len1 = one - seg1, len2 = two - seg2;
            if (len1 != len2) return len1 > len2 ? 1 : -1;
        }
        std::size_t len1 = static_cast<std::size_t>(one - seg1);
        std::size_t len2 = static_cast<std::size_t>(two - seg2);
        int rc = std::memcmp(seg1, seg2, len1 < len2 ? len1 : len2);
        if (rc) return rc;
        if (len1 != len2) return len1 < len2 ? -1 : 1;
    }
    if (!*one && !*two) return 0;
    return !*one ? -1 : 1;
}
