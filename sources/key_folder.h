#ifndef QV_SOURCES_KEY_FOLDER_H
#define QV_SOURCES_KEY_FOLDER_H

#include <string>
#include <utility>
#include <vector>

// The folder of trusted signing keys holds one key a file, "*.gpg" binary
// or "*.asc" armoured. Whoever may change a key file decides what the
// installer runs as root, so every checker (gpgv for the signed index,
// rpm's keyring, yum's gpgkey=) uses only what only root may change: the
// folder and each key file must be owned by root and writable by no one
// else, and neither may be a symbolic link; every folder above it must be
// root's and writable by no one else, or sticky, so that no one else can
// put another folder in its place.
struct KeyFolder {
    std::string fault;               // why the folder cannot be used; empty when it can
    std::vector<std::string> files;  // the usable key files, sorted
    // The key files left out, each with why ("not used: ..."), sorted.
    std::vector<std::pair<std::string, std::string>> left_out;
};

// The usable key files of `dir`. A key file that fails the test is left
// out with a warning in the log; a symbolic link with this reason.
KeyFolder trusted_key_files(const std::string& dir);
extern const char* const symbolic_link_reason;

// The binary form of a key file (an armoured one is decoded); false when
// it cannot be read or decoded.
bool read_key_file(const std::string& path, std::string& binary);

// The fingerprints (40 lower-case hexadecimal digits) of the version 4
// primary keys in the binary form of a key file. Reading stops at the
// first damaged packet.
std::vector<std::string> key_fingerprints(const std::string& binary);

#endif
