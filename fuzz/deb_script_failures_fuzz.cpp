// apt-get's (and dpkg's) output, read for the package scripts that failed,
// and the installer's note of them read back. Every failure found names a
// package, one of dpkg's four scripts and an exit status of 0 to 255 or a
// signal that can be shown in a line; the
// note written of them reads back as the same failures.

#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "installers/deb_script_failures.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet_log();
    const std::string input(reinterpret_cast<const char*>(data), size);
    failed_scripts_note note;
    note.failures = deb_script_failures(input);
    for (const deb_script_failure& failure : note.failures) {
        FUZZ_CHECK(!failure.package.empty() && failure.package.find_first_of(" \t\n:/") == std::string::npos,
                   failure.package);
        FUZZ_CHECK(failure.script == "pre-installation" || failure.script == "post-installation" ||
                       failure.script == "pre-removal" || failure.script == "post-removal",
                   failure.script);
        FUZZ_CHECK(failure.status >= 0 && failure.status <= 255, std::to_string(failure.status));
        // A signal is shown in one line of letters, digits, blanks and "/-".
        FUZZ_CHECK(failure.signal.size() <= 40 &&
                       failure.signal.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                        "0123456789 /-") == std::string::npos,
                   failure.signal);
        note.left.push_back(failure.package);
    }
    const failed_scripts_note again = failed_scripts_note::parse(note.text());
    FUZZ_CHECK(again.failures == note.failures, note.text());
    // The note as a file someone else wrote: whatever it holds, what is
    // read back is well-formed.
    const failed_scripts_note read = failed_scripts_note::parse(input);
    for (const std::string& name : read.left)
        FUZZ_CHECK(!name.empty() && name.find_first_of(" \t\n:/") == std::string::npos, name);
    return 0;
}
