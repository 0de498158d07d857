// Command lines the runner gives the shell (patch commands of the update
// source among them): the runner only ever puts "exec " in front of one
// word of a line, and only of a line it says the tool replaces the shell
// in; what it takes for the line's tool is never longer than the line.

#include <string>
#include <unistd.h>

#include "fuzz/fuzz_support.h"
#include "system/child_process.h"
#include "system/runner.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    // The shell under which the runner execs at all.
    if (::access("/bin/dash", X_OK) == 0) child_process::shell_path = "/bin/dash";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    const std::string run = runner::exec_line(line);
    if (run != line) {
        FUZZ_CHECK(run.size() == line.size() + 5, run);
        // The first difference lies at most five characters after the
        // insertion.
        size_t at = 0;
        while (at < line.size() && run[at] == line[at]) ++at;
        bool inserted = false;
        for (size_t back = 0; back <= 5 && back <= at && !inserted; ++back)
            inserted = run == line.substr(0, at - back) + "exec " + line.substr(at - back);
        FUZZ_CHECK(inserted, run);
        FUZZ_CHECK(runner::execs(line), line);
    }
    FUZZ_CHECK(runner::program_of(line).size() <= line.size(), line);
    FUZZ_CHECK(runner::last_command(line).size() <= line.size(), line);
    fuzz::clear_log();
    return 0;
}
