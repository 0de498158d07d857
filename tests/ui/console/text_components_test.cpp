// The console components page on scripted input: numbering, the views of
// one and of several products, sub-groups and the selection commands.
#include "ui/console/text_components.h"

#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/ui/console/console_script.h"
#include "tests/ui/console/page_fixture.h"
#include "ui/console/dlg_maker.h"

namespace {
namespace text_components_test {

using consoletest::error_of;
using consoletest::msg;
using consoletest::Script;
using pages::component;

namespace {

// The value run_page() gives back when run() throws. It differs from 200, 201 and 202, the results
// the cases expect, so a page that fails also fails the check on its result.
const int no_result = 0;

// The form a header takes when the screen is not cleared: five line ends stand in for the
// clearing, then come the title and a rule of 79 signs.
std::string header(const std::string& title) {
    return "\n\n\n\n\n" + title + "\n" + std::string(79, '=') + "\n\n";
}

// The operator's answer is not part of the output, so in a transcript the next screen follows
// directly after the trailing space.
std::string message_shown(const std::string& text) {
    return "\n\n" + text + "\n" + msg("message_press_enter") + " ";
}

std::string count(int selected, int total) {
    return (message_format("components_page_num_selected") % selected % total).str();
}

// `top` is whatever precedes the body: the header alone for one product, the header and the
// product list for several. `groups` only chooses between the two toggle texts.
std::string main_view(const std::string& top, const std::string& name, const std::string& nodes, bool groups) {
    return top + "\n" + (message_format("components_page_body2") % name).str() + "\n\n" + nodes + "\n" +
           msg("components_page_bottom_head_main") +
           msg(groups ? "components_page_bottom_toggle_groups" : "components_page_bottom_toggle_components") +
           msg("components_page_bottom_bottom_main");
}

// A group's title is built from components_page_hdr even where the main view of a single product
// uses components_page_hdr1, and its body text takes no name.
std::string group_view(const std::string& name, const std::string& nodes, bool groups) {
    return header(msg("components_page_hdr") + " / " + name) + msg("components_page_body3") + "\n\n" + nodes +
           "\n" + msg("components_page_bottom_head_group") +
           msg(groups ? "components_page_bottom_toggle_groups" : "components_page_bottom_toggle_components") +
           msg("components_page_bottom_bottom_group");
}

// Torvi 10.1 and Loomsmith 5.0 selected, Dorvel 2.0 not. Torvi's tree: a
// main component that needs web and mail, a legacy component, one to
// upgrade, a sub-group with a nested one, a radio group with a legacy
// member, an up-to-date component; Loomsmith has two plain components.
struct Tree : pages::Catalogue {
    // The two products' components are deliberately interleaved: the page has to pick out those of
    // the current product and number them without gaps. The number after the name is the install
    // state: 1 for a component that can be chosen freely, 2 for one to upgrade, 3 for one that is
    // up to date.
    Tree() {
        torvi = release(product("torvi", "Torvi"), "10.1");
        loomsmith = release(product("loomsmith", "Loomsmith"), "5.0");
        release(product("dorvel", "Dorvel"), "2.0");
        torvi->selected = loomsmith->selected = true;
        components.nodes() = {
            component(torvi, "base", 1, false, {"web", "mail"}),
            component(torvi, "web", 1),
            component(torvi, "old", 1, true),
            component(loomsmith, "loom", 1),
            component(torvi, "upd", 2),
            pages::sub(torvi, "extras", {component(torvi, "mail", 1), pages::sub(torvi, "deep", {component(torvi, "spam", 1)})}),
            pages::radio(torvi, "server", {component(torvi, "apache", 1, true), component(torvi, "nginx", 1)}),
            component(torvi, "ftp", 3),
            component(loomsmith, "loomx", 1),
            component(torvi, "zone", 1),
        };
    }
    pages::ReleasePtr torvi, loomsmith;
    ComponentManager components;
};

// The legacy component "old" has no line here and is left out of the total of 9, while the legacy
// radio member apache is listed. The "server" heading has no "  ." and so takes no number; counted
// from 1, its members are 5 and 6, ftp is 7 and zone 8. The "//" is part of the text shown.
const std::string torvi_nodes = "  .  *  base text\n"
                                "  . [*] web text\n"
                                "  . [*] upd text\n"
                                "  . [.] <+> extras text // 1 of 2 components selected\n"
                                "\n  server text\n"
                                "  . ( ) apache text\n"
                                "  . ( ) nginx text\n"
                                "\n"
                                "  . [=] ftp text\n"
                                "  . [ ] zone text\n";

// (The toggle text looks at every top-level node, whatever its product.)

// The node lines with their numbers from `first`: each "  ." gets the next.
std::string numbered(std::string lines, int first) {
    // Only the two blanks before the dot are replaced, so the text keeps its length and the
    // columns stay aligned: "  . [*] web" becomes " 2. [*] web". The search goes on from the dot,
    // behind the number just written.
    for (std::string::size_type at = lines.find("  ."); at != std::string::npos; at = lines.find("  .", at)) {
        std::string n = std::to_string(first++);
        // Padding to two characters matches the two blanks being replaced: 9 becomes " 9", 10
        // stays as it is.
        if (n.size() < 2) n = " " + n;
        lines.replace(at, 2, n);
        at += 2;
    }
    return lines;
}

// With one product there is no product list, so the nodes are numbered from 1, and the name and
// the count move into the title.
std::string single_torvi() {
    return main_view(header(msg("components_page_hdr1") + "Torvi " + count(4, 9)), "Torvi", numbered(torvi_nodes, 1),
                     true);
}

// The products take numbers 1 and 2, so the nodes start at 3 whichever product is current. Both
// counts stay the same, because changing the current product selects nothing.
std::string two_products(bool torvi_current) {
    const std::string top = header(msg("components_page_hdr")) + msg("components_page_body1") + "\n\n" + "1. (" +
                            (torvi_current ? "*" : " ") + ") Torvi  ........ " + count(4, 9) + "\n2. (" +
                            (torvi_current ? " " : "*") + ") Loomsmith  ........ " + count(0, 2) + "\n";
    return torvi_current ? main_view(top, "Torvi", numbered(torvi_nodes, 3), true)
                         : main_view(top, "Loomsmith", numbered("  . [ ] loom text\n  . [ ] loomx text\n", 3), true);
}

// The nested group "deep" is what makes the toggle text speak of groups here; deep_view() holds a
// plain component only and gets the other text.
std::string extras_view() {
    return group_view("extras", " 1. [*] mail text\n 2. [ ] <+> deep text // 0 of 1 components selected\n", true);
}

std::string deep_view() {
    return group_view("deep", " 1. [ ] spam text\n", false);
}

// The result is assigned inside the lambda, so it stays no_result if run() throws. The expectation
// is not fatal: the caller goes on and compares its output as well.
int run_page(Dialog& page) {
    int result = no_result;
    EXPECT_EQ(error_of([&] { result = page.run(); }), "");
    return result;
}

} // namespace

TEST(TextComponents, Screens) {
    const std::string no_item = message_shown(msg("wizard_no_item_num"));
    const std::string listed_only = message_shown(msg("wizard_listed_only"));
    const std::string extras = extras_view();
    const std::string deep = deep_view();
    // The added line end belongs to the error text itself and leaves a blank line before the Enter
    // prompt. This message names the component with its product, the one for an installed
    // component by its name alone.
    const std::string required = message_shown((message_format("err_comp_required") % "torvi/base").str() + "\n");
    const std::string installed = message_shown((message_format("err_comp_instalr") % "ftp").str() + "\n");
    struct Case {
        const char* name;
        std::set<std::string> products;
        // A refused choice shows a message that waits for one character, so the inputs give an
        // empty line after it. In "nested groups", 4 opens extras, 2 opens deep, L returns to
        // extras, P is refused, one empty line answers that message, the next closes extras, and Q
        // ends the page from the main view.
        const char* input;
        // The three ways out: 200 for going on with an empty line, 201 for P and 202 for Q.
        int result;
        // The whole transcript in order. With two products the page starts on Loomsmith although
        // Torvi is listed first, so 1 and then 2 draw the Loomsmith, Torvi and Loomsmith views.
        std::string shown;
    } const cases[] = {
        {"one product", {"torvi"}, "q\n", 202, single_torvi()},
        {"two products", {"torvi", "loomsmith"}, "1\n2\np\n", 201,
         two_products(false) + two_products(true) + two_products(false)},
        {"numbers outside the list", {"torvi"}, "0\n\n9\n\n-3\n\nq\n", 202,
         single_torvi() + no_item + single_torvi() + no_item + single_torvi() + no_item + single_torvi()},
        {"refused choices are shown", {"torvi"}, "1\n\n7\n\nq\n", 202,
         single_torvi() + required + single_torvi() + installed + single_torvi()},
        // L closes the innermost group only; Enter closes one too; P is
        // not offered in a group.
        {"nested groups", {"torvi"}, "4\n2\nl\np\n\n\nq\n", 202,
         single_torvi() + extras + deep + extras + listed_only + extras + single_torvi()},
        {"quit in a group", {"torvi"}, "4\nq\n", 202, single_torvi() + extras},
        {"letters not offered", {"torvi"}, "l\n\nq\n", 202, single_torvi() + listed_only + single_torvi()},
        {"next", {"torvi"}, "\n", 200, single_torvi()},
    };
    std::unique_ptr<DlgMaker> maker(createTextDlgMaker());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The commands change the tree, so each case needs a new one; the page works on pointers
        // into it and has to go first, which the order of declaration ensures.
        Tree tree;
        std::unique_ptr<DlgComponents> page(maker->createComponents(&tree.components, &tree.sample.manager));
        // The set must be filled before run(), which fails on an empty one.
        page->products = c.products;
        Script script(c.input);
        EXPECT_EQ(run_page(*page), c.result);
        EXPECT_EQ(script.out(), c.shown);
        // Nothing may be left over: a page that stopped early would leave lines unread even if its
        // screens matched so far.
        EXPECT_EQ(script.rest(), "");
    }
}

TEST(TextComponents, SelectionCommands) {
    struct Case {
        const char* name;
        std::set<std::string> products;
        const char* input;
        // The checked components in tree order, across both products; base carries a "!" in each
        // case. In "toggling", 3 unchecks upd, 8 checks zone and 6 checks nginx. In "choosing in
        // both products", 3 is loom, 1 changes to Torvi and 5 is then upd, since Torvi's nodes
        // also start at 3.
        const char* checked;
    } const cases[] = {
        {"as made", {"torvi"}, "q\n", "base! web upd mail"},
        {"toggling", {"torvi"}, "3\n8\n6\nq\n", "base! web mail nginx zone"},
        {"radio member", {"torvi"}, "6\n5\nq\n", "base! web upd mail apache"},
        // D in the main view checks again what the required ones need.
        {"D in the main view", {"torvi"}, "d\nq\n", "base! web mail"},
        {"A in the main view", {"torvi"}, "a\nq\n", "base! web upd mail spam nginx ftp zone"},
        {"A, then D", {"torvi"}, "a\nd\nq\n", "base! web mail"},
        // In a group only its members change, and nothing is re-marked.
        {"D in a group", {"torvi"}, "4\nd\nq\n", "base! web upd"},
        {"A in a group", {"torvi"}, "4\na\nq\n", "base! web upd mail spam"},
        {"A in a nested group", {"torvi"}, "4\n2\na\nq\n", "base! web upd mail spam"},
        {"A for the current product", {"torvi", "loomsmith"}, "a\nq\n", "base! web loom upd mail loomx"},
        {"choosing in both products", {"torvi", "loomsmith"}, "3\n1\n5\nq\n", "base! web loom mail"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree tree;
        TextDlgComponents page(&tree.components, &tree.sample.manager);
        page.DlgComponents::products = c.products;
        Script script(c.input);
        EXPECT_EQ(run_page(page), 202);
        // The tree itself is compared after Q, so the choices made on the page are still in it
        // when the operator quits.
        EXPECT_EQ(pages::checked(tree.components), c.checked);
        EXPECT_EQ(script.rest(), "");
    }
}

// A component that is already up to date does not count as a choice: base is in the total of 2 but
// not among the selected, and going on is refused until web is checked.
TEST(TextComponents, LeavingNeedsAComponent) {
    pages::Catalogue cat;
    const pages::ReleasePtr torvi = cat.release(cat.product("torvi", "Torvi"), "10.1");
    torvi->selected = true;
    ComponentManager components;
    components.nodes() = {component(torvi, "base", 3), component(torvi, "web", 1)};
    TextDlgComponents page(&components, &cat.sample.manager);
    page.DlgComponents::products = {"torvi"};
    // Only the count and the mark of web differ between the screens. The last argument is false
    // because no top-level node here is a group.
    const auto screen = [](int selected, char web) {
        return main_view(header(msg("components_page_hdr1") + "Torvi " + count(selected, 2)), "Torvi",
                         std::string(" 1. [=] base text\n 2. [") + web + "] web text\n", false);
    };
    // The first empty line tries to go on and is refused, the second answers the message, 2 checks
    // web, and the last one leaves with 200.
    Script script("\n\n2\n\n");
    EXPECT_EQ(run_page(page), 200);
    EXPECT_EQ(script.out(), screen(0, ' ') + message_shown(msg("components_atleast_one")) + screen(0, ' ') +
                                screen(1, '*'));
}

TEST(TextComponents, EverythingInstalled) {
    pages::Catalogue cat;
    const pages::ReleasePtr torvi = cat.release(cat.product("torvi", "Torvi"), "10.1");
    torvi->selected = true;
    ComponentManager components;
    // The only other component sits in a sub-group, so the page has to look inside groups to find
    // that nothing is left to install.
    components.nodes() = {component(torvi, "base", 3),
                          pages::sub(torvi, "extras", {component(torvi, "mail", 3)})};
    TextDlgComponents page(&components, &cat.sample.manager);
    page.DlgComponents::products = {"torvi"};
    Script script("n\n");
    EXPECT_EQ(run_page(page), 202);
    EXPECT_EQ(script.out(), "\n" + msg("components_allready_installed") + "\n");
    // The page ended without asking: the line is still unread, and the result is 202 although no Q
    // was typed.
    EXPECT_EQ(script.rest(), "n\n");
}

TEST(TextComponents, InternalErrors) {
    std::string classification;
    {
        SCOPED_TRACE("no selected release");
        Tree tree;
        // Without a selected release it is already the constructor that throws. In the two blocks
        // below the page is built without error and run() is what fails.
        tree.torvi->selected = tree.loomsmith->selected = false;
        const std::string failure =
            error_of([&] { TextDlgComponents page(&tree.components, &tree.sample.manager); }, &classification);
        EXPECT_TRUE(testsupport::contains(failure, "TextDlgComponents")) << failure;
        EXPECT_EQ(classification, "3,1,1,3");
    }
    {
        SCOPED_TRACE("empty product set");
        Tree tree;
        TextDlgComponents page(&tree.components, &tree.sample.manager);
        // A "q" is ready so that a page which wrongly came up would end at once by command, and
        // the check for an error would then fail.
        Script script("q\n");
        EXPECT_TRUE(testsupport::contains(error_of([&] { page.run(); }, &classification), "TextDlgComponents"));
        EXPECT_EQ(script.out(), "");
    }
    {
        SCOPED_TRACE("a product set without a listed product");
        Tree tree;
        TextDlgComponents page(&tree.components, &tree.sample.manager);
        // Dorvel has a release, but it is not selected and has no component in the tree, so a set
        // that is not empty can still leave nothing to show.
        page.DlgComponents::products = {"dorvel"};
        Script script("q\n");
        EXPECT_TRUE(testsupport::contains(error_of([&] { page.run(); }, &classification), "TextDlgComponents"));
        EXPECT_EQ(classification, "3,1,1,3");
    }
}

}  // namespace text_components_test
}  // namespace
