// Sub-groups and radio groups: the radio group's state, default and bulk
// member, the switch rules, the sub-group's mark and title, and who keeps
// the members alive.
#include "components/vc_group.h"

#include <sstream>
#include <string>
#include <vector>

#include <boost/weak_ptr.hpp>
#include <gtest/gtest.h>

#include "tests/components/component_fixture.h"
#include "tests/support/test_support.h"

namespace {
namespace vc_group_test {

using fixture::Catalogue;
using fixture::with_state;

namespace {

// state holds the number with_state() gives the component. As the case names in these tests use
// them, 1 is not installed, 2 and 3 are installed with 3 up to date, and 4 is unavailable.
struct Member {
    const char* name;
    int state;
    bool legacy = false;
    bool checked = false;
};

// Builds a radio group whose members keep the order of the list, which matters because several
// rules below pick the first or the last match. The local pointer c ends with each pass, so the
// returned group is left as the sole owner of its members; the ownership checks rely on that.
boost::shared_ptr<VcRadioGroup> radio(const Catalogue& cat, const std::vector<Member>& members,
                                      const std::string& defaultName = "") {
    boost::shared_ptr<VcRadioGroup> g(new VcRadioGroup("g", "Choose one", cat.release, defaultName));
    for (const Member& m : members) {
        boost::shared_ptr<VcComponent> c = with_state(cat.component(m.name), m.state, m.legacy);
        if (m.checked) c->setRequired();
        g->addComponent(c);
    }
    return g;
}

std::string names(const VcRadioGroup& g) {
    std::string s;
    for (const auto& m : g.members) s += (s.empty() ? "" : ",") + m->name;
    return s;
}

// Formats a pointer through a stream so that it can be spliced into expected log text.
std::string address(const void* p) {
    std::ostringstream out;
    out << p;
    return out.str();
}

// The rows pin down the precedence of the fold: 3 beats 2, and 2 beats both 1 and 4 wherever they
// stand. Between 1 and 4 the later member wins, so {4, 1} gives 1 while {1, 4} gives 4. An empty
// group gives 0. Reordering the members of a row can therefore change its expected result.
TEST(VcRadioGroup, StateFoldMarkAndChecked) {
    struct Case {
        std::vector<Member> members;
        int state;
        char mark;
    } const cases[] = {
        {{{"a", 1}, {"b", 3}, {"c", 1}}, 3, ' '},
        {{{"a", 4}, {"b", 1}}, 1, ' '},
        {{{"a", 1}, {"b", 4}}, 4, ' '},
        {{{"a", 2}, {"b", 4}}, 2, ' '},
        {{{"a", 1}, {"b", 2}}, 2, ' '},
        {{{"a", 2}, {"b", 1}, {"c", 3}}, 3, ' '},
        {{{"a", 3}, {"b", 2}, {"c", 4}}, 3, ' '},
        {{{"a", 4}, {"b", 2}, {"c", 1}}, 2, ' '},
        {{}, 0, ' '},
        // A checked member decides, even beside an up-to-date one.
        {{{"a", 1, false, true}, {"b", 3}}, 1, '*'},
        {{{"a", 3}, {"b", 4, false, true}}, 4, '*'},
    };
    Catalogue cat;
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("row " + std::to_string(row++));
        boost::shared_ptr<VcRadioGroup> g = radio(cat, c.members);
        EXPECT_EQ(g->getStatus(), c.state);
        // The mark, hasChecked() and findChecked() must agree: all three depend on a checked
        // member alone, so a group with an installed but unchecked member still has a blank mark.
        EXPECT_EQ(g->getMarkChar(), c.mark);
        EXPECT_EQ(g->hasChecked(), c.mark == '*');
        EXPECT_EQ(g->isEmpty(), c.members.empty());
        EXPECT_EQ(g->findChecked() != nullptr, c.mark == '*');
    }
    // Every member is asked, also after the state is settled.
    boost::shared_ptr<VcRadioGroup> g = radio(cat, {{"a", 3}, {"b", 1}});
    // Member a is at 3, which nothing outranks, so a fold that returned early would give 3 and
    // never notice the 0 set on b.
    g->members[1]->setStatus(0);
    EXPECT_THROW(g->getStatus(), error);

