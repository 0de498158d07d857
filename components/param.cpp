/*
 * Takes a setting from offered text to stored value and decides whether it may still change.
 * setValue asks is_readonly first, then the kind's own check, and only an accepted text reaches
 * store and counts as set. SubParams adds nested settings, so whether it is set also depends on
 * the branch its value picks.
 */
#include "components/param.h"

#include "common/checked_pointer"
#include "common/error.h"
#include "common/log.h"
#include "components/param_manager.h"
#include "components/vc_component.h"

namespace {

const VcComponent& owner_of(const boost::shared_ptr<VcComponent>& owner) {
    if (!owner) throw null_pointer_error(__LINE__);
    return *owner;
}

} // namespace

Param::Param(const boost::shared_ptr<VcComponent>& owner, const std::string& id_)
    : id(id_), hasDefault(false), valid(true), owners(1, owner), notSet(true), behaviour(behaviour_regular) {}

Param::~Param() {}

bool Param::isSet() const { return !notSet; }

void Param::store(const std::string& accepted) { value = accepted; }

bool Param::setValue(const std::string& v) {
    if (is_readonly()) {
        error e(class_internal, rep_none, sys_stable, supp_maybe);
        e << "Param::setValue: try to change read-only param";
        throw e;
    }
    // Kept before the check runs, so a refused text can still be read back through
    // getOfferedValue.
    offeredValue = v;
    if (check(v)) {
        store(v);
        notSet = false;
        valid = true;
        return true;
    }
    // A refusal leaves the earlier value in force: after "80" is accepted and "x" refused, value
    // is still "80" and isSet still true, while isValid is false.
    valid = false;
    return false;
}

std::string Param::getDefault() const {
    if (!hasDefault) {
        error e(class_internal, rep_none, sys_stable, supp_need);
        e << "Param::getDefault - default value is not set for opton " << id;
        throw e;
    }
    // Placeholders are expanded on each call; defaultValue keeps the raw text.
    return ParamManager::expandString(defaultValue);
}

std::string Param::getValueOrDefault() const {
    // The call is virtual: a SubParams with a value of its own but an unset setting in the chosen
    // branch falls through to the default.
    if (isSet()) return value;
    if (hasDefault) return getDefault();
    return std::string();
}

bool Param::is_readonly() const {
    bool result = false;
    for (const boost::shared_ptr<VcComponent>& owner : owners) {
        // An owner with steps pending does not lock the setting, whatever its status; one other
        // installed owner is enough to do so.
        if (owner_of(owner).hasStepsPending()) continue;
        const int status = owner_of(owner).getStatus();
        if (status == VcComponent::status_upgrade || status == VcComponent::status_up2date) {
            result = true;
            break;
        }
    }
    Log(3) << "Param::is_readonly: " << id << " return " << (result ? "true" : "false") << "\n";
    return result;
}

bool Param::hasUncheckedOwner() const {
    for (const boost::shared_ptr<VcComponent>& owner : owners)
        if (!owner_of(owner).isChecked()) return true;
    return false;
}

void Param::setDefault(const std::string& text) {
    defaultValue = text;
    hasDefault = true;
}

void Param::setTexts(const std::string& name_, const std::string& description_, const std::string& errorMessage_) {
    name = name_;
    description = description_;
    errorMessage = errorMessage_;
}

SubParams::SubParams(const boost::shared_ptr<VcComponent>& owner, const std::string& id_) : Param(owner, id_) {}

SubParams::~SubParams() {}

bool SubParams::isSet() const {
    if (notSet) return false;
    if (branches.find(value) == branches.end()) return true;
    for (const boost::shared_ptr<Param>& param : getBranch(value))
        if (!param->isSet()) return false;
    return true;
}

std::vector<std::string> SubParams::getBranchKeys() const {
    std::vector<std::string> keys;
    for (const auto& branch : branches) keys.push_back(branch.first);
    return keys;
}

SubParams::branch_t SubParams::getBranch(const std::string& key) const {
    Log(3) << "DEBUG: SubParams::getBranch: br=" << key << ", param ID " << id << "\n";
    auto at = branches.find(key);
    if (at == branches.end()) throw QV_INTERNAL_ERROR();
    return at->second;
}

void SubParams::addToBranch(const std::string& key, const boost::shared_ptr<Param>& param) {
    branches[key].push_back(param);
}

ParamGroup::ParamGroup(const boost::shared_ptr<VcComponent>& owner) : SubParams(owner, "__SUBGROUP") {}
