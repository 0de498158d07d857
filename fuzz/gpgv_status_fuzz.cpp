// The status lines gpgv writes about a signed index (--status-fd), which
// the signed file's contents shape: the verdict read from them.

#include <map>
#include <sstream>
#include <string>

#include "fuzz/fuzz_support.h"
#include "sources/signed_index.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string status(reinterpret_cast<const char*>(data), size);
    // The keywords of the status lines, counted.
    std::map<std::string, int> said;
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string prefix, keyword;
        words >> prefix >> keyword;
        if (prefix == "[GNUPG:]") ++said[keyword];
    }
    for (const int exit_status : {0, 1, 2}) {
        SignatureFault fault = SignatureFault::other;
        const std::string why = gpgv_verdict(status, exit_status, &fault);
        // A refusal always says why; only a clean exit with a good and
        // valid signature, one text and no word against it is taken.
        FUZZ_CHECK(why.empty() == (fault == SignatureFault::none), why);
        if (!why.empty()) continue;
        FUZZ_CHECK(exit_status == 0, status);
        FUZZ_CHECK(said["GOODSIG"] > 0 && said["VALIDSIG"] > 0 && said["PLAINTEXT"] == 1, status);
        for (const char* against : {"BADSIG", "NO_PUBKEY", "EXPKEYSIG", "EXPSIG", "REVKEYSIG", "ERRSIG", "NODATA"})
            FUZZ_CHECK(said[against] == 0, status);
    }
    fuzz::clear_log();
    return 0;
}
