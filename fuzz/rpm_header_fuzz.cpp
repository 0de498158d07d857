// RPM package files: the bytes are written to a file and read through the
// RPM reader (librpm). A record that reads must survive the package-cache
// round trip.

#include <memory>
#include <string>

#include "common/error.h"
#include "fuzz/fuzz_support.h"
#include "packages/package.h"

namespace {
std::string package_file;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    RPMPackage::initRpmLibrary();
    package_file = fuzz::scratch_dir() + "/fuzzed-1.0-1.noarch.rpm";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::write_file(package_file, data, size);
    std::unique_ptr<Package> p(new RPMPackage("unread", "0"));
    p->setFileName(package_file);
    try {
        p->readInfo();
    } catch (const error&) {
        fuzz::clear_log();
        return 0;
    }
    fuzz::check_cache_round_trip(*p);
    fuzz::clear_log();
    return 0;
}
