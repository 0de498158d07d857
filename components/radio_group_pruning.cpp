/*
 * Collapses radio groups that have shrunk to one member or none. During the walk the visitor trims
 * each group and notes the ones to change; its destructor then edits the tree, so the visitor
 * neither replaces nor erases a slot mid-walk. Both edits go through find_and_edit, which reports
 * success by throwing ComponentManager::done and a missing group by returning; the two wrappers
 * turn this into a plain return and a debug line.
 */
#include "components/radio_group_pruning.h"

#include <exception>
#include <string>

#include <boost/shared_ptr.hpp>

#include "common/error.h"
#include "common/log.h"

ComponentManager::ShriveledRadioGroupsRemover::ShriveledRadioGroupsRemover(ComponentManager* manager_)
    : manager(manager_), current(nullptr) {}

// The members are counted after the drop, since that call can shrink the group: three members with
// two dropped count as one. Groups with two or more are not noted.
void ComponentManager::ShriveledRadioGroupsRemover::beginRadioGroup(VcRadioGroup* group) {
    group->drop_not_allowed_switches();
    const VcRadioGroup::members_t::size_type remaining = group->members.size();
    if (remaining == 0)
        emptyGroups.push_back(group);
    else if (remaining == 1)
        current = group;
}

// Pairs the pending group with the component visited next, then clears current so that later
// components are not paired with it.
void ComponentManager::ShriveledRadioGroupsRemover::visit(VcComponent* component) {
    if (!current) return;
    singleMemberGroups.push_back(std::make_pair(current, component));
    current = nullptr;
}

namespace {

// Logs an edit that failed; the pruning goes on with the next one.
void logFailedEdit(const char* what, const void* group, const std::string& reason) {
    // Called from the destructor's handlers, where an escaping exception would end the program, so
    // a failure of the logging itself is swallowed.
    try {
        Log(1) << "Warning: radio group pruning: " << what << " of " << group << " failed: " << reason
               << std::endl;
    } catch (...) {
    }
}

} // namespace

ComponentManager::ShriveledRadioGroupsRemover::~ShriveledRadioGroupsRemover() {
    for (VcRadioGroup* group : emptyGroups) {
        try {
            edit_components_tree_remove(*manager, group);
        } catch (const error& e) {
            logFailedEdit("removal", group, e.message());
        } catch (const std::exception& e) {
            logFailedEdit("removal", group, e.what());
        } catch (...) {
            logFailedEdit("removal", group, "unknown error");
        }
    }
    for (const std::pair<VcRadioGroup*, VcComponent*>& noted : singleMemberGroups) {
        // The handlers below use the group only as an address to print, because it may already be
        // destroyed when they run.
        VcRadioGroup* group = noted.first;
        VcComponent* component = noted.second;
        try {
            // The edit may destroy the group: its name is taken first.
            const std::string groupName = group->name;
            edit_components_tree_replace(*manager, group, component);
            // Renaming comes after the edit, so an edit that throws leaves the component its own
            // name.
            const std::string formerName = component->name;
            component->name = groupName;
            Log(3) << "rename component " << formerName << "(" << static_cast<const void*>(component) << ") to "
                   << groupName << "\n";
        } catch (const error& e) {
            logFailedEdit("replacement", group, e.message());
        } catch (const std::exception& e) {
            logFailedEdit("replacement", group, e.what());
        } catch (...) {
            logFailedEdit("replacement", group, "unknown error");
        }
    }
    emptyGroups.clear();
    singleMemberGroups.clear();
}

// ---------------------------------------------------------------- tree edits

void edit_components_tree_remove(ComponentManager& manager, VcGroup* group) {
    try {
        find_and_edit(manager.nodes(), group, nullptr);
    } catch (const ComponentManager::done&) {
        return;
    }
    Log(3) << "DEBUG: edit_components_tree_remove: " << static_cast<const void*>(group) << " not found!\n";
}

void edit_components_tree_replace(ComponentManager& manager, VcGroup* group, VcComponent* component) {
    try {
        find_and_edit(manager.nodes(), group, component);
    } catch (const ComponentManager::done&) {
        return;
    }
    Log(3) << "DEBUG: edit_components_tree_replace: " << static_cast<const void*>(group) << " not found!\n";
}

void find_and_edit(ComponentManager::nodes_t& list, VcGroup* group, VcComponent* component) {
    ComponentManager::nodes_t::size_type slot = 0;
    for (; slot < list.size(); ++slot) {
        VcCompNode* node = list[slot].get();
        if (!node) continue;
        VcGroup* asGroup = dynamic_cast<VcGroup*>(node);
        if (asGroup && asGroup == group) break;
        // A hit in a sub-group leaves through the exception, past the outer levels, so this loop
        // goes on only when the sub-group did not hold the group.
        if (VcSubGroup* sub = dynamic_cast<VcSubGroup*>(node)) find_and_edit(sub->members, group, component);
    }
    if (slot == list.size()) return;

    if (component) {
        Log(3) << "DEBUG: find_and_edit: replace " << group->name << " (" << static_cast<const void*>(group)
               << ") with " << component->name << " (" << static_cast<const void*>(component) << ")" << std::endl;
        // The component's own owner takes the slot: the group goes with its
        // last owner, the component lives on in the tree. The group is held
        // until the slot is filled, so it cannot take the component along.
        const boost::shared_ptr<VcComponent> owner = component->shared_from_this();
        boost::shared_ptr<VcCompNode> released = list[slot];
        list[slot] = owner;
        released.reset();
        // setChecked and requiresMatch follow this pointer, which would dangle once the group is
        // destroyed.
        component->setRadioGroup(nullptr);
        // With c1 G1 c2 G2 and G2 replaced by m, slot 3 holds m and the first group is at 1, so
        // the swap gives c1 m c2 G1.
        for (ComponentManager::nodes_t::size_type first = 0; first < list.size(); ++first) {
            if (dynamic_cast<VcGroup*>(list[first].get())) {
                list[first].swap(list[slot]);
                break;
            }
        }
    } else {
        Log(3) << "DEBUG: find_and_edit: erase " << static_cast<const void*>(group) << std::endl;
        list.erase(list.begin() + slot);
    }
    throw ComponentManager::done();
}
