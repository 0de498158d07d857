// The input as a patch catalogue of a loaded build: whatever it holds, the
// registered patches belong to the build's product and release, and every
// file item names an absolute target without "." or ".." segments and a
// file the fetcher takes.
#include <sys/stat.h>

#include <string>

#include <boost/shared_ptr.hpp>

#include "catalogue/build.h"
#include "catalogue/product.h"
#include "catalogue/release.h"
#include "common/error.h"
#include "common/tinybind.h"
#include "components/component_manager.h"
#include "fuzz/fuzz_support.h"
#include "installers/micro_update_manager.h"
#include "sources/file_fetcher.h"
#include "updates/mu_entity_file.h"

namespace {

// The two searches find a dot segment followed by a slash, and the two compares find one that ends
// the path: "/a/.." contains no "/../", but its last three characters are "/..". A name that
// merely starts with dots, such as "/..a", passes. The size tests keep the subtraction from
// wrapping below zero, which would make compare throw.
bool plainAbsolute(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    return path.find("/./") == std::string::npos && path.find("/../") == std::string::npos &&
           (path.size() < 2 || path.compare(path.size() - 2, 2, "/.") != 0) &&
           (path.size() < 3 || path.compare(path.size() - 3, 3, "/..") != 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    ::mkdir((fuzz::scratch_dir() + "/cat").c_str(), 0755);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string dir = fuzz::scratch_dir();
    fuzz::write_file(dir + "/cat/patches.xml", data, size);

    boost::shared_ptr<Product> product(new Product("torvi", "Torvi"));
    boost::shared_ptr<Release> release(new Release(product, "torvi-10.0", "", "10.0", "1.0"));
    boost::shared_ptr<Build> build(new Build(release, "Linux", "CentOS", "5", "x86_64", "", "", "b.inf3", ""));
    // Relative to the scratch directory that the fetcher below gets as its source, so it must name
    // the file written above.
    build->patches.push_back("cat/patches.xml");
    release->add_build(build);

    // The manager gets pointers to both of these, so they are declared first and destroyed after
    // it.
    ComponentManager components;
    const FileFetcher fetcher(SourceUrl(dir + "/"), dir + "/cache");
    MicroUpdateManager manager(&fetcher, &components);
    // Any exception other than tinybind::err leaves the target and ends the run as a finding.
    // After a caught one the loop below still checks whatever entries the manager holds.
    try {
        manager.addBuild(build);
    } catch (const tinybind::err&) {
        // Not a patch catalogue document: the build loader's affair.
    }
    for (const auto& entry : manager.getEntries()) {
        FUZZ_CHECK(entry.id == "torvi", entry.id);
        // Compared as Version values, while each patch below must match the entry's version text
        // exactly.
        FUZZ_CHECK(Version(entry.version) == release->version, entry.version);
        FUZZ_CHECK(!entry.patches.empty(), entry.version);
        for (const auto& patch : entry.patches) {
            FUZZ_CHECK(patch->getProductId() == entry.id && patch->getProductVersion() == entry.version,
                       patch->getName());
            for (const auto& item : patch->getItems()) {
                if (const MUEntityFile* file = dynamic_cast<const MUEntityFile*>(item.get())) {
                    FUZZ_CHECK(plainAbsolute(file->getTarget()), file->getTarget());
                    FUZZ_CHECK(FileFetcher::isSafeName(file->getName()), file->getName());
                    FUZZ_CHECK(!file->getMd5().empty(), file->getName());
                }
            }
        }
    }
    // The release lists the build and the build refers to its parent; both links are cut so that
    // no ownership cycle outlives this input.
    release->builds.clear();
    build->parent.reset();
    return 0;
}
