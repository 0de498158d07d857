// The catalogue files as BuildManager reads them from a local directory:
// the input is written as the root file, a product file or an add-on file
// of a small source whose other files are fixed. `error`, tinybind::err and
// the self-upgrade request are outcomes; a manager that was built must hold
// what the readers promise.
#ifndef QV_FUZZ_CATALOGUE_FUZZ_H
#define QV_FUZZ_CATALOGUE_FUZZ_H

#include <sys/stat.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "system/saved_args.h"
#include "catalogue/addon.h"
#include "catalogue/build.h"
#include "catalogue/build_manager.h"
#include "catalogue/product.h"
#include "catalogue/release.h"
#include "common/error.h"
#include "common/tinybind.h"
#include "fuzz/fuzz_support.h"
#include "sources/file_fetcher.h"
#include "updates/self_upgrade.h"

namespace catalogue_fuzz {

inline char program[] = "fuzz_catalogue";
inline char* arguments[] = {program, nullptr};

// Which file of the source the input is.
enum class Role { root, product, addon };

inline std::string source_dir() {
    return fuzz::scratch_dir() + "/source";
}

inline void initialize() {
    fuzz::quiet_log();
    // The options, built when a file asks for a newer installer, come from
    // a command line without options and read no file of the user.
    save_arguments(1, arguments);
    ::setenv("HOME", fuzz::scratch_dir().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", fuzz::scratch_dir().c_str(), 1);
    const std::string dir = source_dir();
    ::mkdir(dir.c_str(), 0700);
    ::mkdir((dir + "/sub").c_str(), 0700);
    ::mkdir((fuzz::scratch_dir() + "/target").c_str(), 0700);
    fuzz::write_file(dir + "/products.inf3",
                     "<vendors><vendor><products><product id=\"p\" name=\"P\" reference=\"sub/product.inf3\">"
                     "<incompatible_with prod_id=\"q\"/></product><addon id=\"a\" reference=\"sub/addon.inf3\"/>"
                     "<lazy_addon id=\"l\" reference=\"sub/addon.inf3\"/></products></vendor></vendors>");
    fuzz::write_file(dir + "/sub/product.inf3",
                     "<product id=\"p\"><keypackages><keypackage>p-core</keypackage></keypackages>"
                     "<release id=\"r\" name=\"R\" version=\"1.0\" upgrade_allowed_from=\"0.9\">"
                     "<build os_name=\"Linux\" os_vendor=\"Debian\" os_version=\"12\" os_arch=\"x86_64\""
                     " config=\"b.inf3\"/></release></product>");
    fuzz::write_file(dir + "/sub/addon.inf3",
                     "<addon><release id=\"a1\"><compatibility_info><compatible product_id=\"p\""
                     " from_version=\"1.0\" to_version=\"2.0\"/></compatibility_info><build os_name=\"Linux\""
                     " os_vendor=\"Debian\" os_version=\"12\" os_arch=\"x86_64\" config=\"b.inf3\"/></release>"
                     "</addon>");
}

// An icon address the reader keeps: empty, a web address, or a file path
// below the source with nothing left to work out.
inline bool usable_icon(const std::string& icon) {
    if (icon.empty()) return true;
    const std::string dir = source_dir() + "/";
    if (icon.compare(0, dir.size(), dir) == 0) {
        const std::string segments = "/" + icon.substr(dir.size()) + "/";
        return segments != "//" && segments.find("//") == std::string::npos &&
               segments.find("/./") == std::string::npos && segments.find("/../") == std::string::npos;
    }
    std::string scheme = icon.substr(0, icon.find(':'));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme == "http" || scheme == "https" || scheme == "ftp";
}

inline void check(const BuildManager& m) {
    for (const auto& r : m.releases) {
        FUZZ_CHECK(r && r->prod(), "a listed release has a product");
        FUZZ_CHECK(usable_icon(r->prod()->active_icon) && usable_icon(r->prod()->disabled_icon),
                   "an icon address stays below the source or is a web address");
        FUZZ_CHECK(!r->builds.empty(), "a listed release has builds");
        FUZZ_CHECK(!r->prod()->keypackages().empty() && !r->prod()->keypackages().front().empty(),
                   "a product names a key package");
        for (const auto& b : r->builds) FUZZ_CHECK(b && b->parent == r, "a build belongs to its release");
    }
    for (const auto& a : m.addons) {
        FUZZ_CHECK(a && a->hasCompatibleInfo(), "an add-on has a compatibility window");
        for (const auto& b : a->builds) FUZZ_CHECK(b && !b->parent, "an add-on build has no release yet");
    }
}

inline int run(Role role, const uint8_t* data, size_t size) {
    const std::string dir = source_dir();
    const char* file = role == Role::root ? "/fuzzed.inf3" : role == Role::product ? "/sub/product.inf3"
                                                                                  : "/sub/addon.inf3";
    fuzz::write_file(dir + file, data, size);
    try {
        FileFetcher fetcher{SourceUrl(dir + "/"), fuzz::scratch_dir() + "/target"};
        BuildManager m(&fetcher, role == Role::root ? "fuzzed.inf3" : "");
        check(m);
    } catch (const error&) {
    } catch (const tinybind::err&) {
    } catch (const SelfUpgrade::NeedSelfUpgrade&) {
    }
    fuzz::clear_log();
    return 0;
}

} // namespace catalogue_fuzz

#endif
