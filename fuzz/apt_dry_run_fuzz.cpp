// Lines of apt-get's dry-run report (package names and versions come from
// the downloaded package indexes), one per input line. A line that names a
// package gives a name of the accepted characters and a version the Debian
// version class takes or refuses with an error.

#include <memory>
#include <string>

#include "common/error.h"
#include "fuzz/fuzz_support.h"
#include "installers/install_deb.h"
#include "packages/deb_version.h"
#include "system/utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet_log();
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start <= input.size()) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos) end = input.size();
        const std::string line = trim(input.substr(start, end - start));
        start = end + 1;
        AptDryRunLine parsed;
        if (!parseAptDryRunLine(line, parsed)) continue;
        FUZZ_CHECK(parsed.action == "Inst" || parsed.action == "Conf" || parsed.action == "Remv" ||
                       parsed.action == "Purg",
                   parsed.action);
        FUZZ_CHECK(!parsed.name.empty() && parsed.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789+.-") ==
                                               std::string::npos,
                   parsed.name);
        FUZZ_CHECK(!parsed.version.empty(), line);
        try {
            std::unique_ptr<DebVersion> version(new DebVersion(parsed.version));
        } catch (const error&) {
        }
    }
    return 0;
}
