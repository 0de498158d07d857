/*
 * Reads dependency texts, decides whether a provided capability meets a required one, and manages
 * the storage behind dependency and resolver lists. A text is split from its right end into name,
 * operator and version; matches() then compares the names, orders the two versions and looks the
 * pair of relations up in a table chosen by that order. Resolver lists sit in process-wide slots
 * handed out under a mutex. Dependency lists grow on the heap and can be settled into an arena. A
 * version is either owned by its dependency or shared through the arena, and a flag records which,
 * so that only owned ones are deleted.
 */
#include "packages/dependency.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <set>

#include "common/error.h"
#include "common/log.h"
#include "packages/package.h"
#include "packages/package_arena.h"

namespace {

// Built on the first call, so names can be added even from another file's static initialiser.
std::set<std::string>& ignoredNames() {
    static std::set<std::string> names;
    return names;
}

inline bool isOperator(char c) {
    return c == '<' || c == '=' || c == '>';
}

// Whether two version ranges {x : x rel_r R} and {x : x rel_p P} meet, given
// the sign of R against P; rows and columns in the order = < <= >= >.
const bool kMeetsBelow[5][5] = {
    {false, true, true, false, false},
    {false, true, true, false, false},
    {false, true, true, false, false},
    {true, true, true, true, true},
    {true, true, true, true, true},
};
// R above P: the ranges meet when the requirement reaches down or the provide reaches up. "< 2"
// against "= 1" is row 1, column 0, true; ">= 2" against "= 1" is row 3, column 0, false.
const bool kMeetsAbove[5][5] = {
    {false, false, false, true, true},
    {true, true, true, true, true},
    {true, true, true, true, true},
    {false, false, false, true, true},
    {false, false, false, true, true},
};
// Same bound: ranges open to the same side meet, others only when both include the bound. "<= 1"
// and ">= 1" share 1 (row 2, column 3), while "< 1" and ">= 1" share nothing (row 1, column 3).
const bool kMeetsEqual[5][5] = {
    {true, false, true, true, false},
    {false, true, true, false, false},
    {true, true, true, true, false},
    {true, false, true, true, true},
    {false, false, false, true, true},
};

} // namespace

// ---------------------------------------------------------------- Dependency

Dependency::Dependency(Package* m) : master(m ? m : dummyMaster()) {}

Dependency::Dependency(const Dependency& other) : master(other.master), resolvers() {}

Dependency::~Dependency() = default;

Package* Dependency::dummyMaster() {
    // Made once by the first caller and never deleted, so master pointers to it stay valid while
    // static objects are destroyed at exit.
    static Package* dummy = [] {
        Package* p = new Package("dummy_masterpackage_for_dependency", "1.2.3");
        p->setType('d');
        return p;
    }();
    return dummy;
}

// An index out of range is ignored. Later resolvers move down by one, so a loop that removes by
// index must not step forward after a removal.
void Dependency::removeResolver(unsigned i) {
    if (i < resolvers.size()) resolvers.erase(resolvers.begin() + i);
}

bool Dependency::isSatisfiedBy(const Package* package) const {
    for (unsigned i = 0;; ++i) {
        const Dependency* provide = package->getProvide(i);
        if (!provide) break;
        if (matches(provide)) return true;
    }
    return matches(package->getSelfProvide());
}

bool Dependency::isRpmlib(const char* text) {
    // Seven is the length of the prefix with its parenthesis, so a plain "rpmlib" does not count.
    return std::strncmp(text, "rpmlib(", 7) == 0;
}

bool Dependency::isIgnored(const std::string& text) {
    // The set is searched for the whole text: an ignored "foo" does not cover "foo >= 1".
    return isRpmlib(text.c_str()) || ignoredNames().count(text) != 0;
}

void Dependency::addIgnored(const char* text) {
    ignoredNames().insert(text);
}

// ------------------------------------------------------------ ResolverList

namespace resolver_store {

// Static storage starts out null, which marks a chunk not made yet. ResolverList reads this array
// without the lock, so a chunk must be in place before its first slot is handed out and must never
// be replaced.
std::vector<Dependency*>* chunks[kMaxChunks];

namespace {

// Guards the free list, the counter and the making of chunks, not the contents of the lists.
std::mutex lock;
std::vector<std::uint32_t> freeSlots;
std::uint32_t nextSlot = 1;  // slot 0 stands for no list

} // namespace

std::uint32_t acquire() {
    std::lock_guard<std::mutex> guard(lock);
    if (!freeSlots.empty()) {
        const std::uint32_t slot = freeSlots.back();
        freeSlots.pop_back();
        return slot;
    }
    // The high bits pick the chunk and the low 12 the place in it: slot 5000 is chunk 1, entry
    // 904.
    const std::uint32_t chunk = nextSlot >> kChunkBits;
    if (chunk >= kMaxChunks) throw std::bad_alloc();
    // The free list can take back every slot handed out: giving one back
    // never allocates.
    if (freeSlots.capacity() < nextSlot) freeSlots.reserve(std::max<std::size_t>(nextSlot, 2 * freeSlots.capacity()));
    if (!chunks[chunk]) chunks[chunk] = new std::vector<Dependency*>[kChunkSize];
    // The counter moves last, so an allocation that throws above uses up no slot.
    return nextSlot++;
}

void release(std::uint32_t slot) {
    // Swapping with a temporary frees the memory, which clear() would keep. It can run before the
    // lock is taken because the slot is still the caller's until it is on the free list.
    std::vector<Dependency*>().swap(chunks[slot >> kChunkBits][slot & (kChunkSize - 1)]);
    std::lock_guard<std::mutex> guard(lock);
    freeSlots.push_back(slot);
}

} // namespace resolver_store

