// Headers files of the update server's build directories (once gunzip has
// decompressed them): package-cache records with white space between them.
// The records before a refused one stay in the repository, each of the
// source's kind and of the source; nothing else is added.

#include <cstdio>

#include "catalogue/source_torvi.h"
#include "common/error.h"
#include "fuzz/fuzz_support.h"
#include "packages/package.h"
#include "packages/repository.h"
#include "packages/repository_source.h"

namespace {

// The source the records are handed over with; it loads and fetches nothing.
class Origin : public RepositorySource {
public:
    void getBrief() override {}
    void getFull() override {}
    bool needDownload() const override { return false; }
    void downloadPackage(Package*) const override {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    FILE* in = ::fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!in) return 0;
    Repository repository;
    const Origin origin;
    const RepositorySource* const source = &origin;
    try {
        SourceTorvi::readHeaders(in, &repository, source, 't');
    } catch (const error&) {
    }
    std::fclose(in);
    for (Package* package : repository.pkgList) {
        FUZZ_CHECK(package->getType() == 't', package->getName().str());
        FUZZ_CHECK(package->getSource() == source, package->getName().str());
        fuzz::check_cache_round_trip(*package);
        delete package;
    }
    fuzz::clear_log();
    return 0;
}
