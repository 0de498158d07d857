#ifndef QV_INSTALLERS_BOOTSTRAPPER_H
#define QV_INSTALLERS_BOOTSTRAPPER_H

#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "common/tinybind.h"

class ComponentManager;
class VcComponent;

// The components' actions: shell command lines run at fixed points of an
// installation ("prep" before the package work, "post" after it, and the
// rollback stage of "pkgs" after a failed package operation), each point
// with an execute stage followed by a commit or a rollback stage.
namespace Bootstrapper {

// The step names shared with the back-ends: four sequences, two
// operations, three stages.
extern const char* const step_names[9];
extern const char* const seq_validate;
extern const char* const seq_prep;
extern const char* const seq_pkgs;
extern const char* const seq_post;
extern const char* const op_install;
extern const char* const op_remove;
extern const char* const stage_execute;
extern const char* const stage_rollback;
extern const char* const stage_commit;

// The execute stage's failed action of the last performStageActions: the
// action and its exit status, as a sentence; empty when none failed.
const std::string& lastFailure();

class Action {
public:
    Action(const std::string& sequence, const std::string& stage, std::int32_t sequenceOrder,
           const std::string& operation)
        : sequence(sequence), stage(stage), sequenceOrder(sequenceOrder), operation(operation) {}
    virtual ~Action();
    // True on success.
    virtual bool execute() const = 0;

    std::string sequence;
    std::string stage;
    std::int32_t sequenceOrder;
    std::string operation;
};

// One command line, run through /bin/sh; success is exit status 0.
class Action_ExecCmd : public Action {
public:
    Action_ExecCmd(const std::string& sequence, const std::string& stage, std::int32_t sequenceOrder,
                   const std::string& operation, const std::string& command)
        : Action(sequence, stage, sequenceOrder, operation), command(command) {}
    bool execute() const override;

    std::string command;
};

struct SequenceMatch {
    std::string sequence;
    std::string stage;
    std::string operation;
};

// Non-owning; the actions live in their components.
typedef std::vector<const Action*> actions_t;
typedef std::vector<boost::shared_ptr<const Action>> component_actions_t;

// Appends every `action` child of the component element. A missing
// "sequence" or "exec-cmd" throws tinybind::err, a bad "sequence-order"
// the number error; the actions read before stay in the list.
void readComponentActions(component_actions_t& list, const tinybind::Element& element);

// The matching actions of one checked component, in its order.
void getComponentActions(const VcComponent& component, SequenceMatch selector, actions_t& output);
// The matching actions of every checked component of the tree, sorted by
// ascending sequence order; equal orders keep tree and document order.
void getActionsSequence(const ComponentManager& components, const SequenceMatch& selector, actions_t& output);
// Runs the actions in order, stopping at the first failure; true when all
// succeeded (also for none).
bool executeActions(const actions_t& list);
// Runs the execute stage of the sequence, then its commit stage when that
// succeeded or its rollback stage when not; true when execute succeeded.
bool performStageActions(const ComponentManager& components, const std::string& sequence);
// Runs the rollback stage of "pkgs"; true when every action succeeded.
bool performPkgsFailureActions(const ComponentManager& components);

} // namespace Bootstrapper

#endif
