#ifndef QV_PACKAGES_VERSION_H
#define QV_PACKAGES_VERSION_H

#include <cstdint>
#include <ostream>
#include <string>

#include "packages/package_arena.h"

// The version of a package or of a versioned dependency: an optional epoch,
// the version proper and the release, compared by the RPM rules. Every
// comparison returns a negative number, zero or a positive number; only the
// sign carries meaning.
//
// A derived class (DebVersion) is made by the same constructor and replaces
// only the comparison operations; everything below that goes through a
// virtual operation follows the left operand's class.
class Version {
public:
    // The four fields are read directly by the package-cache writer.
    std::uint32_t epoch;  // meaningful only when hasEpoch is set
    bool hasEpoch;        // an explicit epoch, even 0, was given

protected:
    // A derived class's note on the fields, false unless its constructor
    // sets it (DebVersion: whether the text reads back into exactly these
    // fields). It sits in the room after hasEpoch, costing no space.
    bool direct_;

public:
    std::string version;  // the version proper, such as 1.4.2
    std::string release;  // such as 7 or 3.el5; empty when there is none

    // Parses [epoch:]version[-release]; an empty text throws the
    // "err_empty_version" error.
    explicit Version(const std::string& text);
    // The four fields as they are, for readers that hold them apart.
    Version(std::uint32_t epoch, bool hasEpoch, std::string version, std::string release);
    Version(const Version&) = default;
    Version& operator=(const Version&) = default;
    virtual ~Version();
    QV_ARENA_ALLOCATION

    virtual int compareEpoch(const Version* other) const;
    virtual int compareVersion(const Version* other) const;
    virtual int compareRelease(const Version* other) const;
    virtual int compare(const Version* other) const;
    virtual int compareStrings(const char* a, const char* b) const;

    // Reads [epoch:]version[-release] into the fields. The version text is
    // always replaced, the epoch only when the text carries one, the release
    // only when the text carries a non-empty one. Returns 0, or -1 when the
    // text ends in '-'. A null or empty text, or one whose part before the
    // last '-' is empty, throws the "err_empty_version" error.
    int parse(const char* text);
    // A null or empty text leaves the release as it is and gives -1.
    int setRelease(const char* text);

    // [epoch:]version, "no_versioning_data" standing for an empty version.
    std::string getVersionString() const;
    // getVersionString() and "-release" when there is a release.
    std::string toString() const;
    std::ostream& print(std::ostream& out) const;

    bool operator<(const Version& other) const { return compare(&other) < 0; }
    bool operator>(const Version& other) const { return compare(&other) > 0; }
    bool operator==(const Version& other) const { return compare(&other) == 0; }

    // The RPM segment comparison of two texts (what compareStrings does for
    // a plain Version).
    static int rpmCompare(const char* a, const char* b);

private:
    void readEpochAndVersion(const char* text, std::size_t length);
};

inline std::ostream& operator<<(std::ostream& out, const Version& v) {
    return v.print(out);
}

#endif
