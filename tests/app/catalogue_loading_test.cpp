// Loading the sample catalogue into the drivers' holders, selecting releases
// from the options and components by installation type.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/catalogue_loading.h"
#include "app/system_choice.h"
#include "catalogue/build_manager.h"
#include "catalogue/release.h"
#include "components/component_manager.h"
#include "components/param.h"
#include "packages/repository.h"
#include "sources/file_fetcher.h"
#include "sources/source_trust.h"
#include "sources/source_sys_deb.h"
#include "tests/app/answer_fixture.h"
#include "tests/app/loaded_sample.h"
#include "tests/support/test_support.h"
#include "tests/support/tree_paths.h"

namespace {
namespace catalogue_loading_test {

namespace {

// Passed to each settings record built in this file, so the tests work for Debian 12 on x86_64
// whatever system they run on.
const std::vector<std::string> debian = {"--override-os-name", "Linux", "--override-os-vendor", "Debian",
                                         "--override-os-version", "12", "--override-os-arch", "x86_64"};

// Takes its first list by value, so the shared debian list stays as it is. The added words go
// last: the 8 debian words and {"--select-release-id", "torvi-10.0"} give 10.
std::vector<std::string> with(std::vector<std::string> words, const std::vector<std::string>& more) {
    words.insert(words.end(), more.begin(), more.end());
    return words;
}

// Keeps the catalogue's own order, so a comparison with a literal list also fixes the order in
// which the releases were read.
std::vector<std::string> releaseIds(const BuildManager& catalogue) {
    std::vector<std::string> ids;
    for (const auto& r : catalogue.releases) ids.push_back(r->id);
    return ids;
}

// Nodes of the tree that are not a VcComponent fail the cast and are skipped. The product name
// goes in front, since a component name alone does not tell which product it belongs to:
// "torvi:core".
std::vector<std::string> checked(const ComponentManager& components) {
    std::vector<std::string> names;
    for (const auto& node : components.nodes())
        if (VcComponent* c = dynamic_cast<VcComponent*>(node.get()))
            if (c->isChecked()) names.push_back(c->getProductName() + ":" + c->name);
    return names;
}

// The closing slash is needed, because paths below the sample are made by plain appending, as in
// sampleDir + "products.inf3".
const std::string sampleDir = std::string(QV_SAMPLE_SOURCE_DIR) + "/";

// The sample's key is trusted for its signed index, from a folder of the
// test's own.
class SampleKeyring {
public:
    // The keyring directory is a static setting of SourceTrust, so its former value is saved here
    // and put back by the destructor. An instance has to exist before a test loads the sample.
    SampleKeyring() : saved_(SourceTrust::keyring_directory) {
        testsupport::mkdirs(dir_.file("keys"));
        testsupport::write_file(dir_.file("keys/sample.asc"),
                                testsupport::read_file(sampleDir + "debian/quorvance-bookworm/quorvance-sample-archive.asc"));
        SourceTrust::keyring_directory = dir_.file("keys");
    }
    ~SampleKeyring() {
        // The old directory is back in place before forget() is called, and dir_ is destroyed only
        // after this body, so the setting never names a folder whose owner is already gone.
        SourceTrust::keyring_directory = saved_;
        SourceTrust::forget();
    }

private:
    testsupport::TempDir dir_;
    std::string saved_;
};

} // namespace

// The same three holders go through both loads. They start empty, and comparing the pointers taken
// between the loads shows what the second one reused and what it replaced.
TEST(LoadCatalogue, FillsTheHoldersAndKeepsTheRepositoryOnReload) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    answers::with_options(debian, [&] {
        testsupport::TempDir target;
        // Declared before the holders and therefore destroyed after them: the key stays in place
        // during both loads and while the holders are cleaned up.
        SampleKeyring keyring;
        checked_autoclean_pointer<Repository> repository;
        checked_autoclean_pointer<FileFetcher> fetcher;
        checked_autoclean_pointer<BuildManager> catalogue;

        load_catalogue(SourceUrl(sampleDir), target.path(), repository, fetcher, catalogue);
        // A fatal check, because the lines below dereference the catalogue. It leaves only this
        // lambda; the failure still counts for the test.
        ASSERT_TRUE(repository && fetcher && catalogue);
        // The cast of a null pointer is null too, so this also fails when no system source was set
        // at all.
        EXPECT_NE(dynamic_cast<SourceSysDeb*>(last_system_source()), nullptr);
        EXPECT_EQ(releaseIds(*catalogue),
                  (std::vector<std::string>{"torvi-10.0", "torvi-10.1", "loomsmith-5.0", "dorvel-2.0"}));
        for (const auto& r : catalogue->releases) EXPECT_EQ(r->install_state(), Release::state_install) << r->id;

        // Named by its root file, from the second time on: the repository
        // and its system source stay, fetcher and catalogue are new.
        Repository* const firstRepository = repository.get();
        // The pointers kept here are only compared by address afterwards and never followed, since
        // a holder may have let go of its object.
        Source* const firstSource = last_system_source();
        FileFetcher* const firstFetcher = fetcher.get();
        load_catalogue(SourceUrl(sampleDir + "products.inf3"), target.path(), repository, fetcher, catalogue);
        EXPECT_EQ(repository.get(), firstRepository);
        EXPECT_EQ(last_system_source(), firstSource);
        EXPECT_NE(fetcher.get(), firstFetcher);
        ASSERT_TRUE(catalogue);
        // The count is enough here; the ids and their order were compared after the first load.
        EXPECT_EQ(releaseIds(*catalogue).size(), 4u);
    });
}

// A good load comes first, so that the holders have something to lose. The failing one then shows
// how far it got: the repository is the same, the fetcher is already a new one and the catalogue
// holder is empty. Callers therefore have to test the catalogue before using it after an error.
TEST(LoadCatalogue, AFailedReadLeavesNoCatalogue) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    answers::with_options(debian, [&] {
        testsupport::TempDir target;
        testsupport::TempDir emptySource;
        SampleKeyring keyring;
        checked_autoclean_pointer<Repository> repository;
        checked_autoclean_pointer<FileFetcher> fetcher;
        checked_autoclean_pointer<BuildManager> catalogue;
        load_catalogue(SourceUrl(sampleDir), target.path(), repository, fetcher, catalogue);
        Repository* const kept = repository.get();
        FileFetcher* const oldFetcher = fetcher.get();

        // The folder exists but holds no root file, so the failure comes from reading the
        // catalogue and not from a malformed address.
        EXPECT_THROW(load_catalogue(SourceUrl(emptySource.path() + "/"), target.path(), repository, fetcher,
                                    catalogue),
                     error);
        EXPECT_EQ(repository.get(), kept);
        EXPECT_TRUE(fetcher);
        EXPECT_NE(fetcher.get(), oldFetcher);
        EXPECT_FALSE(catalogue);

        // A later load succeeds again.
        load_catalogue(SourceUrl(sampleDir), target.path(), repository, fetcher, catalogue);
        EXPECT_TRUE(catalogue);
    });
}

