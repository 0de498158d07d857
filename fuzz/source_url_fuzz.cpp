// Installation source texts (rc file, command line, catalogue), and the
// normalised name a source's line of accepted index dates is kept under:
// it is its own normalised name and one line, its host part the one the
// download reaches; a source taken holds no '?', '#' or backslash there.

#include <string>

#include "common/error.h"
#include "fuzz/fuzz_support.h"
#include "sources/source_trust.h"
#include "system/source_address.h"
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
        // A source taken is one whose host part the download reads as written.
        FUZZ_CHECK(source_address::authority_fault(source.url).empty(), source.url);
    } catch (const error&) {
    }
    const std::string once = SourceTrust::normalisedSource(text);
    FUZZ_CHECK(SourceTrust::normalisedSource(once) == once, once);
    FUZZ_CHECK(once.find('\n') == std::string::npos && once.find('\r') == std::string::npos, once);
    // The name's host part is the host alone: nothing in it ends it early
    // or makes it a user part.
    source_address::Parts parts;
    if (source_address::split(once, parts))
        FUZZ_CHECK(parts.user.empty() && parts.host.find_first_of("/?#@") == std::string::npos, once);
    fuzz::clear_log();
    return 0;
}
