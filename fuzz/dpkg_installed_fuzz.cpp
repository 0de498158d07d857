// dpkg-query's list of the packages of a stopped installation ("name
// version status" a line, dpkg-query's complaints among them), read as the
// installer reads it to judge whether the packages are in place: whatever
// the lines, a package counts only when a line names it fully installed,
// and the reading never fails. rpm's list of the noted builds ("name
// epoch:version-release.arch" a line) is read from the same bytes: a
// build counts only as listed, and an empty wish proves nothing. So is
// pkg_info's list ("name-version comment" a line): a package read back is
// a word of the output.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "installers/package_database.h"
#include "packages/deb_version.h"
#include "packages/package.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string output(reinterpret_cast<const char*>(data), size);
    static DebPackage any("qv-held", new DebVersion(0, false, "", ""));
    static DebPackage exact("qv-held", new DebVersion("1.0-1"));
    const bool found = package_database::dpkgListsInstalled(output, {&any});
    if (package_database::dpkgListsInstalled(output, {&exact})) FUZZ_CHECK(found, "a version found, the name not");
    if (found) FUZZ_CHECK(output.find("qv-held") != std::string::npos && output.find("ii") != std::string::npos, output);
    FUZZ_CHECK(package_database::dpkgListsInstalled(output, std::vector<const Package*>{}), "nothing wanted is not in place");
    for (const package_database::package_t& p : package_database::rpmListed(output)) {
        FUZZ_CHECK(package_database::rpmListsInstalled(output, {p}), p.first + " " + p.second);
        FUZZ_CHECK(output.find(p.first) != std::string::npos && output.find(p.second) != std::string::npos, p.first);
    }
    FUZZ_CHECK(!package_database::rpmListsInstalled(output, {}), "nothing wanted proves nothing");
    // pkg_info's lines: each package read back is a word of the output.
    for (const package_database::package_t& p : package_database::pkgListed(output)) {
        FUZZ_CHECK(!p.first.empty() && !p.second.empty(), p.first + "-" + p.second);
        FUZZ_CHECK(output.find(p.first + "-" + p.second) != std::string::npos, p.first + "-" + p.second);
    }
    fuzz::clear_log();
    return 0;
}
