#include "packages/deb_version.h"
#include "packages/package.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "system/systemcmd.h"
#include "system/utils.h"

namespace {

// Reads one line of any length; false at the end of the stream.
bool read_line(FILE* f, std::string& line) {
    line.clear();
    int c;
    bool any = false;
    while ((c = getc_unlocked(f)) != EOF) {
        any = true;
        if (c == '\n') return true;
        line.push_back(static_cast<char>(c));
    }
    return any;
}

bool starts_with(const std::string& text, const char* prefix, size_t length) {
    return text.compare(0, length, prefix) == 0;
}

// The rest of a field line after its "Name: ", trimmed at both ends.
std::string value_after(const std::string& line, size_t length) {
    return trim(line.substr(length));
}

const char package_tag[] = "Package: ";
const char version_tag[] = "Version: ";
const char arch_tag[] = "Architecture: ";

} // namespace

DebPackage::DebPackage(const std::string& name, DebVersion* version) : Package(name, version) {}

DebPackage::~DebPackage() {}

void DebPackage::readInfo() {
    const std::string file = getFileName();
    try {
        // The file name is one quoted word, and never taken for an option.
        std::string word = file;
        if (!word.empty() && word[0] == '-') word = "./" + word;
        SystemCmd cmd("dpkg -I " + shell_quote(word) + " control", SystemCmd::mode_read, true);
        cmd.read([&](FILE* in) {
            std::string line;
            while (read_line(in, line)) {
                // Trailing white space (and a carriage return) is not part of a value.
                size_t end = line.find_last_not_of(" \t\r\n\v\f");
                line.erase(end == std::string::npos ? 0 : end + 1);
                // Only an unindented line names a field: a continuation line of
                // the description never does, whatever it reads once trimmed.
                if (line.empty() || line[0] == ' ' || line[0] == '\t') continue;
                if (starts_with(line, package_tag, sizeof(package_tag) - 1)) {
                    name_ = value_after(line, sizeof(package_tag) - 1);
                } else if (starts_with(line, version_tag, sizeof(version_tag) - 1)) {
                    version_ = new DebVersion(value_after(line, sizeof(version_tag) - 1));
                } else if (starts_with(line, arch_tag, sizeof(arch_tag) - 1)) {
                    arch_ = value_after(line, sizeof(arch_tag) - 1);
                }
            }
        });
        if (!version_) throw QV_INTERNAL_ERROR();
        readFileInfo();
    } catch (error& e) {
        e.push_back(4, 1, 1, 2) << boost::format(Messages::get("err_pkgread")) % file;
        throw;
    }
}
