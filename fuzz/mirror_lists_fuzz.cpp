// The lists the mirror builder reads from downloaded files: a patch
// catalogue (the names of its files), a FreeBSD "index" file (its words),
// an apt Release file (the files it lists) and an apt Packages index (the
// package files it names).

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

    std::istringstream release(text);
    for (const std::string& name : mirror_detail::releaseFiles(release)) {
        FUZZ_CHECK(!name.empty(), "an empty name in a Release file");
        FUZZ_CHECK(name.find_first_of(" \t\r\n") == std::string::npos, "white space inside a listed name");
    }

    const std::string index = fuzz::scratch_dir() + "/Packages.gz";
    fuzz::write_file(index, data, size);
    try {
        for (const mirror_detail::AptPackageFile& file : mirror_detail::aptPackageFiles(index)) {
            FUZZ_CHECK(!file.name.empty(), "a package file without a name");
            FUZZ_CHECK(file.name.find('\n') == std::string::npos, "a line break inside a package file's name");
        }
    } catch (const error&) {
    }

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
