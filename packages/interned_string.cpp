#include "packages/interned_string.h"

#include <climits>
#include <cstdint>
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

// Where a text of the arena starts, in 32 bits: one more than its block's
// index times 2^14 plus its offset in 4-byte units (0 is no text).
const unsigned kOffsetBits = 14;
const std::uint32_t kMaxBlocks = (UINT32_MAX >> kOffsetBits) - 1;

// The arena of pooled texts: 64 KiB blocks carved with 4-byte alignment.
// The rest of a block is abandoned when a text does not fit. Every block is
// remembered, so that the process gives them back when it ends.
struct Arena {
    char* cursor = nullptr;
    std::uint32_t remaining = 0;
    std::uint32_t current = 0;  // one more than the index of the block `cursor` is in
    std::vector<char*> blocks;

    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena() {
        for (char* block : blocks) ::operator delete(block);
    }

    char* allocate(std::size_t n) {
        std::uint32_t ref;
        return allocate(n, ref);
    }

    // The same, giving the text's reference in `ref`.
    char* allocate(std::size_t n, std::uint32_t& ref) {
        std::size_t advance = (n + 3) & ~static_cast<std::size_t>(3);
        if (advance > kBlockSize || remaining < n) {
            if (blocks.size() >= kMaxBlocks) throw std::bad_alloc();
            blocks.reserve(blocks.size() + 1);
        }
        if (advance > kBlockSize) {
            // Longer than a whole block: a block of its own, leaving the
            // current block as it is.
            char* own = static_cast<char*>(::operator new(advance));
            blocks.push_back(own);
            ref = static_cast<std::uint32_t>(blocks.size()) << kOffsetBits;
            return own;
        }
        if (remaining < n) {
            char* block = static_cast<char*>(::operator new(kBlockSize));
            blocks.push_back(block);
            current = static_cast<std::uint32_t>(blocks.size());
            cursor = block;
            remaining = kBlockSize;
        }
        char* result = cursor;
        ref = (current << kOffsetBits) |
              static_cast<std::uint32_t>((kBlockSize - remaining) >> 2);
        cursor += advance;
        remaining -= static_cast<std::uint32_t>(advance);
        return result;
    }

    const char* text(std::uint32_t ref) const {
        return blocks[(ref >> kOffsetBits) - 1] + (static_cast<std::size_t>(ref & ((1u << kOffsetBits) - 1)) << 2);
    }
};

// Spreads the pool's hash (a weak one for the table's purpose: similar names
// give neighbouring values) over the table's index bits.
inline std::size_t mixIndex(std::uint32_t hash, unsigned shift) {
    return static_cast<std::size_t>((hash * 0x9E3779B97F4A7C15ull) >> shift);
}

// The hash of the first `length` bytes of a text, stopping at a NUL; the
// length is cut back to the NUL when there is one.
inline std::uint32_t hashBytes(const char* text, std::size_t& length) {
    std::uint32_t h = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (c == '\0') {
            length = i;
            break;
        }
        h = h * 5u + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(c)));
    }
    return h;
}

// Whether a pooled text is the `length` bytes of `text` (which hold no NUL).
// Equal hashes are easily had by texts of other lengths, so the comparison
// stops at the pooled text's NUL: a shorter one may end its arena block.
inline bool samePooled(const char* pooled, const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i)
        if (pooled[i] != text[i]) return false;
    return pooled[length] == '\0';
}

// The set of pooled texts. Its size follows the listed primes as the count
// grows (the figure bucketCount() reports); the table itself is open
// addressing with linear probing over a power of two at least 5/4 of that
// figure. Each slot keeps the text's hash beside a 32-bit reference to it
// (in an array of their own, which probing walks), so that a probe rarely
// touches a text and the table grows without hashing a text again.
class Pool {
public:
    Pool() { resize(primeNotBelow(100)); }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    const char* intern(const char* text, std::size_t length) {
        const std::uint32_t h = hashBytes(text, length);
        const std::size_t mask = texts_.size() - 1;
        for (std::size_t i = mixIndex(h, shift_);; i = (i + 1) & mask) {
            const std::uint32_t ref = texts_[i];
            if (!ref) break;
            if (hashes_[i] != h) continue;
            const char* candidate = arena_.text(ref);
            if (samePooled(candidate, text, length)) return candidate;
        }

        // Everything that may fail to allocate comes before the first
        // change a failure could not undo.
        if (count_ + 1 > buckets_) resize(primeNotBelow(count_ + 1));
        std::uint32_t ref;
        char* copy = arena_.allocate(length + 1, ref);
        std::memcpy(copy, text, length);
        copy[length] = '\0';
        place(ref, h);
        ++count_;
        return copy;
    }

    char* allocate(std::size_t n) { return arena_.allocate(n); }
    std::size_t size() const { return count_; }
    std::size_t bucketCount() const { return buckets_; }
    std::uint32_t remaining() const { return arena_.remaining; }

private:
    void resize(std::size_t buckets) {
        std::size_t capacity = 64;
        unsigned bits = 6;
        while (capacity < buckets + buckets / 4 && bits < 63) {
            capacity <<= 1;
            ++bits;
        }
        std::vector<std::uint32_t> texts(capacity, 0);
        std::vector<std::uint32_t> hashes(capacity, 0);
        texts_.swap(texts);
        hashes_.swap(hashes);
        shift_ = 64 - bits;
        buckets_ = buckets;
        for (std::size_t i = 0; i < texts.size(); ++i)
            if (texts[i]) place(texts[i], hashes[i]);
    }

    void place(std::uint32_t text, std::uint32_t hash) {
        const std::size_t mask = texts_.size() - 1;
        std::size_t i = mixIndex(hash, shift_);
        while (texts_[i]) i = (i + 1) & mask;
        texts_[i] = text;
        hashes_[i] = hash;
    }

    std::vector<std::uint32_t> texts_;  // references into the arena; 0 for a free slot
    std::vector<std::uint32_t> hashes_;
    unsigned shift_ = 58;
    std::size_t buckets_ = 0;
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
    static const char* const empty = pool().intern("", 0);
    p_ = empty;
}

const char* InternedString::assign(const char* text) {
    p_ = pool().intern(text, std::strlen(text));
    return p_;
}

const char* InternedString::assign(const char* text, std::size_t length) {
    p_ = pool().intern(text, length);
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
