// The index reader: the input is repodata/repomd.xml.
#include "fuzz/repodata_fuzz_common.h"

// Unlike write_metadata, this computes no checksum: the index is the raw input, and guarded
// absorbs the refusals that it causes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    repodata_fuzz::dir();
    repodata_fuzz::write("repodata/primary.xml", "<metadata/>");
    repodata_fuzz::write("repodata/repomd.xml", std::string(reinterpret_cast<const char*>(data), size));
    repodata_fuzz::guarded([](SourceRepodata& s) { s.getBrief(); });
    return 0;
}
