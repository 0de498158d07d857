#ifndef QV_COMPONENTS_SELECTION_RULES_H
#define QV_COMPONENTS_SELECTION_RULES_H

// The visitors that set the checked and required flags of many components
// at once. Every change goes through VcComponent::setChecked and
// VcComponent::setRequired; the rules skip what setChecked would refuse
// unless said otherwise. Each is a stack object used for one walk.

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/checked_pointer"
#include "components/component_manager.h"

// Checks (mode 0) or unchecks (mode 1) the components and radio groups
// named in a list, of one product (every product for an empty id). A name
// of an up-to-date or unavailable component counts as met and changes
// nothing. The names not met are logged as a warning when the visitor is
// destroyed, also while an error leaves the caller's scope: construct it,
// run one accept, let it go.
class ComponentManager::MarkSpecifiedNamesComponents : public ComponentManager::Visitor {
public:
    enum { mode_check = 0, mode_uncheck = 1 };

    MarkSpecifiedNamesComponents(ComponentManager* manager, const std::string& productId,
                                 const std::vector<std::string>& names, int mode);
    // Never throws.
    ~MarkSpecifiedNamesComponents() override;
    MarkSpecifiedNamesComponents(const MarkSpecifiedNamesComponents&) = delete;
    MarkSpecifiedNamesComponents& operator=(const MarkSpecifiedNamesComponents&) = delete;

    void visit(VcComponent* component) override;
    void beginRadioGroup(VcRadioGroup* group) override;

    ComponentManager* manager;  // not owned
    std::string productId;
    int mode;
    std::set<std::string> names;  // not met yet

private:
    // Takes the name out of the set when it is there and the product fits.
    bool meet(const std::string& name, const std::string& nodeProduct);
};

// For every checked component, checks what it needs (one pass in tree
// order: a component checked here has its own needs checked later in the
// same pass only when it comes later in the tree).
class ComponentManager::MarkNeedForChecked : public ComponentManager::Visitor {
public:
    explicit MarkNeedForChecked(checked_pointer<ComponentManager> manager) : manager(manager) {}
    void visit(VcComponent* component) override;

    checked_pointer<ComponentManager> manager;
};

// The same for every required component; the needed ones are checked, not
// made required.
class ComponentManager::MarkNeedForRequired : public ComponentManager::Visitor {
public:
    explicit MarkNeedForRequired(checked_pointer<ComponentManager> manager) : manager(manager) {}
    void visit(VcComponent* component) override;

    checked_pointer<ComponentManager> manager;
};

// Checks every component that is not legacy and can be upgraded.
class ComponentManager::MarkComponentsForUpgrade : public ComponentManager::Visitor {
public:
    void visit(VcComponent* component) override;
};

// Collects the checked and the unchecked components (up-to-date ones left
// out) to tell which checked component needs which unchecked one.
class ComponentManager::NeedAlsoForSelected : public ComponentManager::Visitor {
public:
    // A checked component and an unchecked one it requires.
    typedef std::pair<VcComponent*, VcComponent*> requirement_pair_t;

    void visit(VcComponent* component) override;
    // Every (checked, unchecked) combination in which the first requires
    // the second, in the order of the two lists.
    std::vector<requirement_pair_t> getRequirementPairs() const;

    std::vector<VcComponent*> checked;    // not owned, tree order
    std::vector<VcComponent*> unchecked;  // not owned, tree order
};

#endif