// The rows need a child each, because the settings record is built once per process and the words
// differ from row to row.
TEST(SelectReleasesFromOptions, SelectionsInOrder) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    struct Row {
        const char* what;
        std::vector<std::string> words;
        std::vector<Options::release_selection_t> extra;  // appended to the options' list
        std::vector<std::string> selected;
        std::string error;  // the expected message; empty for none
    };
    // The sample has torvi 10.0 and 10.1, so the latest is torvi-10.1. In the last row dorvel-2.0
    // is selected first, then the current loomsmith release is asked for and does not exist: the
    // call throws, but dorvel-2.0 is still selected.
    const std::vector<Row> rows = {
        {"latest of a product", {"--select-product-id", "torvi", "--select-release-latest"}, {}, {"torvi-10.1"}, ""},
        {"by id", {"--select-release-id", "torvi-10.0"}, {}, {"torvi-10.0"}, ""},
        {"two products", {"--select-product-id", "torvi", "--select-release-latest", "--select-product-id",
                          "loomsmith", "--select-release-latest"}, {}, {"torvi-10.1", "loomsmith-5.0"}, ""},
        {"current of a product that is not installed",
         {"--select-release-id", "dorvel-2.0", "--select-product-id", "loomsmith", "--select-release-current"},
         {}, {"dorvel-2.0"}, testsupport::formatted("err_rel_nocurrent", "loomsmith")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        answers::with_options(with(debian, row.words), [&] {
            for (const auto& s : row.extra) Options::instance().releaseSelections.push_back(s);
            answers::SampleCatalogue sample;
            if (row.error.empty()) {
                select_releases_from_options(&sample.manager);
            } else {
                testsupport::expect_error([&] { select_releases_from_options(&sample.manager); }, row.error, 2, 1,
                                          1, 2);
            }
            // Selections made before a failing one stay made.
            EXPECT_EQ(sample.manager.getSelectedReleaseIds(), row.selected);
        });
    }
}

