/*
 * Groups the selectable components of a release and folds the members' state into a mark, a title
 * or a status. A sub-group summarises its direct members, while a radio group holds alternatives
 * and builds its mark, status and selection on findChecked(). Members are shared, but a
 * component's link back to its radio group is a raw pointer: addComponent() sets it, and the
 * destructor and drop_not_allowed_switches() clear it.
 */
#include "components/vc_group.h"

#include <set>
#include <sstream>

#include "catalogue/product.h"
#include "catalogue/release.h"
#include "common/error.h"
#include "common/log.h"

VcGroup::VcGroup(const std::string& name_, const std::string& description_,
                 const boost::shared_ptr<Release>& release_)
    : name(name_), description(description_), release(release_) {
    if (!release) throw internal_error("VcGroup", __LINE__);
}

VcGroup::~VcGroup() {}

// The product is looked up on demand, so a group on a release without one can be built and fails
// here.
std::string VcGroup::getProductName() const {
    if (!release->prod()) throw internal_error("VcGroup", __LINE__);
    return release->prod()->id;
}

// ---------------------------------------------------------------- sub-group

VcSubGroup::VcSubGroup(const std::string& name, const std::string& description,
                       const boost::shared_ptr<Release>& release)
    : VcGroup(name, description, release) {}

VcSubGroup::~VcSubGroup() {}

// The set keeps distinct marks, so members marked '*' and ' ' give '.', while two marked '*' give
// '*'. A nested sub-group's own '.' counts as a mark like the others.
char VcSubGroup::getMarkChar() const {
    std::set<char> marks;
    for (const boost::shared_ptr<VcCompNode>& member : members) marks.insert(member->getMarkChar());
    if (marks.empty()) return ' ';
    if (marks.size() == 1) return *marks.begin();
    return '.';
}

std::string VcSubGroup::getTitle() const {
    int marked = 0;
    for (const boost::shared_ptr<VcCompNode>& member : members)
        if (member->getMarkChar() != ' ') ++marked;
    std::ostringstream title;
    title << "<+> " << description << " // " << marked << " of " << members.size() << " components selected";
    return title.str();
}

// -------------------------------------------------------------- radio group

VcRadioGroup::VcRadioGroup(const std::string& name, const std::string& description,
                           const boost::shared_ptr<Release>& release, const std::string& defaultName_)
    : VcGroup(name, description, release), defaultName(defaultName_), hasSwitchRules(false) {}

VcRadioGroup::~VcRadioGroup() {
    Log(3) << "DEBUG: ~VcRadioGroup: " << name << " (" << static_cast<const void*>(this) << ")" << std::endl;
    // A member that outlives the group (the tree or a setting still names
    // it) must not keep a link to a group that is gone.
    for (const boost::shared_ptr<VcComponent>& member : members)
        if (member && member->getRadioGroup() == this) member->setRadioGroup(nullptr);
}

char VcRadioGroup::getMarkChar() const {
    return hasChecked() ? '*' : ' ';
}

void VcRadioGroup::addComponent(const boost::shared_ptr<VcComponent>& component) {
    if (!component) throw internal_error("VcRadioGroup", __LINE__);
    component->setRadioGroup(this);
    members.push_back(component);
}

void VcRadioGroup::addSwitchRule(const std::string& from, const std::string& to) {
    switchRules.push_back(std::make_pair(from, to));
}

VcComponent* VcRadioGroup::findChecked() const {
    for (const boost::shared_ptr<VcComponent>& member : members)
        if (member->isChecked()) return member.get();
    return nullptr;
}

// Without a checked member the fold favours what is installed. Unknown, install and error give way
// to the next member's status, upgrade gives way to up2date alone, and anything else sticks:
// install, upgrade, install yields upgrade, while upgrade, up2date, install yields up2date.
int VcRadioGroup::getStatus() const {
    if (const VcComponent* checked = findChecked()) return checked->getStatus();
    int result = VcComponent::status_unknown;
    for (const boost::shared_ptr<VcComponent>& member : members) {
        const int s = member->getStatus();
        switch (result) {
        case VcComponent::status_unknown:
        case VcComponent::status_install:
        case VcComponent::status_error: result = s; break;
        case VcComponent::status_upgrade:
            if (s == VcComponent::status_up2date) result = s;
            break;
        default: break;
        }
    }
    return result;
}

VcComponent* VcRadioGroup::getDefault() const {
    VcComponent* candidate = nullptr;
    for (const boost::shared_ptr<VcComponent>& member : members) {
        // Skipping legacy members first means a legacy one is not returned even when defaultName
        // names it; the first non-legacy member then stands in.
        if (member->legacy) continue;
        if (!candidate) candidate = member.get();
        if (member->name == defaultName) return member.get();
    }
    if (!candidate) throw internal_error("VcRadioGroup", 126);
    return candidate;
}

VcComponent* VcRadioGroup::getSelectedOrDefault() const {
    // A checked member wins even when it is legacy, as the legacy filter applies to the search
    // below.
    if (VcComponent* checked = findChecked()) return checked;
    VcComponent* installed = nullptr;
    for (const boost::shared_ptr<VcComponent>& member : members) {
        if (member->legacy) continue;
        const int s = member->getStatus();
        if (s == VcComponent::status_up2date || s == VcComponent::status_upgrade) installed = member.get();
    }
    return installed ? installed : getDefault();
}

void VcRadioGroup::drop_not_allowed_switches() {
    if (!hasSwitchRules) return;
    const VcComponent* from = nullptr;
    for (const boost::shared_ptr<VcComponent>& member : members) {
        const int s = member->getStatus();
        if (s == VcComponent::status_up2date || s == VcComponent::status_upgrade) {
            from = member.get();
            break;
        }
    }
    const std::string fromName = from ? from->name : std::string();
    Log(3) << "DEBUG: drop_not_allowed_switches: from=" << fromName << std::endl;
    if (fromName.empty()) return;

    // Erasing invalidates the vector's iterators, so the scan restarts after each removal until a
    // pass drops nothing. With A installed, members A, B, C, D and the one rule A to C, the passes
    // remove B, then D, leaving A and C. With hasSwitchRules set but no rule starting at A, A
    // alone remains.
    for (bool dropped = true; dropped;) {
        dropped = false;
        for (members_t::iterator it = members.begin(); it != members.end(); ++it) {
            VcComponent* m = it->get();
            // Keeping the installed member also keeps the raw pointer in from valid across the
            // erasures.
            if (m == from) continue;
            Log(3) << "DEBUG: drop_not_allowed_switches: to=" << m->name;
            bool allowed = false;
            for (const std::pair<std::string, std::string>& rule : switchRules)
                if (rule.first == fromName && rule.second == m->name) allowed = true;
            Log(3) << "DEBUG: drop_not_allowed_switches: allowed=" << (allowed ? "true" : "false");
            if (allowed) continue;
            Log(3) << "DEBUG: drop_not_allowed_switches: erase component " << static_cast<const void*>(m) << " "
                   << m->name;
            // The link must go before the erase, which may destroy the component m points to.
            if (m->getRadioGroup() == this) m->setRadioGroup(nullptr);
            // The member goes with its last owner, once nothing names it.
            members.erase(it);
            dropped = true;
            break;
        }
    }
}