    EXPECT_EQ(g->getTitle(), "Choose one");
    EXPECT_EQ(g->getProductName(), "torvi");
}

// getDefault() takes the named member unless it is legacy or unknown, and then the first member
// that is not legacy. getSelectedOrDefault() prefers a checked member, even a legacy one, then the
// last installed member that is not legacy, then the default. With y at 2, x at 3 and z at 1 as
// the named default, the results are z by default and x as selected.
TEST(VcRadioGroup, DefaultAndSelectedOrDefault) {
    struct Case {
        const char* what;
        std::vector<Member> members;
        const char* defaultName;
        const char* byDefault;   // "" for the internal error
        const char* selected;
    } const cases[] = {
        {"named default", {{"a", 1}, {"b", 1}, {"c", 1}}, "b", "b", "b"},
        {"legacy default falls back", {{"a", 1, true}, {"b", 1}, {"c", 1}}, "a", "b", "b"},
        {"empty default", {{"a", 1, true}, {"b", 1}, {"c", 1}}, "", "b", "b"},
        {"unknown default", {{"a", 1}, {"b", 1}}, "zz", "a", "a"},
        {"later installed wins", {{"x", 3}, {"y", 2}}, "x", "x", "y"},
        {"up to date after upgrade", {{"y", 2}, {"x", 3}, {"z", 1}}, "z", "z", "x"},
        {"installed legacy skipped", {{"x", 3, true}, {"y", 1}, {"z", 1}}, "z", "z", "z"},
        {"checked legacy member", {{"x", 1, true, true}, {"y", 3}}, "y", "y", "x"},
        {"checked member over installed", {{"x", 3}, {"y", 1, false, true}}, "x", "x", "y"},
        {"all legacy", {{"a", 1, true}, {"b", 3, true}}, "a", "", ""},
        {"no members", {}, "a", "", ""},
    };
    Catalogue cat;
    // The text holds a fixed revision and source line, so it must change together with the place
    // that raises the error. Both getters are expected to fail with the same line, since a
    // selection that finds nothing ends in the default lookup.
    const std::string line126 = "An internal error occured in velocamp, rev.300417 VcRadioGroup, line 126.";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        boost::shared_ptr<VcRadioGroup> g = radio(cat, c.members, c.defaultName);
        if (*c.byDefault) {
            EXPECT_EQ(g->getDefault()->name, c.byDefault);
        } else {
            testsupport::expect_error([&] { g->getDefault(); }, line126, 3, 1, 1, 3);
        }
        if (*c.selected) {
            EXPECT_EQ(g->getSelectedOrDefault()->name, c.selected);
        } else {
            testsupport::expect_error([&] { g->getSelectedOrDefault(); }, line126, 3, 1, 1, 3);
        }
    }
}

// The first installed member is the starting point, and another member stays only if a rule leads
// from that one to it. Rules are directed: with x and y both installed and only y to x listed, x
// is the start and y is dropped. Without a switch_rules element, or without an installed member,
// nothing is dropped, whereas an element without rules drops everything but the start. After each
// erase the scan begins again at the first member, which is why an allowed member can be logged
// twice.
TEST(VcRadioGroup, DroppingSwitchesNotAllowed) {
    struct Case {
        const char* what;
        std::vector<Member> members;
        bool hasRules;
        std::vector<std::pair<std::string, std::string>> rules;
        const char* left;
        // The debug log; "<X>" stands for the address of member X.
        const char* log;
    } const cases[] = {
        {"no switch_rules element", {{"x", 3}, {"y", 1}}, false, {}, "x,y", ""},
        {"no installed member", {{"x", 1}, {"y", 4}}, true, {{"x", "y"}}, "x,y",
         "DEBUG: drop_not_allowed_switches: from=~empty\n"},
        {"switch_rules without rules", {{"x", 1}, {"y", 3}, {"z", 1}}, true, {}, "y",
         "DEBUG: drop_not_allowed_switches: from=y\n"
         "DEBUG: drop_not_allowed_switches: to=x"
         "DEBUG: drop_not_allowed_switches: allowed=false"
         "DEBUG: drop_not_allowed_switches: erase component <x> x"
         "DEBUG: drop_not_allowed_switches: to=z"
         "DEBUG: drop_not_allowed_switches: allowed=false"
         "DEBUG: drop_not_allowed_switches: erase component <z> z"},
        {"one allowed switch", {{"x", 2}, {"y", 1}, {"z", 1}}, true, {{"x", "z"}, {"q", "y"}}, "x,z",
         "DEBUG: drop_not_allowed_switches: from=x\n"
         "DEBUG: drop_not_allowed_switches: to=y"
         "DEBUG: drop_not_allowed_switches: allowed=false"
         "DEBUG: drop_not_allowed_switches: erase component <y> y"
         "DEBUG: drop_not_allowed_switches: to=z"
         "DEBUG: drop_not_allowed_switches: allowed=true"},
        {"rule from another member", {{"x", 3}, {"y", 1}, {"z", 1}}, true, {{"z", "y"}}, "x", nullptr},
        {"second installed member dropped", {{"x", 3}, {"y", 2}}, true, {{"y", "x"}}, "x", nullptr},
        {"allowed members are rescanned", {{"a", 1}, {"x", 3}, {"b", 1}}, true, {{"x", "a"}}, "a,x",
         "DEBUG: drop_not_allowed_switches: from=x\n"
         "DEBUG: drop_not_allowed_switches: to=a"
         "DEBUG: drop_not_allowed_switches: allowed=true"
         "DEBUG: drop_not_allowed_switches: to=b"
         "DEBUG: drop_not_allowed_switches: allowed=false"
         "DEBUG: drop_not_allowed_switches: erase component <b> b"
         "DEBUG: drop_not_allowed_switches: to=a"
         "DEBUG: drop_not_allowed_switches: allowed=true"},
    };
    Catalogue cat;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        boost::shared_ptr<VcRadioGroup> g = radio(cat, c.members);
        g->hasSwitchRules = c.hasRules;
        for (const auto& r : c.rules) g->addSwitchRule(r.first, r.second);
        // A null log means the row does not compare the text; building a std::string from a null
        // pointer would be undefined, hence the choice here.
        std::string expected = c.log ? c.log : "";
        // Weak pointers let the test see which members die without keeping them alive itself.
        std::vector<boost::weak_ptr<VcComponent>> watched;
        for (const auto& m : g->members) {
            watched.push_back(m);
            const std::string mark = "<" + m->name + ">";
            // Turns "<x>" into the address of member x. This has to happen before the drop,
            // because an erased member can no longer be asked for its address. The loop ends
            // because an address never contains the mark being searched for.
            for (size_t at; (at = expected.find(mark)) != std::string::npos;)
                expected.replace(at, mark.size(), address(m.get()));
        }
        fixture::LogCapture log;
        g->drop_not_allowed_switches();
        EXPECT_EQ(names(*g), c.left);
        if (c.log) {
            EXPECT_EQ(log.text(), expected);
        }
        // Applying the rules does not use them up, including rules such as q to y that name no
        // member of the group.
        EXPECT_EQ(g->switchRules.size(), c.rules.size());
        // A dropped member had no other owner: it is gone.
        size_t alive = 0;
        // Adds 1 for each member that still has an owner, so the sum must equal the number left in
        // the group.
        for (const auto& w : watched) alive += !w.expired();
        EXPECT_EQ(alive, g->members.size());
    }
}