// ------------------------------------------------------------ DependencyList

void DependencyList::grow() {
    const std::size_t size = data_ ? head()->size : 0;
    // Capacities run 4, 8, 16 and so on; the block has one more slot in front for the head.
    const std::size_t capacity = data_ && head()->capacity ? 2 * static_cast<std::size_t>(head()->capacity) : 4;
    if (capacity > UINT32_MAX) throw std::bad_alloc();
    Dependency** block = static_cast<Dependency**>(::operator new((capacity + 1) * sizeof(Dependency*)));
    Head* fresh = reinterpret_cast<Head*>(block);
    fresh->size = static_cast<std::uint32_t>(size);
    fresh->capacity = static_cast<std::uint32_t>(capacity);
    if (size) std::memcpy(block + 1, data_, size * sizeof(Dependency*));
    // The old block goes only after its entries are copied, and through head(), since data_ points
    // one slot past the block's start.
    if (data_) PackageArena::release(head());
    data_ = block + 1;
}

// A full list stays in its block, and an empty one gives its block up. Five entries in a block of
// capacity 8 move to six arena slots; the next push_back() finds the list full and grows it to 10.
void DependencyList::settle(PackageArena& arena) {
    if (!data_ || head()->size == head()->capacity) return;
    const std::size_t size = head()->size;
    Dependency** block = nullptr;
    if (size) {
        block = static_cast<Dependency**>(arena.allocate((size + 1) * sizeof(Dependency*)));
        Head* fresh = reinterpret_cast<Head*>(block);
        fresh->size = static_cast<std::uint32_t>(size);
        fresh->capacity = static_cast<std::uint32_t>(size);
        std::memcpy(block + 1, data_, size * sizeof(Dependency*));
    }
    PackageArena::release(head());
    data_ = block ? block + 1 : nullptr;
}

// --------------------------------------------------------- DependencyLogical

DependencyLogical::DependencyLogical(const std::string& text, Package* m)
    : Dependency(m), relation(rel_none), sharedVersion_(false), version(nullptr), name() {
    if (text.empty()) {
        Log log(0);
        log << "Error: empty data for dependency of package " << static_cast<const void*>(m);
        if (m) log << ' ' << *m;
        log << std::endl;
        throw internal_error("DependencyLogical", 27);
    }
    // During construction the virtual createVersion() resolves to this class's own, even for a
    // subclass that overrides it.
    parse(text);
}

DependencyLogical::DependencyLogical(const char* text, std::size_t length, PackageArena& arena, Package* m)
    : Dependency(m), relation(rel_none), sharedVersion_(false), version(nullptr), name() {
    if (length == 0) {
        Log log(0);
        log << "Error: empty data for dependency of package " << static_cast<const void*>(m);
        if (m) log << ' ' << *m;
        log << std::endl;
        throw internal_error("DependencyLogical", 27);
    }
    const Split parts = split(text, length);
    try {
        if (parts.relation == rel_none) {
            name.assign(text, length);
            return;
        }
        Version* shared = arena.dependencyVersion(text + parts.versionStart, length - parts.versionStart);
        name.assign(text, parts.nameLength);
        version = shared;
        // Keeps dropVersion() from deleting a version that belongs to the arena.
        sharedVersion_ = true;
        relation = parts.relation;
    } catch (const std::bad_alloc&) {
        throw internal_error("DependencyLogical", 116);
    }
}

// The copy gets a plain Version of its own even when the source shares one, so its flag is false
// and its destructor deletes it.
DependencyLogical::DependencyLogical(const DependencyLogical& other)
    : Dependency(other),
      relation(other.relation),
      sharedVersion_(false),
      version(other.version.get() ? new Version(*other.version.get()) : nullptr),
      name(other.name) {}

DependencyLogical::~DependencyLogical() {
    dropVersion();
}

void DependencyLogical::dropVersion() {
    if (!sharedVersion_) delete version.get();
    version = nullptr;
    sharedVersion_ = false;
}

