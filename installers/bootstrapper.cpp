/*
 * Reads the action elements of components and runs them as shell commands at the steps of an
 * installation. readComponentActions fills a component's own list. Later getActionsSequence walks
 * the component tree, picks the actions that match a sequence and stage, and sorts them, and
 * executeActions runs the result. The lists that pass between these functions hold bare pointers,
 * so the components must outlive them. The text of the last failed action is kept in one variable
 * shared by the whole namespace.
 */
#include "installers/bootstrapper.h"

#include <algorithm>

#include "common/error.h"
#include "common/log.h"
#include "components/component_manager.h"
#include "components/vc_component.h"
#include "messages/messages.h"
#include "sources/source_trust.h"
#include "system/digest.h"
#include "system/execute.h"
#include "system/options.h"
#include "system/runner.h"

namespace Bootstrapper {

const char* const step_names[9] = {"validate", "prep",    "pkgs",     "post",  "install",
                                   "remove",   "execute", "rollback", "commit"};
// These names point into step_names by position, so the order of the table matters: a name
// inserted before "execute" would shift every stage constant.
const char* const seq_validate = step_names[0];
const char* const seq_prep = step_names[1];
const char* const seq_pkgs = step_names[2];
const char* const seq_post = step_names[3];
const char* const op_install = step_names[4];
const char* const op_remove = step_names[5];
const char* const stage_execute = step_names[6];
const char* const stage_rollback = step_names[7];
const char* const stage_commit = step_names[8];

Action::~Action() {}

namespace {

std::string failed_action;

} // namespace

const std::string& lastFailure() {
    return failed_action;
}

bool Action_ExecCmd::execute() const {
    Log(3) << " Execute action command: " << command << "\n";
    SourceTrust::requireForCode("the commands of build descriptions");
    // Set before the command starts, so the mark stands even when the action fails or is stopped
    // halfway.
    set_packages_touched(true);
    // Like a patch command, an action ends with the run: it hears the run's
    // stop, and never outlives a killed installer (the next run would run
    // it again while it still works).
    const auto run = [&] { return executeCommand(command.c_str(), true, false, nullptr, nullptr, true, StartIn::root); };
    // A "post" action runs after the packages are in: one that hangs is
    // stopped at its bound, and fails, rather than hold the run for good.
    const long wait = sequence == seq_post ? Options::instance().postActionWait : 0;
    // The bound has to exist before the command is started below. A postActionWait of 30 gives 30
    // * 1000 = 30000; other sequences, and a setting of zero or less, pass 0.
    const runner::Bound bound(wait > 0 ? wait * 1000 : 0);
    const int status = runner::step_status(run);
    // Asked before the status is looked at, so a command ended by the bound counts as failed
    // whatever status it left.
    if (bound.ended_command()) {
        failed_action = (message_format("err_action_timeout") % sequence % command % std::to_string(wait)).str();
        return false;
    }
    if (status == 0) return true;
    failed_action = (message_format("err_action_exit_status") % sequence % command % std::to_string(status)).str();
    return false;
}

namespace {

// Only a missing attribute takes the fallback; one that is present but empty stays empty.
std::string attributeOr(const tinybind::Element& element, const char* name, const char* fallback) {
    const char* value = element->Attribute(name);
    return value ? std::string(value) : std::string(fallback);
}

// Lets the tree walk of ComponentManager::accept call getComponentActions for each component
// visited. It holds the caller's list by reference, so the matches of all components gather in one
// place.
class SequenceGetter : public ComponentManager::Visitor {
public:
    SequenceGetter(const SequenceMatch& selector, actions_t& output) : selector(selector), output(output) {}
    void visit(VcComponent* component) override { getComponentActions(*component, selector, output); }

    SequenceMatch selector;
    actions_t& output;
};

} // namespace

void readComponentActions(component_actions_t& list, const tinybind::Element& element) {
    for (tinybind::ChildIterator it = tinybind::children(element, "action"); it != tinybind::ChildIterator(); ++it) {
        tinybind::Element action = *it;
        std::string sequence = ::getRequiredAttribute(action, "sequence");
        std::string stage = attributeOr(action, "stage", stage_execute);
        std::int32_t order = 0;
        // Without the attribute the order is 0, which puts the action ahead of those with a
        // positive order.
        if (const char* text = action->Attribute("sequence-order")) order = static_cast<std::int32_t>(str_to_int(text));
        std::string operation = attributeOr(action, "operation", op_install);
        std::string command = ::getRequiredAttribute(action, "exec-cmd");
        Log(3) << " add action sequence: " << sequence << ", sequence_order:" << order << ", operation:" << operation
               << ", stage:" << stage << ", exec_cmd: " << command << "\n";
        list.push_back(boost::shared_ptr<const Action>(new Action_ExecCmd(sequence, stage, order, operation, command)));
    }
}

void getComponentActions(const VcComponent& component, SequenceMatch selector, actions_t& output) {
    if (!component.isChecked() || component.actions.empty()) return;
    // The selector is a copy, so this leaves the caller's untouched. Whatever operation the caller
    // gave is replaced, which is why the callers below pass an empty one; actions marked "remove"
    // are not picked here.
    selector.operation = op_install;
    Log(3) << component.name << ": get component specific actions for " << selector.sequence << "/" << selector.stage
           << "/" << selector.operation << "\n";
    for (const auto& action : component.actions)
        if (action->sequence == selector.sequence && action->stage == selector.stage &&
            action->operation == selector.operation)
            output.push_back(action.get());
}

void getActionsSequence(const ComponentManager& components, const SequenceMatch& selector, actions_t& output) {
    SequenceGetter getter(selector, output);
    components.accept(getter);
    // Orders 5, 0, 0 of actions A, B, C give B, C, A. The whole list is sorted, including anything
    // the caller already had in it.
    std::stable_sort(output.begin(), output.end(),
                     [](const Action* a, const Action* b) { return a->sequenceOrder < b->sequenceOrder; });
}

bool executeActions(const actions_t& list) {
    for (const Action* action : list)
        if (!action->execute()) return false;
    return true;
}

bool performStageActions(const ComponentManager& components, const std::string& sequence) {
    failed_action.clear();
    actions_t list;
    getActionsSequence(components, SequenceMatch{sequence, stage_execute, ""}, list);
    bool result = executeActions(list);
    // The failure told is the execute stage's, not a rollback's after it.
    const std::string failed = failed_action;
    // getActionsSequence appends, so without this the execute actions would run a second time.
    list.clear();
    // The rollback stage takes in all matching rollback actions, not just those of components
    // whose execute action had run.
    getActionsSequence(components, SequenceMatch{sequence, result ? stage_commit : stage_rollback, ""}, list);
    // The outcome is dropped on purpose: a failed commit or rollback action stops its own list but
    // does not change what is returned.
    executeActions(list);
    // After a good execute stage this is empty, so the text of a failed commit action is discarded
    // as well.
    failed_action = failed;
    return result;
}

bool performPkgsFailureActions(const ComponentManager& components) {
    actions_t list;
    getActionsSequence(components, SequenceMatch{seq_pkgs, stage_rollback, ""}, list);
    return executeActions(list);
}

} // namespace Bootstrapper
