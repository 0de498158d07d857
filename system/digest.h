#ifndef QV_SYSTEM_DIGEST_H
#define QV_SYSTEM_DIGEST_H

#include <cstddef>
#include <string>

// A digest's bytes as lower-case hexadecimal digits, two a byte.
std::string hex_digest(const unsigned char* digest, size_t length);

// The MD5 digest of a file as 32 lower-case hexadecimal digits and a NUL,
// written into `buffer` (33 bytes), or into a new malloc'ed buffer the
// caller frees when `buffer` is null. Returns the buffer, or null when the
// file cannot be opened or read (errno tells why) or the allocation fails;
// the buffer is left untouched then.
char* md5_file(const char* path, char* buffer);
// The digest text, or the empty text when md5_file fails. Never throws.
std::string md5_file_string(const std::string& path);

// Whether some line of the file, trimmed of white space at both ends, equals
// the trimmed `line`. Throws `error` when the file cannot be opened or read.
bool file_has_line(const char* path, const char* line);

// The decimal number in the text. Only digits, '+' and '-' are allowed; the
// leading number is taken ("12-3" gives 12, "" gives 0). A wrong character
// or a number outside -2147483648..2147483647 throws `error`
// ("err_non_digit").
long str_to_int(const std::string& text);

#endif
