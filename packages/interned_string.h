#ifndef QV_PACKAGES_INTERNED_STRING_H
#define QV_PACKAGES_INTERNED_STRING_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

// A handle on a text of the process-wide name pool. Every distinct text is
// stored once, so two handles of equal texts hold the same pointer: equality
// is a pointer comparison and the pointer itself serves as a hash key.
// Pooled texts are immutable and live until the process ends (the pool
// gives its memory back when the process exits).
//
// The pool takes no lock: only one thread at a time may intern.
class InternedString {
public:
    // The empty text.
    InternedString();
    InternedString(const char* text) : p_(nullptr) { assign(text); }
    InternedString(const std::string& text) : p_(nullptr) { assign(text.data(), text.size()); }

    // Finds or adds the text (never null) and makes this handle point at the
    // pooled copy, which it returns.
    const char* assign(const char* text);
    // The same for the first `length` bytes of a text (up to a NUL among
    // them), without a copy of its own.
    const char* assign(const char* text, std::size_t length);
    InternedString(const char* text, std::size_t length) : p_(nullptr) { assign(text, length); }
    InternedString& operator=(const char* text) {
        assign(text);
        return *this;
    }
    InternedString& operator=(const std::string& text) {
        assign(text.data(), text.size());
        return *this;
    }

    const char* c_str() const { return p_; }
    std::string str() const { return p_; }
    bool empty() const { return *p_ == '\0'; }

    bool operator==(const InternedString& other) const { return p_ == other.p_; }
    bool operator!=(const InternedString& other) const { return p_ != other.p_; }
    // An arbitrary but stable order (by address), for ordered containers.
    bool operator<(const InternedString& other) const { return std::less<const char*>()(p_, other.p_); }

    // n (>= 1) bytes of the pool's arena, 4-byte aligned, never released.
    static char* allocate(std::size_t n);

    // The pool's figures, for diagnostics.
    static std::size_t poolSize();
    static std::size_t bucketCount();
    static std::uint32_t arenaRemaining();

    // The pool's hash of a text: h = h * 5 + byte (as a signed char), 32 bits.
    static std::uint32_t hashText(const char* text);

private:
    const char* p_;
};

inline std::ostream& operator<<(std::ostream& out, const InternedString& s) {
    return out << s.c_str();
}

namespace std {
template <>
struct hash<InternedString> {
    size_t operator()(const InternedString& s) const noexcept { return std::hash<const char*>()(s.c_str()); }
};
} // namespace std

#endif