// The title counts the members whose own mark is not blank, and the sub-group's mark is theirs if
// they all share one, or '.' if they differ. A component at 3 beside a checked one at 3 gives '='
// and '*', hence '.' with "2 of 2". A member with a blank mark also counts as different, so one
// checked, one up to date and one unmarked give '.' with "2 of 3".
TEST(VcSubGroup, MarkAndTitle) {
    Catalogue cat;
    auto comp = [&](int state, bool checked = false) {
        boost::shared_ptr<VcComponent> c = with_state(cat.component("c"), state);
        if (checked) c->setRequired();
        return boost::shared_ptr<VcCompNode>(c);
    };
    // One checked member gives this group the mark '*', and the sub-group around it counts the
    // whole group as one member, however many it holds.
    auto checkedRadio = [&] { return boost::shared_ptr<VcCompNode>(radio(cat, {{"r1", 1}, {"r2", 1, false, true}})); };
    // Its only member is installed but not checked, so the group's mark is blank and it is not
    // counted, unlike a plain component at 3.
    auto idleRadio = [&] { return boost::shared_ptr<VcCompNode>(radio(cat, {{"r1", 3}})); };
    auto emptySub = [&] { return boost::shared_ptr<VcCompNode>(new VcSubGroup("e", "Empty", cat.release)); };
    struct Case {
        const char* what;
        std::vector<boost::shared_ptr<VcCompNode>> members;
        char mark;
        const char* counts;
    };
    const std::vector<Case> cases = {
        {"no members", {}, ' ', "0 of 0"},
        {"all up to date", {comp(3), comp(3)}, '=', "2 of 2"},
        {"up to date, one checked", {comp(3), comp(3, true)}, '.', "2 of 2"},
        {"checked, up to date, unmarked", {comp(1, true), comp(3), comp(1)}, '.', "2 of 3"},
        {"all unmarked", {comp(1), comp(2)}, ' ', "0 of 2"},
        {"unavailable only", {comp(4)}, '!', "1 of 1"},
        {"all checked", {comp(1, true), comp(2, true)}, '*', "2 of 2"},
        {"nested radio group counts once", {checkedRadio(), comp(1)}, '.', "1 of 2"},
        {"nested idle radio group, empty sub-group", {idleRadio(), emptySub(), comp(1)}, ' ', "0 of 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VcSubGroup sub("s", "Extras", cat.release);
        sub.members = c.members;
        EXPECT_EQ(sub.getMarkChar(), c.mark);
        EXPECT_EQ(sub.getTitle(), std::string("<+> Extras // ") + c.counts + " components selected");
        EXPECT_EQ(sub.isEmpty(), c.members.empty());
    }
    // Marks of nested sub-groups fold in.
    boost::shared_ptr<VcSubGroup> inner(new VcSubGroup("i", "Inner", cat.release));
    // Both members are marked '=', so inner is '=' too; beside another up-to-date component the
    // outer group must then also come out as '='.
    inner->members = {comp(3), comp(3)};
    VcSubGroup outer("o", "Outer", cat.release);
    outer.members = {inner, comp(3)};
    EXPECT_EQ(outer.getMarkChar(), '=');
    EXPECT_EQ(outer.getProductName(), "torvi");
}

// Follows members through the ways they can be owned: by the group alone, by the group and a tree,
// and by the group and a local pointer. Weak pointers observe when each one dies, so the order of
// the resets below is part of the test.
TEST(VcGroups, OwnershipOfMembers) {
    Catalogue cat;
    boost::shared_ptr<VcComponent> kept = with_state(cat.component("kept"), 3);
    boost::weak_ptr<VcComponent> weakKept = kept;
    boost::weak_ptr<VcComponent> weakOnly;
    boost::weak_ptr<VcComponent> weakDropped;
    std::vector<boost::shared_ptr<VcCompNode>> tree;  // a tree slot
    {
        boost::shared_ptr<VcRadioGroup> g = radio(cat, {{"only", 1}, {"dropped", 1}});
        // kept becomes the third member, after only and dropped, so the indexes 0 and 1 used next
        // refer to those two.
        g->addComponent(kept);
        weakOnly = g->members[0];
        weakDropped = g->members[1];
        tree.push_back(g->members[1]);
        // The same owner from the plain pointer, never a second one.
        VcComponent* raw = g->members[0].get();
        EXPECT_EQ(raw->shared_from_this(), g->members[0]);
        // The temporary from shared_from_this() is gone by now, so the count is back to the
        // group's single reference. A second, separate owner of the same object would instead
        // delete it twice.
        EXPECT_EQ(g->members[0].use_count(), 1);

        // Dropping a member the tree still holds unlinks it and keeps it.
        g->hasSwitchRules = true;
        // kept is at 3 and the others at 1, so it is the starting point of the switch. The rule
        // saves only; dropped has none and is removed.
        g->addSwitchRule("kept", "only");
        g->drop_not_allowed_switches();
        EXPECT_EQ(names(*g), "only,kept");
        ASSERT_FALSE(weakDropped.expired());
        // The back pointer must be cleared on removal, because the member may live longer than the
        // group.
        EXPECT_EQ(weakDropped.lock()->getRadioGroup(), nullptr);
        EXPECT_EQ(kept->getRadioGroup(), g.get());

        kept.reset();
        EXPECT_FALSE(weakKept.expired());  // the group names it
        fixture::LogCapture log;
        // The address is taken before the reset, after which g.get() is null.
        const std::string line = "DEBUG: ~VcRadioGroup: g (" + address(g.get()) + ")\n";
        g.reset();
        EXPECT_EQ(log.text(), line);
    }
    // The group's own members went with it; the tree's survives.
    EXPECT_TRUE(weakOnly.expired());
    EXPECT_TRUE(weakKept.expired());
    ASSERT_FALSE(weakDropped.expired());
    // The tree slot was the last owner, so clearing it ends the dropped member.
    tree.clear();
    EXPECT_TRUE(weakDropped.expired());

    // A member outliving its group no longer points to it.
    boost::shared_ptr<VcComponent> survivor = cat.component("survivor");
    {
        boost::shared_ptr<VcRadioGroup> g(new VcRadioGroup("h", "H", cat.release, ""));
        g->addComponent(survivor);
        // The link from member to group does not own the group; if it did, the group would not end
        // with this scope and the check after it would fail.
        EXPECT_EQ(survivor->getRadioGroup(), g.get());
    }
    EXPECT_EQ(survivor->getRadioGroup(), nullptr);

    // A sub-group shares its members and releases them with its end.
    boost::weak_ptr<VcComponent> nested;
    {
        boost::shared_ptr<VcSubGroup> sub(new VcSubGroup("s", "S", cat.release));
        boost::shared_ptr<VcComponent> c = cat.component("nested");
        nested = c;
        sub->members.push_back(c);
        // From here the sub-group holds the only reference, so the member's survival is its doing.
        c.reset();
        EXPECT_FALSE(nested.expired());
    }
    EXPECT_TRUE(nested.expired());

    // A group needs its release.
    EXPECT_THROW(VcSubGroup("s", "S", boost::shared_ptr<Release>()), error);
    // The group is built with valid arguments, so the error comes from adding a null member.
    EXPECT_THROW(VcRadioGroup("g", "G", cat.release, "").addComponent(boost::shared_ptr<VcComponent>()), error);
}

} // namespace

}  // namespace vc_group_test
}  // namespace
