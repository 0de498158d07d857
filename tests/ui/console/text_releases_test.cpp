// The console release and installation-type pages on scripted input: the
// screens they draw and what the operator's commands change.
#include "ui/console/text_releases.h"

#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "catalogue/inst_types_data.h"
#include "system/opsys.h"
#include "tests/ui/console/console_script.h"
#include "tests/ui/console/page_fixture.h"
#include "ui/console/dlg_maker.h"

namespace {
namespace text_releases_test {

using consoletest::error_of;
using consoletest::msg;
using consoletest::Script;
using pages::Catalogue;

namespace {

// The value run_page returns when the page throws. It matches none of the results expected below,
// so such a row fails on its result as well.
const int no_result = 0;

// The opening shared by the release and installation-type pages: five newlines, the title, a rule
// of 79 signs and a blank line.
std::string header(const std::string& title) {
    return "\n\n\n\n\n" + title + "\n" + std::string(79, '=') + "\n\n";
}

// Expected text of a message that waits for Enter. A row that triggers one must supply an empty
// line to end the wait before its next command.
std::string message_shown(const char* key) {
    return "\n\n" + msg(key) + "\n" + msg("message_press_enter") + " ";
}

// The lines argument starts with its own newline, as each product group does, and ends with one,
// so the newline added after it leaves a blank line before the bottom text. An empty argument
// gives the page without a list.
std::string releases_screen(const std::string& lines) {
    return header(msg("releases_page_hdr")) + msg("releases_page_body") + "\n" + lines + "\n" +
           msg("releases_page_bottom");
}

// Here the end of input counts as a failure too, so each script must carry the page through to a
// result.
int run_page(Dialog& page) {
    int result = no_result;
    EXPECT_EQ(error_of([&] { result = page.run(); }), "");
    return result;
}

} // namespace

TEST(TextReleases, Screens) {
    // Torvi 10.0 is installed; Dorvel 2.0 has a build for another system only.
    const auto split = [](Catalogue& cat) {
        const auto torvi = cat.product("torvi", "Torvi");
        const auto dorvel = cat.product("dorvel", "Dorvel");
        cat.release(torvi, "10.0");
        // Added between the two Torvi releases, which splits Torvi into two groups on the page,
        // each with its own mark and number.
        cat.release(cat.product("loomsmith", "Loomsmith"), "5.0");
        cat.release(torvi, "10.1");
        // The last argument makes this release one for another system: it gets no line in the
        // list, yet it can still be selected through its product.
        cat.release(dorvel, "2.0", true);
        cat.release(dorvel, "2.1");
        cat.install("torvi", "10.0");
    };
    // Products and releases share one run of numbers, and an unmarked product hides its releases.
    // So Loomsmith takes only number 3 here, and the second Torvi group follows as 4 with its
    // release as 5.
    const std::string first = "\n1. [*] Torvi\n  2. (*) Torvi 10.0 (currently installed)\n"
                              "\n3. [ ] Loomsmith\n"
                              "\n4. [*] Torvi\n  5. ( ) Torvi 10.1\n"
                              "\n6. [ ] Dorvel\n";
    // After 3 is entered. Marking Loomsmith opens it and selects its release, which pushes the
    // second Torvi group from 4 to 5 and Dorvel from 6 to 7.
    const std::string loomsmith_marked = "\n1. [*] Torvi\n  2. (*) Torvi 10.0 (currently installed)\n"
                                         "\n3. [*] Loomsmith\n  4. (*) Loomsmith 5.0\n"
                                         "\n5. [*] Torvi\n  6. ( ) Torvi 10.1\n"
                                         "\n7. [ ] Dorvel\n";
    // After 1 is entered. The first Torvi group closes and its release is dropped, but the second
    // group keeps its own mark, so Torvi 10.1 is now number 5.
    const std::string torvi_unmarked = "\n1. [ ] Torvi\n"
                                       "\n2. [*] Loomsmith\n  3. (*) Loomsmith 5.0\n"
                                       "\n4. [*] Torvi\n  5. ( ) Torvi 10.1\n"
                                       "\n6. [ ] Dorvel\n";
    // After the second 5. The number is read against the list last shown, where it means Torvi
    // 10.1; two screens earlier it was the Torvi heading.
    const std::string newer_chosen = "\n1. [ ] Torvi\n"
                                     "\n2. [*] Loomsmith\n  3. (*) Loomsmith 5.0\n"
                                     "\n4. [*] Torvi\n  5. (*) Torvi 10.1\n"
                                     "\n6. [ ] Dorvel\n";
    // The unlisted first release of Dorvel is the one selected.
    const std::string dorvel_marked = "\n1. [*] Torvi\n  2. (*) Torvi 10.0 (currently installed)\n"
                                      "\n3. [ ] Loomsmith\n"
                                      "\n4. [*] Torvi\n  5. ( ) Torvi 10.1\n"
                                      "\n6. [*] Dorvel\n  7. ( ) Dorvel 2.1\n";
    // After 1 is entered on the first screen. The second Torvi group is still marked though no
    // release is selected, so a marked product alone does not let the page go on.
    const std::string unselected = "\n1. [ ] Torvi\n"
                                   "\n2. [ ] Loomsmith\n"
                                   "\n3. [*] Torvi\n  4. ( ) Torvi 10.1\n"
                                   "\n5. [ ] Dorvel\n";
    // The same text as torvi_unmarked, reached by unmarking Torvi before marking Loomsmith: the
    // order of the two commands makes no difference.
    const std::string loomsmith_only = "\n1. [ ] Torvi\n"
                                       "\n2. [*] Loomsmith\n  3. (*) Loomsmith 5.0\n"
                                       "\n4. [*] Torvi\n  5. ( ) Torvi 10.1\n"
                                       "\n6. [ ] Dorvel\n";
    const std::string no_item = message_shown("wizard_no_item_num");
    // The selected column is the catalogue's state after the page, not something the page returns.
    // In the row of outside numbers, 0, -1 and 7 fall around a list of 1 to 6, and each is
    // followed by an empty line for the message's wait.
    struct Case {
        const char* name;
        const char* input;
        int result;
        std::string shown;
        const char* selected;
    } const cases[] = {
        {"first selection", "q\n", 202, releases_screen(first), "torvi-10.0"},
        {"marking, unmarking and renumbering", "3\n1\n5\np\n", 201,
         releases_screen(first) + releases_screen(loomsmith_marked) + releases_screen(torvi_unmarked) +
             releases_screen(newer_chosen),
         "loomsmith-5.0 torvi-10.1"},
        {"numbers outside the list", "0\n\n-1\n\n7\n\nq\n", 202,
         releases_screen(first) + no_item + releases_screen(first) + no_item + releases_screen(first) + no_item +
             releases_screen(first),
         "torvi-10.0"},
        {"a product whose first release is not listed", "6\nq\n", 202,
         releases_screen(first) + releases_screen(dorvel_marked), "torvi-10.0 dorvel-2.0"},
        {"a letter not offered, then next", "x\n\n\n", 200,
         releases_screen(first) + message_shown("wizard_listed_only") + releases_screen(first), "torvi-10.0"},
        // The page stays while nothing is selected.
        {"next with nothing selected", "1\nn\n\n2\n\n", 200,
         releases_screen(first) + releases_screen(unselected) + message_shown("releases_no_selected") +
             releases_screen(unselected) + releases_screen(loomsmith_only),
         "loomsmith-5.0"},
    };
    std::unique_ptr<DlgMaker> maker(createTextDlgMaker());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, because the page writes its marks into the catalogue and they
        // would leak into the next row.
        Catalogue cat;
        split(cat);
        // Comes after the releases and the installed one are in place and before the page is made,
        // as in the other release tests here.
        cat.calculate();
        Script script(c.input);
        std::unique_ptr<DlgReleases> page(maker->createReleases(&cat.sample.manager, &cat.sample.repository));
        EXPECT_EQ(run_page(*page), c.result);
        EXPECT_EQ(script.out(), c.shown);
        EXPECT_EQ(script.rest(), "");
        // Read after rows that quit as well: leaving with q does not undo the marks, so "6\nq\n"
        // ends with dorvel-2.0 selected.
        EXPECT_EQ(cat.selected(), std::string(c.selected));
    }
}

// A restarted installer selects the releases it was given after making the
// page: the page shows them as its own selection.
TEST(TextReleases, SelectionMadeBeforeTheRun) {
    // In the upgrade row the installed release keeps its note but loses the selection mark to the
    // chosen one, since the two are releases of one product.
    struct Case {
        const char* name;
        bool installed;          // Torvi 10.0 is installed
        const char* chosen;      // selected in the catalogue before the run, "" for none
        std::string shown;
        const char* selected;
    } const cases[] = {
        {"a new installation", false, "torvi-10.1",
         "\n1. [*] Torvi\n  2. ( ) Torvi 10.0\n  3. (*) Torvi 10.1\n\n4. [ ] Loomsmith\n", "torvi-10.1"},
        {"an upgrade", true, "torvi-10.1",
         "\n1. [*] Torvi\n  2. ( ) Torvi 10.0 (currently installed)\n  3. (*) Torvi 10.1\n\n4. [ ] Loomsmith\n",
         "torvi-10.1"},
        {"nothing chosen", false, "", "\n1. [ ] Torvi\n\n2. [ ] Loomsmith\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Catalogue cat;
        const auto torvi = cat.product("torvi", "Torvi");
        cat.release(torvi, "10.0");
        cat.release(torvi, "10.1");
        // Added after both Torvi releases, so they stay together in one group, unlike in the test
        // above.
        cat.release(cat.product("loomsmith", "Loomsmith"), "5.0");
        if (c.installed) cat.install("torvi", "10.0");
        cat.calculate();
        // The page must exist before the selection below is made. Swapping the two lines would no
        // longer show that the page reads the selection when it runs.
        TextDlgReleases page(&cat.sample.manager, &cat.sample.repository);
        // The chosen value is the full release id with the product in it, such as "torvi-10.1". An
        // empty string skips the call and leaves the catalogue unselected.
        if (*c.chosen) cat.sample.manager.selectRelease("torvi", c.chosen);
        Script script("q\n");
        EXPECT_EQ(run_page(page), 202);
        EXPECT_EQ(script.out(), releases_screen(c.shown));
        EXPECT_EQ(cat.selected(), std::string(c.selected));
    }
}

// While no installation may start (dpkg must first finish packages), the
// page's N shows the refusal and stays; the refusal is asked again each
// time, so N goes on once it is gone. A remedy that no listed release's
// line tells is shown on its own below the list.
TEST(TextReleases, RefusedStartAndItsRemedy) {
    const std::string listed = "\n1. [*] Torvi\n  2. (*) Torvi 10.0 (currently installed)\n";
    // One sentence serves both rows: as the refusal it is shown in a message that waits for Enter,
    // as the remedy it stands under the list.
    const std::string refused = "dpkg lists packages that a failed package script left unfinished";
    // In "n\n\nn\n" the first n meets the refusal, the empty line ends its wait and the page is
    // drawn again. The second n finds no refusal left and gives 200.
    struct Case {
        const char* name;
        const char* input;
        int refusals;        // how many times the refusal is given before it is gone
        std::string remedy;  // the page's stepsRemedy, no release blocked
        int result;
        std::string shown;
    } const cases[] = {
        {"refused, then gone", "n\n\nn\n", 1, "", 200,
         releases_screen(listed) + "\n\n" + refused + "\n" + msg("message_press_enter") + " " +
             releases_screen(listed)},
        {"a remedy of no listed release", "q\n", 0, refused, 202,
         releases_screen(listed + "\n" + refused + "\n")},
    };
    std::unique_ptr<DlgMaker> maker(createTextDlgMaker());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Catalogue cat;
        cat.release(cat.product("torvi", "Torvi"), "10.0");
        cat.install("torvi", "10.0");
        cat.calculate();
        Script script(c.input);
        std::unique_ptr<DlgReleases> page(maker->createReleases(&cat.sample.manager, &cat.sample.repository));
        // Both this text and the refusal below are set on the finished page, before it runs; the
        // factory call takes neither.
        page->stepsRemedy = c.remedy;
        int left = c.refusals;
        // An empty string means that nothing stands in the way. With one refusal, the first call
        // sees 1 and gives the text, the second sees 0 and gives the empty string. The counter and
        // the text are captured by reference, so the page may ask only while this loop pass lasts.
        page->refusal = [&left, &refused] { return left-- > 0 ? refused : std::string(); };
        EXPECT_EQ(run_page(*page), c.result);
        EXPECT_EQ(script.out(), c.shown);
        EXPECT_EQ(script.rest(), "");
    }
}

TEST(TextReleases, CataloguesWithoutListedReleases) {
    // The page names the system it runs on, so the expected text takes the name from the same
    // class and the test does not depend on the machine.
    std::ostringstream system;
    system << Opsys();
    const std::string unsupported = header(msg("releases_page_hdr")) +
                                    (message_format("releases_no_avail") % system.str()).str() + "\n\n\n" +
                                    msg("releases_page_bottom");
    // A catalogue with no release at all gets the message naming the system, while one with
    // releases only for other systems gets the usual page with an empty list. Both pages still
    // take q.
    struct Case {
        const char* name;
        bool elsewhere;  // a release for another system only, else none at all
        std::string shown;
    } const cases[] = {
        {"no release", false, unsupported},
        {"releases for other systems", true, releases_screen("")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Catalogue cat;
        if (c.elsewhere) cat.release(cat.product("torvi", "Torvi"), "10.0", true);
        cat.calculate();
        Script script("q\n");
        TextDlgReleases page(&cat.sample.manager, &cat.sample.repository);
        EXPECT_EQ(run_page(page), 202);
        EXPECT_EQ(script.out(), c.shown);
    }
}

namespace {

// A catalogue whose releases carry installation types. The component manager is a member, so it is
// already built when the constructor's body fills it, and it lives as long as the releases whose
// builds it was given.
struct InstTypes : Catalogue {
    explicit InstTypes(bool two) {
        add(release(product("torvi", "Torvi"), "10.1"), {"Typical", "Full", "Custom"});
        if (two) add(release(product("loomsmith", "Loomsmith"), "5.0"), {"Full", "Custom"});
    }
    // The types are attached to the first build of the release, so the release must have at least
    // one. The order of the list is the order on the page, and its first type is the one the page
    // starts with.
    void add(const pages::ReleasePtr& r, const std::vector<std::string>& types) {
        for (const std::string& t : types)
            components.instTypes().add(*r->builds.front(), InstTypesData::InstType{t, t + " words", 0, {}});
    }
    ComponentManager components;
};

// Numbers count on from the given start: from 3 with Full and Custom, Full becomes 3 and Custom 4.
// The chosen name must match a type exactly, or no line gets the star.
std::string types_list(int from, const std::vector<std::string>& types, const std::string& chosen) {
    std::string text;
    for (const std::string& t : types)
        text += std::to_string(from++) + ". (" + (t == chosen ? "*" : " ") + ") " + t + "\n       " + t +
                " words\n\n";
    return text + "\n" + msg("insttypes_page_bottom");
}

// With a single product there is no product list, so the types start at 1 and the title itself
// names the product.
std::string one_product(const std::string& chosen) {
    return header((message_format("insttypes_page_hdr1") % "Torvi").str()) + msg("insttypes_page_body") + "\n\n" +
           types_list(1, {"Typical", "Full", "Custom"}, chosen);
}

// Items 1 and 2 switch between the products, so the types start at 3. Only the current product's
// types are listed, but both product lines tell the type chosen for each.
std::string two_products(bool torvi_current, const std::string& torvi, const std::string& loomsmith) {
    return header(msg("insttypes_page_hdr")) + msg("insttypes_page_body") + "\n\n" + "1. (" +
           (torvi_current ? "*" : " ") + ") Torvi (" + torvi + " installation)\n" + "2. (" +
           (torvi_current ? " " : "*") + ") Loomsmith (" + loomsmith + " installation)\n" + "\n" +
           (message_format("insttypes_page_hdr1") % (torvi_current ? "Torvi" : "Loomsmith")).str() + ":\n\n" +
           (torvi_current ? types_list(3, {"Typical", "Full", "Custom"}, torvi)
                          : types_list(3, {"Full", "Custom"}, loomsmith));
}

} // namespace

// A number outside the list only redraws this page, with no message and no wait for Enter. In
// "2\n4\n1\n5\n6\nn\n", 2 turns to Loomsmith, 4 picks its Custom, 1 returns to Torvi, 5 picks its
// Custom, 6 is past the end and redraws, and n goes on.
TEST(TextInstTypes, Screens) {
    struct Case {
        const char* name;
        bool two;
        const char* input;
        int result;
        // Expected true after L alone. L and N both return 200, so this flag is what tells them
        // apart.
        bool view_components;
        std::string shown;
        // Expected for back and quit too: the page hands out its current choice however it is
        // left.
        DlgInstTypes::selection_t selection;
    } const cases[] = {
        {"one product, L", false, "2\n4\n0\nl\n", 200, true,
         one_product("Typical") + one_product("Full") + one_product("Full") + one_product("Full"),
         {{"torvi", "Full"}}},
        {"one product, N", false, "\n", 200, false, one_product("Typical"), {{"torvi", "Typical"}}},
        {"one product, P", false, "3\np\n", 201, false, one_product("Typical") + one_product("Custom"),
         {{"torvi", "Custom"}}},
        {"one product, letter not offered", false, "x\n\nq\n", 202, false,
         one_product("Typical") + message_shown("wizard_listed_only") + one_product("Typical"),
         {{"torvi", "Typical"}}},
        {"two products", true, "2\n4\n1\n5\n6\nn\n", 200, false,
         two_products(true, "Typical", "Full") + two_products(false, "Typical", "Full") +
             two_products(false, "Typical", "Custom") + two_products(true, "Typical", "Custom") +
             two_products(true, "Custom", "Custom") + two_products(true, "Custom", "Custom"),
         {{"torvi", "Custom"}, {"loomsmith", "Custom"}}},
        {"two products, L", true, "l\n", 200, true, two_products(true, "Typical", "Full"),
         {{"torvi", "Typical"}, {"loomsmith", "Full"}}},
    };
    std::unique_ptr<DlgMaker> maker(createTextDlgMaker());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InstTypes cat(c.two);
        Script script(c.input);
        // No build manager is passed: for these screens the page takes its products and types from
        // the component manager.
        std::unique_ptr<DlgInstTypes> page(maker->createInstTypes(nullptr, &cat.components));
        // Starts as the opposite of the expected value, so the page has to set the flag itself on
        // each way out; a leftover value would fail the check.
        page->view_components = !c.view_components;
        EXPECT_EQ(run_page(*page), c.result);
        EXPECT_EQ(page->view_components, c.view_components);
        EXPECT_EQ(script.out(), c.shown);
        EXPECT_EQ(script.rest(), "");
        EXPECT_EQ(page->selection, c.selection);
    }
}

TEST(TextInstTypes, NothingToChooseLeavesAtOnce) {
    Catalogue cat;
    ComponentManager components;
    // The q is bait: a page that read it would return 202. The result 200, the empty output and
    // the untouched input together show that the page passes on without asking.
    Script script("q\n");
    TextDlgInstTypes page(nullptr, &components);
    EXPECT_EQ(run_page(page), 200);
    EXPECT_EQ(script.out(), "");
    EXPECT_EQ(script.rest(), "q\n");
}

}  // namespace text_releases_test
}  // namespace
