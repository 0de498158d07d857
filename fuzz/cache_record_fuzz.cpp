// Package-cache records: every record that reads is written back and must
// read again into the same facts.

#include <cstdio>
#include <memory>

#include "common/error.h"
#include "fuzz/fuzz_support.h"
#include "packages/package.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    FILE* in = ::fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!in) return 0;
    int lines = 0;
    for (int records = 0; records < 64; ++records) {
        std::unique_ptr<Package> record;
        try {
            record.reset(Package::createFromCache(in, &lines));
        } catch (const error&) {
            break;
        }
        fuzz::check_cache_round_trip(*record);
    }
    std::fclose(in);
    fuzz::clear_log();
    return 0;
}
