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
class DependencyLogical;

namespace resolver_store {
// The resolver lists of the process, in chunks that never move: slot n is
// chunks[n / kChunkSize][n % kChunkSize]; slot 0 stands for no list.
const std::uint32_t kChunkBits = 12;
const std::uint32_t kChunkSize = 1u << kChunkBits;
const std::uint32_t kMaxChunks = 1u << 16;
extern std::vector<Dependency*>* chunks[kMaxChunks];
// A free slot (its list empty); throws std::bad_alloc when none is left.
std::uint32_t acquire();
// Empties the list of the slot and gives the slot back.
void release(std::uint32_t slot);
} // namespace resolver_store

// The resolvers of one dependency, in the order they were added. Most
// dependencies never get one, so the list takes memory only once the first
// is added; until then it is a 32-bit slot number (0), which keeps every
// dependency object small. Reads like a std::vector of dependency pointers.
class ResolverList {
public:
    typedef Dependency* const* const_iterator;
    typedef Dependency** iterator;

    ResolverList() : slot_(0) {}
    ~ResolverList() {
        if (slot_) resolver_store::release(slot_);
    }
    // A copy of a dependency starts with no resolvers; so does this.
    ResolverList(const ResolverList&) : slot_(0) {}
    ResolverList& operator=(const ResolverList&) = delete;

    std::size_t size() const { return slot_ ? list()->size() : 0; }
    bool empty() const { return !slot_ || list()->empty(); }
    Dependency* operator[](std::size_t i) const { return (*list())[i]; }
    Dependency* at(std::size_t i) const { return slot_ ? list()->at(i) : (throw std::out_of_range("resolvers"), nullptr); }
    iterator begin() { return slot_ ? list()->data() : nullptr; }
    iterator end() { return slot_ ? list()->data() + list()->size() : nullptr; }
    const_iterator begin() const { return slot_ ? list()->data() : nullptr; }
    const_iterator end() const { return slot_ ? list()->data() + list()->size() : nullptr; }

    void reserve(std::size_t n) {
        if (n == 0) return;
        made()->reserve(n);
    }
    void push_back(Dependency* d) { made()->push_back(d); }
    // Removes the entry at `position`, keeping the order of the rest.
    iterator erase(const_iterator position) {
        std::size_t i = static_cast<std::size_t>(position - begin());
        list()->erase(list()->begin() + static_cast<std::ptrdiff_t>(i));
        return list()->data() + i;
    }
    void clear() {
        if (slot_) list()->clear();
    }

private:
    std::vector<Dependency*>* list() const {
        return &resolver_store::chunks[slot_ >> resolver_store::kChunkBits][slot_ & (resolver_store::kChunkSize - 1)];
    }
    std::vector<Dependency*>* made() {
        if (!slot_) slot_ = resolver_store::acquire();
        return list();
    }

    std::uint32_t slot_;
};

// One entry of a package's requires, provides, conflicts or obsoletes, or a
// free-standing request. The resolvers are the provides known to satisfy it,
// each naming the package that offers it as its master.
class Dependency {
public:
    // Not owning; the shared dummy master when none was given. Never null.
    Package* master;
    // Not owning: provides of other packages (or self-provides), in the
    // order they were added. Last, so that a subclass's small fields fill
    // the room after it.
    ResolverList resolvers;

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
    // This dependency as a named capability, or null: what a dynamic_cast
    // to DependencyLogical gives, for one virtual call.
    virtual const DependencyLogical* asLogical() const { return nullptr; }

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
// like a std::vector of dependency pointers. The block starts with the
// list's size and capacity, so that a list takes one pointer in its record
// and an empty list no block at all.
class DependencyList {
public:
    typedef Dependency* const* const_iterator;
    typedef Dependency** iterator;

    DependencyList() : data_(nullptr) {}
    ~DependencyList() {
        if (data_) PackageArena::release(head());
    }
    DependencyList(const DependencyList&) = delete;
    DependencyList& operator=(const DependencyList&) = delete;

    std::size_t size() const { return data_ ? head()->size : 0; }
    bool empty() const { return size() == 0; }
    Dependency* operator[](std::size_t i) const { return data_[i]; }
    iterator begin() { return data_; }
    iterator end() { return data_ + size(); }
    const_iterator begin() const { return data_; }
    const_iterator end() const { return data_ + size(); }

    void push_back(Dependency* d) {
        if (!data_ || head()->size == head()->capacity) grow();
        data_[head()->size++] = d;
    }
    // Removes the entry at `position`, keeping the order of the rest.
    iterator erase(const_iterator position) {
        std::size_t i = static_cast<std::size_t>(position - data_);
        const std::size_t n = head()->size;
        for (std::size_t k = i + 1; k < n; ++k) data_[k - 1] = data_[k];
        --head()->size;
        return data_ + i;
    }
    // Moves the entries into a block of exactly their number from the
    // arena (a list that grows later moves back to the heap).
    void settle(PackageArena& arena);

private:
    // The first slot of a block.
    struct Head {
        std::uint32_t size;
        std::uint32_t capacity;
    };
    static_assert(sizeof(Head) == sizeof(Dependency*), "the head takes one slot");

    Head* head() const { return reinterpret_cast<Head*>(data_ - 1); }
    void grow();

    Dependency** data_;  // the entries, just after the block's head; null without a block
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
    // The relation and the flag come first, so that they take the room
    // after the base's fields.
    relation_t relation;

private:
    bool sharedVersion_;  // the version belongs to a PackageArena

public:
    checked_pointer<Version> version;
    InternedString name;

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
    const DependencyLogical* asLogical() const override { return this; }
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
};

// A pooled text's address as the 32-bit number the hashes mix.
inline std::uint32_t internedId(const InternedString& s) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(s.c_str()));
}
inline std::uint32_t rotateLeft(std::uint32_t value, unsigned bits) {
    return (value << bits) | (value >> (32 - bits));
}

#endif
