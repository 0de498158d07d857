/*
 * Checks, unchecks and requires components, and works out which others a component needs. Apart
 * from setAllChecked, which goes through a node list itself, the work is done by visitors passed
 * to accept; a query's visitor gathers its answer in a member that is read after the walk.
 * Dependencies travel as names: getComponentsForCheckWith collects them, and
 * MarkSpecifiedNamesComponents finds them again in a second walk and checks them.
 */
#include "components/selection_rules.h"

#include "common/error.h"
#include "common/log.h"

// ------------------------------------------------------ select/deselect all

void ComponentManager::setAllChecked(nodes_t::const_iterator first, nodes_t::const_iterator last, bool value,
                                     const std::string& productId) {
    for (; first != last; ++first) {
        VcCompNode* node = first->get();
        // A slot without a node is refused before anything asks it for its
        // product.
        if (!node) throw internal_error("ComponentManager", 815);
        if (!productId.empty() && node->getProductName() != productId) continue;

        VcComponent* candidate = nullptr;
        if (VcSubGroup* sub = dynamic_cast<VcSubGroup*>(node)) {
            // The subgroup has passed the product test itself, so its members are taken with an
            // empty filter and change even where their own product name differs.
            setAllChecked(sub->members.begin(), sub->members.end(), value, std::string());
            continue;
        } else if (VcRadioGroup* radio = dynamic_cast<VcRadioGroup*>(node)) {
            // Only this one member of a radio group is changed, so checking everything does not go
            // through the alternatives one by one.
            candidate = radio->getSelectedOrDefault();
        } else if (VcComponent* component = dynamic_cast<VcComponent*>(node)) {
            if (component->legacy) continue;
            candidate = component;
        } else {
            throw internal_error("ComponentManager", 815);
        }

        if (candidate->getStatus() == VcComponent::status_error) continue;
        if (!value && candidate->isRequired()) continue;
        candidate->setChecked(value);
    }
}

// ------------------------------------------------------- product required

void ComponentManager::markAllAsRequired(const std::string& productId) const {
    class MarkAllAsRequired : public Visitor {
    public:
        explicit MarkAllAsRequired(const std::string& productId) : productId(productId) {}
        void visit(VcComponent* component) override {
            if (!productId.empty() && component->getProductName() != productId) return;
            // An unavailable component refuses and ends the walk.
            component->setChecked(true);
            // Set after the check, so a component that refuses to be checked is not left required;
            // components visited earlier keep both marks.
            component->setRequired();
        }
        std::string productId;
    } visitor(productId);
    accept(visitor);
}

// -------------------------------------------------------- dependency queries

std::vector<std::string> ComponentManager::getComponentsForCheckWith(VcComponent* target) const {
    class ComponentsForCheckWith : public Visitor {
    public:
        explicit ComponentsForCheckWith(VcComponent* target) : target(target) {}
        void visit(VcComponent* component) override {
            if (component->getStatus() == VcComponent::status_up2date) return;
            if (component->isChecked()) return;
            // Only direct needs of the target are listed; what a listed component needs in turn is
            // not followed here.
            if (target->requiresMatch(component)) names.push_back(component->name);
        }
        VcComponent* target;
        std::vector<std::string> names;
    } visitor(target);
    accept(visitor);
    return visitor.names;
}

// The reverse question of getComponentsForCheckWith. If an editor requires a runtime, that method
// asked about the editor lists the runtime while it is unchecked, and this one asked about the
// runtime lists the editor while it is checked.
std::vector<std::string> ComponentManager::getComponentsForUncheckWith(VcComponent* target) const {
    class ComponentsForUncheckWith : public Visitor {
    public:
        explicit ComponentsForUncheckWith(VcComponent* target) : target(target) {}
        void visit(VcComponent* component) override {
            if (component->getStatus() == VcComponent::status_up2date) return;
            if (!component->requiresMatch(target)) return;
            if (component->isChecked()) names.push_back(component->name);
        }
        VcComponent* target;
        std::vector<std::string> names;
    } visitor(target);
    accept(visitor);
    return visitor.names;
}

// --------------------------------------------------------- marking by names

ComponentManager::MarkSpecifiedNamesComponents::MarkSpecifiedNamesComponents(ComponentManager* manager_,
                                                                             const std::string& productId_,
                                                                             const std::vector<std::string>& names_,
                                                                             int mode_)
    : manager(manager_), productId(productId_), mode(mode_), names(names_.begin(), names_.end()) {}

