#ifndef QV_COMMON_STOP_H
#define QV_COMMON_STOP_H

#include <string>
#include <utility>

#include "common/error.h"

// The stop of the run: a signal, Ctrl+C, the web interface's cancel or its
// "Stop waiting". It is no failure, and derives from neither `error` nor
// std::exception, so that no catch of ordinary failures (one that logs and
// goes on, a look-up that takes a failure for "no") takes it: it travels up
// to a top level, which answers it as a stop.
//
// A catch of `error` lets it through as it is. `catch (...)` must rethrow,
// or let it pass first with `catch (const run_stop&) { throw; }`.
class run_stop {
public:
    // `line` is the stop's own line ("Interrupted by user", "Terminated by
    // signal SIGTERM"); `signo` the signal that asked for it, 0 for the
    // operator's cancel.
    run_stop(const std::string& line, int signo) : answer_(class_user, rep_again, sys_unsure, supp_none), signo_(signo) {
        answer_ << line;
    }

    int signo() const { return signo_; }

    // What the stop is answered with, exactly as every front end has always
    // told it: its line first, then what the step it ended adds (what the
    // package tool had done by then); of the user's class, to be tried
    // again, the system's state unsure, no support needed.
    error& answer() { return answer_; }
    const error& answer() const { return answer_; }

private:
    error answer_;
    int signo_;
};

// Runs `work` and gives a stop that ends it to the caller as the failure it
// is answered with: for a front end whose handlers answer, record and tell
// failures.
template <typename Work>
auto stop_answered(Work&& work) -> decltype(work()) {
    try {
        return work();
    } catch (const run_stop& stop) {
        throw stop.answer();
    }
}

#endif
