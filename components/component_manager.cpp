/*
 * Walks a tree of components, radio groups and sub-groups on behalf of visitors, and answers most
 * queries through that walk. accept passes the top-level nodes to dispatch, which tells their kind
 * by dynamic_cast and calls itself for the members of sub-groups. The queries run small local
 * visitors and read their fields once accept has returned. The main component is looked up in the
 * top-level list alone, without entering groups. Disk space is kept apart from the tree, as one
 * sum per directory.
 */
#include "components/component_manager.h"

#include <limits>

#include "catalogue/build.h"
#include "catalogue/product.h"
#include "catalogue/release.h"
#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"

ComponentManager::Visitor::~Visitor() {}

ComponentManager::ComponentManager() {}

ComponentManager::~ComponentManager() {}

// ------------------------------------------------------------------ the walk

void ComponentManager::accept(Visitor& visitor) const {
    // By index, with a copy of each pointer: a visitor may edit the list or
    // drop the last other owner of the node it is visiting.
    for (nodes_t::size_type i = 0; i < topNodes.size(); ++i) {
        // The size is read again on each turn, so a node appended during the walk is visited too.
        const boost::shared_ptr<VcCompNode> node = topNodes[i];
        dispatch(node, visitor);
    }
}

// Wraps the callback in a visitor, so the caller needs no knowledge of the tree's node types.
void ComponentManager::forEachComponent(const component_fn& fn) const {
    class Collect : public Visitor {
    public:
        explicit Collect(const component_fn& fn) : fn(fn) {}
        void visit(VcComponent* component) override {
            const boost::shared_ptr<Build> build = component->getBuild();
            const boost::shared_ptr<Release> release = build ? build->getRelease() : boost::shared_ptr<Release>();
            // The product id comes through build, release and product; a component for which one
            // of these is null is left out without an error.
            if (!release || !release->prod()) return;
            fn(release->prod()->id, component->packages);
        }
        // A reference is enough, because the visitor lives no longer than the call that received
        // the function.
        const component_fn& fn;
    };
    Collect collect(fn);
    accept(collect);
}

// A radio group holds components directly, so its members go straight to visit; a sub-group holds
// nodes of any kind, so its members come back here and may nest. A null node fails all three casts
// and ends in the internal_error. If a visitor throws, the end calls of the groups still open are
// not made.
void ComponentManager::dispatch(const boost::shared_ptr<VcCompNode>& node, Visitor& visitor) const {
    if (VcComponent* component = dynamic_cast<VcComponent*>(node.get())) {
        visitor.visit(component);
    } else if (VcRadioGroup* radio = dynamic_cast<VcRadioGroup*>(node.get())) {
        visitor.beginRadioGroup(radio);
        for (VcRadioGroup::members_t::size_type i = 0; i < radio->members.size(); ++i) {
            const boost::shared_ptr<VcComponent> member = radio->members[i];
            // Tested here because the member is not passed through the casts, which would catch a
            // null.
            if (!member) throw internal_error("ComponentManager", __LINE__);
            visitor.visit(member.get());
        }
        visitor.endRadioGroup(radio);
    } else if (VcSubGroup* sub = dynamic_cast<VcSubGroup*>(node.get())) {
        visitor.beginSubGroup(sub);
        for (VcSubGroup::members_t::size_type i = 0; i < sub->members.size(); ++i) {
            const boost::shared_ptr<VcCompNode> member = sub->members[i];
            dispatch(member, visitor);
        }
        visitor.endSubGroup(sub);
    } else {
        throw internal_error("ComponentManager", __LINE__);
    }
}

// ------------------------------------------------------------------ queries

VcComponent* ComponentManager::getMainComponent(const std::string& productId) const {
    // An empty tree gets a message of its own; a tree that merely has no matching top-level
    // component ends in the internal_error below. The result is therefore never null.
    if (topNodes.empty())
        throw error(class_internal, rep_none, sys_stable, supp_need) << Messages::get("err_binf3_nocomps2");
    for (const boost::shared_ptr<VcCompNode>& node : topNodes) {
        VcComponent* c = dynamic_cast<VcComponent*>(node.get());
        if (!c) continue;
        if (!productId.empty() && c->getProductName() != productId) continue;
        if (c->name == "base") return c;
    }
    // Reached only when the whole list held no matching "base", so a component listed ahead of
    // "base" does not win over it: for "server", "base" the first loop returns "base".
    for (const boost::shared_ptr<VcCompNode>& node : topNodes) {
        VcComponent* c = dynamic_cast<VcComponent*>(node.get());
        if (!c) continue;
        if (productId.empty() || c->getProductName() == productId) return c;
    }
    throw internal_error("ComponentManager", __LINE__);
}

