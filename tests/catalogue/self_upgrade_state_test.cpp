/*
 * Checks the argument list that SelfUpgrade::get_arguments_with_state builds, once with an empty
 * catalogue holder and once with a catalogue in which two releases are selected. The expected list
 * is put together from a fixed head and tail, with the selection options between them, so the two
 * calls may differ in nothing else. The program's own arguments are saved before the first call,
 * because the result starts with them, and are reset at the end.
 */
#include "catalogue/self_upgrade_state.h"

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "system/saved_args.h"
#include "catalogue/build_manager.h"
#include "catalogue/release.h"
#include "sources/file_fetcher.h"
#include "tests/support/test_support.h"

namespace {
namespace self_upgrade_state_test {

namespace {

// The releases differ just in id and name: each has version 1.0 and one build for the same Linux
// system.
std::string product(const std::string& id, const std::vector<std::string>& releases) {
    std::string text = "<product id=\"" + id + "\"><keypackages><keypackage>k</keypackage></keypackages>";
    for (const std::string& r : releases)
        text += "<release id=\"" + r + "\" name=\"" + r + "\" version=\"1.0\" upgrade_allowed_from=\"1.0\">"
                "<build os_name=\"Linux\" os_vendor=\"Debian\" os_version=\"12\" os_arch=\"x86_64\" "
                "config=\"b.inf3\"/></release>";
    return text + "</product>";
}

// Stops at the null pointer that ends the array, so argv must be terminated as main's is.
std::vector<std::string> words(char** argv) {
    std::vector<std::string> out;
    for (; *argv; ++argv) out.push_back(*argv);
    return out;
}

} // namespace

// The selected releases of a loaded catalogue, in catalogue order, become
// the selection options; an empty holder gives none.
TEST(SelfUpgradeState, SelectedReleasesOfTheCatalogue) {
    testsupport::TempDir root;
    testsupport::write_file(root.file("products.inf3"),
                            "<vendors><vendor><products>"
                            "<product id=\"torvi\" name=\"T\" reference=\"t.inf3\"/>"
                            "<product id=\"lms\" name=\"L\" reference=\"l.inf3\"/>"
                            "</products></vendor></vendors>");
    testsupport::write_file(root.file("t.inf3"), product("torvi", {"t1", "t2"}));
    testsupport::write_file(root.file("l.inf3"), product("lms", {"l1", "l2"}));
    ::mkdir(root.file("target").c_str(), 0755);

    // save_arguments is given the address of these locals, so the test resets it before they go
    // out of scope.
    char word0[] = "prog";
    char* own[] = {word0, nullptr};
    save_arguments(1, own);
    const SourceUrl source("http://u.example/");
    const std::vector<std::string> head{"prog", "--source", "http://u.example/", "--target", "/t"};
    const std::vector<std::string> tail{"--disable-browser", "--set-user-interaction-mode", "textUI"};

    checked_autoclean_pointer<BuildManager> catalogue;
    std::vector<std::string> want = head;
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(words(SelfUpgrade::get_arguments_with_state("textUI", source, "/t", Downloader::Proxy(), catalogue)),
              want);

    FileFetcher fetcher{SourceUrl(root.path() + "/"), root.file("target")};
    catalogue = new BuildManager(&fetcher, "");
    catalogue->selectRelease("torvi", "t2");
    catalogue->selectRelease("lms", "l1");
    want = head;
    // The release of torvi is expected without a product option, while l1 is preceded by its
    // product, lms.
    for (const char* w : {"--select-release-id", "t2", "--select-product-id", "lms", "--select-release-id", "l1"})
        want.push_back(w);
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(words(SelfUpgrade::get_arguments_with_state("textUI", source, "/t", Downloader::Proxy(), catalogue)),
              want);
    save_arguments(0, nullptr);
}

}  // namespace self_upgrade_state_test
}  // namespace
