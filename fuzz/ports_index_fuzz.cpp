// The ports INDEX as the FreeBSD back-end reads it before resolving: '|'
// fields, name-version cut at the last '-', the port directory inside the
// ports tree, and the run-depend words made into requirements.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "common/error.h"
#include "fuzz/fuzz_support.h"
#include "installers/install_pkg.h"
#include "packages/dependency.h"
#include "packages/package.h"
#include "packages/repository.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (fuzz::quiet_log(), true);
    (void)quiet;
    std::vector<Package*> made;
    {
        Repository repository;
        // One installed package, so that a known name gets no new record.
        Package* installed = new Package("perl", "5.8.9");
        installed->setType('s');
        repository.addPackage(installed, nullptr);

        std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
        bool failed = false;
        try {
            InstallPkg::readIndex(in, "/usr/ports", repository);
        } catch (const error&) {
            // An empty version stops the reading: nothing may be added.
            failed = true;
        }
        if (failed) FUZZ_CHECK(repository.pkgList.size() == 1, "records added by a failed reading");
        for (Package* p : repository.pkgList) {
            made.push_back(p);
            if (p == installed) continue;
            FUZZ_CHECK(p->getType() == 'b' || p->getType() == 'u', "kind of an INDEX record");
            FUZZ_CHECK(!p->getName().str().empty(), "nameless INDEX record");
            FUZZ_CHECK(p->getFileName().find('/') == std::string::npos, "INDEX record with an origin");
        }
        // Whatever was read must resolve.
        repository.resolveRequires();
    }
    // The repository does not own the packages of its sources.
    for (Package* p : made) delete p;
    return 0;
}
