// Dependency texts as package readers and the cache hand them to a record:
// "name [op version]" or a file path. A text that reads prints a text that
// reads back into the same dependency.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "common/error.h"
#include "fuzz/fuzz_support.h"
#include "packages/dependency.h"
#include "packages/package.h"

namespace {

std::string printed(const Dependency& d) {
    std::ostringstream out;
    d.print(out);
    return out.str();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Readers hand dependency texts over as C strings: a NUL ends one.
    const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    Package master("fuzz-master", "1.0-1");
    std::unique_ptr<Dependency> d;
    try {
        d.reset(master.createDependency(text));
    } catch (const error&) {
        fuzz::clear_log();
        return 0;
    }
    d->getKey();
    d->hash();
    d->matches(d.get());
    const std::string first = printed(*d);
    std::unique_ptr<Dependency> again;
    bool same = false;
    try {
        again.reset(master.createDependency(first));
        same = again->equals(d.get()) && d->equals(again.get());
    } catch (const error&) {
    }
    if (same) {
        FUZZ_CHECK(printed(*again) == first, "'" + first + "' prints back as '" + printed(*again) + "'");
    } else {
        // A printed form that reads back as another dependency (an empty
        // version, a version ending in '-', odd blanks) is never written to
        // a package cache: the record writer refuses the whole record.
        Package holder("fuzz-holder", "1.0-1");
        holder.setType('u');
        holder.setFileName("fuzz-holder-1.0-1.noarch.rpm");
        holder.addRequire(text.c_str());
        if (holder.getRequire(0)) {
            char* buffer = nullptr;
            size_t length = 0;
            FILE* out = open_memstream(&buffer, &length);
            holder.dumpToCache(out, nullptr);
            std::fclose(out);
            const bool written = length != 0;
            std::free(buffer);
            FUZZ_CHECK(!written, "'" + text + "' prints as '" + first + "', which reads back otherwise, and is written");
        }
    }
    std::unique_ptr<Dependency> copy(d->clone());
    FUZZ_CHECK(copy->equals(d.get()), "a clone of '" + first + "' differs");
    fuzz::clear_log();
    return 0;
}
