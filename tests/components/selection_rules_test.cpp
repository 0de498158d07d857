// The selection rules: select and deselect all, a product made required,
// marking by names, propagation of needs, the dependency queries, upgrade
// marking and requirement pairs.
#include "components/selection_rules.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "messages/messages.h"
#include "tests/components/tree_builders.h"

namespace {
namespace selection_rules_test {

using namespace fixture;

namespace {

// Each test closes the block that holds the marker before reading the log: the warning about unmet
// names is written when the marker goes out of scope, also when an exception unwinds it.
typedef ComponentManager::MarkSpecifiedNamesComponents MarkNames;

// Joins the selection in the order getSelection() gives it, with a space after each name, so one
// string comparison checks both the members and their order. Two checked components give "torvi/b
// other/d " and none give an empty string.
std::string checkedNames(const ComponentManager& manager) {
    std::string out;
    for (const std::string& name : manager.getSelection()) out += name + " ";
    return out;
}

// Builds the expected text from the same message table the code under test uses, so a reworded
// message does not break the tests. The newline ends the text of a thrown error.
std::string formatted(const char* key, const std::string& name) {
    return (message_format(key) % name).str() + "\n";
}

// ------------------------------------------------------------ setAllChecked

enum Kind { plain, member, nested };

// One row of the table below. The radio member y has state 1 in every row, so expectY turns true
// only where the group passes over its default x.
struct AllCase {
    bool value;
    Kind kind;        // x alone, x as the first member of a radio group {x, y}
                      // (default x), or x inside a sub-group
    bool legacy;
    int state;
    bool required;    // x required beforehand (and so checked)
    // The product handed to setAllChecked. Component x belongs to torvi, so the rows with "other"
    // must leave it exactly as it was.
    const char* product;
    bool expectX;
    bool expectY;     // the other radio member (always unchecked elsewhere)
};

TEST(SelectionRules, SetAllCheckedTable) {
    const AllCase cases[] = {
        // Selecting all: x starts unchecked unless required.
        {true, plain, false, 1, false, "", true, false},
        {true, plain, false, 2, false, "torvi", true, false},
        {true, plain, false, 3, false, "", true, false},
        {true, plain, true, 1, false, "", false, false},
        {true, plain, false, 4, false, "", false, false},
        {true, plain, false, 1, false, "other", false, false},
        {true, plain, false, 1, true, "", true, false},
        {true, nested, false, 1, false, "torvi", true, false},
        {true, nested, true, 1, false, "", false, false},
        {true, nested, false, 4, false, "", false, false},
        {true, nested, false, 1, false, "other", false, false},
        // The group's default; a legacy default gives way to the first
        // member that is not legacy; an unavailable one leaves the group.
        {true, member, false, 1, false, "", true, false},
        {true, member, true, 1, false, "", false, true},
        {true, member, false, 4, false, "", false, false},
        {true, member, false, 1, false, "other", false, false},
        // Deselecting all: x starts checked.
        {false, plain, false, 1, false, "", false, false},
        {false, plain, false, 3, false, "torvi", false, false},
        {false, plain, true, 1, false, "", true, false},
        {false, plain, false, 4, false, "", true, false},
        {false, plain, false, 1, true, "", true, false},
        {false, plain, false, 1, false, "other", true, false},
        {false, nested, false, 2, false, "", false, false},
        {false, nested, true, 2, false, "", true, false},
        {false, nested, false, 1, true, "torvi", true, false},
        // A checked member is unchecked, legacy or not.
        {false, member, false, 1, false, "", false, false},
        {false, member, true, 1, false, "", false, false},
        {false, member, false, 4, false, "", true, false},
        {false, member, false, 1, true, "", true, false},
        {false, member, false, 1, false, "other", true, false},
    };
    for (const AllCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "value " << c.value << " kind " << c.kind << " legacy " << c.legacy
                                        << " state " << c.state << " required " << c.required << " product '"
                                        << c.product << "'");
        Catalogue cat;
        // State 1 here, whatever the row says: setChecked(true) refuses an unavailable component,
        // so x has to be checked first and given the row's state afterwards.
        Comp x = with_state(cat.component("x"), 1, c.legacy);
        Comp y = with_state(cat.component("y"), 1);
        // setRequired() also checks x, which is why the deselecting rows with a required x still
        // expect it checked.
        if (c.required) x->setRequired();
        if (!c.value) x->setChecked(true);
        // Changing the state leaves the check mark alone. The row {false, plain, false, 4} thus
        // starts with a checked but unavailable x, and deselecting passes over it.
        x->setStatus(c.state);

        ComponentManager manager;
        // Only the radio case puts y into the tree. In the other two it stays outside the manager
        // and must remain unchecked.
        if (c.kind == plain) manager.nodes() = {x};
        if (c.kind == member) manager.nodes() = {radio(cat, "r", {x, y}, "x")};
        // Two nested sub-groups, so a walk that descends just one level would miss x.
        if (c.kind == nested) manager.nodes() = {sub(cat, "s", {sub(cat, "t", {x})})};
        // A static call on a range of nodes: the manager only holds the tree here, and its own
        // product or selection state plays no part in the call.
        ComponentManager::setAllChecked(manager.nodes().begin(), manager.nodes().end(), c.value, c.product);
        EXPECT_EQ(x->isChecked(), c.expectX);
        EXPECT_EQ(y->isChecked(), c.expectY);
        // Selecting or deselecting everything must not alter the required flag, in whichever
        // direction the check mark moved.
        EXPECT_EQ(x->isRequired(), c.required);
    }
}

TEST(SelectionRules, SetAllCheckedOnRadioGroupsPicksOneMember) {
    Catalogue cat;
    // Nothing checked: the last installed member that is not legacy.
    Comp a = with_state(cat.component("a"), 3), b = with_state(cat.component("b"), 2),
         c = with_state(cat.component("c"), 2, true), d = with_state(cat.component("d"), 1);
    ComponentManager manager;
    // The default d loses to b. Going back from the end, d is not installed (state 1), c is
    // installed but legacy, and b (state 2) is the next that fits, ahead of a.
    manager.nodes() = {radio(cat, "r", {a, b, c, d}, "d")};
    ComponentManager::setAllChecked(manager.nodes().begin(), manager.nodes().end(), true, "");
    EXPECT_EQ(checkedNames(manager), "torvi/b ");
    // Selecting again keeps the checked member.
    ComponentManager::setAllChecked(manager.nodes().begin(), manager.nodes().end(), true, "");
    EXPECT_EQ(checkedNames(manager), "torvi/b ");
    // Deselecting clears the checked member and does not fall back to another one, so the group
    // ends up empty.
    ComponentManager::setAllChecked(manager.nodes().begin(), manager.nodes().end(), false, "");
    EXPECT_EQ(checkedNames(manager), "");
}

TEST(SelectionRules, SetAllCheckedRefusesNodesItDoesNotKnow) {
    // A node that is neither a component nor one of the groups. Its product is torvi, so it passes
    // the product filter for torvi and reaches the point where the kind of node matters.
    class Stranger : public VcCompNode {
    public:
        char getMarkChar() const override { return ' '; }
        std::string getTitle() const override { return ""; }
        std::string getProductName() const override { return "torvi"; }
    };
    Catalogue cat;
    // A missing node is refused before anything asks it for its product; a
    // stranger of another product is passed over like any node.
    for (const std::string product : {"", "torvi", "other"}) {
        // Node() is a null pointer. With three products and two odd nodes there are six
        // combinations, and only the stranger under "other" gets through without an error.
        for (Node odd : {Node(), Node(new Stranger)}) {
            SCOPED_TRACE(product + (odd ? " stranger" : " null"));
            Comp a = with_state(cat.component("a"), 1);
            ComponentManager manager;
            // The ordinary component stands before the odd node, so the test can show how far the
            // walk came before the refusal.
            manager.nodes() = {a, odd};
            const bool refused = !odd || product != "other";
            try {
                ComponentManager::setAllChecked(manager.nodes().begin(), manager.nodes().end(), true, product);
                EXPECT_FALSE(refused);
            } catch (const error& e) {
                EXPECT_TRUE(refused);
                // The message is compared whole, revision and line number included, so a null node
                // and a stranger must be refused with the very same text.
                EXPECT_EQ(e.message(), "An internal error occured in velocamp, rev.300417 ComponentManager, line 815.\n");
            }
            // What came before stays selected.
            EXPECT_EQ(a->isChecked(), product != "other");
        }
    }
}

// ------------------------------------------------------- markAllAsRequired

TEST(SelectionRules, MarkAllAsRequiredLeavesTheLastRadioMemberChecked) {
    // Two catalogues make two products. The component f of the second one shows that the product
    // filter holds.
    Catalogue cat, other("other");
    Comp k = with_state(cat.component("K"), 1), l = with_state(cat.component("L"), 1);
    Comp plainOne = with_state(cat.component("p"), 3), foreign = with_state(other.component("f"), 1);
    ComponentManager manager;
    manager.nodes() = {plainOne, foreign, radio(cat, "r", {k, l}, "K")};
    // The group is walked in order: k is marked first, then l, and checking l clears the mark of
    // k. The required flag of k is not taken back, so required does not imply checked inside a
    // radio group.
    manager.markAllAsRequired("torvi");
    EXPECT_TRUE(k->isRequired());
    EXPECT_FALSE(k->isChecked());
    EXPECT_TRUE(l->isRequired() && l->isChecked());
    EXPECT_TRUE(plainOne->isRequired() && plainOne->isChecked());
    EXPECT_FALSE(foreign->isChecked() || foreign->isRequired());
    // Checking a sibling unchecks a required member all the same.
    k->setChecked(true);
    EXPECT_FALSE(l->isChecked());
    EXPECT_TRUE(l->isRequired());

    // Every product; an unavailable component ends the walk.
    Comp first = with_state(cat.component("first"), 1), broken = with_state(cat.component("broken"), 4),
         after = with_state(cat.component("after"), 1);
    // The same manager gets a new tree. The unavailable component stands in the middle, so the
    // marks on either side of it show where the walk stopped.
    manager.nodes() = {first, broken, after};
    try {
        manager.markAllAsRequired("");
        ADD_FAILURE() << "no error";
    } catch (const error& e) {
        EXPECT_EQ(e.message(), formatted("err_comp_notavail", "torvi/broken"));
    }
    // Nothing is rolled back on an error: what was marked before the unavailable component stays
    // marked, and what follows it is untouched.
    EXPECT_TRUE(first->isRequired());
    EXPECT_FALSE(after->isChecked());
}

// ------------------------------------------------------- marking by names

struct NamesCase {
    const char* what;
    std::vector<std::string> names;
    const char* product;
    // 0 checks the named components, 1 unchecks them.
    int mode;
    const char* checkedBefore;  // a component to check first, or ""
    const char* expectChecked;
    const char* expectWarning;  // the whole level-0 line, or "" for none
};

TEST(SelectionRules, MarkSpecifiedNamesTable) {
    // a, b up to date, c unavailable, radio group r {x, y} with default y,
    // and d of another product.
    const NamesCase cases[] = {
        {"met, up to date and unavailable", {"a", "b", "c"}, "", 0, "", "torvi/a ", ""},
        {"a name twice and one unmet", {"a", "zz", "a"}, "", 0, "", "torvi/a ",
         "Warning: following component(s) not found: 'zz'\n"},
        {"another product's name stays unmet", {"zz", "d", "a"}, "torvi", 0, "", "torvi/a ",
         "Warning: following component(s) not found in product torvi: 'd' 'zz'\n"},
        {"every product", {"d"}, "", 0, "", "other/d ", ""},
        {"empty list", {}, "torvi", 0, "", "", ""},
        {"group checks its default", {"r"}, "", 0, "", "torvi/y ", ""},
        {"group with a checked member stays", {"r"}, "torvi", 0, "x", "torvi/x ", ""},
        {"group and a member", {"x", "r"}, "", 0, "", "torvi/x ", ""},
        {"uncheck a group without a checked member", {"r"}, "", 1, "", "", ""},
        {"uncheck a group's checked member", {"r"}, "", 1, "x", "", ""},
        {"uncheck a component", {"a"}, "", 1, "a", "", ""},
        {"uncheck in another product", {"a"}, "other", 1, "a", "torvi/a ",
         "Warning: following component(s) not found in product other: 'a'\n"},
    };
    for (const NamesCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Check marks live in the components themselves, so every case builds its own to start
        // from a clear tree.
        Catalogue cat, other("other");
        Comp a = with_state(cat.component("a"), 1), b = with_state(cat.component("b"), 3),
             cc = with_state(cat.component("c"), 4), x = with_state(cat.component("x"), 1),
             y = with_state(cat.component("y"), 1), d = with_state(other.component("d"), 1);
        ComponentManager manager;
        // The tree order decides the order of the selection, not the order of the names. Both
        // products sit in one tree, so a case without a product filter can reach d.
        manager.nodes() = {a, b, cc, d, radio(cat, "r", {x, y}, "y")};
        if (std::string(c.checkedBefore) == "a") a->setChecked(true);
        if (std::string(c.checkedBefore) == "x") x->setChecked(true);

        LogCapture log;
        // At level 0 only the warning is captured. Without this, the first case would also log
        // that b and c were skipped.
        Log::file_level = 0;
        {
            // A name counts as met once a component or group of the right product bears it, even
            // if that component is then skipped, like b and c. The unmet rest is listed sorted:
            // {"zz", "d", "a"} for torvi leaves 'd' 'zz'.
            MarkNames mark(&manager, c.product, c.names, c.mode);
            manager.accept(mark);
        }
        // Naming both x and its group r gives x alone. The default y is checked only if the group
        // would otherwise have no checked member.
        EXPECT_EQ(checkedNames(manager), c.expectChecked);
        EXPECT_EQ(log.text(), c.expectWarning);
    }
}

TEST(SelectionRules, MarkSpecifiedNamesLogsSkippedComponents) {
    Catalogue cat;
    ComponentManager manager;
    manager.nodes() = {with_state(cat.component("b"), 3), with_state(cat.component("c"), 4)};
    LogCapture log;
    {
        // Both names are found, so no warning follows the two skip lines. The level is left as it
        // is here, because level 0 would suppress those lines.
        MarkNames mark(&manager, "", {"b", "c"}, 0);
        manager.accept(mark);
    }
    EXPECT_EQ(log.text(), " skip component b: already up2date\n skip component c: not available\n");
    EXPECT_EQ(checkedNames(manager), "");
}

TEST(SelectionRules, MarkSpecifiedNamesWarnsWhenAnErrorLeavesTheScope) {
    Catalogue cat;
    Comp a = with_state(cat.component("a"), 1), x = with_state(cat.component("x"), 1),
         y = with_state(cat.component("y"), 1);
    // A required component named itself, or as the checked member of a
    // named group, refuses to be unchecked.
    for (const char* named : {"a", "r"}) {
        SCOPED_TRACE(named);
        ComponentManager manager;
        // The component "late" stands behind both the required component and the group, so the
        // error strikes before the walk gets there.
        manager.nodes() = {a, radio(cat, "r", {x, y}, "y"), with_state(cat.component("late"), 1)};
        a->setRequired();
        x->setRequired();
        LogCapture log;
        Log::file_level = 0;
        try {
            // Mode 1 unchecks. Naming "r" reaches x through the group, since x is its checked
            // member after setRequired().
            MarkNames mark(&manager, "torvi", {named, "late", "zz"}, 1);
            manager.accept(mark);
            ADD_FAILURE() << "no error";
        } catch (const error& e) {
            // The error names the component that refused, not the name that was asked for: "r"
            // yields torvi/x.
            EXPECT_EQ(e.message(), formatted("err_comp_required", std::string("torvi/") + (*named == 'a' ? "a" : "x")));
            EXPECT_EQ(e.e_class, 2);
        }
        // The warning still appears, written while the exception leaves the inner block. It lists
        // "late" although the tree holds it, because the walk never reached it. The name that
        // caused the error is already met and is not listed.
        EXPECT_EQ(log.text(), "Warning: following component(s) not found in product torvi: 'late' 'zz'\n");
    }
}

// ------------------------------------------------------------- propagation

TEST(SelectionRules, PropagationIsOnePassInTreeOrder) {
    // K needs L and L needs M. Only the order of the three in the tree differs between the cases,
    // and with it the result.
    struct Case {
        std::vector<std::string> order;
        const char* expect;
    } cases[] = {
        {{"K", "L", "M"}, "torvi/K torvi/L torvi/M "},
        {{"M", "L", "K"}, "torvi/L torvi/K "},
    };
    for (const Case& c : cases) {
        for (bool required : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.order.front() << " required " << required);
            Catalogue cat;
            std::map<std::string, Comp> made = {{"K", needing(cat, "K", 1, {"L"})},
                                                {"L", needing(cat, "L", 1, {"M"})},
                                                {"M", needing(cat, "M", 1)}};
            ComponentManager manager;
            // In the order M, L, K the walk passes M and L while they are unchecked. K then checks
            // L, but L is already behind, so M stays unchecked. In the order K, L, M each newly
            // checked component is still ahead and passes its own need on.
            for (const std::string& name : c.order) manager.nodes().push_back(made[name]);
            if (required)
                made["K"]->setRequired();
            else
                made["K"]->setChecked(true);
            LogCapture log;
            if (required) {
                ComponentManager::MarkNeedForRequired rule(&manager);
                manager.accept(rule);
                // Needed components are checked, not made required; a
                // component checked here is not required, so it adds nothing.
                EXPECT_EQ(checkedNames(manager), c.order.front() == "K" ? "torvi/K torvi/L " : "torvi/L torvi/K ");
                EXPECT_FALSE(made["L"]->isRequired());
                // Only part of the log is matched, since the other components may write lines of
                // their own.
                EXPECT_NE(log.text().find("MarkNeedForRequired: for K K text also need:  'L'\n"), std::string::npos);
            } else {
                ComponentManager::MarkNeedForChecked rule(&manager);
                manager.accept(rule);
                EXPECT_EQ(checkedNames(manager), c.expect);
                EXPECT_NE(log.text().find("MarkNeedForChecked: for K K text also need:  'L'\n"), std::string::npos);
            }
        }
    }
}

TEST(SelectionRules, PropagationLogsEmptyNeedsAndRefusesANullManager) {
    Catalogue cat;
    ComponentManager manager;
    Comp lone = needing(cat, "lone", 1);
    lone->setChecked(true);
    manager.nodes() = {lone};
    LogCapture log;
    ComponentManager::MarkNeedForChecked rule(&manager);
    manager.accept(rule);
    // A checked component without needs still gets its line, which then ends after the colon and
    // space.
    EXPECT_EQ(log.text(), "MarkNeedForChecked: for lone lone text also need: \n");

    // Built outside the try block, so the constructor has to accept a null manager. The refusal
    // comes during the walk, once the checked component is reached.
    ComponentManager::MarkNeedForChecked orphan(nullptr);
    try {
        manager.accept(orphan);
        ADD_FAILURE() << "no error";
    } catch (const error& e) {
        // rfind() with position 0 tests for a prefix, so whatever follows the file name in the
        // message is left open.
        EXPECT_EQ(e.message().rfind("Try of use NULL pointer: ../common/checked_pointer:", 0), 0u);
    }
}

// ---------------------------------------------- queries, upgrades, pairs

TEST(SelectionRules, CheckWithAndUncheckWith) {
    Catalogue cat, other("other");
    // t requires n (to install), c (checked already), h (hard-wired to t,
    // upgradeable) and f of another product.
    Comp t = needing(cat, "t", 2, {"n", "c", "f"});
    Comp n = needing(cat, "n", 1), c = needing(cat, "c", 1), h = needing(cat, "h", 2);
    Comp f = needing(other, "f", 1);
    // This link points the other way: h names t, while t does not name h. The query for t must
    // therefore look at the lists of the other components as well as at its own.
    h->hardwired_with = {"t"};
    c->setChecked(true);
    // Users of u: v checked (to upgrade), w up to date and checked, z
    // unchecked.
    Comp u = needing(cat, "u", 1);
    Comp v = needing(cat, "v", 2, {"u"}), w = needing(cat, "w", 3, {"u"}), z = needing(cat, "z", 1, {"u"});
    v->setChecked(true);
    w->setChecked(true);
    ComponentManager manager;
    manager.nodes() = {t, n, c, f, sub(cat, "s", {h}), u, v, w, z};
    // Bare names in tree order, with h found inside the sub-group. The checked c needs no further
    // check, and f has a required name but the wrong product.
    EXPECT_EQ(manager.getComponentsForCheckWith(t.get()), (std::vector<std::string>{"n", "h"}));
    // Only users that are checked and still have something to do count: w is up to date and z is
    // unchecked.
    EXPECT_EQ(manager.getComponentsForUncheckWith(u.get()), (std::vector<std::string>{"v"}));
    EXPECT_TRUE(manager.getComponentsForCheckWith(n.get()).empty());
    // Nothing requires t, and h, which is hard-wired to it, is unchecked, so unchecking t affects
    // no one.
    EXPECT_TRUE(manager.getComponentsForUncheckWith(t.get()).empty());
}

TEST(SelectionRules, UpgradeMarking) {
    Catalogue cat;
    Comp up = with_state(cat.component("up"), 2), old = with_state(cat.component("old"), 2, true),
         fresh = with_state(cat.component("fresh"), 1), done = with_state(cat.component("done"), 3),
         kept = with_state(cat.component("kept"), 1);
    kept->setChecked(true);
    ComponentManager manager;
    manager.nodes() = {up, old, fresh, done, kept};
    ComponentManager::MarkComponentsForUpgrade rule;
    manager.accept(rule);
    // Only up is added: old is legacy, fresh is not installed and done is up to date. The rule
    // leaves earlier marks in place, so kept stays although it is no upgrade.
    EXPECT_EQ(checkedNames(manager), "torvi/up torvi/kept ");
}

TEST(SelectionRules, RequirementPairs) {
    Catalogue cat;
    Comp a = needing(cat, "a", 1, {"c", "e"}), b = needing(cat, "b", 2, {"c"});
    Comp c = needing(cat, "c", 1), e = needing(cat, "e", 3), g = needing(cat, "g", 1);
    Comp i = needing(cat, "i", 1, {"a"});  // unchecked, needs a checked one
    a->setChecked(true);
    b->setChecked(true);
    ComponentManager manager;
    // Placing b and e in a sub-group makes the rule collect across levels. The lists follow the
    // walk, so b comes after a although c stands between them in the tree.
    manager.nodes() = {a, c, sub(cat, "s", {b, e}), g, i};
    ComponentManager::NeedAlsoForSelected rule;
    manager.accept(rule);
    EXPECT_EQ(rule.checked, (std::vector<VcComponent*>{a.get(), b.get()}));
    // The up-to-date e appears in neither list, since it is unchecked and has nothing left to
    // install.
    EXPECT_EQ(rule.unchecked, (std::vector<VcComponent*>{c.get(), g.get(), i.get()}));
    typedef ComponentManager::NeedAlsoForSelected::requirement_pair_t Pair;
    // Pairs join a checked component to an unchecked one it requires. c appears twice, once for
    // each user. a and e make no pair because e was not collected, and i makes none because it is
    // itself unchecked.
    EXPECT_EQ(rule.getRequirementPairs(), (std::vector<Pair>{Pair(a.get(), c.get()), Pair(b.get(), c.get())}));
}

} // namespace

}  // namespace selection_rules_test
}  // namespace
