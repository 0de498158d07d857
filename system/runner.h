#ifndef QV_SYSTEM_RUNNER_H
#define QV_SYSTEM_RUNNER_H

// The one way the installer starts a command and stops it. Every call form
// (executeCommand, getCommandOutput, PopenPipe, SystemCmd, PipedCommand,
// executeInBackground) starts its child here and follows one rule:
//
// - The child never runs in the installer's process group: a plain command
//   gets a group of its own, a package tool (apt-get, dpkg, zypper, rpm,
//   yum and the installer's yum script, up2date) a session of its own. A signal that a terminal or another
//   program sends to the installer's group reaches the installer alone,
//   which decides what the command hears.
// - The child keeps no descriptor of the installer above 2 except the ones
//   handed on to it (child_process::hand_on), and starts with default signal actions and
//   an empty signal mask.
// - The last simple command of a line is run with "exec" where that runs
//   what the shell would run: the process the runner started is the tool
//   itself, not a shell above it. Where the shell keeps the line, a stop
//   reaches the shell's children (the tool), not the shell.
// - A stop of the run reaches the tool as its own way to stop: apt-get and
//   zypper get SIGINT (they finish the package in hand and its scripts),
//   the other package tools SIGTERM; both are waited for, however long
//   they take. A plain command gets SIGTERM, and its whole group SIGKILL
//   when stop_grace_ms have passed. Once the tool has ended, what is left
//   of its group gets SIGTERM, and SIGKILL after the grace time: the call
//   returns only when no process of the group is left.
// - A command that ends after the run's stop was taken (by its own wait or
//   any other), or that the stop ended, is the stop: Child::judge raises
//   it, for every call form, before any caller reads the command's status
//   or output (which the stop may have cut short).
// - The run's own work after its stop (the restore of the package tool's
//   sources) is shielded: a command started under a Shield is never sent
//   the stop and is never judged by it; it has a bound of its own instead
//   (shield_bound_ms), after which it is stopped as a stop would stop it.
// - A command started under a Bound is stopped the same way once it has run
//   past the Bound's time; it is judged as any other command (a bound's stop
//   is not the run's stop), and the Bound tells that it ended the command.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <sys/types.h>
#include <vector>

namespace runner {

// How long the processes of a stopped command have after SIGTERM before
// they get SIGKILL (for a package tool: the rest of its group, once the tool
// itself has ended). Only tests change it.
extern int stop_grace_ms;
// How long a shielded command may run before it is stopped. Only tests
// change it.
extern int shield_bound_ms;

// While one lives on a thread, the commands that thread starts are
// shielded from the run's stop (see above). Nests.
class Shield {
public:
    Shield();
    ~Shield();
    Shield(const Shield&) = delete;
    Shield& operator=(const Shield&) = delete;
};
// Whether the calling thread is under a Shield.
bool shielded();

// While one lives on a thread, a command that thread starts may run `ms`
// milliseconds (none when `ms` is 0 or less); past that it is stopped as a
// stop would stop it, and the call that runs it returns its status. The
// innermost Bound applies.
class Bound {
public:
    explicit Bound(long ms);
    ~Bound();
    Bound(const Bound&) = delete;
    Bound& operator=(const Bound&) = delete;
    // Whether a command ran past this bound and was stopped.
    bool ended_command() const { return *ended_; }

private:
    friend class Child;
    long ms_;
    std::shared_ptr<std::atomic<bool>> ended_;
    const Bound* outer_;
};

// The one judgement of a child's end (its wait status), for every way the
// installer runs one: the run's stop is raised (run_stop) when the child
// ended after the stop was taken, when the stop was passed on to it
// (`stop_passed`), or when it ended by a signal of a stop (SIGINT, SIGTERM,
// SIGHUP, SIGKILL) while a stop was asked; nothing when no stop was asked.
// `name` is the command's, for the log.
void judge_end(int status, bool stop_passed, const std::string& name);

// While one lives on a thread, it keeps the status of the last command
// there that ended under the stop (before judge_end raises the stop): for
// a caller that notes what the tool had done by then, and then answers
// the stop. Nests: the innermost one keeps it.
class LeftByStop {
public:
    LeftByStop();
    ~LeftByStop();
    LeftByStop(const LeftByStop&) = delete;
    LeftByStop& operator=(const LeftByStop&) = delete;

