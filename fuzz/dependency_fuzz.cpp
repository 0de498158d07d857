// Dependency texts as package readers and the cache hand them to a record:
// "name [op version]" or a file path. A text that reads prints a text that
// reads back into the same dependency.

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
    // An empty version prints as the marker "no_versioning_data" (the record
    // writer refuses such a dependency): no text to read back.
    if (const DependencyLogical* l = dynamic_cast<const DependencyLogical*>(d.get()))
        if (l->version.get() && l->version.get()->version.empty()) {
            fuzz::clear_log();
            return 0;
        }
    const std::string first = printed(*d);
    std::unique_ptr<Dependency> again;
    try {
        again.reset(master.createDependency(first));
    } catch (const error& e) {
        fuzz::fail(__FILE__, __LINE__, "createDependency(print(d))",
                   "the printed form '" + first + "' of '" + text + "' is refused: " + e.message());
    }
    FUZZ_CHECK(printed(*again) == first, "'" + first + "' prints back as '" + printed(*again) + "'");
    FUZZ_CHECK(again->equals(d.get()) && d->equals(again.get()), "'" + text + "' and its printed form '" + first + "' differ");
    std::unique_ptr<Dependency> copy(d->clone());
    FUZZ_CHECK(copy->equals(d.get()), "a clone of '" + first + "' differs");
    fuzz::clear_log();
    return 0;
}
