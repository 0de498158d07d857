#include "sources/source_sys_pkg.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "packages/package.h"
#include "system/progress.h"
#include "system/systemcmd.h"

namespace {

// The decimal number at the start of the text, read as far as digits go;
// one too large for the type stays at the type's largest value.
template <typename T>
T leadingNumber(const char* text) {
    T value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        const T digit = static_cast<T>(*text - '0');
        if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::numeric_limits<T>::max();
        value = static_cast<T>(value * 10 + digit);
    }
    return value;
}

} // namespace

SourceSysPkg::SourceSysPkg(Repository* r) : Source(r) {}

SourceSysPkg::~SourceSysPkg() {}

void SourceSysPkg::doGetBrief() {
    const std::string& title = Messages::get("check_system_packages");
    Progress().step("check_system_packages", title);
    Log(0) << title << std::endl;
    readPkgInfo();
}

void SourceSysPkg::doGetFull() {}

void SourceSysPkg::reload() {
    dropPackages();
    readPkgInfo();
}

const char* SourceSysPkg::split_version(const char* pkgname, const char** endname, std::uint32_t* epoch,
                                        std::uint64_t* revision) const {
    const char* dash = std::strrchr(pkgname, '-');
    const char* version = dash ? dash + 1 : pkgname;
    const char* underscore = std::strrchr(version, '_');
    const char* comma = std::strrchr(underscore ? underscore : version, ',');
    if (revision) *revision = underscore ? leadingNumber<std::uint64_t>(underscore + 1) : 0;
    if (epoch) *epoch = comma ? leadingNumber<std::uint32_t>(comma + 1) : 0;
    if (endname) *endname = underscore ? underscore : comma ? comma : version + std::strlen(version);
    return version;
}

bool SourceSysPkg::parseWord(const std::string& word, std::string* name, std::string* versionText) const {
    const char* text = word.c_str();
    const char* end = nullptr;
    std::uint32_t epoch = 0;
    std::uint64_t revision = 0;
    const char* version = split_version(text, &end, &epoch, &revision);
    // No '-', or nothing in front of it: no name to give the package.
    if (version == text || version - 1 == text) return false;
    name->assign(text, static_cast<std::size_t>(version - 1 - text));
    versionText->clear();
    if (epoch != 0) *versionText += std::to_string(epoch) + ":";
    versionText->append(version, static_cast<std::size_t>(end - version));
    *versionText += "-" + std::to_string(revision);
    return true;
}

void SourceSysPkg::addPackagesFrom(FILE* in) {
    // Whole lines, however long: a line is one package, never several.
    char* buffer = nullptr;
    std::size_t capacity = 0;
    std::unique_ptr<char, decltype(&std::free)> owner(nullptr, &std::free);
    for (;;) {
        const ssize_t length = ::getline(&buffer, &capacity, in);
        owner.release();
        owner.reset(buffer);
        if (length < 0) break;
        if (length == 0 || buffer[0] == '\0') continue;
        // pkg_info prints name-version, blanks and the comment.
        const std::string word(buffer, std::strcspn(buffer, " \t\r\n"));
        if (word.empty()) continue;
        std::string name, version;
        if (!parseWord(word, &name, &version)) {
            Log(1) << "Warning: pkg_info line without a package version skipped: " << word << std::endl;
            continue;
        }
        std::unique_ptr<Package> package(new Package(name, version));
        package->setType('s');
        repository->adoptPackage(std::move(package), this);
    }
}

void SourceSysPkg::readPkgInfo() {
    try {
        // Only a pkg_info that could not be run or died counts as a failure;
        // its other exit statuses are not looked at.
        SystemCmd cmd("pkg_info", SystemCmd::mode_read, false);
        cmd.read([&](FILE* in) { addPackagesFrom(in); });
        const int status = cmd.wait();
        if (status == 126 || status == 127)
            throw error(class_system, rep_none, sys_stable, supp_maybe)
                << "velocamp: Error in execution of pkg_info (status " << status << ")";
    } catch (error& e) {
        e.push_back(class_system, rep_none, sys_stable, supp_maybe) << Messages::get("err_pkg_info_brief");
        throw;
    }
}
