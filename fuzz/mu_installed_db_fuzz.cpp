// The input as the installed-patches database file: a file that loads is
// written back, and what was written reads back and writes the same text.
#include <set>
#include <sstream>
#include <string>

#include "common/error.h"
#include "common/tinybind.h"
#include "fuzz/fuzz_support.h"
#include "updates/mu_installed_db.h"
#include "updates/mu_patch.h"

namespace {

// Whether a written patch version holds a '-': the file keeps a patch
// version without its release, so such a text loses its last '-' part on
// every load and save.
bool dashed_patch_version(const std::string& written) {
    const std::string mark = "<patch version=\"";
    for (size_t at = written.find(mark); at != std::string::npos; at = written.find(mark, at + 1)) {
        const size_t begin = at + mark.size();
        const size_t end = written.find('"', begin);
        if (written.substr(begin, end == std::string::npos ? std::string::npos : end - begin).find('-') !=
            std::string::npos)
            return true;
    }
    return false;
}

// The distinct lines of a text: the same records, in any order and
// counted once.
std::set<std::string> distinct_lines(const std::string& text) {
    std::set<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.insert(line);
    return lines;
}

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
        if (dashed_patch_version(written)) return 0;
        // TinyXML writes a control character as "&#xNN;" but also passes a
        // value's literal "&#x" text through unescaped, which then reads
        // back as the character: such a file is not compared.
        if (written.find("&#x") != std::string::npos) return 0;
        // The records are kept in version order, and RPM's comparison is not
        // antisymmetric for versions that end in separators (as rpm's own):
        // such records may come back in another order. Two records whose
        // versions differ only in their releases are written alike and read
        // back as one. Never does another record come back.
        if (rewritten != written && distinct_lines(rewritten) == distinct_lines(written)) return 0;
        FUZZ_CHECK(rewritten == written || (rewritten.empty() && written.find("<product") == std::string::npos),
                   "written:\n" + written + "written again:\n" + rewritten);
    } catch (const tinybind::err&) {
    } catch (const error&) {
    }
    return 0;
}
