// The walk over the settings tree, the loading of values from the options
// and the counts the settings pages show.
#include <map>
#include <set>
#include <utility>

#include <boost/pointer_cast.hpp>

#include "common/checked_pointer"
#include "common/error.h"
#include "common/log.h"
#include "components/component_manager.h"
#include "components/param.h"
#include "components/param_files.h"
#include "components/param_manager.h"
#include "components/param_types.h"
#include "components/vc_component.h"
#include "messages/messages.h"
#include "system/options.h"
#include "system/secrets.h"

namespace {

// Walks the tree depth first and calls the visitor for a setting before its branches. With a start
// given, the calls are held back until that very object is met and then go on to the end of the
// walk; the settings before it are still stepped through.
class Walk {
public:
    Walk(ParamManager::Visitor& visitor, const boost::shared_ptr<Param>& start)
        : visitor(visitor), start(start), visiting(!start) {}

    void top(const boost::shared_ptr<Param>& param) {
        if (start && param == start) visiting = true;
        walk(param);
    }

private:
    void walk(const boost::shared_ptr<Param>& param) {
        // The visit comes before the value is read below, so a visitor that sets the value, as
        // ParamLoader does, decides which branch is walked next.
        if (visiting) visitor.visit(param);
        boost::shared_ptr<SubParams> sub = boost::dynamic_pointer_cast<SubParams>(param);
        if (!sub) return;
        if (visiting) visitor.beginSubParams(sub);
        std::vector<std::string> keys = sub->getBranchKeys();
        // The setting's own value chooses its branch; the branch's settings
        // play no part in that choice.
        if (sub->Param::isSet()) {
            // With a value set, just the branch of that name is kept: a boolean "false" with
            // settings under "true" leaves no key, so none of them is walked. An unset setting
            // keeps its keys and has all its branches walked.
            const std::string chosen = sub->getValue();
            std::vector<std::string> only;
            for (const std::string& key : keys)
                if (key == chosen) only.push_back(key);
            keys.swap(only);
        }
        for (const std::string& key : keys) {
            if (visiting) visitor.beginBranch(sub, key);
            for (const boost::shared_ptr<Param>& inner : sub->getBranch(key)) {
                if (start && inner == start) visiting = true;
                walk(inner);
            }
            // If the start lies inside this branch, the visitor gets endBranch, and endSubParams
            // below, without the matching begin calls.
            if (visiting) visitor.endBranch(sub, key);
        }
        if (visiting) visitor.endSubParams(sub);
    }

    ParamManager::Visitor& visitor;
    // A reference to the argument of accept, which outlives the Walk made there.
    const boost::shared_ptr<Param>& start;
    bool visiting;
};

// A setting shared by several components goes under the product of the first. The pointer is
// borrowed from the owner list; a setting with no owner, or an empty first one, throws.
VcComponent* first_owner(const Param& param) {
    if (param.getOwners().empty() || !param.getOwners().front()) throw null_pointer_error(__LINE__);
    return param.getOwners().front().get();
}

bool is_static_or_hidden(const Param* param) {
    return dynamic_cast<const ParamStatic*>(param) || dynamic_cast<const ParamHidden*>(param);
}

// A value as the log may show it: the values of passwords, secure settings
// and secret-looking ids are masked.
std::string loggable_value(const Param& param, const std::string& value) {
    if (dynamic_cast<const ParamPassword*>(&param) || param.getBehaviour() == Param::behaviour_secure ||
        secrets::looks_secret(param.getId()))
        return secrets::mask;
    return value;
}

// Every id the settings of each product take values for, in every branch
// whatever the values choose: product id -> ids.
void gather_ids(const boost::shared_ptr<Param>& param, std::map<std::string, std::set<std::string>>& ids) {
    if (!is_static_or_hidden(param.get())) ids[first_owner(*param)->getProductName()].insert(param->getId());
    const boost::shared_ptr<SubParams> sub = boost::dynamic_pointer_cast<SubParams>(param);
    if (!sub) return;
    // Takes the keys unfiltered, unlike Walk, so an option for a setting in a branch not chosen is
    // known and draws no warning.
    for (const std::string& key : sub->getBranchKeys())
        for (const boost::shared_ptr<Param>& inner : sub->getBranch(key)) gather_ids(inner, ids);
}

} // namespace

std::string loggable_param_value(const Param& param, const std::string& value) { return loggable_value(param, value); }

// onlyChecked leaves out a top-level setting together with its subtree. If start lies in such a
// subtree, or in a branch the values exclude, it is not met and the visitor gets beginVisit and
// endVisit alone.
void ParamManager::accept(Visitor& visitor, const boost::shared_ptr<Param>& start, bool onlyChecked) const {
    Walk walk(visitor, start);
    visitor.beginVisit();
    for (const boost::shared_ptr<Param>& param : params) {
        if (onlyChecked && param->hasUncheckedOwner()) continue;
        walk.top(param);
    }
    visitor.endVisit();
}

