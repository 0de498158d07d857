// The input as the installed-patches database file: a file that loads is
// written back, and what was written reads back and writes the same text.
#include <string>

#include "common/error.h"
#include "common/tinybind.h"
#include "fuzz/fuzz_support.h"
#include "updates/mu_installed_db.h"
#include "updates/mu_patch.h"

namespace {

std::string slurp(const std::string& path) {
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
        std::fclose(f);
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string dir = fuzz::scratch_dir();
    const std::string in = dir + "/db.xml";
    fuzz::write_file(in, data, size);
    try {
        MUInstalledDB db(in);
        db.isInstalled(MUPatch("torvi", "10.0", "1", ""));
        const std::string first = dir + "/out/first.xml";
        const std::string second = dir + "/out/second.xml";
        std::remove(first.c_str());
        std::remove(second.c_str());
        db.save_db_to_file(first);
        if (slurp(first).empty()) return 0;
        MUInstalledDB again(first);
        again.save_db_to_file(second);
        // A database whose products hold no patch writes an empty list,
        // which loads as no product at all and is then not written again.
        const std::string written = slurp(first), rewritten = slurp(second);
        FUZZ_CHECK(rewritten == written || (rewritten.empty() && written.find("<product") == std::string::npos),
                   written);
    } catch (const tinybind::err&) {
    } catch (const error&) {
    }
    return 0;
}
