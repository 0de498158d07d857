// Comma-separated values (hold lists, additional sources).

#include <string>

#include "common/csv.h"
#include "common/error.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        CommaSeparatedValues items(text);
        size_t total = 0;
        for (const std::string& item : items) total += item.size();
        // The lengths are summed rather than checked one by one, so text handed out twice is
        // caught too: for the 3 bytes "a,b" a sum of 4 aborts. A refusal by `error` is accepted.
        FUZZ_CHECK(total <= text.size(), "the items hold more than the text");
    } catch (const error&) {
    }
    fuzz::clear_log();
    return 0;
}
