// Debian control data as DebPackage::readInfo reads it from "dpkg -I".
// A stand-in dpkg placed first on the PATH prints the input as the control
// member, so the reader sees exactly the fuzzed bytes. A record that reads
// must survive the package-cache round trip.

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "common/error.h"
#include "fuzz/fuzz_support.h"
#include "packages/deb_version.h"
#include "packages/package.h"

namespace {
std::string package_file;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    const std::string bin = fuzz::scratch_dir() + "/bin";
    ::mkdir(bin.c_str(), 0755);
    // dpkg -I <file> control
    fuzz::write_file(bin + "/dpkg", "#!/bin/sh\nexec cat -- \"$2\"\n");
    ::chmod((bin + "/dpkg").c_str(), 0755);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (bin + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    package_file = fuzz::scratch_dir() + "/fuzzed_1.0_all.deb";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::write_file(package_file, data, size);
    std::unique_ptr<Package> p(new DebPackage("unread", new DebVersion("0")));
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
