#include "updates/mu_patch.h"

#include <sys/wait.h>

#include <sstream>

#include <tinyxml.h>

#include "common/log.h"
#include "system/execute.h"
#include "system/progress.h"
#include "system/runner.h"
#include "updates/mu_installed_db.h"

MUEntity::~MUEntity() = default;

// ------------------------------------------------------------ command item

void MUEntityCmd::prepare() {
    state = state_prepared;
}

void MUEntityCmd::apply() {
    std::istringstream input;
    std::ostringstream output;
    std::ostringstream errors;
    int status;
    {
        // A patch command that outlived a killed installer would finish a
        // patch that no run records: the next run would apply it again.
        PipedCommand cmd(command, &input, &output, &errors, true, StartIn::root);
        ran = true;
        // A command the stop reached may have been cut short even where it
        // ends with 0 (a restart whose script traps the signal): the patch
        // is not recorded, and the next run applies it again.
        status = runner::step_status([&] { return cmd.run(true, true); }, true);
    }
    const std::string printed = output.str() + errors.str();
    Log(3) << printed + "\n";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        state = state_applied;
        return;
    }
    // The command ended because the run is being stopped: the stop is the
    // outcome, not a failed patch.
    checkTermination();
    std::ostringstream what;
    if (WIFSIGNALED(status))
        what << "was killed by signal " << WTERMSIG(status);
    else
        what << "exited with status " << WEXITSTATUS(status);
    Log(0) << "Patch command " + command + " " + what.str() + "; its output:\n" + printed + "\n";
    MUCommandFailed failure;
    failure << "Patch command " << command << " " << what.str() << ".";
    throw failure;
}

// ------------------------------------------------------------------ patch

MUPatch::MUPatch(const std::string& productId_, const std::string& productVersion_, const std::string& patchVersion,
                 const std::string& timestamp_)
    : productId(productId_), productVersion(productVersion_), version(patchVersion), timestamp(timestamp_) {}

void MUPatch::addEntity(const boost::shared_ptr<MUEntity>& item) {
    items.push_back(item);
}

std::string MUPatch::getName() const {
    std::ostringstream out;
    out << productId << "-" << productVersion << "~patch";
    version.print(out);
    return out.str();
}

void MUPatch::prepare() {
    for (const auto& item : items) {
        try {
            item->prepare();
        } catch (error& e) {
            e.push_back() << "error during prepare patch " << getName();
            throw;
        }
    }
}

void MUPatch::undoApplied(std::size_t count, error* failure) {
    std::vector<std::string> commands;
    for (std::size_t i = count; i-- > 0;) {
        MUEntity& item = *items[i];
        if (item.irreversible()) {
            if (const MUEntityCmd* cmd = dynamic_cast<const MUEntityCmd*>(&item)) commands.push_back(cmd->getCommand());
            continue;
        }
        try {
            item.undo();
        } catch (const error& e) {
            // Keep going: every other file still goes back.
            Log(0) << e.message();
            if (failure) failure->push_back() << e.message().substr(0, e.message().size() - 1);
        }
    }
    if (!commands.empty() && failure) {
        failure->push_back() << "The commands of patch " << getName() << " that already ran were not undone:";
        for (auto it = commands.rbegin(); it != commands.rend(); ++it) *failure << " [" << *it << "]";
    }
}

void MUPatch::applyItems() {
    int applied = 0;
    int skipped = 0;
    std::size_t done = 0;
    try {
        for (; done < items.size(); ++done) {
            MUEntity& item = *items[done];
            item.apply();
            if (item.getState() == MUEntity::state_applied)
                ++applied;
            else
                ++skipped;
        }
    } catch (error& e) {
        // The failing item itself cleaned up; a command that ran counts
        // among those that cannot be undone. A stop of the run goes on
        // unchanged once the files are back.
        const bool stopped = isTerminated();
        undoApplied(done + (items[done]->irreversible() ? 1 : 0), stopped ? nullptr : &e);
        if (!stopped) e.push_back() << "can't apply patch " << getName();
        throw;
    } catch (...) {
        undoApplied(done + (items[done]->irreversible() ? 1 : 0), nullptr);
        throw;
    }
    for (const auto& item : items) item->finish();

    Log(1) << "Patch " << getName() << " installation summary: " << applied << " items applied, " << skipped
           << " items skipped." << std::endl;
    MUInstalledDB::instance().setInstalled(*this);
}

// ------------------------------------------------------------ text forms

std::string xmlPositionText(const TiXmlElement* element) {
    std::ostringstream out;
    out << " (line " << element->Row() << " column " << element->Column() << ")";
    return out.str();
}

std::string modeText(unsigned int mode) {
    std::ostringstream out;
    out << std::oct << std::showbase << mode;
    return out.str();
}
