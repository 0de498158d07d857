/*
 * Pointers are hashed into a table whose size is a power of two, and a collision moves on to the
 * next slot, so a search ends at the pointer or at the first empty slot. Growing before the table
 * is more than half full guarantees that such a slot exists.
 */
#ifndef QV_PACKAGES_POINTER_SET_H
#define QV_PACKAGES_POINTER_SET_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

// A set of addresses for membership tests: open addressing in one block,
// no allocation per entry, no order. Null is never entered.
class PointerSet {
public:
    std::size_t size() const { return count_; }
    void clear() {
        if (count_ == 0) return;
        std::fill(slots_.begin(), slots_.end(), nullptr);
        count_ = 0;
    }
    bool contains(const void* p) const {
        if (count_ == 0) return false;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = slot(p) & mask;; i = (i + 1) & mask) {
            if (slots_[i] == p) return true;
            if (!slots_[i]) return false;
        }
    }
    // True when it was not there yet.
    bool insert(const void* p) {
        // With 64 slots the 32nd entry still fits (32 * 2 = 64) and the next insertion doubles the
        // table. A new set has no slots, so its first insertion allocates 64.
        if ((count_ + 1) * 2 > slots_.size()) grow();
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = slot(p) & mask;; i = (i + 1) & mask) {
            if (slots_[i] == p) return false;
            if (!slots_[i]) {
                slots_[i] = p;
                ++count_;
                return true;
            }
        }
    }

private:
    static std::size_t slot(const void* p) {
        std::uint64_t x = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p));
        x ^= x >> 29;
        x *= 0x9E3779B97F4A7C15ull;
        return static_cast<std::size_t>(x >> 32);
    }
    void grow() {
        std::vector<const void*> old(slots_.size() < 32 ? 64 : slots_.size() * 2, nullptr);
        old.swap(slots_);
        count_ = 0;
        // The mask has changed, so each pointer must be placed anew.
        for (const void* p : old)
            if (p) insert(p);
    }

    std::vector<const void*> slots_;
    std::size_t count_ = 0;
};

#endif
