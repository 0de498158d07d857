/*
 * Silences the logger, hands out one scratch directory per process, writes input files, and checks
 * that a package record survives the trip through cache text. The log buffers and the directory's
 * path are shared by the whole process, so the log has to be cleared between inputs while the
 * directory is reused. Failed setup and failed checks both end in abort(), which a fuzzer reports
 * as a crash. The round trip compares two texts of facts, one from the record and one from its
 * copy.
 */
#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "packages/dependency.h"
#include "packages/dependency_file.h"
#include "packages/package.h"
#include "packages/version.h"

namespace fuzz {

void quiet_log(bool keep_file_text) {
    Log::console_level = -1;
    Log::summary_level = keep_file_text ? 1 : -1;
    Log::file_level = keep_file_text ? 3 : -1;
    clear_log();
}

// str() replaces only the text; clear() resets the stream's error flags, without which a stream
// that once failed would drop all later output.
void clear_log() {
    Log::pending.str(std::string());
    Log::pending.clear();
    Log::summary.str(std::string());
    Log::summary.clear();
}

std::string logged_text() {
    return Log::pending.str() + Log::summary.str();
}

namespace {

// Empty until the directory exists, which both functions below use as their test.
std::string scratch;

void remove_scratch() {
    if (scratch.empty()) return;
    std::string cmd = "rm -rf '" + scratch + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", scratch.c_str());
}

} // namespace

const std::string& scratch_dir() {
    if (scratch.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qvfuzz.XXXXXX";
        // mkdtemp writes the final name over the X's, so it needs a writable buffer ending in NUL.
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (!::mkdtemp(buf.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        scratch = buf.data();
        // Registered once, on the first call. abort() runs no exit handlers, so the directory and
        // the last input remain after a failed check.
        std::atexit(remove_scratch);
    }
    return scratch;
}

void write_file(const std::string& path, const void* data, std::size_t size) {
    // O_TRUNC keeps the tail of a longer earlier input out of a shorter one.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror(path.c_str());
        std::abort();
    }
    const char* p = static_cast<const char*>(data);
    // write() may take only part: if 4 of 10 bytes go out, the next round starts at the fifth with
    // 6 left. Size 0 leaves an empty file.
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n <= 0) {
            std::perror(path.c_str());
            std::abort();
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    ::close(fd);
}

void fail(const char* file, int line, const char* cond, const std::string& what) {
    std::fprintf(stderr, "\n==== fuzz oracle failed at %s:%d: %s\n%s\n", file, line, cond, what.c_str());
    std::fflush(stderr);
    std::abort();
}

namespace {

std::string version_fields(const Version& v) {
    std::ostringstream out;
    // A missing epoch prints as "none", so it differs from an epoch of 0.
    out << "epoch=" << (v.hasEpoch ? std::to_string(v.epoch) : std::string("none")) << " version='" << v.version
        << "' release='" << v.release << "'";
    return out.str();
}

std::string dependency_text(const Dependency* d) {
    std::ostringstream out;
    d->print(out);
    if (const DependencyFile* f = dynamic_cast<const DependencyFile*>(d))
        out << " [mode " << f->mode << " digest " << cachedDigest(*f) << "]";
    return out.str();
}

// Everything the cache must keep, one fact per line.
std::string facts(const Package& p) {
    std::ostringstream out;
    out << "name=" << p.getName().c_str() << "\n";
    out << "version: " << version_fields(*p.getVersion()) << "\n";
    out << "file=" << p.getFileName() << "\n";
    out << "filetime=" << p.getFileTime() << " buildtime=" << p.getBuildTime() << " size=" << p.getSize() << "\n";
    out << "digest=" << p.getMD5String() << "\n";
    // Each list ends at the first null. The letter in front makes a dependency that moved to
    // another list show up, and a changed order counts as a difference too.
    for (unsigned i = 0; const Dependency* d = p.getRequire(i); ++i) out << "R " << dependency_text(d) << "\n";
    for (unsigned i = 0; const Dependency* d = p.getProvide(i); ++i) out << "P " << dependency_text(d) << "\n";
    for (unsigned i = 0; const Dependency* d = p.getConflict(i); ++i) out << "C " << dependency_text(d) << "\n";
    for (unsigned i = 0; const Dependency* d = p.getObsolete(i); ++i) out << "O " << dependency_text(d) << "\n";
    return out.str();
}

} // namespace

void check_cache_round_trip(Package& record) {
    if (record.getName().empty()) return;
    // The type is changed only for the dump and then put back, as the record belongs to the
    // caller.
    const Package::type_t type = record.getType();
    record.setType('s');

    char* text = nullptr;
    size_t size = 0;
    FILE* out = ::open_memstream(&text, &size);
    if (!out) std::abort();
    record.dumpToCache(out);
    // The buffer's address and size are only dependable after a flush or close, so this comes
    // before `text` is used.
    std::fclose(out);
    std::unique_ptr<char, decltype(&std::free)> owner(text, &std::free);
    record.setType(type);
    const std::string written(text, size);
    // No output means the writer declined the record, which is accepted.
    if (written.empty()) return;

    FILE* in = ::fmemopen(text, size, "r");
    if (!in) std::abort();
    std::unique_ptr<Package> back;
    int lines = 0;
    try {
        back.reset(Package::createFromCache(in, &lines));
    } catch (const error& e) {
        std::fclose(in);
        // fail() does not return, so `back` is set below.
        fail(__FILE__, __LINE__, "createFromCache(dumpToCache(record))",
             "the written record is refused: " + e.message() + "\nwritten:\n" + written);
    }
    std::fclose(in);

    const std::string before = facts(record);
    const std::string after = facts(*back);
    FUZZ_CHECK(before == after, "record before writing:\n" + before + "read back:\n" + after + "written:\n" + written);
}

std::vector<std::string> first_line_words(const std::string& input, std::string& rest) {
    // Without a newline the whole input is the first line and `rest` is empty; "a  b\nc" gives the
    // words "a" and "b" and the rest "c".
    const size_t end = input.find('\n');
    std::vector<std::string> words;
    std::istringstream line(input.substr(0, end));
    for (std::string word; line >> word;) words.push_back(word);
    rest = end == std::string::npos ? std::string() : input.substr(end + 1);
    return words;
}

} // namespace fuzz
