// Lines of white-space separated, optionally quoted values.

#include <string>

#include "common/error.h"
#include "fuzz/fuzz_support.h"
#include "system/valueline.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    try {
        SpaceSeparatedValues values(line);
        size_t total = 0;
        for (const std::string& v : values) total += v.size();
        // Splitting may only drop bytes, such as separators, so a larger total means that some
        // were repeated or made up: "ab c" has 4 bytes and its two values hold 3.
        FUZZ_CHECK(total <= line.size(), "the values hold more than the line");
    } catch (const error&) {
    }
    fuzz::clear_log();
    return 0;
}
