// A man in the middle between the installer and its signed update source
// withholds or swaps a file the source's signed index lists: the run that
// needs it fails naming it (exit status, the XML answer's error, the status
// record), though a reader of that file would otherwise go on without it.
// From a source without a signed index the same missing file is only
// logged, and the installation goes on.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "messages/messages.h"
#include "system/utils.h"
#include "tests/e2e/man_in_the_middle.h"
#include "tests/e2e/root.h"

namespace {
namespace listed_files_test {

namespace {

using e2e::contains;
using e2e::ManInTheMiddle;
using e2e::Root;
using e2e::tail;

std::string text(const char* key) { return Messages::get(key); }

std::string coreState() {
    return testsupport::shell("dpkg-query -W -f '${Status} ${Version}' torvi-core 2>/dev/null");
}

// The installation of torvi 10.0's core through the man in the middle.
std::vector<std::string> installWords(const ManInTheMiddle& mitm, bool xml, bool acceptUnauthenticated) {
    std::vector<std::string> words = {"--source",   mitm.source(), "--select-release-id", "torvi-10.0",
                                      "--install-component", "core", "--no-daemon"};
    if (xml) words.push_back("--enable-xml-output");
    if (acceptUnauthenticated) words.push_back("--allow-unauthenticated");
    return runs::debian(words);
}

} // namespace

TEST(ListedFiles, WithheldOrSwappedListedFileFailsTheRun) {
    e2e::Options options;
    options.http = true;
    E2E_ROOT(options, [&](Root& root) {
        // Another patch catalogue, as empty as the genuine one but not it.
        testsupport::TempDir forgery;
        testsupport::mkdirs(forgery.file("torvi-10.0"));
        testsupport::write_file(forgery.file("torvi-10.0/patches.xml"),
                                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<patches></patches>\n");
        const struct {
            const char* what;
            std::vector<std::string> missing;  // below the source, answered 404
            bool swapPatches;                  // torvi/10.0/patches.xml answered from the forgery
            std::string named;                 // the file the failure names
        } cases[] = {
            {"patch catalogue withheld", {"torvi/10.0/patches.xml"}, false, "torvi/10.0/patches.xml"},
            {"patch catalogue swapped", {}, true, "torvi/10.0/patches.xml"},
            {"build description withheld", {"torvi/10.0/debian-12-x86_64.inf3"}, false,
             "torvi/10.0/debian-12-x86_64.inf3"},
            {"product file withheld", {"torvi/torvi.inf3"}, false, "torvi/torvi.inf3"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const std::string forged = forgery.file(c.swapPatches ? "torvi-10.0" : "none");
            const ManInTheMiddle mitm(root, "torvi/10.0/", forged, false, c.missing);
            // In text the exit status tells, with XML the answer's status.
            const e2e::Run r = root.run(installWords(mitm, false, false));
            EXPECT_NE(r.status, 0) << r.out << tail(r.err) << tail(root.log());
            EXPECT_TRUE(contains(r.out + r.err, c.named)) << r.out << tail(r.err);
            EXPECT_FALSE(contains(r.out + r.err, text("install_ok"))) << r.out << tail(r.err);
            const e2e::Run xml = root.run(installWords(mitm, true, false));
            EXPECT_TRUE(contains(xml.out, "<velocamp status=\"install_error\" error_message=")) << xml.out;
            EXPECT_TRUE(contains(xml.out, c.named)) << xml.out;
            EXPECT_FALSE(contains(coreState(), "install ok installed")) << coreState();

            const e2e::Run status = root.run(root.args({"--query-status"}));
            EXPECT_EQ(status.status, 0);
            EXPECT_TRUE(contains(status.out, "\n\nVelocamp failed: ")) << status.out;
            EXPECT_FALSE(contains(status.out, "Velocamp finished.")) << status.out;
        }

        // Without the signed index (and with an unauthenticated source
        // accepted) the missing patch catalogue is logged, and the product
        // installs.
        const ManInTheMiddle unsigned_(root, "none/", forgery.file("none"), true, {"torvi/10.0/patches.xml"});
        const e2e::Run r = root.run(installWords(unsigned_, true, true));
        EXPECT_EQ(r.status, 0) << r.out << tail(r.err) << tail(root.log());
        EXPECT_TRUE(contains(r.out, "<velocamp status=\"install_ok\"")) << r.out;
        EXPECT_TRUE(contains(root.log(), "Unable to process patch config: torvi/10.0/patches.xml"))
            << tail(root.log());
        EXPECT_TRUE(contains(coreState(), "install ok installed 10.0-1")) << coreState();
        const e2e::Run status = root.run(root.args({"--query-status"}));
        EXPECT_TRUE(contains(status.out, "Velocamp finished.")) << status.out;
    });
}

}  // namespace listed_files_test
}  // namespace
