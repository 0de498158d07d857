#include "packages/package_arena.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <memory>
#include <new>
#include <sys/mman.h>

#include "packages/dependency.h"
#include "packages/package.h"
#include "packages/version.h"

#if defined(__SANITIZE_ADDRESS__)
#define QV_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define QV_LEAK_CHECKED 1
#endif
#endif
#ifdef QV_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

namespace {

const std::size_t kObjectBlock = 1024 * 1024;

// A block of whole pages, mapped with its pages present: a load fills the
// block at once, and faulting its pages in one by one would cost more than
// the filling.
char* mapBlock(std::size_t size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef QV_LEAK_CHECKED
    // Records in the block point at heap memory (names, lists): the leak
    // checker must look through the block as it does through the heap.
    __lsan_register_root_region(p, size);
#endif
    return static_cast<char*>(p);
}

void unmapBlock(char* block, std::size_t size) {
#ifdef QV_LEAK_CHECKED
    __lsan_unregister_root_region(block, size);
#endif
    munmap(block, size);
}

// The object blocks of every arena (start -> end), so that an operator
// delete can tell arena memory from heap memory.
std::mutex registryLock;
std::map<std::uintptr_t, std::uintptr_t> registry;
std::atomic<std::size_t> registered{0};

} // namespace

PackageArena::PackageArena() : next_(nullptr), free_(0), dying_(false), versionCount_(0) {}

PackageArena::~PackageArena() {
    // Records first: their destructors may still reach the dependency
    // versions and the self-provides below.
    dying_ = true;
    for (Package* record : records_) {
        auto early = forgotten_.find(record);
        if (early != forgotten_.end()) {
            if (--early->second == 0) forgotten_.erase(early);
            continue;
        }
        delete record;
    }
    for (Dependency* d : adopted_) delete d;
    // The shared versions' memory goes with the blocks.
    for (Version* v : versions_)
        if (v) v->~Version();
    std::lock_guard<std::mutex> lock(registryLock);
    for (char* block : blocks_) {
        auto it = registry.find(reinterpret_cast<std::uintptr_t>(block));
        unmapBlock(block, it->second - it->first);
        registry.erase(it);
        --registered;
    }
}

void* PackageArena::allocate(std::size_t n) {
    n = (n + 7) & ~static_cast<std::size_t>(7);
    if (free_ < n) {
        std::size_t size = n > kObjectBlock ? (n + 4095) & ~static_cast<std::size_t>(4095) : kObjectBlock;
        blocks_.reserve(blocks_.size() + 1);
        char* block = mapBlock(size);
        {
            std::lock_guard<std::mutex> lock(registryLock);
            try {
                registry.emplace(reinterpret_cast<std::uintptr_t>(block), reinterpret_cast<std::uintptr_t>(block) + size);
            } catch (...) {
                unmapBlock(block, size);
                throw;
            }
            ++registered;
        }
        blocks_.push_back(block);
        next_ = block;
        free_ = size;
    }
    void* result = next_;
    next_ += n;
    free_ -= n;
    return result;
}

void PackageArena::release(void* p) {
    if (!p) return;
    if (registered.load(std::memory_order_relaxed) != 0) {
        const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(p);
        std::lock_guard<std::mutex> lock(registryLock);
        auto it = registry.upper_bound(address);
        if (it != registry.begin()) {
            --it;
            if (address < it->second) return;
        }
    }
    ::operator delete(p);
}

void PackageArena::adopt(Dependency* dependency) {
    std::unique_ptr<Dependency> guard(dependency);
    adopted_.push_back(dependency);
    guard.release();
}

void PackageArena::adoptRecord(Package* record) {
    if (record->adopted_) return;
    records_.push_back(record);
    record->adopted_ = true;
    record->arena_ = this;
}

void PackageArena::forgetRecord(const Package* record) {
    if (dying_) return;
    ++forgotten_[record];
}

namespace {

std::uint32_t versionHash(const char* text, std::size_t length) {
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < length; ++i) h = (h ^ static_cast<unsigned char>(text[i])) * 16777619u;
    return h;
}

// The text a shared version was made from, kept just behind it.
inline const char* versionKey(const Version* v) {
    return reinterpret_cast<const char*>(v) + sizeof(Version);
}

} // namespace

Version* PackageArena::dependencyVersion(const char* text, std::size_t length) {
    const std::uint32_t h = versionHash(text, length);
    std::size_t mask = versions_.size() - 1;
    if (!versions_.empty()) {
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            Version* v = versions_[i];
            if (!v) break;
            const char* key = versionKey(v);
            if (versionHashes_[i] == h && std::memcmp(key, text, length) == 0 && key[length] == '\0') return v;
        }
    }

    // Everything that may fail comes before the table changes.
    if (2 * (versionCount_ + 1) > versions_.size()) {
        const std::size_t capacity = versions_.empty() ? 1024 : 2 * versions_.size();
        std::vector<Version*> versions(capacity, nullptr);
        std::vector<std::uint32_t> hashes(capacity, 0);
        for (std::size_t k = 0; k < versions_.size(); ++k) {
            if (!versions_[k]) continue;
            std::size_t i = versionHashes_[k] & (capacity - 1);
            while (versions[i]) i = (i + 1) & (capacity - 1);
            versions[i] = versions_[k];
            hashes[i] = versionHashes_[k];
        }
        versions_.swap(versions);
        versionHashes_.swap(hashes);
        mask = capacity - 1;
    }
    const std::size_t size = ((sizeof(Version) + length + 1) + 7) & ~static_cast<std::size_t>(7);
    char* memory = static_cast<char*>(allocate(size));
    Version* made;
    try {
        made = ::new (static_cast<void*>(memory)) Version(std::string(text, length));
    } catch (...) {
        // Nothing was made after it: the memory is taken back.
        if (next_ == memory + size) {
            next_ = memory;
            free_ += size;
        }
        throw;
    }
    char* key = memory + sizeof(Version);
    std::memcpy(key, text, length);
    key[length] = '\0';
    std::size_t i = h & mask;
    while (versions_[i]) i = (i + 1) & mask;
    versions_[i] = made;
    versionHashes_[i] = h;
    ++versionCount_;
    return made;
}

PackageArena& PackageArena::process() {
    static PackageArena arena;
    return arena;
}
