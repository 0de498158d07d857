#ifndef QV_PACKAGES_PACKAGE_ARENA_H
#define QV_PACKAGES_PACKAGE_ARENA_H

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

class Dependency;
class Package;
class Version;

// The memory of one set of package records (a repository's): objects that
// must outlive the records' own lists and are given back all at once when
// the arena goes.
//
// - Self-provides: other packages' resolver lists point at them, so they
//   stay until the arena goes, not until their package does.
// - Dependency versions: one immutable Version per distinct version text,
//   shared by every dependency that names that text.
// - The memory of records, their versions and dependencies made with the
//   arena (operator new with the arena): carved from large blocks without
//   a heap header each. Deleting such an object runs its destructor; its
//   memory goes back with the arena.
// - The records it was given (adoptRecord): those read from package caches
//   and the records that sources and the resolver make for the repository.
//   A record still alive when the arena goes is deleted then, so what it
//   holds on the heap goes too.
//
// An arena must outlive every record and dependency made with it. Records
// made without one (free-standing ones, as in tests) leave their
// self-provides to the process-wide arena, which goes when the process ends.
//
// No lock: one thread at a time fills and reads the records.
class PackageArena {
public:
    PackageArena();
    ~PackageArena();
    PackageArena(const PackageArena&) = delete;
    PackageArena& operator=(const PackageArena&) = delete;

    // Takes a dependency over; it is destroyed with the arena.
    void adopt(Dependency* dependency);

    // Takes a record over (made with this arena or on the heap): it is
    // deleted when the arena goes unless it was deleted before. Its arena
    // becomes this one. A record has at most one owning arena.
    void adoptRecord(Package* record);
    // Called by an adopted record's destructor.
    void forgetRecord(const Package* record);

    // The shared version of a dependency version text (not empty), made on
    // first request with the rules of a plain Version; errors of the Version
    // constructor pass through. The caller must not change or delete it.
    Version* dependencyVersion(const char* text, std::size_t length);

    // The arena of records made without one of their own.
    static PackageArena& process();

    // n bytes (8-byte aligned) from the arena's blocks.
    void* allocate(std::size_t n);
    // The operator delete of the classes the arena serves: memory of an
    // arena is left to it, any other goes back to the heap.
    static void release(void* p);

private:
    std::vector<char*> blocks_;  // blocks of allocate()
    char* next_;
    std::size_t free_;

    std::vector<Dependency*> adopted_;
    // Adopted records in the order given, and how many times a record at
    // each address was deleted before the arena (a heap address can come
    // back for a later record; the deleted ones are always the earlier).
    std::vector<Package*> records_;
    std::unordered_map<const Package*, std::size_t> forgotten_;
    bool dying_;
    // The shared dependency versions, each made in the object blocks with
    // its text (the key) just behind it: an open-addressing table of the
    // versions and their texts' hashes, at most half full.
    std::vector<Version*> versions_;
    std::vector<std::uint32_t> versionHashes_;
    std::size_t versionCount_;
};

// The allocation operators of a class whose objects may come from an arena:
// plain new takes the heap, new (arena) the arena; delete gives heap memory
// back and leaves arena memory to its arena.
#define QV_ARENA_ALLOCATION                                                                  \
    static void* operator new(std::size_t size) { return ::operator new(size); }           \
    static void* operator new(std::size_t size, PackageArena& arena) { return arena.allocate(size); } \
    static void operator delete(void* p) { PackageArena::release(p); }                      \
    static void operator delete(void* p, PackageArena&) { PackageArena::release(p); }

#endif
