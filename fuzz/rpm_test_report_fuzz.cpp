// rpm's report of a trial installation ("rpm -U --test") of the product's
// package files, read as the up2date back-end reads it: the capabilities
// missing are single words, and what goes to up2date to solve them is
// either refused or one shell word of printable bytes.

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "fuzz/fuzz_support.h"
#include "installers/install_up2date.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string report(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> missing = InstallUp2date::missingCapabilities(report);
    for (const std::string& capability : missing) {
        FUZZ_CHECK(!capability.empty(), "an empty capability");
        FUZZ_CHECK(capability.find_first_of(" \t\n") == std::string::npos, capability);
    }
    if (!missing.empty()) {
        try {
            const std::string argument = InstallUp2date::solvedepsArgument(missing);
            for (unsigned char c : argument) FUZZ_CHECK(c > 0x20 && c != 0x7f, argument);
        } catch (const error&) {
        }
    }
    fuzz::clear_log();
    return 0;
}
