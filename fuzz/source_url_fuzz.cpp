// Installation source texts (rc file, command line, catalogue).

#include <string>

#include "common/error.h"
#include "fuzz/fuzz_support.h"
#include "system/source_url.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        SourceUrl source(text);
        source.isLocal();
        source.getFileName();
        source.getDirectory();
    } catch (const error&) {
    }
    fuzz::clear_log();
    return 0;
}
