#ifndef QV_SYSTEM_CHILD_PROCESS_H
#define QV_SYSTEM_CHILD_PROCESS_H

// Helpers shared by the command runners. Children are started with vfork,
// which makes no copy of the installer's memory: starting one costs the
// same in a large process as in a small one. Every child begins with an
// empty signal mask and every signal at its default action, whatever the
// installer blocks, ignores or handles. A child leaves the installer's
// process group before it runs anything: a stop signal sent to that whole
// group (Ctrl+C at the terminal, a fleet's kill of the group) while the
// child was being started is the installer's, which passes its stop on to
// its children as it judges, and the child drops it.
//
// The background runner forks twice instead, so that its command is never
// the installer's child to collect. A forked child of a threaded process
// may only make async-signal-safe calls until it execs: everything it needs
// (argument vector, environment) is prepared before the fork, and a failed
// exec is reported to the parent through a pipe instead of being logged by
// the child.

#include <cstddef>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace child_process {

// The shell that runs every command line, "/bin/sh". Only tests point it
// at another shell (bash or dash), to see a line run as either would run it.
extern const char* shell_path;

// The program image of "<shell> -c <command>", ready before the fork.
class ShellImage {
public:
    // With `c_locale`, LC_ALL and LANG are "C" in the child's environment
    // (replacing any value); otherwise the environment is inherited as is.
    // A `tmpdir` that is not empty replaces the value of TMPDIR.
    ShellImage(const std::string& command, const char* argv0, bool c_locale,
               const std::string& tmpdir = std::string());
    ShellImage(const ShellImage&) = delete;
    ShellImage& operator=(const ShellImage&) = delete;

    char* const* argv() const { return const_cast<char* const*>(argv_.data()); }
    char* const* envp() const { return const_cast<char* const*>(envp_.data()); }

private:
    std::vector<std::string> args_;
    std::vector<std::string> env_;
    std::vector<char*> argv_;
    std::vector<char*> envp_;
};

// The start of one child: its descriptors, its process group, its folder,
// an empty signal mask and default actions for every signal.
class Spawn {
public:
    Spawn() = default;
    Spawn(const Spawn&) = delete;
    Spawn& operator=(const Spawn&) = delete;

    // Makes `fd` the child's descriptor `target`, kept open across exec
    // (also when `fd` already is `target`). The runners' own descriptors are
    // all close-on-exec, so the child keeps nothing else of them.
    void dup_to(int fd, int target);
    // Starts the child in the process group `group`, or in a new group of
    // its own when `group` is 0.
    void set_group(pid_t group);
    // Starts the child in a new session (and process group) of its own,
    // without a controlling terminal.
    void set_session();
    // Starts the child in the folder `dir`; a failure to enter it fails
    // the start.
    void set_dir(const std::string& dir);
    // Starts the image. Returns 0 and sets `pid`, or returns the error
    // number; no child exists then. The child keeps no descriptor above 2
    // but those handed on.
    int start(const ShellImage& image, pid_t& pid);

    // One step of the child's descriptors, in order: `fd` made `target`
    // (kept open across exec), or, with `target` -1, the descriptors from
    // `fd` to `last` closed.
    struct fd_step {
        int fd;
        int target;
        int last;
    };

private:
    std::vector<fd_step> steps_;
    // Whether the child leaves the installer's group: for a session of its
    // own, or for the group `group_` (0: a new one).
    bool session_ = false;
    bool grouped_ = false;
    pid_t group_ = 0;
    std::string dir_;
};

// Descriptors above 2 that the commands started while they are handed on
// inherit (a file named to a command as /proc/self/fd/<n>). Every other
// descriptor of the installer is closed in a child.
void hand_on(int fd);
void withdraw(int fd);
// The descriptors handed on now, in increasing order.
std::vector<int> handed_on();

// Whether a start failure means that no process could be made (the runners'
// fork failure) rather than that the shell could not be run in it.
bool no_process(int err);

// What a child reports through the exec report pipe.
enum failure_kind { exec_failed = 1, fork_failed = 2, devnull_failed = 3 };

// A close-on-exec pipe through which a child tells the parent why it could
// not start the command. End of file without a report means the exec worked.
class ExecReport {
public:
    // Returns false (errno set) when the pipe cannot be made.
    bool open();
    ~ExecReport();
    ExecReport() = default;
    ExecReport(const ExecReport&) = delete;
    ExecReport& operator=(const ExecReport&) = delete;

    int write_end() const { return fds_[1]; }
    // Parent side, after the fork: closes its write end and waits for the
    // report. Returns false when the command started; otherwise fills the
    // kind and the error number.
    bool failed(int& kind, int& err);

private:
    int fds_[2] = {-1, -1};
};

// In the child only (async-signal-safe).
void report_failure(int report_fd, int kind, int err);
// Makes `fd` the descriptor `target`, kept open across exec.
bool move_fd(int fd, int target);
// Closes every descriptor above 2 but the `count` ones in `keep` (sorted)
// at the exec, and puts the process in a process group of its own.
void leave_installer(const int* keep, size_t count);
// Sets every signal to its default action and clears the signal mask
// inherited from the installer, then runs the image; on failure reports it
// and ends with `exit_code`.
[[noreturn]] void exec_shell(const ShellImage& image, int report_fd, int exit_code);

// Writes all of `text` to `fd`. A reader that went away ends the feeding;
// the broken-pipe signal of that write is kept from this thread and
// discarded, so it cannot end the installer. With `go_on`, `fd` is made
// non-blocking and `go_on` is asked at least every 10 ms while the reader
// takes nothing: false ends the feeding. True when all of `text` was written.
bool feed(int fd, const std::string& text, const std::function<bool()>& go_on = nullptr);

// waitpid, repeated when interrupted.
pid_t wait_for(pid_t pid, int* status, int options);

} // namespace child_process

#endif
