// The release list, the updates check and the OS list of the sample
// catalogue, compared with the expected answers under data/.

#include <gtest/gtest.h>

#include "app/releases_reporter.h"
#include "catalogue/build.h"
#include "catalogue/product.h"
#include "common/error.h"
#include "messages/messages.h"
#include "tests/app/answer_fixture.h"
#include "tests/app/sample_catalogue.h"
#include "tests/support/tree_paths.h"

namespace {
namespace releases_reporter_test {

namespace {

using answers::Answer;
using answers::SampleCatalogue;

// The loop variable of the same name in NamesWithMarkup hides this vector, which is why that test
// spells the word out.
const std::vector<std::string> xml = {"--enable-xml-output"};

// The left operand is taken by value, so torvi and both stay unchanged when a row extends them. A
// braced list cannot be an operand, hence the spelled-out std::vector<std::string>{...} in the
// rows.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// What the installed Torvi 10.0 has on offer besides itself.
enum offer_t { none, micro_updates, component_updates, empty_catalogue, not_installed };

// The mode is handed to the reporter as it stands and is not derived from the words, so a new row
// must state both and keep them in step.
struct ReleasesCase {
    const char* expected;
    std::vector<std::string> words;
    int mode;
    offer_t offer;
    const char* err;  // standard error
};

TEST(ReleasesReporter, AnswersOfTheSampleCatalogue) {
    SKIP_UNLESS_ISOLATED();
    const std::vector<std::string> torvi = {"--select-product-id", "torvi"};
    const std::vector<std::string> both = {"--select-product-id", "torvi", "--select-release-latest",
                                           "--select-product-id", "loomsmith", "--select-release-latest"};
    // Each row names the answer file, the command line, the mode and the state of the catalogue.
    // For updates_major.xml, Torvi 10.0 is installed, set_update_available() marks it, and the
    // updates check in XML must give that file. The first three rows share one file on purpose:
    // that is what shows the table to be the same for each of them.
    const ReleasesCase cases[] = {
        // The text table lists every release, whatever the mode and selection.
        {"releases_table.txt", {"--show-releases"}, ReleasesReporter::mode_list, none, ""},
        {"releases_table.txt", {"--check-updates"}, ReleasesReporter::mode_updates, component_updates, ""},
        {"releases_table.txt", {"--show-all-releases"}, ReleasesReporter::mode_list, not_installed, ""},
        // XML: releases of selected products only.
        {"releases_torvi.xml", torvi + std::vector<std::string>{"--show-releases"} + xml, ReleasesReporter::mode_list,
         component_updates, ""},
        {"releases_two_products.xml", both + std::vector<std::string>{"--show-all-releases"} + xml,
         ReleasesReporter::mode_list, not_installed, ""},
        {"releases_none_selected.xml", std::vector<std::string>{"--show-all-releases"} + xml,
         ReleasesReporter::mode_list, none, ""},
        // The updates check passes over what is up to date and grades the rest.
        {"updates_up2date.xml", torvi + std::vector<std::string>{"--check-updates"} + xml,
         ReleasesReporter::mode_updates, none, ""},
        {"updates_minor.xml", torvi + std::vector<std::string>{"--check-updates"} + xml,
         ReleasesReporter::mode_updates, micro_updates, ""},
        {"updates_major.xml", torvi + std::vector<std::string>{"--check-updates"} + xml,
         ReleasesReporter::mode_updates, component_updates, ""},
        // An empty catalogue.
        {"updates_empty.txt", {"--check-updates"}, ReleasesReporter::mode_updates, empty_catalogue, ""},
        {"updates_empty.xml", std::vector<std::string>{"--check-updates"} + xml, ReleasesReporter::mode_updates,
         empty_catalogue, ""},
        {"releases_empty.txt", {"--show-releases"}, ReleasesReporter::mode_list, empty_catalogue, ""},
        {"releases_empty.xml", std::vector<std::string>{"--show-releases"} + xml, ReleasesReporter::mode_list,
         empty_catalogue, "ERROR: There are no suitable product versions\n"},
    };
    for (const ReleasesCase& c : cases) {
        SCOPED_TRACE(c.expected);
        answers::with_options(c.words, [&] {
            answers::on_debian();
            // An empty version stands for nothing installed. The catalogue is built anew for each
            // row, so the marks set below do not leak into the next one.
            SampleCatalogue sample(c.offer == not_installed ? "" : "10.0");
            // The offer is marked on the release by hand, so the row decides the grade of the
            // update. With none, no mark is set and the updates check has nothing to report.
            if (c.offer == micro_updates) sample.release("torvi-10.0")->set_microupdate_available();
            if (c.offer == component_updates) sample.release("torvi-10.0")->set_update_available();
            // Called for its effect, unlike the empty() of a standard container: it leaves the
            // reporter a catalogue without releases.
            if (c.offer == empty_catalogue) sample.empty();
            const Answer a = answers::capture(ReleasesReporter(&sample.manager, c.mode));
            answers::expect_answer(c.expected, a.out);
            // Compared in each row because only the XML release list of an empty catalogue writes
            // here; the updates check and the text table of the same catalogue stay silent.
            EXPECT_EQ(a.err, c.err);
        });
    }
}

// The XML writer escapes the release name; the text table prints it as it is.
TEST(ReleasesReporter, NamesWithMarkup) {
    SKIP_UNLESS_ISOLATED();
    for (const bool xml : {false, true}) {
        answers::with_options(xml ? std::vector<std::string>{"--show-releases", "--enable-xml-output"}
                                  : std::vector<std::string>{"--show-releases"},
                              [&] {
                                  answers::on_debian();
                                  SampleCatalogue sample;
                                  // Holds the characters that XML must escape: the angle brackets,
                                  // the ampersand and the double quote become &lt;, &gt;, &amp;
                                  // and &quot;.
                                  sample.release("torvi-10.1")->name = "Torvi <10.1> & \"more\"";
                                  const std::string out =
                                      answers::capture(ReleasesReporter(&sample.manager, 0)).out;
                                  // gtest writes its EXPECT macros to stand as one statement, so
                                  // they can be the unbraced branches of this if. The text search
                                  // begins and ends with a newline and so matches a whole line of
                                  // the table.
                                  if (xml)
                                      EXPECT_NE(out.find("<release id=\"torvi-10.1\" action=\"install\"><description>"
                                                         "Torvi &lt;10.1&gt; &amp; &quot;more&quot;</description>"),
                                                std::string::npos)
                                          << out;
                                  else
                                      EXPECT_NE(out.find("\ntorvi torvi-10.1 (Torvi <10.1> & \"more\")\n"),
                                                std::string::npos)
                                          << out;
                              });
    }
}

TEST(ReleasesReporter, Failures) {
    SKIP_UNLESS_ISOLATED();
    answers::with_options(std::vector<std::string>{"--show-releases"} + xml, [] {
        answers::on_debian();
        // No catalogue.
        std::ostringstream out;
        // Construction and put() both lie in the lambda, so the expectation holds whichever of the
        // two notices the null.
        testsupport::expect_error([&] { ReleasesReporter(nullptr, 0).put(out); },
                                  "Try of use NULL pointer: ../common/checked_pointer:23", 3, 1, 0, 3);
        // A release of a selected product whose state was never calculated:
        // no partial document.
        testsupport::TempDir target;
        FileFetcher fetcher(SourceUrl(std::string(QV_SAMPLE_SOURCE_DIR) + "/"), target.path());
        // Made straight from the sample source, without SampleCatalogue, which leaves the update
        // mode uncalculated. The manager is given the fetcher's address, so the fetcher is
        // declared first and destroyed last.
        BuildManager manager(&fetcher, "");
        testsupport::expect_error([&] { ReleasesReporter(&manager, 0).put(out); },
                                  "release Torvi 10.0: update mode is not calculated.", 3, 1, 1, 3);
        // Both failing calls were given this stream, so its being empty shows that neither wrote
        // anything before it threw.
        EXPECT_EQ(out.str(), "");
    });
}

TEST(OSListReporter, BuildsOfSelectedReleases) {
    SKIP_UNLESS_ISOLATED();
    const struct {
        const char* expected;
        std::vector<std::string> selected;
    } cases[] = {
        {"os_list_two_releases.txt", {"torvi-10.1", "dorvel-2.0"}},
        {"os_list_none.txt", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        answers::with_options({"--show-os-list"}, [&] {
            answers::on_debian();
            SampleCatalogue sample;
            // The selection is set on the releases themselves, since the command line of this run
            // holds only --show-os-list.
            for (const std::string& id : c.selected) sample.release(id)->selected = true;
            // A build with long texts and one without a directory in its
            // description's location.
            if (!c.selected.empty()) {
                // front() and back() are undefined on an empty list, so these two releases need at
                // least one build each in the sample. The row without a selection keeps the sample
                // as it was built.
                sample.release("dorvel-2.0")->builds.front()->os_vendor = "CloudLinuxEnterprise";
                sample.release("torvi-10.1")->builds.back()->config = "plain.inf3";
            }
            const Answer a = answers::capture(OSListReporter(&sample.manager));
            answers::expect_answer(c.expected, a.out);
            // Holds for the empty selection too: having nothing to list is not reported as an
            // error.
            EXPECT_EQ(a.err, "");
        });
    }
}

TEST(OSListReporter, RefusesXml) {
    SKIP_UNLESS_ISOLATED();
    answers::with_options(std::vector<std::string>{"--show-os-list"} + xml, [] {
        answers::on_debian();
        SampleCatalogue sample;
        std::ostringstream out;
        // The expected text comes from the message table, so rewording the message does not break
        // the test. The stream is checked afterwards because a refusal must come before any
        // output.
        testsupport::expect_error([&] { OSListReporter(&sample.manager).put(out); },
                                  Messages::get("err_src_xmlblist"), 2, 1, 1, 2);
        EXPECT_EQ(out.str(), "");
    });
}

} // namespace

}  // namespace releases_reporter_test
}  // namespace
