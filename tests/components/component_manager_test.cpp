// The component manager: the walk over the tree, the queries built on it,
// the per-product counter and the disk-space needs.
#include "components/component_manager.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "messages/messages.h"
#include "tests/components/component_fixture.h"
#include "tests/support/test_support.h"

namespace {
namespace component_manager_test {

using fixture::Catalogue;
using fixture::with_state;

namespace {

typedef boost::shared_ptr<VcCompNode> Node;

// Writes down every call of the walk.
class Recorder : public ComponentManager::Visitor {
public:
    // The hooks write into one shared list, so comparing it checks the order of the calls as well
    // as which ones came.
    void visit(VcComponent* c) override { calls.push_back("visit " + c->name); }
    void beginRadioGroup(VcRadioGroup* g) override { calls.push_back("beginRadio " + g->name); }
    void beginSubGroup(VcSubGroup* g) override { calls.push_back("beginSub " + g->name); }
    void endSubGroup(VcSubGroup* g) override { calls.push_back("endSub " + g->name); }
    void endRadioGroup(VcRadioGroup* g) override { calls.push_back("endRadio " + g->name); }
    std::vector<std::string> calls;
};

// The members are assigned as they come, without a check, which is how the walk test gets a null
// or a Stranger inside a group. Sub-groups nest, since a member may itself be a group.
boost::shared_ptr<VcSubGroup> sub(const Catalogue& cat, const std::string& name, std::vector<Node> members) {
    boost::shared_ptr<VcSubGroup> g(new VcSubGroup(name, name + " text", cat.release));
    g->members = members;
    return g;
}

boost::shared_ptr<VcRadioGroup> radio(const Catalogue& cat, const std::string& name,
                                      std::vector<boost::shared_ptr<VcComponent>> members) {
    boost::shared_ptr<VcRadioGroup> g(new VcRadioGroup(name, name + " text", cat.release, ""));
    for (const auto& m : members) g->addComponent(m);
    return g;
}

// A node of a kind the walk does not know.
class Stranger : public VcCompNode {
public:
    char getMarkChar() const override { return ' '; }
    std::string getTitle() const override { return ""; }
    std::string getProductName() const override { return ""; }
};

TEST(ComponentManager, WalkOverNestedAndEmptyGroups) {
    Catalogue cat;
    ComponentManager manager;
    Recorder empty;
    manager.accept(empty);
    EXPECT_TRUE(empty.calls.empty());

    manager.nodes() = {
        cat.component("a"),
        sub(cat, "s1",
            {cat.component("b"),
             sub(cat, "s2", {sub(cat, "s3", {cat.component("c")}), radio(cat, "r", {cat.component("x"), cat.component("y")})}),
             radio(cat, "empty", {})}),
        cat.component("d"),
        sub(cat, "s4", {}),
    };
    Recorder recorder;
    manager.accept(recorder);
    // The begin and end calls must frame a group's members even when it has none: empty and s4
    // still give a begin directly followed by an end. Within s2 the members come in list order, s3
    // before r.
    const std::vector<std::string> expected = {
        "visit a",      "beginSub s1",  "visit b",       "beginSub s2",    "beginSub s3", "visit c",
        "endSub s3",    "beginRadio r", "visit x",       "visit y",        "endRadio r",  "endSub s2",
        "beginRadio empty", "endRadio empty", "endSub s1", "visit d",      "beginSub s4", "endSub s4",
    };
    EXPECT_EQ(recorder.calls, expected);

    // A null node or one of an unknown kind stops the walk with an internal
    // error; what was visited stays visited.
    for (Node odd : {Node(), Node(new Stranger)}) {
        // The odd node sits behind b inside s, so the walk has already opened the group when it
        // fails. d stands after the group to show that nothing further is visited.
        manager.nodes() = {cat.component("a"), sub(cat, "s", {cat.component("b"), odd}), cat.component("d")};
        Recorder partial;
        try {
            manager.accept(partial);
            ADD_FAILURE() << "no error";
        } catch (const error& e) {
            EXPECT_EQ(e.message().rfind("An internal error occured in velocamp, rev.300417 ComponentManager, line ", 0),
                      0u);
            EXPECT_EQ(e.e_class, 3);
            EXPECT_EQ(e.e_supp, 3);
        }
        EXPECT_EQ(partial.calls, (std::vector<std::string>{"visit a", "beginSub s", "visit b"}));
    }
}

TEST(ComponentManager, MembersDroppedAtTheGroupsStartAreNotVisited) {
    Catalogue cat;
    ComponentManager manager;
    boost::shared_ptr<VcRadioGroup> g =
        radio(cat, "r", {with_state(cat.component("x"), 1), with_state(cat.component("y"), 3),
                         with_state(cat.component("z"), 1)});
    // Of the three, y is at state 3 and the single rule goes from y to z. So dropping the switches
    // that aren't allowed keeps y and z and removes x, which no rule names.
    g->hasSwitchRules = true;
    g->addSwitchRule("y", "z");
    // A weak pointer, as a strong one would keep x alive and hide whether the group let go of it.
    boost::weak_ptr<VcComponent> x = g->members[0];
    manager.nodes() = {g};
    g.reset();

    class Pruner : public Recorder {
    public:
        // The group is logged while it still has all its members, then x is removed. The walk must
        // read the member list after this call returns: with a copy of raw pointers or a length
        // taken earlier it would reach the freed x or run past the end.
        void beginRadioGroup(VcRadioGroup* group) override {
            Recorder::beginRadioGroup(group);
            group->drop_not_allowed_switches();
        }
    } pruner;
    manager.accept(pruner);
    EXPECT_EQ(pruner.calls, (std::vector<std::string>{"beginRadio r", "visit y", "visit z", "endRadio r"}));
    EXPECT_TRUE(x.expired());

    // A visitor may replace the node it is visiting; the walk goes on with
    // the list as it is then.
    manager.nodes() = {cat.component("a"), cat.component("b")};
    class Replacer : public Recorder {
    public:
        explicit Replacer(ComponentManager& m, const Catalogue& cat) : manager(m), cat(cat) {}
        void visit(VcComponent* c) override {
            Recorder::visit(c);
            // The swap happens inside the visit of position 0. The walk then moves on to position
            // 1 of the new list, so b2 is visited and a2 is passed over. c isn't used after the
            // swap, because the old list no longer holds it.
            if (c->name == "a") manager.nodes() = {cat.component("a2"), cat.component("b2")};
        }
        ComponentManager& manager;
        const Catalogue& cat;
    } replacer(manager, cat);
    manager.accept(replacer);
    EXPECT_EQ(replacer.calls, (std::vector<std::string>{"visit a", "visit b2"}));
}

TEST(ComponentManager, EmptyTree) {
    ComponentManager manager;
    Catalogue cat;
    EXPECT_FALSE(manager.isAnySelected());
    EXPECT_TRUE(manager.isAllInstalled());
    EXPECT_TRUE(manager.getSelection().empty());
    EXPECT_FALSE(manager.isSelectedFromRelease(cat.release.get()));
    ComponentManager::SelectedCounter counter("torvi");
    manager.accept(counter);
    EXPECT_EQ(counter.selectedCount, 0);
    EXPECT_EQ(counter.totalCount, 0);
    testsupport::expect_error([&] { manager.getMainComponent(""); }, Messages::get("err_binf3_nocomps2"), 3, 1, 1,
                              3);
    EXPECT_TRUE(manager.instTypes().products().empty());
}

TEST(ComponentManager, MainComponent) {
    Catalogue torvi;
    Catalogue loom("loom");
    Catalogue other("other");
    ComponentManager manager;
    // torvi has a base in s and another in r but none at the top level, and other has its one base
    // inside s. Groups aren't searched, so torvi falls back to its first top-level component, web,
    // and other has nothing to fall back to.
    manager.nodes() = {
        sub(torvi, "s", {torvi.component("base"), other.component("base")}),
        torvi.component("web"),
        radio(torvi, "r", {torvi.component("base")}),
        loom.component("base"),
        torvi.component("db"),
        loom.component("x"),
    };
    struct Case {
        const char* product;
        const char* main;  // full name, "" for the internal error
    } const cases[] = {
        {"", "loom/base"},       // the first top-level "base" of any product
        {"loom", "loom/base"},
        {"torvi", "torvi/web"},  // its "base" sits in groups only
        {"other", ""},           // only inside a sub-group
        {"TORVI", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.product);
        if (*c.main) {
            EXPECT_EQ(manager.getMainComponent(c.product)->getFullName(), c.main);
        } else {
            EXPECT_THROW(manager.getMainComponent(c.product), error);
        }
    }
    // Without a base at the top level the first top-level component counts, here web. The empty
    // group in front is passed over, and with loom asked for, so is torvi's web.
    manager.nodes() = {sub(torvi, "s", {}), torvi.component("web"), loom.component("web")};
    EXPECT_EQ(manager.getMainComponent("")->getFullName(), "torvi/web");
    EXPECT_EQ(manager.getMainComponent("loom")->getFullName(), "loom/web");
    manager.nodes() = {sub(torvi, "s", {torvi.component("base")})};
    EXPECT_THROW(manager.getMainComponent(""), error);
}

TEST(ComponentManager, MarkMainComponentRequired) {
    Catalogue cat;
    ComponentManager manager;
    boost::shared_ptr<VcComponent> base = with_state(cat.component("base"), 1);
    manager.nodes() = {cat.component("web"), base};
    manager.markMainComponentRequired();
    EXPECT_TRUE(base->isChecked());
    EXPECT_TRUE(base->isRequired());

    // An unavailable main component is refused and stays unrequired.
    boost::shared_ptr<VcComponent> broken = with_state(cat.component("base"), 4);
    // State 4 makes the check fail with an error. The required mark must not be left set in that
    // case, or the component would be required but unchecked.
    manager.nodes() = {broken};
    testsupport::expect_error([&] { manager.markMainComponentRequired(); },
                              testsupport::formatted("err_comp_notavail", "torvi/base"), 1, 1, 1, 2);
    EXPECT_FALSE(broken->isChecked());
    EXPECT_FALSE(broken->isRequired());
}

TEST(ComponentManager, SelectionQueries) {
    Catalogue torvi;
    Catalogue unnamed("");
    // A second release of the same product.
    boost::shared_ptr<Release> later(new Release(torvi.product, "torvi-10", "Release 10", "10.0", "8.0"));
    // This build points to its release but isn't added to it, so there is no ring to break and the
    // unlinking that Catalogue does isn't needed.
    boost::shared_ptr<Build> laterBuild(new Build(later, "Linux", "CentOS", "5", "x86_64", "", "", "b/10.inf3", ""));

    boost::shared_ptr<VcComponent> a = with_state(torvi.component("a"), 3);
    boost::shared_ptr<VcComponent> b = with_state(torvi.component("b"), 3);
    boost::shared_ptr<VcComponent> x = with_state(torvi.component("x"), 3);
    boost::shared_ptr<VcComponent> c = with_state(unnamed.component("c"), 3);
    boost::shared_ptr<VcComponent> l = with_state(VcComponent::create(laterBuild, "l", "L", "", {}), 3);
    ComponentManager manager;
    manager.nodes() = {a, sub(torvi, "s", {radio(torvi, "r", {x}), c}), b, l};

    EXPECT_FALSE(manager.isAnySelected());
    EXPECT_TRUE(manager.isAllInstalled());
    EXPECT_FALSE(manager.isSelectedFromRelease(torvi.release.get()));

    // Checked in the order b, x, c, yet the selection comes out as x, c, b: it follows the walk
    // over the tree, where x and c sit in s ahead of b.
    b->setChecked(true);
    x->setChecked(true);
    c->setChecked(true);
    EXPECT_EQ(manager.getSelection(), (std::vector<std::string>{"torvi/x", "c", "torvi/b"}));
    EXPECT_TRUE(manager.isAnySelected());
    EXPECT_TRUE(manager.isSelectedFromRelease(torvi.release.get()));
    // later has the same product as torvi's release, so a comparison by product would wrongly say
    // true here.
    EXPECT_FALSE(manager.isSelectedFromRelease(later.get()));
    l->setChecked(true);
    EXPECT_TRUE(manager.isSelectedFromRelease(later.get()));
    b->setChecked(false);
    x->setChecked(false);
    c->setChecked(false);
    EXPECT_FALSE(manager.isSelectedFromRelease(torvi.release.get()));

    x->setStatus(VcComponent::status_upgrade);
    EXPECT_FALSE(manager.isAllInstalled());
    // An unknown status isn't taken as not installed: the query fails, so statuses have to be
    // decided before it is asked.
    x->setStatus(VcComponent::status_unknown);
    EXPECT_THROW(manager.isAllInstalled(), error);
}

TEST(ComponentManager, SelectedCounterPerProduct) {
    Catalogue torvi;
    Catalogue loom("loom");
    Catalogue unnamed("");
    boost::shared_ptr<VcComponent> r1 = with_state(torvi.component("r1"), 1);
    boost::shared_ptr<VcComponent> plain = with_state(torvi.component("plain"), 1);
    ComponentManager manager;
    manager.nodes() = {
        radio(torvi, "r", {r1, with_state(torvi.component("r2"), 1)}),
        plain,
        with_state(torvi.component("other"), 1),
        radio(loom, "lr", {with_state(loom.component("l1"), 1)}),
        sub(loom, "ls", {with_state(loom.component("l2"), 1), with_state(unnamed.component("u"), 1)}),
    };
    r1->setChecked(true);
    plain->setChecked(true);
    // A radio group adds one to the total, not one for each member: torvi has r1 and r2 in one
    // group plus plain and other, which makes 3 and not 4. Its selected count is r1 and plain, so
    // 2. For loom, lr and l2 make 2, and u is left out although it sits in loom's sub-group, as it
    // belongs to another product.
    struct Case {
        const char* product;
        int selected;
        int total;
    } const cases[] = {{"torvi", 2, 3}, {"loom", 0, 2}, {"", 0, 1}, {"none", 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.product);
        ComponentManager::SelectedCounter counter(c.product);
        manager.accept(counter);
        EXPECT_EQ(counter.selectedCount, c.selected);
        EXPECT_EQ(counter.totalCount, c.total);
        // The flag has to be cleared at the group's end, otherwise components after the group
        // would be taken for members of it.
        EXPECT_FALSE(counter.insideRadioGroup);
    }
}

TEST(ComponentManager, DiskSpaceNeeds) {
    ComponentManager manager;
    manager.addDiskSpaceNeed({"/usr", 1024});
    manager.addDiskSpaceNeed({"/usr", 2048});
    manager.addDiskSpaceNeed({"/var", 0});
    manager.addDiskSpaceNeed({"/opt", 5000});
    manager.addDiskSpaceNeed({"/tmp", 3000000000LL});
    manager.addDiskSpaceNeed({"/tmp", 3000000000LL});

    // /opt is already there with 10, so the collected 5000 neither replaces it nor is added.
    // /root, which the manager has no need for, is kept. The zero for /var leaves no entry, and
    // the two /tmp needs together exceed 32 bits.
    ComponentManager::diskspace_t needs = {{"/opt", 10}, {"/root", 7}};
    manager.collectDiskSpaceNeeds(needs);
    const ComponentManager::diskspace_t expected = {
        {"/opt", 10}, {"/root", 7}, {"/tmp", 6000000000LL}, {"/usr", 3072}};
    EXPECT_EQ(needs, expected);

    // Sums beyond the 64-bit range stay at its ends.
    const std::int64_t highest = std::numeric_limits<std::int64_t>::max();
    const std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    ComponentManager huge;
    fixture::LogCapture log;
    // highest - 5 + 6 would be one past the end, so the sum stops at highest, and the further 1
    // leaves it there. Likewise lowest + 5 - 6 stops at lowest. For /c the two ends add up to -1,
    // which is in range and must not be clamped.
    huge.addDiskSpaceNeed({"/a", highest - 5});
    huge.addDiskSpaceNeed({"/a", 6});
    huge.addDiskSpaceNeed({"/a", 1});
    huge.addDiskSpaceNeed({"/b", lowest + 5});
    huge.addDiskSpaceNeed({"/b", -6});
    huge.addDiskSpaceNeed({"/c", highest});
    huge.addDiskSpaceNeed({"/c", lowest});
    ComponentManager::diskspace_t sums;
    huge.collectDiskSpaceNeeds(sums);
    EXPECT_EQ(sums, (ComponentManager::diskspace_t{{"/a", highest}, {"/b", lowest}, {"/c", -1}}));
    EXPECT_NE(log.text().find("Warning: the disk space needed in /a is out of range; counted as " +
                              std::to_string(highest) + " KiB\n"),
              std::string::npos);
}

} // namespace

}  // namespace component_manager_test
}  // namespace