void ParamManager::investigateComponentsStatus(const ComponentManager* components) const {
    // Reading the state of a checked component is the check.
    class Processor : public ComponentManager::Visitor {
    public:
        void visit(VcComponent* component) override {
            if (component->isChecked()) component->getStatus();
        }
    };
    if (!components) throw null_pointer_error(__LINE__);
    Processor processor;
    components->accept(processor);
}

void ParamManager::loadFromOptions() {
    ParamLoader loader(Options::instance().componentSettings);
    // The walk must come first, since it fills loader.refused. The false lets values reach the
    // settings of unchecked components too.
    accept(loader, boost::shared_ptr<Param>(), false);
    // The operator who gave a value learns that it was not taken, as the
    // settings page would tell: the setting and its texts, never the value.
    for (const boost::shared_ptr<Param>& param : loader.refused) {
        std::string setting = param->getId();
        if (!param->getName().empty()) setting = "\"" + param->getName() + "\" (" + setting + ")";
        const std::string product = first_owner(*param)->getProductName();
        std::string reason = param->getErrorMessage();
        // Joins the two texts when both exist, as in "Bad path - not absolute", and leaves out the
        // dash when there is just the second.
        if (!param->getCheckMessage().empty()) reason += (reason.empty() ? "" : " - ") + param->getCheckMessage();
        if (reason.empty())
            Log(0) << (message_format("warn_setting_refused_plain") % setting % product).str() << "\n";
        else
            Log(0) << (message_format("warn_setting_refused") % setting % product % reason).str() << "\n";
    }
    // A --set-option that names no setting of its product's loaded
    // components is told as well, by the name given, never its value.
    std::map<std::string, std::set<std::string>> ids;
    for (const boost::shared_ptr<Param>& param : params) gather_ids(param, ids);
    for (const std::pair<std::string, std::string>& given : Options::instance().givenSettings) {
        const auto product = ids.find(given.first);
        // An unknown product and an unknown id give the same message. Static and hidden settings
        // are not in ids, so a name that only they carry counts as unknown.
        if (product == ids.end() || product->second.count(given.second) == 0)
            Log(0) << (message_format("warn_setting_unknown") % given.second % given.first).str() << "\n";
    }
}

void ParamManager::ParamLoader::visit(boost::shared_ptr<Param> param) {
    Log(3) << "ParamManager::ParamLoader::visit: entry\n";
    // Comes before first_owner, which throws without an owner: static and hidden settings take no
    // value here and so need none.
    if (is_static_or_hidden(param.get())) return;
    const std::string product = first_owner(*param)->getProductName();
    if (product.empty()) throw QV_INTERNAL_ERROR();

    const values_t::const_iterator section = values.find(product);
    if (section == values.end()) return;
    const std::map<std::string, std::string>::const_iterator entry = section->second.find(param->getId());
    if (entry == section->second.end()) return;
    const std::string& value = entry->second;

    // Tested after the lookup, so the line is logged just for read-only settings that were given a
    // value. Such a value is skipped without counting as an error or as refused.
    if (param->is_readonly()) {
        Log(2) << "DEBUG: ParamLoader: skip of set read-only option: [" << product << "][" << param->getId()
               << "]=" << loggable_value(*param, value) << "\n";
        return;
    }
    Log(2) << "DEBUG: ParamLoader: set component from option: [" << product << "][" << param->getId()
           << "]=" << loggable_value(*param, value) << "\n";
    if (param->setValue(value)) return;

    std::string message = param->getErrorMessage();
    if (!param->getCheckMessage().empty()) message += " - " + param->getCheckMessage();
    Log(3) << "DEBUG: ParamLoader: Set param error: " << message << "\n";
    // errorCount and refused grow together; refused keeps the order of the walk for the messages
    // of loadFromOptions.
    ++errorCount;
    refused.push_back(param);
}

// Counts the owners of top-level settings that are not read-only. The map is keyed by component,
// so one with several settings counts once.
int ParamManager::countComponentsWithParams() const {
    std::map<const VcComponent*, bool> components;
    for (const boost::shared_ptr<Param>& param : params) {
        if (param->is_readonly()) continue;
        for (const boost::shared_ptr<VcComponent>& owner : param->getOwners()) {
            if (!owner) throw null_pointer_error(__LINE__);
            components[owner.get()] = true;
        }
    }
    return static_cast<int>(components.size());
}

int ParamManager::countComponentsWithAllParamsSet() const {
    std::map<const VcComponent*, long long> scores;
    for (const boost::shared_ptr<Param>& param : params) {
        if (param->is_readonly()) continue;
        const bool set = param->isSet();
        for (const boost::shared_ptr<VcComponent>& owner : param->getOwners()) {
            if (!owner) throw null_pointer_error(__LINE__);
            // Three set settings score 3 and the component counts; a fourth that is unset makes it
            // 3 - 100 = -97 and it does not. An owner of read-only settings alone gets no entry
            // and is not counted.
            scores[owner.get()] += set ? 1 : -100;
        }
    }
    int complete = 0;
    for (const auto& score : scores)
        if (score.second > 0) ++complete;
    return complete;
}
