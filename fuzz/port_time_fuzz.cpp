// The date of a FreeBSD port from the "$FreeBSD: ..." line of its Makefile,
// read by PkgPackage::readInfo. The input is the Makefile; a stand-in make
// answers the variable queries.

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "common/error.h"
#include "fuzz/fuzz_support.h"
#include "packages/package.h"

namespace {
std::string ports_dir;
std::string makefile;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    ports_dir = fuzz::scratch_dir() + "/ports";
    ::mkdir(ports_dir.c_str(), 0755);
    ::mkdir((ports_dir + "/misc").c_str(), 0755);
    ::mkdir((ports_dir + "/misc/fuzzed").c_str(), 0755);
    makefile = ports_dir + "/misc/fuzzed/Makefile";
    // PORTNAME PORTVERSION PORTREVISION PORTEPOCH OPTIONSFILE PKGNAME
    const std::string make = fuzz::scratch_dir() + "/fake-make";
    fuzz::write_file(make, "#!/bin/sh\nprintf 'fuzzed\\n1.0\\n1\\n\\n/nonexistent/options\\nfuzzed-1.0_1\\n'\n");
    ::chmod(make.c_str(), 0755);
    ::setenv("MAKE_CMD", make.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::write_file(makefile, data, size);
    PkgPackage p("misc/fuzzed", "0");
    try {
        p.setFileName("misc/fuzzed");
        p.setPortDir(ports_dir);
        p.readInfo();
        p.getBuildTime();
    } catch (const error&) {
    }
    fuzz::clear_log();
    return 0;
}