// Covers a missing manager and a selection of unknown kind. The two messages differ only in the
// number they end with, 826 or 843, and that tells which check was hit.
TEST(SelectReleasesFromOptions, InternalErrors) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    answers::with_options(debian, [&] {
        testsupport::expect_error([] { select_releases_from_options(nullptr); },
                                  "An internal error occured in velocamp, rev.300417 main.cpp, line 826.", 3, 1, 1, 3);
        // The kind 7 is put straight into the list, past the command-line parsing, to reach the
        // branch for a kind that the selection does not know.
        Options::instance().releaseSelections.push_back(Options::release_selection_t("torvi", 7));
        answers::SampleCatalogue sample;
        testsupport::expect_error([&] { select_releases_from_options(&sample.manager); },
                                  "An internal error occured in velocamp, rev.300417 main.cpp, line 843.", 3, 1, 1, 3);
    });
}

TEST(SelectByInstallationType, TypesFullAndCustom) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    struct Row {
        const char* type;
        const char* product;
        const char* lowered;
        std::vector<std::string> checked;
    };
    // The product matters for "custom" and "typical" but not for "full": the first row names
    // dorvel and still expects the torvi components to be checked.
    const std::vector<Row> rows = {
        // "full" is every component of every product (the loaded sample
        // keeps its components outside their radio group).
        {"FULL", "dorvel", "full",
         {"torvi:core", "torvi:web", "torvi:qz-agent", "torvi:theme-classic", "torvi:theme-modern", "torvi:tools",
          "dorvel:dorvel"}},
        // The first type's list.
        {"Custom", "torvi", "custom", {"torvi:core", "torvi:web", "torvi:theme-classic"}},
        // No list in the first type: the main component and what it needs.
        {"custom", "dorvel", "custom", {"dorvel:dorvel"}},
        {"typical", "torvi", "typical", {"torvi:core", "torvi:web", "torvi:theme-classic"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.type);
        answers::with_options(debian, [&] {
            // Both products are loaded in each row, so a type chosen for torvi also has to leave
            // dorvel:dorvel unchecked, and the other way round.
            answers::LoadedSample loaded;
            loaded.load("torvi-10.1", true, VcComponent::status_install);
            loaded.load("dorvel-2.0", true, VcComponent::status_install);
            // A copy, because the call writes the lowered name back into its argument: "FULL"
            // comes back as "full".
            std::string type = row.type;
            select_by_installation_type(&loaded.components, type, row.product);
            EXPECT_EQ(type, row.lowered);
            std::vector<std::string> expected = row.checked;
            std::vector<std::string> actual = checked(loaded.components);
            // Both lists are sorted, so the test fixes which components are checked but not their
            // order in the tree.
            std::sort(expected.begin(), expected.end());
            std::sort(actual.begin(), actual.end());
            EXPECT_EQ(actual, expected);
        });
    }
}

// The first call has a loaded product and an unknown type, the second a known type and a product
// whose release was not loaded. Both have to throw before checking anything, which the last line
// tests for the two together.
TEST(SelectByInstallationType, UnknownTypeOrProductChecksNothing) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    answers::with_options(debian, [&] {
        answers::LoadedSample loaded;
        loaded.load("torvi-10.1", true, VcComponent::status_install);
        std::string type = "Minimal";
        EXPECT_THROW(select_by_installation_type(&loaded.components, type, "torvi"), error);
        std::string custom = "custom";
        EXPECT_THROW(select_by_installation_type(&loaded.components, custom, "dorvel"), error);
        EXPECT_TRUE(checked(loaded.components).empty());
    });
}

}  // namespace catalogue_loading_test
}  // namespace
