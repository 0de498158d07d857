// The run record beside the lock file, and the command lines whose packages
// it notes. A record read back is written again the same; the packages of
// any line are words that the record keeps.

#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "system/lock.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const run_record::run r = run_record::parse(text);
    if (r) {
        const std::string again = run_record::format(r);
        const run_record::run back = run_record::parse(again);
        FUZZ_CHECK(back && back.id() == r.id() && back.ended == r.ended && back.installing == r.installing, text);
        FUZZ_CHECK(run_record::format(back) == again, text);
    }
    run_record::run noted;
    noted.pid = 1;
    noted.started = 1;
    noted.installing = run_record::packages_installed_by(text);
    const run_record::run read = run_record::parse(run_record::format(noted));
    FUZZ_CHECK(read && read.installing == noted.installing, text);
    fuzz::clear_log();
    return 0;
}
