// The pruning of radio groups: members dropped by the switch rules, empty
// groups removed, one-member groups replaced by their member, and the tree
// edits that find a group at any depth.
#include "components/radio_group_pruning.h"

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/components/tree_builders.h"

namespace {
namespace radio_group_pruning_test {

using namespace fixture;

namespace {

typedef ComponentManager::ShriveledRadioGroupsRemover Remover;

// A radio group of n available members named <name>.1 ... <name>.n.
boost::shared_ptr<VcRadioGroup> group(const Catalogue& cat, const std::string& name, int n) {
    // With n = 0 the loop adds nothing and the result is an empty group, as the removal cases
    // need.
    std::vector<Comp> members;
    for (int i = 1; i <= n; ++i) members.push_back(with_state(cat.component(name + "." + std::to_string(i)), 1));
    return radio(cat, name, members);
}

// Components by name, radio groups as <name>, sub-groups as name{...}.
std::string render(const ComponentManager::nodes_t& nodes) {
    std::string out;
    for (const Node& node : nodes) {
        if (!out.empty()) out += " ";
        // A radio group shows only its own name, so the text tells whether the group is still
        // there but not what it holds. Sub-groups are rendered recursively, which makes edits at
        // any depth visible. A component that replaced a group appears without angle brackets.
        if (VcComponent* c = dynamic_cast<VcComponent*>(node.get()))
            out += c->name;
        else if (VcRadioGroup* r = dynamic_cast<VcRadioGroup*>(node.get()))
            out += "<" + r->name + ">";
        else if (VcSubGroup* s = dynamic_cast<VcSubGroup*>(node.get()))
            out += s->name + "{" + render(s->members) + "}";
    }
    return out;
}

void prune(ComponentManager& manager) {
    // The remover notes its groups during the walk and edits the tree when it is destroyed. The
    // result can therefore be read only after this function has returned, not right after accept.
    Remover remover(&manager);
    manager.accept(remover);
}

TEST(RadioGroupPruning, TreeEditsTable) {
    struct Case {
        const char* what;
        // A function rather than a finished tree, so that each row builds its nodes from its own
        // catalogue.
        std::function<ComponentManager::nodes_t(const Catalogue&)> tree;
        const char* expect;
    } cases[] = {
        {"the middle group has one member",
         [](const Catalogue& cat) -> ComponentManager::nodes_t {
             // The member does not just take over the place of its group. G2 stood behind G1, and
             // afterwards the member stands in front: c1 c2 G1 G2 G3 becomes c1 c2 G2 G1 G3.
             return {cat.component("c1"), cat.component("c2"), group(cat, "G1", 2), group(cat, "G2", 1),
                     group(cat, "G3", 2)};
         },
         "c1 c2 G2 <G1> <G3>"},
        {"the first group has one member",
         [](const Catalogue& cat) -> ComponentManager::nodes_t {
             // Here the member's group came first, and the member ends up behind G2. Its final
             // place depends on the other groups in the list.
             return {cat.component("c1"), cat.component("c2"), group(cat, "G1", 1), group(cat, "G2", 2),
                     group(cat, "G3", 2)};
         },
         "c1 c2 <G2> G1 <G3>"},
        {"two sub-groups deep",
         [](const Catalogue& cat) -> ComponentManager::nodes_t {
             // R1 changes places with T, its neighbour in the same list. R stands two levels
             // higher and stays where it was, so each list is treated by itself.
             return {cat.component("top"), group(cat, "R", 2),
                     sub(cat, "S1", {cat.component("c"), sub(cat, "S2", {cat.component("d"), group(cat, "R1", 1),
                                                                         group(cat, "T", 2)})})};
         },
         "top <R> S1{c S2{d <T> R1}}"},
        {"an empty group after a one-member group",
         [](const Catalogue& cat) -> ComponentManager::nodes_t {
             // E disappears and R1 is left alone in S. The sub-group remains even though it now
             // holds a single component.
             return {sub(cat, "S", {group(cat, "R1", 1), group(cat, "E", 0)}), group(cat, "G", 2)};
         },
         "S{R1} <G>"},
        {"empty groups at every level",
         [](const Catalogue& cat) -> ComponentManager::nodes_t {
             // Only radio groups are removed for being empty. S loses its last member and still
             // stays in the tree.
             return {cat.component("c1"), group(cat, "E1", 0), sub(cat, "S", {group(cat, "E2", 0)}),
                     group(cat, "G", 2)};
         },
         "c1 S{} <G>"},
        {"two one-member groups in a row",
         [](const Catalogue& cat) -> ComponentManager::nodes_t { return {group(cat, "G1", 1), group(cat, "G2", 1)}; },
         "G2 G1"},
        {"nothing to prune",
         [](const Catalogue& cat) -> ComponentManager::nodes_t {
             return {cat.component("c1"), sub(cat, "S", {group(cat, "G", 2)})};
         },
         "c1 S{<G>}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared before the manager, so the catalogue is destroyed after the nodes that were
        // built from it.
        Catalogue cat;
        ComponentManager manager;
        manager.nodes() = c.tree(cat);
        prune(manager);
        EXPECT_EQ(render(manager.nodes()), c.expect);
    }
}

TEST(RadioGroupPruning, ReplacementRenamesAndLogs) {
    Catalogue cat;
    ComponentManager manager;
    Comp x = with_state(cat.component("X"), 1);
    boost::shared_ptr<VcRadioGroup> r = radio(cat, "R", {x});
    // The group no longer exists when the expected text is built, so its address is taken now. It
    // is only printed, never followed.
    const void* groupAddress = r.get();
    manager.nodes() = {r};
    // The tree has to be the last owner. With this pointer still held, the group would outlive the
    // pruning and its destructor line would be missing from the log.
    r.reset();

    LogCapture log;
    prune(manager);
    std::ostringstream expect;
    // The order matters here: the group is destroyed before its member is renamed, so the name
    // given to the member has to outlive the group.
    expect << "DEBUG: find_and_edit: replace R (" << groupAddress << ") with X (" << x.get() << ")\n"
           << "DEBUG: ~VcRadioGroup: R (" << groupAddress << ")\n"
           << "rename component X(" << x.get() << ") to R\n";
    EXPECT_EQ(log.text(), expect.str());
    ASSERT_EQ(manager.nodes().size(), 1u);
    EXPECT_EQ(manager.nodes()[0].get(), x.get());
    // The member takes the group's name, so whoever looks for R by name now finds the component.
    EXPECT_EQ(x->name, "R");
}

TEST(RadioGroupPruning, TheGroupDiesItsMemberLives) {
    Catalogue cat;
    ComponentManager manager;
    Comp x = with_state(cat.component("X"), 1), y = with_state(cat.component("Y"), 1);
    boost::shared_ptr<VcRadioGroup> r = radio(cat, "R", {x});
    // Weak pointers watch both objects without keeping them alive.
    boost::weak_ptr<VcRadioGroup> group = r;
    boost::weak_ptr<VcComponent> member = x;
    manager.nodes() = {y, r};
    r.reset();
    VcComponent* raw = x.get();
    x.reset();

    prune(manager);
    EXPECT_TRUE(group.expired());
    // An assertion that stops the test, because raw is followed below and would dangle if the
    // member had died.
    ASSERT_FALSE(member.expired());
    // The slot holds the member's one owner, not a second one.
    const Node& slot = manager.nodes()[1];
    EXPECT_EQ(slot.get(), raw);
    // False in both directions means that both share one ownership record. The same address alone
    // would not show this: a second record would delete the component twice.
    EXPECT_FALSE(slot.owner_before(member) || member.owner_before(slot));
    EXPECT_EQ(member.lock().use_count(), 2);  // the slot and the lock
    // The member's link to its group has to be cleared, because the group is already destroyed.
    EXPECT_EQ(raw->getRadioGroup(), nullptr);
    // Out of its group, checking it touches no group.
    raw->setChecked(true);
    EXPECT_TRUE(raw->isChecked());

    manager.nodes().clear();
    // Emptying the tree ends the member's life, which shows that nothing else still owned it.
    EXPECT_TRUE(member.expired());
}

TEST(RadioGroupPruning, SwitchRulesDecideWhatIsLeft) {
    struct Case {
        const char* what;
        int stateX;
        bool rules;
        // Pairs of names, from the present member to the one it may be switched to.
        std::vector<std::pair<std::string, std::string>> allowed;
        const char* expect;
    } cases[] = {
        {"installed member, no switch allowed", 3, true, {}, "R"},
        {"upgradeable member, one switch allowed", 2, true, {{"X", "Z"}}, "<R>"},
        {"nothing installed, with rules", 1, true, {}, "<R>"},
        {"nothing installed, without rules", 1, false, {}, "<R>"},
        {"installed member, without rules", 3, false, {}, "<R>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Catalogue cat;
        Comp x = with_state(cat.component("X"), c.stateX);
        boost::shared_ptr<VcRadioGroup> r =
            radio(cat, "R", {x, with_state(cat.component("Y"), 1), with_state(cat.component("Z"), 1)});
        r->hasSwitchRules = c.rules;
        // Rules take effect only with hasSwitchRules and a member that is already present. With X
        // in state 3 and no pair allowed, X alone is left and replaces the group. The pair X to Z
        // leaves two members in the second row, enough for the group to stay.
        for (const auto& rule : c.allowed) r->addSwitchRule(rule.first, rule.second);
        ComponentManager manager;
        manager.nodes() = {r};
        r.reset();
        prune(manager);
        EXPECT_EQ(render(manager.nodes()), c.expect);
        // All members would carry the name R after a replacement, so the address is what shows
        // that X was the one kept.
        if (std::string(c.expect) == "R") {
            EXPECT_EQ(manager.nodes()[0].get(), x.get());
        }
    }
}

TEST(RadioGroupPruning, RemovalsComeBeforeReplacements) {
    Catalogue cat;
    ComponentManager manager;
    // The group to be replaced stands before the empty one, so the walk meets it first. The log
    // order checked below therefore cannot come from the order in the tree.
    manager.nodes() = {sub(cat, "S", {group(cat, "R1", 1), group(cat, "E", 0)})};
    LogCapture log;
    prune(manager);
    const std::string text = log.text();
    const std::size_t erase = text.find("DEBUG: find_and_edit: erase ");
    const std::size_t replace = text.find("DEBUG: find_and_edit: replace R1 ");
    // Both texts must be found first, since npos would make the comparison of positions
    // meaningless.
    ASSERT_NE(erase, std::string::npos);
    ASSERT_NE(replace, std::string::npos);
    EXPECT_LT(erase, replace);
}

TEST(RadioGroupPruning, GroupsNotInTheTreeLeaveItUnchanged) {
    Catalogue cat;
    ComponentManager manager;
    manager.nodes() = {cat.component("c1"), sub(cat, "S", {group(cat, "G", 2)})};
    boost::shared_ptr<VcRadioGroup> stranger = group(cat, "X", 1);
    LogCapture log;
    // A group that is not found is reported in the log and is no error, so the caller gets no sign
    // of it.
    edit_components_tree_remove(manager, stranger.get());
    edit_components_tree_replace(manager, stranger.get(), stranger->members[0].get());
    std::ostringstream expect;
    expect << "DEBUG: edit_components_tree_remove: " << static_cast<const void*>(stranger.get()) << " not found!\n"
           << "DEBUG: edit_components_tree_replace: " << static_cast<const void*>(stranger.get()) << " not found!\n";
    EXPECT_EQ(log.text(), expect.str());
    EXPECT_EQ(render(manager.nodes()), "c1 S{<G>}");

    // find_and_edit ends the whole search once it has edited a list.
    ComponentManager::nodes_t list = {group(cat, "A", 0), stranger};
    VcGroup* target = stranger.get();
    // Leaves the list as the only owner of the group. The raw pointer is needed to name the target
    // afterwards.
    stranger.reset();
    // A null replacement means that the group is erased. The exception reports success, so a
    // direct caller has to catch it.
    EXPECT_THROW(find_and_edit(list, target, nullptr), ComponentManager::done);
    EXPECT_EQ(render(list), "<A>");
}

TEST(RadioGroupPruning, EditsNotedBeforeAnErrorAreStillMade) {
    Catalogue cat;
    ComponentManager manager;
    // The second group's member has no install state yet: its switch rules
    // cannot be applied, and the walk ends with an internal error.
    boost::shared_ptr<VcRadioGroup> broken = radio(cat, "B", {cat.component("u"), with_state(cat.component("v"), 1)});
    broken->hasSwitchRules = true;
    // R comes first, so it is already noted when the walk fails at the second group.
    manager.nodes() = {group(cat, "R", 1), broken};
    broken.reset();
    try {
        // Declared inside the try block, so it is destroyed while the error passes through. Its
        // edits are finished before the handler runs.
        Remover remover(&manager);
        manager.accept(remover);
        ADD_FAILURE() << "no error";
    } catch (const error& e) {
        EXPECT_EQ(e.e_class, 3);
    }
    // R was replaced by its member, which changed places with B. The group that caused the error
    // is still in the tree.
    EXPECT_EQ(render(manager.nodes()), "<B> R");
}

TEST(RadioGroupPruning, AFailedEditIsLoggedNotThrown) {
    Catalogue cat;
    ComponentManager manager;
    boost::shared_ptr<VcRadioGroup> r = group(cat, "R", 2);
    manager.nodes() = {r};
    // A component that no shared pointer owns cannot take a slot.
    std::unique_ptr<VcComponent> loose(new VcComponent(cat.build, "loose", "loose text", "", {}));
    LogCapture log;
    {
        // The inner scope ends the remover's life, so the edit is attempted before the log is
        // read.
        Remover remover(&manager);
        // The pair is entered by hand, because no walk takes place that could note it.
        remover.singleMemberGroups.push_back(std::make_pair(r.get(), loose.get()));
    }
    // The edits run in a destructor, and an exception leaving it would normally end the program. A
    // failure therefore appears as a warning in the log.
    EXPECT_NE(log.text().find("Warning: radio group pruning: replacement of "), std::string::npos);
    EXPECT_EQ(render(manager.nodes()), "<R>");
    // The failed replacement leaves no half-done work: the group keeps its slot, and the component
    // was not renamed to R.
    EXPECT_EQ(loose->name, "loose");
}

} // namespace

}  // namespace radio_group_pruning_test
}  // namespace
