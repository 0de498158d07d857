// What the package tools and the system write for the check of the tools
// at work: the text of zypp's or yum's pid file, a process's /proc stat
// line, status text, executable and arguments, and environment. No reader
// fails on any text; a process id is positive and a start is never
// negative but for "none"; a program's name is empty or made only of the
// characters that may be shown, and so is how it is shown to the operator.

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
    FUZZ_CHECK(package_locks::parent_of(text) >= 0, text);
    package_locks::runs_as_root(text);
    // The executable up to the first NUL, the arguments after it.
    const size_t nul = text.find('\0');
    const std::string name = package_locks::program_name(
        text.substr(0, nul), nul == std::string::npos ? std::string() : text.substr(nul + 1));
    for (const char c : name)
        FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string(".+_-").find(c) != std::string::npos,
                   text);
    // As the operator is told: the interpreter and the script's path, made
    // of the same characters, a blank and '/'; never a line break.
    const std::string shown = package_locks::shown_program(
        text.substr(0, nul), nul == std::string::npos ? std::string() : text.substr(nul + 1), "/srv/work");
    for (const char c : shown)
        FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string(".+_-/ ").find(c) != std::string::npos,
                   text);
    FUZZ_CHECK(name.empty() || !shown.empty(), text);
    if (nul != std::string::npos) package_locks::environment_holds(text.substr(nul + 1), text.substr(0, nul));
    fuzz::clear_log();
    return 0;
}
