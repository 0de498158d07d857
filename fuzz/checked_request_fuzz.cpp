// A request to the reader of the checked repositories, as the package tool
// (or anyone on the machine) sends it: read by the server's parser within
// its limits, then mapped to a repository's number and a file below it.

#include <string>

#include "configurators/checked_request.h"
#include "fuzz/fuzz_support.h"

namespace {

const std::string prefix = "0123456789abcdef0123456789abcdef";

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    bool complete = false;
    const checked_request::Target target = checked_request::read(bytes, prefix, complete);
    FUZZ_CHECK(complete || target.status == 400, "an incomplete request named a file");
    if (target.status != 0) {
        FUZZ_CHECK(target.status == 400 || target.status == 404 || target.status == 405,
                   std::to_string(target.status));
        return 0;
    }
    // A named file: below a repository of at most six digits, no NUL byte
    // in its path, and found only after the run's prefix.
    FUZZ_CHECK(target.repository < 1000000, std::to_string(target.repository));
    FUZZ_CHECK(target.path.find('\0') == std::string::npos, target.path);
    FUZZ_CHECK(bytes.find("/" + prefix + "/") != std::string::npos, "no prefix in the request");

    // The path decoded again from its own escapes is itself.
    std::string escaped;
    for (unsigned char c : target.path) {
        static const char digits[] = "0123456789ABCDEF";
        escaped += '%';
        escaped += digits[c >> 4];
        escaped += digits[c & 15];
    }
    std::string again;
    FUZZ_CHECK(checked_request::percent_decoded(escaped, again) && again == target.path, target.path);
    return 0;
}
