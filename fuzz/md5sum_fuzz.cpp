// The check file of a new installer binary, as the update server publishes
// it and the self-upgrade cache keeps it.

#include <cctype>
#include <string>

#include "common/error.h"
#include "fuzz/fuzz_support.h"
#include "updates/self_upgrade.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz::scratch_dir() + "/binary.md5sum";
    fuzz::write_file(path, data, size);
    try {
        const std::string word = SelfUpgrade::readMd5sum(path);
        FUZZ_CHECK(!word.empty(), "an empty word");
        for (char c : word) FUZZ_CHECK(!std::isspace(static_cast<unsigned char>(c)), word);
    } catch (const error&) {
    }
    fuzz::clear_log();
    return 0;
}