// The empty id matches every product, so one component is marked for the whole tree, not one for
// each product.
void ComponentManager::markMainComponentRequired() {
    getMainComponent(std::string())->setChecked(true);
    getMainComponent(std::string())->setRequired();
}

std::vector<std::string> ComponentManager::getSelection() const {
    class Selection : public Visitor {
    public:
        void visit(VcComponent* component) override {
            if (component->isChecked()) names.push_back(component->getFullName());
        }
        std::vector<std::string> names;
    } selection;
    accept(selection);
    return selection.names;
}

bool ComponentManager::isSelectedFromRelease(const Release* release) const {
    class Checker : public Visitor {
    public:
        explicit Checker(const Release* release) : release(release), found(false) {}
        void visit(VcComponent* component) override {
            // Releases are compared by address, so an equal release held in another object does
            // not match. The build is asked for only when the component is checked.
            if (component->isChecked() && component->getBuild()->getRelease().get() == release) found = true;
        }
        const Release* release;
        bool found;
    } checker(release);
    accept(checker);
    return checker.found;
}

bool ComponentManager::isAnySelected() const {
    class IsAnySelected : public Visitor {
    public:
        void visit(VcComponent* component) override {
            if (component->isChecked()) any = true;
        }
        bool any = false;
    } visitor;
    accept(visitor);
    return visitor.any;
}

// The flag can only fall, so one component with another status, an upgradable one included, makes
// the answer false. A tree without components gives true.
bool ComponentManager::isAllInstalled() const {
    class IsAllInstalled : public Visitor {
    public:
        void visit(VcComponent* component) override {
            if (component->getStatus() != VcComponent::status_up2date) all = false;
        }
        bool all = true;
    } visitor;
    accept(visitor);
    return visitor.all;
}

// ---------------------------------------------------------- selected counter

ComponentManager::SelectedCounter::SelectedCounter(const std::string& productId_)
    : productId(productId_), totalCount(0), selectedCount(0), insideRadioGroup(false) {}

// The group is counted here as one entry, and the flag then keeps visit from counting its members.
// It is set for a group of another product as well. A group of three with one member checked plus
// two unchecked single components gives a total of 3 with 1 selected.
void ComponentManager::SelectedCounter::beginRadioGroup(VcRadioGroup* group) {
    if (group->getProductName() == productId) {
        ++totalCount;
        if (group->hasChecked()) ++selectedCount;
    }
    insideRadioGroup = true;
}

void ComponentManager::SelectedCounter::endRadioGroup(VcRadioGroup*) {
    // A plain flag is enough because radio groups hold only components and so cannot nest.
    insideRadioGroup = false;
}

void ComponentManager::SelectedCounter::visit(VcComponent* component) {
    if (insideRadioGroup || component->getProductName() != productId) return;
    ++totalCount;
    if (component->isChecked()) ++selectedCount;
}

// ---------------------------------------------------------------- disk space

void ComponentManager::collectDiskSpaceNeeds(diskspace_t& needs) const {
    for (const diskspace_t::value_type& need : diskSpace)
        if (need.second != 0) needs.insert(need);
}

void ComponentManager::addDiskSpaceNeed(const diskspace_t::value_type& need) {
    // A directory not seen before is created here with 0, so its first need goes through the same
    // addition as later ones.
    std::int64_t& sum = diskSpace[need.first];
    const std::int64_t add = need.second;
    const std::int64_t highest = std::numeric_limits<std::int64_t>::max();
    const std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    // The limits are tested before adding, since signed overflow is undefined in C++. The
    // subtraction itself cannot overflow, as the sign of add is known. With sum at highest - 5 and
    // add 10, sum exceeds highest - 10 and is set to highest.
    if ((add > 0 && sum > highest - add) || (add < 0 && sum < lowest - add)) {
        sum = add > 0 ? highest : lowest;
        Log(1) << "Warning: the disk space needed in " << need.first << " is out of range; counted as " << sum
               << " KiB" << std::endl;
    } else {
        sum += add;
    }
}