    // Whether a command ended under the stop.
    bool ended() const { return status_ != -1; }
    // Its status as executeCommand gives one: the exit status, 1 when a
    // signal ended it.
    int status() const;
    // Whether the stop was passed on to it: whatever its status, it may
    // have been cut short.
    bool stopPassed() const { return passed_; }

private:
    friend void judge_end(int, bool, const std::string&);
    int status_ = -1;
    bool passed_ = false;
    LeftByStop* outer_;
};

// The status of a step's command whose work is recorded once it is done (a
// "post" action, a patch command), as `run` gives it. A command that ended
// under the stop having done its work (exit status 0) gives 0, and the stop
// stays pending for the run to end with once the step is recorded, so that
// the step never runs twice; any other end under the stop is the stop.
// With `cutCounts`, a command that the stop was passed on to is the stop
// whatever its status: for a step whose end a signal may cut short while
// it still ends with 0 (a service's restart), which must run again.
int step_status(const std::function<int()>& run, bool cutCounts = false);

enum class Tool {
    plain,         // SIGTERM to the tool, SIGKILL to its group after the grace time
    package_term,  // a package tool stopped by SIGTERM, waited for
    package_int,   // a package tool stopped by SIGINT, waited for
};

// The kind of the utility `name` (a bare name or a path).
Tool tool_of(const std::string& name);

// `line` as the runner gives it to the shell: one simple command, or the
// last of simple commands joined by "&&", gets "exec" before its program
// word (after its variable assignments), so that the shell is replaced by
// the tool, wherever that runs the very program with the same arguments
// and environment that the shell would run. Any other line (another list,
// a pipeline, a compound command, an expansion that could change the
// program or a variable, a builtin or reserved word of bash or dash last,
// a shell that does not exec alike) is left as it is.
std::string exec_line(const std::string& line);
// The program that `line` runs as its tool, by which it is stopped: its
// last command's where the line is simple commands joined by "&&", else its
// first command's (through "exec" and "env" to the program they run);
// empty where the words alone cannot tell (an expansion, a quoted or
// assigned text is never taken for it).
std::string program_of(const std::string& line);
// The command of `line` that exec_line would exec (the whole line when
// there is no such command).
std::string last_command(const std::string& line);
// Whether the line's tool replaces the shell (exec_line's or its own exec).
bool execs(const std::string& line);

// Whether a process other than `except` that has not ended yet is in the
// process group `group`.
bool group_at_work(pid_t group, pid_t except);

// What a command is started with.
struct Setup {
    std::string line;               // the shell command line
    const char* shown = nullptr;    // the line named in messages, when not `line`
    const char* argv0 = "sh";
    bool c_locale = true;           // LC_ALL and LANG are "C" in the child
    int in = -1, out = -1, err = -1;  // the child's 0, 1, 2; -1: the installer's own
    // Ends with the installer: a small guard process leads the command's
    // group and ends it with SIGKILL when the installer is gone.
    bool bound = false;
    // The folder the child starts in and its TMPDIR; empty: the installer's.
    std::string dir;
    std::string tmpdir;
};

// Whether a package tool that the run started is at work now (from its
// start until it is collected). Any thread.
bool package_tool_at_work();
// How many times the run's stop has been passed on to a package tool,
// counting up: a watcher that compares it with an earlier count learns
// that a tool heard the stop, also when the tool has ended by the time it
// looks. Any thread.
unsigned long package_tool_stops();

// One running command. The child is started by the constructor; start_error
// says whether it could not be.
class Child {
public:
    explicit Child(const Setup& setup);
    // A child not collected yet (an error is leaving) gets SIGKILL and is
    // collected.
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // 0, or the error number of a start that made no child.
    int start_error() const { return start_error_; }
    pid_t pid() const { return pid_; }
    // A descriptor that becomes readable when the child ends; -1 where the
    // kernel offers none.
    int exit_fd() const { return exit_fd_; }
    Tool tool() const { return tool_; }

    // To be called on every pass of a caller's wait: a `stoppable` command
    // takes a termination request of the run and passes it on; a stopped
    // one gets SIGKILL when its grace time is up.
    void heed_stop(bool stoppable);
    bool stopping() const { return stopping_; }
    // Stops the command as a stop of the run would, on the caller's own
    // account (a bound it has run out of), and ends what is left of its
    // group with SIGKILL at `end` at the latest.
    void stop_by(std::chrono::steady_clock::time_point end);
    // For a caller that reads or writes the command's stream instead of
    // waiting on it: a stop of the run reaches the command all the same
    // (heed_stop(true) on its behalf, until the command is collected). The
    // stop's signal may end the caller's reading or writing early (a read it
    // interrupts ends the stream as its end would), so such a command
    // collected while a stop is asked, and not yet carried out, is judged
    // the stop's, whatever it ended with.
    void watch_stop();

    // Collects the child when it has ended (waiting for it with `block`):
    // true with its wait status, false while it runs; -1 as the status when
    // it cannot be waited for. A stopped command's call returns only once
    // no process of its group is left.
    bool collect(int& status, bool block);
    // judge_end for a collected command's end (its wait status); nothing
    // for a shielded command. A caller calls it before it reads anything
    // from the command's status or output.
    void judge(int status) const;

private:
    void endWatch();
    void startGuard();
    void releaseGuard(bool ended);
    void passStop();
    void startGrace();
    void signalRest();
    void killAfterGrace();
    void drainGroup();
    void uncount();

    Tool tool_;
    std::string name_;
    std::string image_;  // the shell's arguments, each ending in a NUL
    bool execd_ = false;
    int start_error_ = 0;
    pid_t pid_ = -1;
    pid_t group_ = -1;
    int exit_fd_ = -1;
    pid_t guard_ = -1;
    int guard_write_ = -1;
    bool stopping_ = false;
    // The run's stop was passed on to the command (not a bound's stop).
    bool stop_passed_ = false;
    // The caller reads or writes the command's stream (watch_stop).
    bool streamed_ = false;
    bool shielded_ = false;
    bool stop_noted_ = false;
    // The command's bound (0: none): the shield's, or the Bound's it was
    // started under; and the flag that tells that Bound it ended the
    // command (null for a shielded one).
    long bound_ms_ = 0;
    std::shared_ptr<std::atomic<bool>> bound_ended_;
    std::chrono::steady_clock::time_point started_;
    bool rest_signalled_ = false;
    bool grace_started_ = false;
    bool killed_ = false;
    // apt-get installs packages for the run: the run record names them
    // until it ends.
    bool installing_ = false;
    // Counted among the package tools at work.
    bool counted_ = false;
    std::chrono::steady_clock::time_point grace_ends_;
    std::atomic<bool> watching_{false};
    std::thread watcher_;
};

} // namespace runner

#endif
