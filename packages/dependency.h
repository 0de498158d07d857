#ifndef QV_PACKAGES_DEPENDENCY_H
#define QV_PACKAGES_DEPENDENCY_H

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/checked_pointer"
#include "packages/interned_string.h"
#include "packages/package_arena.h"
#include "packages/version.h"

class Package;
class PackageArena;
class Dependency;

// The resolvers of one dependency, in the order they were added. Most
// dependencies never get one, so the list takes memory only once the first
// is added. Reads like a std::vector of dependency pointers.
class ResolverList {
public:
    typedef Dependency* const* const_iterator;
    typedef Dependency** iterator;

    ResolverList() : list_(nullptr) {}
    ~ResolverList() { delete list_; }
    // A copy of a dependency starts with no resolvers; so does this.
    ResolverList(const ResolverList&) : list_(nullptr) {}
    ResolverList& operator=(const ResolverList&) = delete;

    std::size_t size() const { return list_ ? list_->size() : 0; }
    bool empty() const { return !list_ || list_->empty(); }
    Dependency* operator[](std::size_t i) const { return (*list_)[i]; }
    Dependency* at(std::size_t i) const { return list_ ? list_->at(i) : (throw std::out_of_range("resolvers"), nullptr); }
    iterator begin() { return list_ ? list_->data() : nullptr; }
    iterator end() { return list_ ? list_->data() + list_->size() : nullptr; }
    const_iterator begin() const { return list_ ? list_->data() : nullptr; }
    const_iterator end() const { return list_ ? list_->data() + list_->size() : nullptr; }

    void reserve(std::size_t n) {
        if (n == 0) return;
        if (!list_) list_ = new std::vector<Dependency*>();
        list_->reserve(n);
    }
    void push_back(Dependency* d) {
        if (!list_) list_ = new std::vector<Dependency*>();
        list_->push_back(d);
    }
    // Removes the entry at `position`, keeping the order of the rest.
    iterator erase(const_iterator position) {
        std::size_t i = static_cast<std::size_t>(position - begin());
        list_->erase(list_->begin() + static_cast<std::ptrdiff_t>(i));
        return list_->data() + i;
    }
    void clear() {
        if (list_) list_->clear();
    }

private:
    std::vector<Dependency*>* list_;
};

// One entry of a package's requires, provides, conflicts or obsoletes, or a
// free-standing request. The resolvers are the provides known to satisfy it,
// each naming the package that offers it as its master.
class Dependency {
public:
    // Not owning: provides of other packages (or self-provides), in the
    // order they were added.
    ResolverList resolvers;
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

// One of a package's four dependency lists: pointers in the order they were
// added, in a block of their own that may come from a PackageArena. Reads
// like a std::vector of dependency pointers.
class DependencyList {
public:
    typedef Dependency* const* const_iterator;
    typedef Dependency** iterator;

    DependencyList() : data_(nullptr), size_(0), capacity_(0) {}
    ~DependencyList() { PackageArena::release(data_); }
    DependencyList(const DependencyList&) = delete;
    DependencyList& operator=(const DependencyList&) = delete;

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Dependency* operator[](std::size_t i) const { return data_[i]; }
    iterator begin() { return data_; }
    iterator end() { return data_ + size_; }
    const_iterator begin() const { return data_; }
    const_iterator end() const { return data_ + size_; }

    void push_back(Dependency* d) {
        if (size_ == capacity_) grow();
        data_[size_++] = d;
    }
    // Removes the entry at `position`, keeping the order of the rest.
    iterator erase(const_iterator position) {
        std::size_t i = static_cast<std::size_t>(position - data_);
        for (std::size_t k = i + 1; k < size_; ++k) data_[k - 1] = data_[k];
        --size_;
        return data_ + i;
    }
    // Moves the entries into a block of exactly their number from the
    // arena (a list that grows later moves back to the heap).
    void settle(PackageArena& arena);

private:
    void grow();

    Dependency** data_;
    std::uint32_t size_;
    std::uint32_t capacity_;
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

    // Null exactly when relation is rel_none. Always a plain Version. Owned,
    // unless it is a version shared through a PackageArena (then it must
    // not be changed).
    checked_pointer<Version> version;
    InternedString name;
    relation_t relation;

    // An empty text logs an error and throws an internal error.
    DependencyLogical(const std::string& text, Package* master);
    // A text (not empty, no NUL) of `length` bytes, read as the text
    // constructor reads it; a version is the arena's shared one for its text.
    DependencyLogical(const char* text, std::size_t length, PackageArena& arena, Package* master);
    ~DependencyLogical() override;
    QV_ARENA_ALLOCATION

    std::string getKey() const override;
    bool matches(const Dependency* other) const override;
    std::uint32_t hash() const override;
    bool sameKey(const Dependency* other) const override;
    bool equals(const Dependency* other) const override;
    Dependency* clone() const override;
    std::ostream& print(std::ostream& out) const override;
    virtual Version* createVersion(const std::string& text) const;

    void parse(const std::string& text);

    // Where the parts of a dependency text are: the name is text[0, nameLength),
    // the version text[versionStart, length) when relation is not rel_none.
    struct Split {
        std::size_t nameLength;
        std::size_t versionStart;
        relation_t relation;
    };
    static Split split(const char* text, std::size_t length);
    // " = ", " < ", " <= ", " >= ", " > "; "" above 5; code 0 throws.
    static const char* relationText(relation_t relation);

private:
    DependencyLogical(const DependencyLogical& other);
    void dropVersion();

    bool sharedVersion_;  // the version belongs to a PackageArena
};

// A pooled text's address as the 32-bit number the hashes mix.
inline std::uint32_t internedId(const InternedString& s) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(s.c_str()));
}
inline std::uint32_t rotateLeft(std::uint32_t value, unsigned bits) {
    return (value << bits) | (value >> (32 - bits));
}

#endif
