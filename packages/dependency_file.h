#ifndef QV_PACKAGES_DEPENDENCY_FILE_H
#define QV_PACKAGES_DEPENDENCY_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "packages/dependency.h"
#include "packages/interned_string.h"

// A dependency on a file path: a package's provided files and requirements
// on a file. Matching, equality, key and hash use only the directory and the
// base name; mode, digest and link never take part.
//
// There is one object per file of every known package, so the objects and
// their digests come from two pools of fixed-size cells that only grow; a
// deleted object's cell is never reused.
class DependencyFile : public Dependency {
public:
    // The 16 bytes of an MD5 digest.
    struct md5rep_t {
        unsigned char bytes[16];

        // Cells come zeroed from their pool and are never given back.
        static void* operator new(std::size_t size);
        static void operator delete(void* cell, std::size_t size);
    };

    enum { mode_not_set = 12345 };

    InternedString dir;   // up to and including the last '/'
    InternedString name;  // the rest of the path
    int mode;             // type and permission bits; mode_not_set when unknown
    md5rep_t* md5;        // the digest of a regular file, or null
    InternedString link;  // the link target; empty when there is none

    // splitPath, setMode and setMd5OrLink, in this order.
    DependencyFile(const std::string& path, int mode, const std::string& md5OrLink, Package* master);
    ~DependencyFile() override;

    void splitPath(const std::string& path);
    void setMode(int m) { mode = m; }
    bool isDirectory() const;
    bool isRegularFile() const;
    // An empty text changes nothing. For a regular file the text is the
    // digest in hexadecimal (32 digits, or 64 of which the first 32 count);
    // for anything else it becomes the link target.
    void setMd5OrLink(const std::string& text);
    // The digest as 32 lower-case hex digits, else the link target.
    std::string getMd5OrLink() const;

    std::string getKey() const override;
    bool matches(const Dependency* other) const override;
    std::uint32_t hash() const override;
    bool sameKey(const Dependency* other) const override;
    bool equals(const Dependency* other) const override;
    Dependency* clone() const override;
    std::ostream& print(std::ostream& out) const override;

    static void* operator new(std::size_t size);
    static void operator delete(void* cell);

private:
    // Same master, directory and name; mode not set, no digest, no link.
    DependencyFile(const DependencyFile& other);
};

// The value of one hex digit; anything else is reported on standard error
// and throws an internal error.
int hexDigitValue(char ch);

// 32 lower-case hex digits, two per byte, high digit first.
std::string md5ToText(const unsigned char bytes[16]);

// A file's digest or link target as the package cache holds it: the
// all-zero digest of a file without one is written as nothing.
std::string cachedDigest(const DependencyFile& file);

#endif