// Since meet strikes off each name it accepts, the names left here were found nowhere in the walk
// or only under another product. The visitor must therefore live until its walk is over.
ComponentManager::MarkSpecifiedNamesComponents::~MarkSpecifiedNamesComponents() {
    if (names.empty()) return;
    try {
        Log(0) << "Warning: following component(s) not found";
        if (!productId.empty()) Log(0) << " in product " << productId;
        Log log(0);
        log << ":";
        for (const std::string& name : names) log << " '" << name << "'";
        log << "\n";
    } catch (...) {
        // The warning is all this destructor does; it must not end the run.
    }
}

// Accepts each name once. With productId "p" and the name "x", a node x of product q is refused
// and the name stays for a later node; x of product p is accepted and struck off, and any further
// x is refused.
bool ComponentManager::MarkSpecifiedNamesComponents::meet(const std::string& name, const std::string& nodeProduct) {
    std::set<std::string>::iterator it = names.find(name);
    if (it == names.end()) return false;
    if (!productId.empty() && nodeProduct != productId) return false;
    names.erase(it);
    return true;
}

void ComponentManager::MarkSpecifiedNamesComponents::beginRadioGroup(VcRadioGroup* group) {
    if (names.find(group->name) == names.end()) return;
    if (!meet(group->name, group->getProductName())) return;
    if (mode == mode_check) {
        // A choice already made in the group stands; its name is struck off by then, so it is not
        // reported as missing.
        if (group->hasChecked()) return;
        VcComponent* member = group->getSelectedOrDefault();
        if (member->getStatus() == VcComponent::status_error) return;
        member->setChecked(true);
    } else {
        if (!group->hasChecked()) return;
        group->getSelectedOrDefault()->setChecked(false);
    }
}

void ComponentManager::MarkSpecifiedNamesComponents::visit(VcComponent* component) {
    if (names.find(component->name) == names.end()) return;
    if (!meet(component->name, component->getProductName())) return;
    // The name is already struck off, so a component skipped for its status is not reported as not
    // found as well.
    switch (component->getStatus()) {
    case VcComponent::status_up2date:
        Log(2) << " skip component " << component->name << ": already up2date\n";
        return;
    case VcComponent::status_error:
        Log(2) << " skip component " << component->name << ": not available\n";
        return;
    default:
        // A required component refuses to be unchecked.
        component->setChecked(mode == mode_check);
    }
}

// ------------------------------------------------------------- propagation

namespace {

void markNeeds(const char* who, ComponentManager* manager, VcComponent* component) {
    const std::vector<std::string> needed = manager->getComponentsForCheckWith(component);
    {
        // The block ends this Log before the marking walk begins to write lines of its own.
        Log log(3);
        log << who << ": for " << component->name << " " << component->description << " also need: ";
        for (const std::string& name : needed) log << " '" << name << "'";
        log << "\n";
    }
    // A needed name is met only by a component of the same product, unless that product name is
    // empty. Names not met are reported when this object is destroyed on return.
    ComponentManager::MarkSpecifiedNamesComponents mark(manager, component->getProductName(), needed,
                                                        ComponentManager::MarkSpecifiedNamesComponents::mode_check);
    // This walk runs inside the one that called visit. A component it checks that the outer walk
    // has yet to reach is seen there as checked, and MarkNeedForChecked then marks its needs too.
    manager->accept(mark);
}

} // namespace

void ComponentManager::MarkNeedForChecked::visit(VcComponent* component) {
    if (!component->isChecked()) return;
    markNeeds("MarkNeedForChecked", &*manager, component);
}

void ComponentManager::MarkNeedForRequired::visit(VcComponent* component) {
    if (!component->isRequired()) return;
    markNeeds("MarkNeedForRequired", &*manager, component);
}

// ----------------------------------------------------------------- upgrades

void ComponentManager::MarkComponentsForUpgrade::visit(VcComponent* component) {
    if (!component->legacy && component->getStatus() == VcComponent::status_upgrade) component->setChecked(true);
}

// -------------------------------------------------------- requirement pairs

void ComponentManager::NeedAlsoForSelected::visit(VcComponent* component) {
    if (component->getStatus() == VcComponent::status_up2date) return;
    (component->isChecked() ? checked : unchecked).push_back(component);
}

std::vector<ComponentManager::NeedAlsoForSelected::requirement_pair_t>
ComponentManager::NeedAlsoForSelected::getRequirementPairs() const {
    std::vector<requirement_pair_t> pairs;
    // Tries each checked component against each unchecked one: 3 checked and 4 unchecked give 12
    // calls of requiresMatch. In a pair the component that requires comes first, the one it needs
    // second.
    for (VcComponent* a : checked)
        for (VcComponent* b : unchecked)
            if (a->requiresMatch(b)) pairs.push_back(requirement_pair_t(a, b));
    return pairs;
}
