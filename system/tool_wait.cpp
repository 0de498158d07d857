#include "system/tool_wait.h"

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "common/error.h"
#include "common/error_flags.h"
#include "common/stop.h"
#include "common/log.h"
#include "messages/messages.h"
#include "system/options.h"
#include "system/package_locks.h"
#include "system/progress.h"

namespace package_locks {

int wait_poll_ms = 250;

void (*wait_told)(const tool& waited) = nullptr;

const char* bound_text = "err_package_tool_busy";

namespace {

// How often a step that failed while another tool held a lock is run again.
const int step_runs = 3;

template <size_t width>
void put_text(char (&buffer)[width], const std::string& text) {
    const size_t n = std::min(text.size(), width - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

// The current stage's text in the status record while a wait lasts. The
// text the stage had comes back when the wait ends, but for a stop: the
// record then keeps telling what the run waited for when it was stopped.
// Never throws: the record is only told of the wait.
class StageText {
public:
    StageText() = default;
    StageText(const StageText&) = delete;
    StageText& operator=(const StageText&) = delete;

    void show(const std::string& text) {
        // A query leaves the last installation's record as it is.
        if (Progress::lastRunsRecordKept()) return;
        try {
            StatusShm shm;
            status_record_t* record = shm.record();
            if (!saved_) {
                before_.assign(record->stage_title, ::strnlen(record->stage_title, sizeof record->stage_title));
                saved_ = true;
            }
            put_text(record->stage_title, text);
        } catch (...) {
            Log(2) << "The status record could not be told of the wait for another package tool\n";
        }
    }

    // The wait is over, by the tool's end or by the bound (whose error
    // names the tool).
    void restore() {
        if (!saved_) return;
        saved_ = false;
        try {
            StatusShm shm;
            put_text(shm.record()->stage_title, before_);
        } catch (...) {
        }
    }

private:
    bool saved_ = false;
    std::string before_;
};

// A stop ends the wait with the stop's error, which says what the run
// waited for.
void check_stop(const tool& holder) {
    try {
        checkTermination();
    } catch (run_stop& stop) {
        error& e = stop.answer();
        e.push_front().lines.front() = (message_format("package_tool_wait") % holder.name % holder.pid).str();
        throw;
    }
}

long wait_bound_s() {
    try {
        return Options::instance().packageToolsWait;
    } catch (...) {
        return Options().packageToolsWait;
    }
}

} // namespace

bool wait_while_busy() {
    tool holder = at_work();
    if (!holder) return false;
    const long bound = wait_bound_s();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(bound);
    StageText stage;
    // The front end hears of the end of the wait, however it ends.
    struct TellEnd {
        ~TellEnd() {
            if (wait_told) wait_told(tool());
        }
    } tell_end;
    long told = 0;
    for (;;) {
        if (holder.pid != told) {
            // A tool that takes over from another (apt's daily jobs one
            // after the other) is named anew.
            const std::string text = (message_format("package_tool_wait") % holder.name % holder.pid).str();
            Log(0) << text << "\n";
            stage.show(text);
            told = holder.pid;
        }
        if (wait_told) wait_told(holder);
        check_stop(holder);
        if (std::chrono::steady_clock::now() >= until) {
            Log(1) << holder.name << " (process " << holder.pid << ") still holds the package locks after " << bound
                   << " s\n";
            stage.restore();
            error busy(class_system, rep_again, sys_stable, supp_none);
            busy.flags.insert(error_flags::own_remedy);
            busy.flags.insert(error_flags::tool_wait_bound);
            throw busy << (message_format(bound_text) % holder.name % holder.pid % bound).str();
        }
        sleepUnlessStopped(wait_poll_ms);
        check_stop(holder);
        holder = at_work();
        if (!holder) break;
    }
    stage.restore();
    Log(1) << "No other package tool holds the package locks any more: the run goes on\n";
    return true;
}

bool run_when_free(const std::function<bool()>& step) {
    wait_while_busy();
    for (int run = 1;; ++run) {
        if (step()) return true;
        if (run >= step_runs || !wait_while_busy()) return false;
        Log(1) << "The step failed while another package tool held the package locks: it runs again\n";
    }
}

} // namespace package_locks
