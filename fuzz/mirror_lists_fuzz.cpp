// The lists the mirror builder reads from downloaded files: a patch
// catalogue (the names of its files) and a FreeBSD "index" file (its words).

#include <sstream>
#include <string>

#include "catalogue/mirror.h"
#include "common/error.h"
#include "common/tinybind.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    std::istringstream in(text);
    size_t total = 0;
    for (const std::string& word : mirror_detail::indexWords(in)) {
        FUZZ_CHECK(!word.empty(), "an empty word");
        FUZZ_CHECK(word.find_first_of(" \t\r\n\v\f") == std::string::npos, "white space inside a word");
        total += word.size();
    }
    FUZZ_CHECK(total <= text.size(), "the words hold more than the file");

    const std::string path = fuzz::scratch_dir() + "/patches.xml";
    fuzz::write_file(path, data, size);
    try {
        size_t names = 0;
        for (const std::string& name : mirror_detail::patchFileNames(path)) names += name.size();
        FUZZ_CHECK(names <= text.size(), "the file names hold more than the catalogue");
    } catch (const tinybind::err&) {
    } catch (const error&) {
    }
    fuzz::clear_log();
    return 0;
}
