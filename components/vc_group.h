#ifndef QV_COMPONENTS_VC_GROUP_H
#define QV_COMPONENTS_VC_GROUP_H

#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "components/vc_component.h"

class Release;

// A named group of nodes of one release.
class VcGroup : public VcCompNode {
public:
    // A null release is an internal error.
    VcGroup(const std::string& name, const std::string& description, const boost::shared_ptr<Release>& release);
    ~VcGroup() override;

    std::string getTitle() const override { return description; }
    std::string getProductName() const override;
    virtual bool isEmpty() const = 0;

    std::string name;
    std::string description;
    boost::shared_ptr<Release> release;
};

// A group that nests components, sub-groups and radio groups under one
// title; it shares the ownership of its members.
class VcSubGroup : public VcGroup {
public:
    typedef std::vector<boost::shared_ptr<VcCompNode>> members_t;

    VcSubGroup(const std::string& name, const std::string& description, const boost::shared_ptr<Release>& release);
    ~VcSubGroup() override;

    // The members' one distinct mark, '.' for several, ' ' without members.
    char getMarkChar() const override;
    // "<+> description // k of n components selected"
    std::string getTitle() const override;
    bool isEmpty() const override { return members.empty(); }

    members_t members;
};

// Alternative components of which at most one is checked, with a default
// member and the switches an installed member may make. The group shares
// the ownership of its members; its destruction never deletes a member
// that anything else still names.
class VcRadioGroup : public VcGroup {
public:
    typedef std::vector<boost::shared_ptr<VcComponent>> members_t;
    typedef std::vector<std::pair<std::string, std::string>> switch_rules_t;

    VcRadioGroup(const std::string& name, const std::string& description, const boost::shared_ptr<Release>& release,
                 const std::string& defaultName);
    // Logs the group's end and unlinks the members that still point here.
    ~VcRadioGroup() override;

    // '*' when a member is checked, ' ' otherwise.
    char getMarkChar() const override;
    bool isEmpty() const override { return members.empty(); }

    // Links the component to this group and appends it.
    void addComponent(const boost::shared_ptr<VcComponent>& component);
    void addSwitchRule(const std::string& from, const std::string& to);

    // The first checked member, or null.
    VcComponent* findChecked() const;
    bool hasChecked() const { return findChecked() != nullptr; }
    // The checked member's state, else the members' states folded (0 for
    // no members).
    int getStatus() const;
    // The default member, falling back to the first one that is not legacy;
    // an internal error when every member is legacy.
    VcComponent* getDefault() const;
    // The checked member, else the last installed member that is not
    // legacy, else the default.
    VcComponent* getSelectedOrDefault() const;
    // Removes the members to which the installed member may not switch.
    void drop_not_allowed_switches();

    members_t members;
    std::string defaultName;
    switch_rules_t switchRules;
    bool hasSwitchRules;
};

#endif
