// The sample update source read through the real catalogue code, with the
// running system set to Debian 12 on x86_64 and optionally Torvi 10.0
// installed.
#ifndef QV_TESTS_APP_SAMPLE_CATALOGUE_H
#define QV_TESTS_APP_SAMPLE_CATALOGUE_H

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "catalogue/build_manager.h"
#include "catalogue/release.h"
#include "packages/repository.h"
#include "sources/file_fetcher.h"
#include "system/opsys.h"
#include "system/source_url.h"
#include "tests/support/test_support.h"
#include "tests/support/tree_paths.h"

namespace answers {

// Before the first detection of the running system.
inline void on_debian() {
    Opsys::override_os_name = "Linux";
    Opsys::override_os_vendor = "Debian";
    Opsys::override_os_version = "12";
    Opsys::override_os_arch = "x86_64";
}

// An installed package as a package-cache record.
inline void add_installed(Repository& repository, const std::string& name, const std::string& version) {
    std::string text = "F:" + name + "_" + version + "-1_amd64.deb\nN:" + name + "\nV:" + version +
                       "\nL:1\nA:x86_64\nX:\n";
    FILE* f = fmemopen(&text[0], text.size(), "r");
    ASSERT_NE(f, nullptr);
    repository.addFromCache(f, 's', Repository::dups_append, nullptr);
    std::fclose(f);
}

struct SampleCatalogue {
    // The releases are torvi-10.0, torvi-10.1, loomsmith-5.0 and dorvel-2.0.
    explicit SampleCatalogue(const std::string& installedTorvi = "")
        : fetcher(SourceUrl(std::string(QV_SAMPLE_SOURCE_DIR) + "/"), target.path()), manager(&fetcher, "") {
        if (!installedTorvi.empty()) add_installed(repository, "torvi-core", installedTorvi);
        manager.calculateReleasesStatus(&repository);
    }
    boost::shared_ptr<Release> release(const std::string& id) const { return manager.findRelease(id); }
    void empty() {
        for (const auto& r : manager.releases) unlinkBuilds(*r);
        manager.releases.clear();
    }

    testsupport::TempDir target;
    FileFetcher fetcher;
    BuildManager manager;
    Repository repository;
};

} // namespace answers

#endif
