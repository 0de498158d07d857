#ifndef QV_PACKAGES_DEPENDENCY_H
#define QV_PACKAGES_DEPENDENCY_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "common/checked_pointer"
#include "packages/interned_string.h"
#include "packages/version.h"

class Package;

// One entry of a package's requires, provides, conflicts or obsoletes, or a
// free-standing request. The resolvers are the provides known to satisfy it,
// each naming the package that offers it as its master.
class Dependency {
public:
    // Not owning: provides of other packages (or self-provides), in the
    // order they were added.
    std::vector<Dependency*> resolvers;
    // Not owning; the shared dummy master when none was given. Never null.
    Package* master;

    explicit Dependency(Package* master);
    virtual ~Dependency();
    Dependency& operator=(const Dependency&) = delete;

    virtual std::string getKey() const = 0;
    // Whether `other` (a provide) satisfies this dependency.
    virtual bool matches(const Dependency* other) const = 0;
    virtual std::uint32_t hash() const = 0;
    virtual bool sameKey(const Dependency* other) const = 0;
    virtual bool equals(const Dependency* other) const = 0;
    // A new dependency of the same class and key with the same master and
    // no resolvers; the caller owns it.
    virtual Dependency* clone() const = 0;
    virtual std::ostream& print(std::ostream& out) const = 0;

    // The i-th resolver, or null when i is not below the count.
    Dependency* getResolver(unsigned i) const { return i < resolvers.size() ? resolvers[i] : nullptr; }
    void addResolver(Dependency* provide) { resolvers.push_back(provide); }
    void removeResolver(unsigned i);

    // One of the package's provides, in list order, or else its self-provide
    // matches this dependency.
    bool isSatisfiedBy(const Package* package) const;

    // The text begins with "rpmlib(".
    static bool isRpmlib(const char* text);
    // isRpmlib, or a member of the ignored-name set.
    static bool isIgnored(const std::string& text);
    static void addIgnored(const char* text);

    // The package every dependency made without a master points to.
    static Package* dummyMaster();

protected:
    // Same master, no resolvers.
    Dependency(const Dependency& other);
};

inline std::ostream& operator<<(std::ostream& out, const Dependency& d) {
    return d.print(out);
}

// A named capability with an optional version range, read from
// "name [op version]" (op one of = < <= >= >, blanks between the tokens).
class DependencyLogical : public Dependency {
public:
    typedef std::uint16_t relation_t;
    enum : relation_t { rel_none = 0, rel_eq = 1, rel_lt = 2, rel_le = 3, rel_ge = 4, rel_gt = 5 };

    // Owned; null exactly when relation is rel_none. Always a plain Version.
    checked_pointer<Version> version;
    InternedString name;
    relation_t relation;

    // An empty text logs an error and throws an internal error.
    DependencyLogical(const std::string& text, Package* master);
    ~DependencyLogical() override;

    std::string getKey() const override;
    bool matches(const Dependency* other) const override;
    std::uint32_t hash() const override;
    bool sameKey(const Dependency* other) const override;
    bool equals(const Dependency* other) const override;
    Dependency* clone() const override;
    std::ostream& print(std::ostream& out) const override;
    virtual Version* createVersion(const std::string& text) const;

    void parse(const std::string& text);
    // " = ", " < ", " <= ", " >= ", " > "; "" above 5; code 0 throws.
    static const char* relationText(relation_t relation);

private:
    DependencyLogical(const DependencyLogical& other);
};

// A pooled text's address as the 32-bit number the hashes mix.
inline std::uint32_t internedId(const InternedString& s) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(s.c_str()));
}
inline std::uint32_t rotateLeft(std::uint32_t value, unsigned bits) {
    return (value << bits) | (value >> (32 - bits));
}

#endif
