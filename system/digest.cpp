/*
 * Reads files and text for the installer and turns them into plain answers: a digest, a line
 * match, a number. The bytes of a file flow from md5_file through hex_digest into text, and
 * md5_file_string wraps that for callers who need no errno. The functions share no state; failures
 * come back as null or empty text from the digest calls and as a thrown error from the others.
 */
#include "system/digest.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <openssl/evp.h>

#include "common/error.h"
#include "messages/messages.h"
#include "system/utils.h"

namespace {

struct DigestContextFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

} // namespace

char* md5_file(const char* path, char* buffer) {
    std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
    // The context is made before the file is opened, so this failure has no stream to close.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
        errno = ENOMEM;
        return nullptr;
    }

    FILE* file = std::fopen(path, "rbe");
    if (!file) return nullptr;

    unsigned char block[8192];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, file)) > 0) EVP_DigestUpdate(ctx.get(), block, n);

    // A read error must not pass for the digest of a shorter file.
    const bool failed = std::ferror(file) != 0;
    // fclose may change errno, so the cause is kept across it; a failed read that set no errno
    // counts as EIO.
    const int saved = failed ? (errno != 0 ? errno : EIO) : errno;
    std::fclose(file);
    errno = saved;
    if (failed) return nullptr;

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1 || length != 16) {
        errno = EIO;
        return nullptr;
    }

    // Allocating only now means that no earlier failure has memory to free.
    if (!buffer) {
        buffer = static_cast<char*>(std::malloc(33));
        if (!buffer) return nullptr;
    }
    // The 33 bytes are 32 digits and the NUL that c_str() supplies.
    std::memcpy(buffer, hex_digest(digest, 16).c_str(), 33);
    return buffer;
}

std::string hex_digest(const unsigned char* digest, size_t length) {
    static const char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * length);
    for (size_t i = 0; i < length; ++i) {
        // High half first: 0xa7 gives 10, then 7, hence "a7".
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

std::string md5_file_string(const std::string& path) {
    char buffer[33];
    if (!md5_file(path.c_str(), buffer)) return std::string();
    return std::string(buffer);
}

bool file_has_line(const char* path, const char* line) {
    if (!path) path = "";
    FILE* file = std::fopen(path, "re");
    if (!file) {
        const int err = errno;  // the catalogue lookup may log and change errno
        throw error(class_system, rep_none, sys_stable, supp_maybe)
            << (message_format("err_fileread1") % path % std::strerror(err));
    }

    char wanted[4096];
    std::strncpy(wanted, line ? line : "", sizeof wanted - 1);
    // strncpy writes no NUL when the text fills the space it is given.
    wanted[sizeof wanted - 1] = '\0';
    trim_inplace(wanted);

    char current[4096];
    bool found = false;
    while (std::fgets(current, sizeof current, file)) {
        trim_inplace(current);
        if (std::strcmp(current, wanted) == 0) {
            found = true;
            break;
        }
    }

    // A read error (a directory, an I/O failure) is not an answer.
    const int read_errno = (!found && std::ferror(file)) ? (errno != 0 ? errno : EIO) : 0;
    if (std::fclose(file) != 0 || read_errno != 0) {
        // The read error came first and is the one reported; otherwise errno is that of fclose.
        const int err = read_errno != 0 ? read_errno : errno;
        throw error(class_system, rep_none, sys_stable, supp_maybe)
            << (message_format("err_fileread2") % path % std::strerror(err));
    }
    return found;
}

long str_to_int(const std::string& text) {
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != '+' && c != '-')
            throw error(0, 0, 0, 0) << Messages::get("err_non_digit");
    }
    // strtol sets errno on overflow but does not reset it on success, so an old value would look
    // like a failure.
    errno = 0;
    long value = std::strtol(text.c_str(), nullptr, 10);
    // The documented range is that of a 32-bit long, whatever long is here.
    if (errno != 0 || value > 2147483647L || value < -2147483647L - 1)
        throw error(0, 0, 0, 0) << Messages::get("err_non_digit");
    return value;
}
