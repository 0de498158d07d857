#ifndef QV_COMPONENTS_RADIO_GROUP_PRUNING_H
#define QV_COMPONENTS_RADIO_GROUP_PRUNING_H

#include <utility>
#include <vector>

#include "components/component_manager.h"

// Lets every radio group drop the members its switch rules forbid, and
// notes the groups left without members and those left with one. The tree
// is edited when the visitor is destroyed: the empty groups are removed,
// then each one-member group is replaced by its member, which takes the
// group's name. The destructor never throws (it also runs while an error
// leaves the caller's scope); an edit that fails is logged.
class ComponentManager::ShriveledRadioGroupsRemover : public ComponentManager::Visitor {
public:
    explicit ShriveledRadioGroupsRemover(ComponentManager* manager);
    ~ShriveledRadioGroupsRemover() override;
    ShriveledRadioGroupsRemover(const ShriveledRadioGroupsRemover&) = delete;
    ShriveledRadioGroupsRemover& operator=(const ShriveledRadioGroupsRemover&) = delete;

    void visit(VcComponent* component) override;
    void beginRadioGroup(VcRadioGroup* group) override;

    ComponentManager* manager;  // not owned
    // The one-member group whose member the walk visits next.
    VcRadioGroup* current;
    std::vector<VcRadioGroup*> emptyGroups;
    std::vector<std::pair<VcRadioGroup*, VcComponent*>> singleMemberGroups;
};

// The tree edits. Each finds the group (the same object) among the
// manager's top-level nodes or in sub-groups at any depth; a group that is
// nowhere leaves the tree unchanged, with a debug line.
void edit_components_tree_remove(ComponentManager& manager, VcGroup* group);
// The component's own shared pointer takes the group's slot; the component
// leaves its radio group. When the list still holds a group, the component
// and the list's first group then change places (c1 c2 G1 G2 G3 with G2
// replaced by m gives c1 c2 m G1 G3; with G1 replaced, c1 c2 G2 m G3).
void edit_components_tree_replace(ComponentManager& manager, VcGroup* group, VcComponent* component);
// Searches the list and the sub-groups below it depth-first and edits the
// list that holds the group (replaces it with the component, or removes it
// for a null component), then throws ComponentManager::done. Returns
// normally when the group is not there.
void find_and_edit(ComponentManager::nodes_t& list, VcGroup* group, VcComponent* component);

#endif
