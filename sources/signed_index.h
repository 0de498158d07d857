#ifndef QV_SOURCES_SIGNED_INDEX_H
#define QV_SOURCES_SIGNED_INDEX_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The signed list of an update source's files: one clearsigned OpenPGP file
// at the source's root whose signed text holds, one a line, the SHA-256 of
// a file (64 hexadecimal digits), its size in bytes and its path below the
// root, separated by blanks:
//
//   9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08 4 torvi/torvi.inf3
//
// Empty lines and lines starting with '#' say nothing. Two fields date the
// index, each at most once, in UTC:
//
//   Date: 2026-12-14T09:30:00Z          when it was signed
//   Valid-Until: 2027-01-14T09:30:00Z   when it expires (optional)
//
// and one names the source it was signed for, once for each address the
// source is published at (at least one: an index vouches only for the
// sources it names):
//
//   Origin: https://updates.example.com/torvi/
//   Origin: /srv/mirror/torvi/
//
// An Origin is a source's directory: an http, https or ftp address with
// its host, or an absolute local path (also written file:///srv/...).
//
// The signature is checked with gpgv against the keys of a root-owned folder
// (one key a file, "*.gpg" binary or "*.asc" armoured) before a line of the
// text is read.
class SignedIndex {
public:
    // The index's name at the source's root.
    static const char* const file_name;

    struct Entry {
        std::string sha256;  // 64 lower-case hexadecimal digits
        std::uint64_t size = 0;
    };

    SignedIndex() = default;
    // Reads the signed text. A malformed line, an unsafe or repeated path
    // throws `error` naming the line.
    explicit SignedIndex(const std::string& text);

    // The entry of the path below the source's root (normalised first);
    // null when the index does not list it.
    const Entry* find(const std::string& path) const;

    const std::map<std::string, Entry>& entries() const { return entries_; }

    // The signed date and the expiry, seconds since 1970; 0 when the index
    // does not give them.
    std::int64_t date() const { return date_; }
    std::int64_t validUntil() const { return valid_until_; }
    // The addresses the index names in its Origin lines, as written, in
    // their order; none when it names none.
    const std::vector<std::string>& origins() const { return origins_; }

    // A date of the form 2026-12-14T09:30:00Z; false for any other text.
    static bool parseDate(const std::string& text, std::int64_t& seconds);
    // The same form of a time.
    static std::string formatDate(std::int64_t seconds);

    // The path with "." segments and repeated '/' taken out and ".."
    // segments applied; empty when it is absolute, climbs above the root,
    // names no file or holds a control character.
    static std::string normalise(const std::string& path);

private:
    // Reads a field line ("Name: value"); false when the line is no field.
    bool read_field(const std::string& line, const std::string& where);

    std::map<std::string, Entry> entries_;
    std::int64_t date_ = 0;
    std::int64_t valid_until_ = 0;
    std::vector<std::string> origins_;
};

// The SHA-256 (lower-case hexadecimal) and size of a file, read once.
// False when the file cannot be read.
bool sha256_file(const std::string& path, std::string& digest, std::uint64_t& size);

// Why the file does not match the entry: empty when it does, else a
// sentence for the operator.
std::string index_mismatch(const SignedIndex::Entry& entry, const std::string& path);

// The binary form of an armoured OpenPGP key block; false when the text is
// no armoured block or its base-64 body is damaged.
bool dearmor(const std::string& armoured, std::string& binary);

// What kind of fault kept a signed file from being trusted, for the advice
// the operator gets.
enum class SignatureFault {
    none,
    untrusted_key,  // signed by a key not installed, or no key installed
    left_out_key,   // signed by a key whose file in the key folder is left out
    linked_key,     // signed by the key behind a link in the key folder, which is not followed
    damaged,        // changed after signing, truncated, not one signed message
    other,          // an expired or revoked key, gpgv not working, ...
};

// Reads gpgv's status lines (--status-fd) and its exit status: the empty
// text when they vouch for one good signature, else why not. A signature is
// good only when gpgv says GOODSIG and VALIDSIG for the same key, and
// nothing it says refuses the file. `signer`, when given, gets the
// fingerprint of the good signature's primary key (lower case).
std::string gpgv_verdict(const std::string& status, int exit_status, SignatureFault* fault = nullptr,
                         std::string* signer = nullptr);

// Checks the clearsigned file with gpgv against the keys of `keyring_dir`
// that only root may change (see key_folder.h),
// working in the private directory `work` (made by the caller, emptied by
// it). On success returns the empty text and puts the signed text into
// `text`; otherwise returns why the file is not trusted (and, when asked,
// the kind of fault) and, when asked, the signing key's fingerprint.
std::string verify_clearsigned(const std::string& signed_file, const std::string& keyring_dir,
                               const std::string& work, std::string& text, SignatureFault* fault = nullptr,
                               std::string* signer = nullptr);

// The program that checks signatures; only tests change it.
extern std::string gpgv_program;

#endif
