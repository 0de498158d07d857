// What the package tools and the system write for the check of a killed
// run's tools at work: the text of zypp's lock file and a process's /proc
// stat line. Neither reader fails on any text; a process id is positive and
// a start is never negative but for "none".

#include <string>

#include "fuzz/fuzz_support.h"
#include "system/package_locks.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const long pid = package_locks::pid_in_lock_file(text);
    FUZZ_CHECK(pid >= 0, text);
    // A process id read back from its own decimal text.
    if (pid > 0) FUZZ_CHECK(package_locks::pid_in_lock_file(std::to_string(pid) + "\n") == pid, text);
    const long long ticks = package_locks::start_ticks(text);
    FUZZ_CHECK(ticks >= -1, text);
    fuzz::clear_log();
    return 0;
}
