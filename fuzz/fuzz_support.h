#ifndef QV_FUZZ_FUZZ_SUPPORT_H
#define QV_FUZZ_FUZZ_SUPPORT_H

// Shared pieces of the fuzz targets: a quiet logger, a private scratch
// directory, file writing, and the package-cache round-trip check.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class Package;

namespace fuzz {

// Turns every log output off (or, with `keep_file_text`, keeps the log text
// in memory at the debug level and only silences the console).
void quiet_log(bool keep_file_text = false);
// Forgets the log text held in memory so far.
void clear_log();
// The log text held in memory (the file output when no file is open) and
// the summary of errors and warnings.
std::string logged_text();

// A directory of this process, made once below $TMPDIR (or /tmp) and
// removed at exit.
const std::string& scratch_dir();
void write_file(const std::string& path, const void* data, std::size_t size);
inline void write_file(const std::string& path, const std::string& text) {
    write_file(path, text.data(), text.size());
}

// The blank-separated words of the input's first line (addresses the
// target looks for); `rest` gets what follows that line.
std::vector<std::string> first_line_words(const std::string& input, std::string& rest);

// Aborts with the message when the condition does not hold.
#define FUZZ_CHECK(cond, what)                                          \
    do {                                                                \
        if (!(cond)) ::fuzz::fail(__FILE__, __LINE__, #cond, (what));   \
    } while (0)
[[noreturn]] void fail(const char* file, int line, const char* cond, const std::string& what);

// The package cache must give back what it was given: writes the record
// with dumpToCache (as an installed package), reads it back with
// createFromCache and checks name, version, file, file and build times,
// size, digest and every dependency. A record the writer skips (no name)
// is not checked.
void check_cache_round_trip(Package& record);

} // namespace fuzz

#endif
