// apt-get's output (the lines come from its downloads and the servers it
// asked), read for the files it failed to fetch. The first input line holds
// the source addresses to look for, separated by blanks; the rest is the
// output. Every line given back reports a failed fetch, a repository
// without its Release file or an "Err:" line, names one of the addresses
// (as apt writes them, whole) when any is given, comes once, and ends with
// its own line break.

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "installers/install_deb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet_log();
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::string output;
    const std::vector<std::string> addresses = fuzz::first_line_words(input, output);
    const std::string found = apt_fetch_failures(output, addresses);
    FUZZ_CHECK(found.empty() || found.back() == '\n', found);
    std::istringstream lines(found);
    std::set<std::string> seen;
    for (std::string line; std::getline(lines, line);) {
        FUZZ_CHECK(line.find("Failed to fetch ") != std::string::npos || line.compare(0, 4, "Err:") == 0 ||
                       line.find("a Release file.") != std::string::npos,
                   line);
        FUZZ_CHECK(line.compare(0, 3, "W: ") != 0 && line.compare(0, 3, "E: ") != 0, line);
        FUZZ_CHECK(seen.insert(line).second, line);
        bool named = addresses.empty();
        for (const std::string& address : addresses) named = named || apt_names_uri(line, apt_written_uri(address));
        FUZZ_CHECK(named, line);
    }
    return 0;
}
