// The rules behind the release, installation-type and component pages,
// over small catalogues and trees, with a scripted operator answering the
// questions they ask.
#include <functional>
#include <memory>
#include <string>

#include <boost/algorithm/string/join.hpp>
#include <gtest/gtest.h>

#include "catalogue/inst_types_data.h"
#include "tests/ui/console/console_script.h"
#include "tests/ui/console/page_fixture.h"
#include "ui/console/dialog.h"

namespace {
namespace page_rules_test {

using consoletest::error_of;
using consoletest::msg;
using consoletest::Script;
using pages::Catalogue;

namespace {

// The page's rules without a way of drawing it.
template <class Abstract>
struct Rules : Abstract {
    using Abstract::Abstract;
    // Lets the page be constructed in a test. The tests call the rules directly and never run the
    // page, so the value has no meaning.
    int run() override { return 0; }
};

// The page waits for Enter after such a message, so a case that expects one must supply a "\n" of
// its own in the input.
std::string message_shown(const std::string& text) {
    return "\n\n" + text + "\n" + msg("message_press_enter") + " ";
}

// No line end follows the yes/no prompt. When two questions come in a row, the second one's
// leading "\n" is all that parts them, and their expected texts can simply be joined.
std::string question_shown(const std::string& question) {
    return "\n" + question + "\n\n" + msg("yesno_bottom");
}

// Torvi 10.0 and 10.1, Loomsmith 5.0 and Dorvel 2.0; Torvi cannot go with
// Dorvel, and Torvi 10.1 works best with Loomsmith 6.0.
struct Releases : Catalogue {
    // The order of the release calls is the catalogue order, which selected() reports, so the ids
    // in a case must be listed in this order too. The incompatibility is declared on Torvi's side
    // alone.
    Releases() {
        torvi = product("torvi", "Torvi");
        torvi->incompatible_with = {"dorvel"};
        release(torvi, "10.0");
        release(torvi, "10.1")->best_with.emplace("loomsmith", "6.0");
        release(product("loomsmith", "Loomsmith"), "5.0");
        release(product("dorvel", "Dorvel"), "2.0");
    }
    // Sets the flags directly, without going through a page, so selections that the rules refuse
    // can be arranged as well. It adds to what is already selected, and each id must exist,
    // because the result of find is dereferenced at once.
    void select(const std::vector<std::string>& ids) {
        for (const std::string& id : ids) find(id)->selected = true;
    }
    // Builds a new page for each call, so what decides the answer is the state of the catalogue
    // and the repository, not an earlier page.
    bool leave() {
        Rules<DlgReleases> page(&sample.manager, &sample.repository);
        return page.canContinue();
    }
    // Both Torvi releases are made from this one object, which makes them two releases of the same
    // product.
    boost::shared_ptr<Product> torvi;
};

} // namespace

TEST(PageRules, LeavingTheReleasePage) {
    // The text brings its own leading "\n", so together with the one from question_shown a blank
    // line stands above the warning. It names the version wanted, 6.0, and the one selected, 5.0.
    const std::string warning =
        "\nTorvi 10.1 works better with Loomsmith 6.0, but Loomsmith 5.0 was selected\n\n" + msg("question_continue");
    // The message names the products without versions. Its closing "\n" and the one added by
    // message_shown leave a blank line above the prompt.
    const std::string incompatible =
        (message_format("err_incompatible_products") % "Torvi" % "Dorvel").str() + "\n";
    // The question names the installed release that is to be replaced, 10.0, and not the selected
    // 10.1.
    const std::string upgrade =
        msg("releases_upgrade_request1") + "Torvi 10.0" + msg("releases_upgrade_request2");
    struct Case {
        const char* name;
        const char* installed;  // Torvi's installed version
        std::vector<std::string> selected;
        // Everything the operator types. An empty input also proves that nothing is asked, since a
        // question that meets the end of input raises an error.
        const char* input;
        bool leaves;
        std::string shown;
    } const cases[] = {
        {"nothing selected", "", {}, "\n", false, message_shown(msg("releases_no_selected"))},
        {"new installation", "", {"torvi-10.1"}, "", true, ""},
        {"two new products", "", {"torvi-10.0", "loomsmith-5.0"}, "", true, ""},
        {"incompatible products", "", {"torvi-10.1", "dorvel-2.0"}, "\n", false, message_shown(incompatible)},
        {"warning, yes", "", {"torvi-10.1", "loomsmith-5.0"}, "y\n", true, question_shown(warning)},
        {"warning, no", "", {"torvi-10.1", "loomsmith-5.0"}, "n\n", false, question_shown(warning)},
        {"upgrade, yes", "10.0", {"torvi-10.1"}, "y\n", true, question_shown(upgrade)},
        {"upgrade, no", "10.0", {"torvi-10.1"}, "n\n", false, question_shown(upgrade)},
        {"installed release", "10.0", {"torvi-10.0"}, "", true, ""},
        // The upgrade is asked after the warning.
        {"warning, yes, upgrade, no", "10.0", {"torvi-10.1", "loomsmith-5.0"}, "y\nn\n", false,
         question_shown(warning) + question_shown(upgrade)},
        {"warning, yes, upgrade, yes", "10.0", {"torvi-10.1", "loomsmith-5.0"}, "y\ny\n", true,
         question_shown(warning) + question_shown(upgrade)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Releases cat;
        // The installation has to be recorded before calculate(), which decides the release
        // statuses from the repository. An empty version leaves Torvi uninstalled, and then
        // selecting 10.1 is a new installation without an upgrade question.
        if (*c.installed) cat.install("torvi", c.installed);
        cat.calculate();
        cat.select(c.selected);
        Script script(c.input);
        // Starts as the opposite of the expected answer, so a call that throws before assigning
        // cannot pass the comparison by chance.
        bool leaves = !c.leaves;
        EXPECT_EQ(error_of([&] { leaves = cat.leave(); }), "");
        EXPECT_EQ(leaves, c.leaves);
        EXPECT_EQ(script.out(), c.shown);
        // Input left over would mean that an expected question was not asked.
        EXPECT_EQ(script.rest(), "");
        // The selection stays whatever the outcome.
        EXPECT_EQ(cat.selected(), boost::algorithm::join(c.selected, " "));
    }
}

// These situations end in an error, unlike the refusals above, where the page explains itself and
// returns false.
TEST(PageRules, ReleasePageRefusals) {
    {
        SCOPED_TRACE("two releases of one product");
        Releases cat;
        cat.calculate();
        cat.select({"torvi-10.0", "torvi-10.1"});
        std::string classification;
        const std::string failure = error_of([&] { cat.leave(); }, &classification);
        // Only the class name is looked for, so the rest of the wording may change without
        // breaking the test.
        EXPECT_TRUE(testsupport::contains(failure, "DlgReleases")) << failure;
        EXPECT_EQ(classification, "3,1,1,3");
    }
    {
        SCOPED_TRACE("no repository");
        Releases cat;
        cat.calculate();
        cat.select({"torvi-10.1"});
        // The selection alone would be accepted, as the "new installation" case shows, so the
        // error comes from the null repository.
        Rules<DlgReleases> page(&cat.sample.manager, nullptr);
        std::string classification;
        EXPECT_NE(error_of([&] { page.canContinue(); }, &classification), "");
        // Only the first number of the classification is fixed here; the others are left open.
        EXPECT_EQ(classification.substr(0, 1), "3");
    }
    {
        SCOPED_TRACE("end of input at the question");
        Releases cat;
        // Torvi 10.0 installed and 10.1 selected leads to the upgrade question, and the empty
        // script then ends right at it.
        cat.install("torvi", "10.0");
        cat.calculate();
        cat.select({"torvi-10.1"});
        Script script("");
        EXPECT_EQ(error_of([&] { cat.leave(); }), consoletest::user_lost());
    }
}

TEST(PageRules, FirstInstallationTypes) {
    Catalogue cat;
    const pages::ReleasePtr torvi = cat.release(cat.product("torvi", "Torvi"), "10.1");
    const pages::ReleasePtr loom = cat.release(cat.product("loomsmith", "Loomsmith"), "5.0");
    ComponentManager components;
    // Loomsmith first: the selection follows the data, not the catalogue.
    components.instTypes().add(*loom->builds.front(), InstTypesData::InstType{"Typical", "", 0, {}});
    // For Torvi, "Full" is added before "Custom" and is therefore the type expected to be
    // preselected.
    components.instTypes().add(*torvi->builds.front(), InstTypesData::InstType{"Full", "", 1, {}});
    components.instTypes().add(*torvi->builds.front(), InstTypesData::InstType{"Custom", "", 2, {}});
    // A further type for a build already seen, added after another product's types, must neither
    // replace "Typical" nor give Loomsmith a second entry.
    components.instTypes().add(*loom->builds.front(), InstTypesData::InstType{"Full", "", 1, {}});
    // The types must be in place before this line, because the page makes its selection while it
    // is constructed. It does so from the component manager alone; the first argument is null.
    Rules<DlgInstTypes> page(nullptr, &components);
    const DlgInstTypes::selection_t expected = {{"loomsmith", "Typical"}, {"torvi", "Full"}};
    EXPECT_EQ(page.selection, expected);
    EXPECT_FALSE(page.view_components);

    // The lookup compares ids exactly and appends what it does not know.
    page.selectedType("torvi") = "Custom";
    // Even this read changes the selection: the unknown id gets an entry with an empty type, which
    // the next comparison expects at the end.
    EXPECT_EQ(page.selectedType("Torvi"), "");
    const DlgInstTypes::selection_t after = {{"loomsmith", "Typical"}, {"torvi", "Custom"}, {"Torvi", ""}};
    EXPECT_EQ(page.selection, after);

    // Without any installation types the page can still be made and simply has nothing selected.
    ComponentManager none;
    EXPECT_TRUE(Rules<DlgInstTypes>(nullptr, &none).selection.empty());
}

TEST(PageRules, ComponentPageMarksWhatANewInstallationNeeds) {
    struct Case {
        const char* name;
        int state;  // of the main component
        const char* checked;
    } const cases[] = {
        // The main component of a new installation is required, and what it
        // needs is checked.
        {"new installation", VcComponent::status_install, "base! web"},
        {"upgrade", VcComponent::status_upgrade, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Catalogue cat;
        const pages::ReleasePtr r = cat.release(cat.product("torvi", "Torvi"), "10.1");
        ComponentManager tree;
        // "web" stands after the component that requires it, so the requirement has to be found
        // further on in the tree. "mail" is needed by nobody and must stay unchecked.
        tree.nodes() = {pages::component(r, "mail", 1), pages::component(r, "base", c.state, false, {"web"}),
                        pages::component(r, "web", 1)};
        // The marking happens in the constructor, so the tree is examined without any further call
        // on the page.
        Rules<DlgComponents> page(&tree);
        EXPECT_EQ(pages::checked(tree), c.checked);
    }
    ComponentManager empty;
    // An empty tree is refused by the constructor itself, so no page comes into being.
    EXPECT_EQ(error_of([&] { Rules<DlgComponents> page(&empty); }), msg("err_binf3_nocomps2") + "\n");
}

TEST(PageRules, ChoosingAComponent) {
    // The dependants are listed in tree order, with "mail" found inside its sub-group. "php" is
    // checked too but does not require "web", so it is not named.
    const std::string uncheck_also =
        msg("components_uncheck_also") + "\n\nmail, dns\n\n" + msg("components_deselect_them");
    // "site" also requires "web", but that is already checked, so only the two missing components
    // are named.
    const std::string need_also = msg("components_need_also") + "\n\ncache, cron\n\n" + msg("components_select_them");
    const auto refusal = [](const char* key, const char* name) {
        return (message_format(key) % name).str() + "\n";
    };
    struct Case {
        const char* name;
        const char* chosen;
        const char* input;
        std::string shown;
        std::string failure;
        const char* checked;  // afterwards
        // Looked at only when a refusal is expected; left empty, it stands for the usual
        // "2,1,1,1".
        const char* classification = "";
    } const cases[] = {
        {"unchecking what nothing needs", "php", "", "", "", "base! web mail dns nginx"},
        {"dependants, yes", "web", "y\n", question_shown(uncheck_also), "", "base! php nginx"},
        {"dependants, no", "web", "n\n", question_shown(uncheck_also), "", "base! web php mail dns nginx"},
        {"requirements, yes", "site", "y\n", question_shown(need_also), "",
         "base! web php site cache cron mail dns nginx"},
        {"requirements, no", "site", "n\n", question_shown(need_also), "", "base! web php mail dns nginx"},
        {"checking what needs nothing", "spam", "", "", "", "base! web php spam mail dns nginx"},
        // Choosing an up-to-date member selects it and clears its group.
        {"up-to-date radio member", "apache", "", "", "", "base! web php mail dns apache"},
        {"up-to-date plain component", "ftp", "", "", refusal("err_comp_instalr", "ftp"),
         "base! web php mail dns nginx"},
        {"required component", "base", "", "", refusal("err_comp_required", "torvi/base"),
         "base! web php mail dns nginx"},
        {"unavailable component", "broken", "", "", refusal("err_comp_notavail", "torvi/broken"),
         "base! web php mail dns nginx", "1,1,1,2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Catalogue cat;
        const pages::ReleasePtr r = cat.release(cat.product("torvi", "Torvi"), "10.1");
        using pages::component;
        ComponentManager tree;
        // State 1 can be installed, 3 is up to date and 4 is unavailable. The sub-group and the
        // radio group put some components one level deeper, so the rules must reach through both.
        tree.nodes() = {component(r, "base", 1),
                        component(r, "web", 1),
                        component(r, "php", 1),
                        component(r, "site", 1, false, {"web", "cache", "cron"}),
                        component(r, "cache", 1),
                        component(r, "cron", 1),
                        component(r, "spam", 1),
                        component(r, "ftp", 3),
                        component(r, "broken", 4),
                        pages::sub(r, "mailers", {component(r, "mail", 1, false, {"web"})}),
                        component(r, "dns", 1, false, {"web"}),
                        pages::radio(r, "server", {component(r, "apache", 3), component(r, "nginx", 1)})};
        Rules<DlgComponents> page(&tree);
        // The page comes first, because its constructor marks "base" as required. The other five
        // are then checked directly, without the questions that choosing them on the page could
        // ask.
        for (const char* name : {"web", "php", "mail", "dns", "nginx"}) pages::find(tree, name)->setChecked(true);
        // Stops the case if the starting point is wrong, since every expected result is a change
        // from exactly this set.
        ASSERT_EQ(pages::checked(tree), "base! web php mail dns nginx");

        Script script(c.input);
        std::string classification;
        // Choosing toggles: "web" is checked, so with "y" it goes together with "mail" and "dns",
        // leaving "base! php nginx". With "n" nothing changes, not even "web" itself.
        EXPECT_EQ(error_of([&] { page.changeSelection(pages::find(tree, c.chosen)); }, &classification), c.failure);
        if (!c.failure.empty()) {
            EXPECT_EQ(classification, *c.classification ? c.classification : "2,1,1,1");
        }
        EXPECT_EQ(script.out(), c.shown);
        EXPECT_EQ(script.rest(), "");
        EXPECT_EQ(pages::checked(tree), c.checked);
    }
}

}  // namespace page_rules_test
}  // namespace
