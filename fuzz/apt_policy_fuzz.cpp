// The release check's reading of "apt-cache policy" output, whose release
// records carry the fields of downloaded Release files. The first input line
// is the running system ("vendor version"), the rest the policy output.
// Whatever the lines, the reading ends without a fault, and a section it
// keeps is a non-empty field value without a comma.

#include <string>

#include "configurators/debian_apt_configurator.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet_log();
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t end = input.find('\n');
    const std::string first = input.substr(0, end);
    const size_t blank = first.find(' ');
    AptPolicyScan scan(first.substr(0, blank), blank == std::string::npos ? std::string() : first.substr(blank + 1));
    while (end != std::string::npos) {
        const size_t start = end + 1;
        end = input.find('\n', start);
        scan.line(input.substr(start, end == std::string::npos ? std::string::npos : end - start));
    }
    for (const std::string& section : scan.sections)
        FUZZ_CHECK(!section.empty() && section.find(',') == std::string::npos, section);
    return 0;
}
