// pkg_info output as the FreeBSD system source reads it: every line's first
// word split into name, version, port revision and epoch, and made into an
// installed package.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/error.h"
#include "packages/package.h"
#include "packages/repository.h"
#include "sources/source_sys_pkg.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The repository owns the packages the source adds.
    Repository repository;
    SourceSysPkg source(&repository);

    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* end = nullptr;
    std::uint32_t epoch = 0;
    std::uint64_t revision = 0;
    const char* version = source.split_version(text.c_str(), &end, &epoch, &revision);
    if (version < text.c_str() || end < version || end > text.c_str() + text.size()) __builtin_trap();

    FILE* in = fmemopen(const_cast<std::uint8_t*>(data), size, "r");
    if (in) {
        try {
            source.addPackagesFrom(in);
        } catch (const error&) {
            // A version that cannot be made: the source's own failure.
        }
        std::fclose(in);
    }
    return 0;
}
