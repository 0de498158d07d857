#ifndef QV_SYSTEM_TOOL_WAIT_H
#define QV_SYSTEM_TOOL_WAIT_H

#include <functional>

// Waiting for another package tool at work. apt-get, dpkg, rpm and zypper
// refuse to work while another of them holds the locks of the packages, and
// say so in words that read like another failure ("Could not get lock",
// "System management is locked", packages left unfinished by a dpkg that
// is in fact still at them). Before a step that needs those locks the
// installer looks who holds them (package_locks::at_work) and waits for
// that tool to end, saying which tool and process it waits for.
namespace package_locks {

// zypper's exit status when another program holds zypp's lock.
const int zypper_locked = 7;

// How often a wait looks at the locks again, in milliseconds. Only tests
// change it.
extern int wait_poll_ms;

struct tool;

// Told of a wait as it goes, on the waiting thread, for a front end that
// shows it: the tool waited for at every look (named as the status record
// names it), then no tool (pid 0) once the wait is over, however it ended.
// It may ask the run to stop (requestTermination), or throw: the wait then
// ends with that error. Set by the front end before any wait; null: nobody.
extern void (*wait_told)(const tool& waited);

// The key of the text that a wait past its bound fails with: the tool, its
// process and the bound in seconds, in that order. A front end whose
// operator goes on otherwise than by running the installer again sets its
// own.
extern const char* bound_text;

// Waits while another package tool holds one of the locks. Returns false at
// once when none does. Otherwise it says which tool and process it waits
// for (on the console and in the log, and as the current stage's text in
// the status record, which the status answers show), looks again every
// wait_poll_ms and returns true once no tool holds a lock; the stage's own
// text is back then. A stop of the run ends the wait with the stop's error;
// a tool still at work after Options::packageToolsWait seconds ends it
// with err_package_tool_busy naming that tool and its process. After a
// stop the record keeps the wait's text: what the run waited for when it
// was stopped.
bool wait_while_busy();

// Runs `step`, which tells whether it succeeded, once no other tool holds
// the locks. A step that fails while another tool holds one failed because
// that tool took the lock between the look and the step: the step runs
// again once that tool has ended (a few times at most). Returns the last
// run's answer.
bool run_when_free(const std::function<bool()>& step);

} // namespace package_locks

#endif
