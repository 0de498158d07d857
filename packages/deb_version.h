#ifndef QV_PACKAGES_DEB_VERSION_H
#define QV_PACKAGES_DEB_VERSION_H

#include <cstdint>
#include <string>

#include "packages/version.h"

// The version of a Debian package: stored like every Version, ordered by the
// Debian rules. Only whole versions compare; the part comparisons refuse with
// the "err_no_debpartver" internal error.
//
// compare() gives -255 for a text that does not parse or carries nothing
// (the text "<unknown>"), after a message on standard error; that reads as
// "lower" from either side, so it is no strict weak order. Never hand
// compare() or the operators to a sort or an ordered container unless the
// refused texts have first been given a place of their own.
class DebVersion : public Version {
public:
    explicit DebVersion(const std::string& text);
    // The four fields as they are (see Version).
    DebVersion(std::uint32_t epoch, bool hasEpoch, std::string version, std::string release);
    // The copy works its own form out again from the copied fields.
    DebVersion(const DebVersion& other);
    DebVersion& operator=(const DebVersion&) = delete;
    ~DebVersion() override;

    int compareEpoch(const Version* other) const override;
    int compareVersion(const Version* other) const override;
    int compareRelease(const Version* other) const override;
    // The Debian order of this version's toString() text against the
    // other's (of either class). A plain version that order finds equal is
    // equal only when the RPM rules agree, else ordered by them; a plain
    // Version's compare() with a DebVersion does the same the other way,
    // so equality holds whichever one asks.
    int compare(const Version* other) const override;
    int compareStrings(const char* a, const char* b) const override;

    // direct_ (of Version): whether the toString() text reads back into
    // exactly these fields, so that two such versions compare without
    // building their texts. Worked out when the object is made: like every
    // Version, a DebVersion does not change after construction.
};

// The parsed form of one Debian version text, made for one comparison.
// The blank value has epoch 0 and empty texts.
struct DebVersionParts {
    unsigned long epoch = 0;
    std::string version;
    std::string revision;
};

// The value of a refused comparison.
const int kDebVersionRefused = -255;

// Parses [epoch:]version[-revision]; returns null, or the message of a
// refused text ("version string is empty", "version string has embedded
// spaces", "epoch in version is not number", "nothing after colon in
// version number").
const char* parseDebVersion(DebVersionParts& parts, const char* text);
// The epoch is not 0 or one of the texts is not empty.
bool isInformative(const DebVersionParts& parts);
int compareDebVersionParts(const DebVersionParts& a, const DebVersionParts& b);
// The Debian comparison of two fragments; a null text counts as empty.
int compareDebFragments(const char* x, const char* y);
// Compares two version texts; a null text or "<unknown>" stands for no
// version. A text that does not parse or carries nothing gives -255 and a
// message on standard error.
int compareDebVersionTexts(const char* a, const char* b);

#endif
