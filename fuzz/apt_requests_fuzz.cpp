// apt-get's output with its trace of its download methods (the messages
// come from apt and carry what the servers answered), read for the
// requests to the update source that are pending. The first input line
// holds the source addresses, separated by blanks; the rest is the output.
// A line that is not the trace's is never taken as one; once every
// request is given up, none is pending.

#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "installers/apt_requests.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet_log();
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::string output;
    AptRequests requests(fuzz::first_line_words(input, output));
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const bool before = requests.pending();
        const bool trace = requests.line(line);
        FUZZ_CHECK(trace || requests.pending() == before, line);
        FUZZ_CHECK(!trace || line.compare(0, 4, " -> ") == 0 || line.compare(0, 4, " <- ") == 0 ||
                       line.compare(0, 8, "Starting") == 0 || line.compare(0, 10, "Configured") == 0 ||
                       line.compare(0, 8, "Version:") == 0,
                   line);
    }
    requests.over();
    FUZZ_CHECK(!requests.pending(), input);
    return 0;
}
