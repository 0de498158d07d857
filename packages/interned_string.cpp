#include "packages/interned_string.h"

#include <cstring>
#include <new>
#include <vector>

namespace {

const std::size_t kPrimes[] = {
    53ul,        97ul,        193ul,       389ul,       769ul,        1543ul,       3079ul,
    6151ul,      12289ul,     24593ul,     49157ul,     98317ul,      196613ul,     393241ul,
    786433ul,    1572869ul,   3145739ul,   6291469ul,   12582917ul,   25165843ul,   50331653ul,
    100663319ul, 201326611ul, 402653189ul, 805306457ul, 1610612741ul, 3221225473ul, 4294967291ul};

// The smallest listed prime not below n, or the largest one.
std::size_t primeNotBelow(std::size_t n) {
    for (std::size_t p : kPrimes)
        if (p >= n) return p;
    return kPrimes[sizeof(kPrimes) / sizeof(kPrimes[0]) - 1];
}

const std::uint32_t kBlockSize = 65536;

struct Entry {
    const char* text;
    Entry* next;
};

// The arena of pooled texts: 64 KiB blocks carved with 4-byte alignment.
// Blocks are never released; the rest of a block is abandoned when a text
// does not fit.
struct Arena {
    char* cursor = nullptr;
    std::uint32_t remaining = 0;

    char* allocate(std::size_t n) {
        std::size_t advance = (n + 3) & ~static_cast<std::size_t>(3);
        if (advance > kBlockSize) {
            // Longer than a whole block: a block of its own, leaving the
            // current block as it is.
            return static_cast<char*>(::operator new(advance));
        }
        if (remaining < n) {
            char* block = static_cast<char*>(::operator new(kBlockSize));
            cursor = block;
            remaining = kBlockSize;
        }
        char* result = cursor;
        cursor += advance;
        remaining -= static_cast<std::uint32_t>(advance);
        return result;
    }
};

// The hash set of pooled texts: buckets of singly linked chains, new entries
// at the head. The chain entries and the bucket array go with the process;
// the texts are never released.
class Pool {
public:
    Pool() { buckets_.assign(primeNotBelow(100), nullptr); }
    ~Pool() {
        for (Entry* head : buckets_) {
            while (head) {
                Entry* next = head->next;
                delete head;
                head = next;
            }
        }
    }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    const char* intern(const char* text) {
        std::uint32_t h = InternedString::hashText(text);
        for (Entry* e = buckets_[h % buckets_.size()]; e; e = e->next)
            if (std::strcmp(e->text, text) == 0) return e->text;

        // Everything that may fail to allocate comes before the first
        // change a failure could not undo.
        grow(count_ + 1);
        Entry* entry = new Entry{nullptr, nullptr};
        std::size_t n = std::strlen(text) + 1;
        char* copy;
        try {
            copy = arena_.allocate(n);
        } catch (...) {
            delete entry;
            throw;
        }
        std::memcpy(copy, text, n);
        entry->text = copy;
        Entry*& head = buckets_[h % buckets_.size()];
        entry->next = head;
        head = entry;
        ++count_;
        return copy;
    }

    char* allocate(std::size_t n) { return arena_.allocate(n); }
    std::size_t size() const { return count_; }
    std::size_t bucketCount() const { return buckets_.size(); }
    std::uint32_t remaining() const { return arena_.remaining; }

private:
    void grow(std::size_t required) {
        if (required <= buckets_.size()) return;
        std::vector<Entry*> fresh(primeNotBelow(required), nullptr);
        for (Entry* head : buckets_) {
            while (head) {
                Entry* next = head->next;
                Entry*& slot = fresh[InternedString::hashText(head->text) % fresh.size()];
                head->next = slot;
                slot = head;
                head = next;
            }
        }
        buckets_.swap(fresh);
    }

    std::vector<Entry*> buckets_;
    std::size_t count_ = 0;
    Arena arena_;
};

Pool& pool() {
    static Pool instance;
    return instance;
}

// The pool exists before the program's main work starts.
const bool kPoolReady = (pool(), true);

} // namespace

InternedString::InternedString() : p_(nullptr) {
    static const char* const empty = pool().intern("");
    p_ = empty;
}

const char* InternedString::assign(const char* text) {
    p_ = pool().intern(text);
    return p_;
}

char* InternedString::allocate(std::size_t n) {
    return pool().allocate(n);
}

std::size_t InternedString::poolSize() {
    return pool().size();
}

std::size_t InternedString::bucketCount() {
    return pool().bucketCount();
}

std::uint32_t InternedString::arenaRemaining() {
    return pool().remaining();
}

std::uint32_t InternedString::hashText(const char* text) {
    std::uint32_t h = 0;
    for (const char* p = text; *p; ++p)
        h = h * 5u + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(*p)));
    return h;
}
