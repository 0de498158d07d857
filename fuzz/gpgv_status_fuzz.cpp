// The status lines gpgv writes about a signed index (--status-fd), which
// the signed file's contents shape: the verdict read from them.

#include <string>

#include "fuzz/fuzz_support.h"
#include "sources/signed_index.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string status(reinterpret_cast<const char*>(data), size);
    for (const int exit_status : {0, 1, 2}) {
        SignatureFault fault = SignatureFault::other;
        const std::string why = gpgv_verdict(status, exit_status, &fault);
        // Only a clean exit with a good and valid signature is taken, and
        // a refusal always says why.
        FUZZ_CHECK(why.empty() == (fault == SignatureFault::none), why);
        if (why.empty()) {
            FUZZ_CHECK(exit_status == 0, status);
            FUZZ_CHECK(status.find("[GNUPG:] GOODSIG ") != std::string::npos, status);
            FUZZ_CHECK(status.find("[GNUPG:] VALIDSIG ") != std::string::npos, status);
            FUZZ_CHECK(status.find("BADSIG") == std::string::npos, status);
            FUZZ_CHECK(status.find("NO_PUBKEY") == std::string::npos, status);
        }
    }
    fuzz::clear_log();
    return 0;
}
