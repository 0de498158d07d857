// Writes the package-cache headers of one directory of the sample update
// source: one record per package file (.rpm, .deb, .sh), in file-name
// order, read by the installer's own package readers.
//
//   qv_sample_headers <directory> <output file> <kind letter>
//
// The output is plain text; the generator compresses it.

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "packages/package.h"
#include "system/regex.h"

namespace {

// Script packages carry their identity in their file names:
// <dir>/<name>_v<version>_build<build>_os_<os>_<os version>_<arch>.sh
const char* const script_name = "(.*)/(.*)_v(.*)_build(.*)_os_(.+_.+)_(.+).sh";

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4 || std::string(argv[3]).size() != 1) {
        std::fprintf(stderr, "usage: %s <directory> <output file> <kind letter>\n", argv[0]);
        return 2;
    }
    Log::console_level = 0;
    Log::summary_level = -1;
    Log::file_level = -1;
    const std::string dir = argv[1];
    const char kind = argv[3][0];

    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (ends_with(name, ".rpm") || ends_with(name, ".deb") || ends_with(name, ".sh")) names.push_back(name);
        }
        ::closedir(d);
    } else {
        std::perror(dir.c_str());
        return 1;
    }
    std::sort(names.begin(), names.end());

    FILE* out = std::fopen(argv[2], "w");
    if (!out) {
        std::perror(argv[2]);
        return 1;
    }
    try {
        for (const std::string& name : names) {
            const std::string path = dir + "/" + name;
            std::unique_ptr<Package> package;
            if (ends_with(name, ".sh")) {
                Regexp pattern(script_name, true);
                if (!pattern.matchSub(path)) throw error() << "not a script package name: " << path;
                package.reset(Package::create(pattern.getMatch(2), pattern.getMatch(3) + "-" + pattern.getMatch(4),
                                              path));
                package->setArch(pattern.getMatch(6));
                package->addProvide((pattern.getMatch(2) + " = " + package->getVersion()->toString()).c_str());
                package->readFileInfo();
            } else {
                // The readers fill name, version and the rest from the file.
                package.reset(Package::create("unread", "0", path));
                package->readInfo();
            }
            package->setType(kind);
            package->dumpToCache(out, name.c_str());
        }
    } catch (const error& e) {
        std::fprintf(stderr, "%s", e.message().c_str());
        std::fclose(out);
        return 1;
    }
    return std::fclose(out) == 0 ? 0 : 1;
}