// Works from the right. In "foo >= 1.2" the last blank is at 6, the operator ends at 5 and opStart
// stops on the blank at 3; the name ends at 2, giving nameLength 3, versionStart 7 and rel_ge.
DependencyLogical::Split DependencyLogical::split(const char* text, std::size_t n) {
    // The last blank, position 0 never examined.
    std::size_t blank = 0;
    for (std::size_t i = n; i-- > 1;) {
        if (text[i] == ' ') {
            blank = i;
            break;
        }
    }

    const Split plain{n, n, rel_none};
    if (blank == 0) return plain;
    std::size_t opEnd = blank;
    while (opEnd > 0 && text[opEnd] == ' ') --opEnd;
    // Without an operator before the last blank, the whole text is the name, blanks included.
    if (!isOperator(text[opEnd])) return plain;
    std::size_t opStart = opEnd;  // the position before the operator token
    while (opStart > 0 && text[opStart] != ' ') --opStart;
    // Happens only when the operator is the single character at position 0, as in "= 1": no name
    // precedes it, so the whole text is taken as one.
    if (opEnd == opStart) return plain;

    std::size_t nameEnd = opStart;
    while (nameEnd > 0 && text[nameEnd] == ' ') --nameEnd;

    const std::size_t length = opEnd - opStart;
    const char first = text[opStart + 1];
    relation_t rel;
    if (length == 1)
        rel = first == '<' ? rel_lt : first == '>' ? rel_gt : rel_eq;
    else
        rel = first == '<' ? rel_le : first == '>' ? rel_ge : rel_eq;
    return Split{nameEnd + 1, blank + 1, rel};
}

void DependencyLogical::parse(const std::string& text) {
    const Split parts = split(text.data(), text.size());
    try {
        if (parts.relation == rel_none) {
            name = text;
            dropVersion();
            relation = rel_none;
            return;
        }
        // Made before any field changes, so if this throws the dependency keeps its old name,
        // version and relation.
        Version* fresh = createVersion(text.substr(parts.versionStart));
        name.assign(text.data(), parts.nameLength);
        dropVersion();
        version = fresh;
        relation = parts.relation;
    } catch (const std::bad_alloc&) {
        throw internal_error("DependencyLogical", 116);
    }
}

Version* DependencyLogical::createVersion(const std::string& text) const {
    return new Version(text);
}

const char* DependencyLogical::relationText(relation_t rel) {
    switch (rel) {
    case rel_none: throw internal_error("DependencyLogical", 285);
    case rel_eq: return " = ";
    case rel_lt: return " < ";
    case rel_le: return " <= ";
    case rel_ge: return " >= ";
    case rel_gt: return " > ";
    default: return "";
    }
}

std::string DependencyLogical::getKey() const {
    return name.str();
}

bool DependencyLogical::matches(const Dependency* other) const {
    const DependencyLogical* p = other ? other->asLogical() : nullptr;
    if (!p || name != p->name) return false;
    if (relation == rel_none && p->relation == rel_none) return true;
    const Version* rv = version.get();
    const Version* pv = p->version.get();
    // A side without a version accepts any: "foo >= 2" is met by a bare "foo".
    if (!rv || !pv) return true;
    // Keeps the table indexes below within 0 to 4.
    if (relation < rel_eq || relation > rel_gt || p->relation < rel_eq || p->relation > rel_gt) return false;

    int cmp = 0;
    bool decided = false;
    // A non-zero epoch on one side only settles the order by itself: 1:1.0 ranks above 2.0 without
    // the version texts being compared.
    if (rv->hasEpoch && pv->hasEpoch) {
        cmp = rv->compareEpoch(pv);
        decided = cmp != 0;
    } else if (rv->hasEpoch && rv->epoch != 0) {
        cmp = 1;
        decided = true;
    } else if (pv->hasEpoch && pv->epoch != 0) {
        cmp = -1;
        decided = true;
    }
    if (!decided) {
        // An epoch 0 on one side only counts as none.
        cmp = rv->compareVersion(pv);
        // Releases count only when both sides have one, so "= 1.2" is met by "= 1.2-3".
        if (cmp == 0 && !rv->release.empty() && !pv->release.empty()) cmp = rv->compareRelease(pv);
    }

    const bool(*table)[5] = cmp < 0 ? kMeetsBelow : cmp > 0 ? kMeetsAbove : kMeetsEqual;
    return table[relation - 1][p->relation - 1];
}

// Uses the name alone, in step with sameKey(). It comes from the address of the pooled text, so it
// can differ between runs and must not be stored.
std::uint32_t DependencyLogical::hash() const {
    return rotateLeft(internedId(name), 21) * 5u;
}

bool DependencyLogical::sameKey(const Dependency* other) const {
    const DependencyLogical* p = other ? other->asLogical() : nullptr;
    return p && name == p->name;
}

bool DependencyLogical::equals(const Dependency* other) const {
    const DependencyLogical* p = other ? other->asLogical() : nullptr;
    if (!p || name != p->name || relation != p->relation) return false;
    const Version* a = version.get();
    const Version* b = p->version.get();
    // Two missing versions are equal; a missing one never equals a present one.
    if (!a || !b) return a == b;
    return *a == *b;
}

Dependency* DependencyLogical::clone() const {
    return new DependencyLogical(*this);
}

std::ostream& DependencyLogical::print(std::ostream& out) const {
    out << name.c_str();
    // The check must come first, because relationText() throws for rel_none.
    if (version.get()) {
        out << relationText(relation);
        version.get()->print(out);
    }
    return out;
}
