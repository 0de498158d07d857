// The primary metadata reader: the input is the primary file, named by an
// index whose checksum matches it.
#include "fuzz/repodata_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    repodata_fuzz::write_metadata(std::string(reinterpret_cast<const char*>(data), size), "<filelists/>");
    repodata_fuzz::guarded([](SourceRepodata& s) { s.getFull(); });
    return 0;
}
