/*
 * Keeps a process-wide stack of live managers and expands "[name]" placeholders from the settings
 * of one of them. Construction pushes a manager on the stack; destruction saves, removes the
 * exported files and takes it off. Expansion can re-enter itself through a setting's default, so a
 * second process-wide list holds the ids under way and stops cycles.
 */
#include "components/param_manager.h"

#include <algorithm>

#include "catalogue/placeholders.h"
#include "common/error.h"
#include "common/log.h"
#include "components/param.h"

namespace {

// The live managers, oldest first; the last is the instance.
std::vector<ParamManager*>& managers() {
    static std::vector<ParamManager*> list;
    return list;
}

// The setting ids whose values are being expanded right now, innermost
// last: expanding a default can name further settings.
std::vector<std::string>& in_progress() {
    static std::vector<std::string> names;
    return names;
}

const std::vector<std::string>::size_type max_nesting = 16;

// Being a scope guard, it takes the id off the list even when the expansion throws.
struct InProgress {
    explicit InProgress(const std::string& name) { in_progress().push_back(name); }
    ~InProgress() { in_progress().pop_back(); }
};

} // namespace

// `nested` is set before the push; read afterwards, the list would hold this manager and never be
// empty.
ParamManager::ParamManager() : nested(!managers().empty()) { managers().push_back(this); }

ParamManager::~ParamManager() {
    // Nothing may leave a destructor: a failed save is reported here.
    if (!nested) {
        try {
            save();
        } catch (const error& e) {
            Log(0) << "ERROR: the component settings were not saved: " << e.message();
        } catch (const std::exception& e) {
            Log(0) << "ERROR: the component settings were not saved: " << e.what() << "\n";
        } catch (...) {
            Log(0) << "ERROR: the component settings were not saved\n";
        }
    } else {
        Log(3) << "ParamManager: made while another manager lived, the settings are not saved\n";
    }
    // Runs for nested managers too, and after a failed save, since the handlers above let nothing
    // out.
    removeExportedFiles();

    std::vector<ParamManager*>& list = managers();
    // Erased by address, not popped, so managers may die in any order.
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

ParamManager::Visitor::~Visitor() {}

ParamManager* ParamManager::getInstance() { return managers().empty() ? nullptr : managers().back(); }

void ParamManager::expandGlobalVariables(std::string& text) { expandGlobalPlaceholders(text); }

void ParamManager::expandVariables(std::string& text) const {
    // Globals go first, so they win over a setting of the same id.
    expandGlobalVariables(text);
    expandPlaceholders(text, [this](const std::string& name, std::string& value) {
        const std::vector<std::string>& busy = in_progress();
        if (busy.size() >= max_nesting || std::find(busy.begin(), busy.end(), name) != busy.end()) return false;
        for (const boost::shared_ptr<Param>& param : params) {
            if (param->getId() != name) continue;
            // Must precede the value call: with defaults A = "[B]" and B = "[A]", expanding "[A]"
            // lists A, then B, and the inner "[A]" is found busy and kept.
            InProgress guard(name);
            value = param->getValueOrDefault();
            return true;
        }
        return false;
    });
}

std::string ParamManager::expandString(const std::string& text) {
    std::string expanded = text;
    if (ParamManager* manager = getInstance()) manager->expandVariables(expanded);
    return expanded;
}
