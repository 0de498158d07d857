#ifndef QV_SYSTEM_EXECUTE_H
#define QV_SYSTEM_EXECUTE_H

#include <cstdio>
#include <iosfwd>
#include <string>
#include <sys/types.h>
#include <vector>

// The call forms of the one runner (system/runner.h): every command runs
// through "/bin/sh -c" (exec'd when it is one simple command), in a process
// group of its own (a package tool in a session of its own), with no
// descriptor of the installer above 2 but those handed on.

namespace runner {
class Child;
struct Setup;
}

// Where a command starts. Code that the update source gives (the commands
// of build descriptions, patch commands) starts in "/" with TMPDIR a
// folder of root's that no one else may write in (fileops::private_temp()):
// nothing of the folder, or of the temporary folder, of whoever started
// the installer, nor a folder other users share, is at hand for it. Everything else starts where the installer is, with its
// environment.
enum class StartIn { installer, root };

// Sets where a command of `start` begins (runner::Setup's dir and tmpdir).
// Throws `error` when the installer's working base cannot be used.
void start_in(runner::Setup& setup, StartIn start);

// Who copies a command's output into the log: the runner, as it comes, or
// the `output` stream it is given, which then logs what it takes as the
// command's output and keeps back a tool's trace of its own workings.
enum class OutputLog { runner, stream };

// executeCommand: standard output and error joined on one pipe, copied into
// the log (level 0 when `loud`, else 2; by `output` itself when `log` says
// so) and into `output` when given, as the command prints them; LC_ALL and LANG are "C" in the child. Returns the exit
// status (0..255), 1 for a command ended by a signal; with `checkStatus` a
// non-zero status is raised instead. A termination request while the command
// runs is passed on as the runner's rule says (a package tool is waited for);
// a command ended by a signal then ends the call with the stop error, and the
// call returns only once no process of the command's group is left. `shown`,
// when given, is what the log names as the command (a wrapper's command line
// rather than the whole wrapper). A command that `endsWithInstaller` never
// outlives the installer (see PipedCommand). The command starts as `start`
// says.
int executeCommand(const char* cmd, bool loud, bool checkStatus, std::ostream* output, const char* shown = nullptr,
                   bool endsWithInstaller = false, StartIn start = StartIn::installer,
                   OutputLog log = OutputLog::runner);

// The utility a command line runs, for messages: the first blank-separated
// word that is not "env", not "sh" and holds no "="; the whole line when
// there is none.
std::string getCommandName(const std::string& cmd);

// The standard output of `cmd` (followed by a blank and `args` when `args` is
// not empty) as trimmed lines; a line longer than 4095 bytes arrives in
// several entries. A non-zero exit status is raised as an error.
std::vector<std::string> getCommandOutput(const std::string& cmd, const std::string& args);
// The first line of getCommandOutput; no output at all is an error.
std::string getCommandOutputLine(const std::string& cmd, const std::string& args);

// The standard output of one shell command as a stream, as popen gives it
// (the environment unchanged, standard input and error the installer's), but
// with the child started by the one runner; a stop of the run reaches it as
// the runner's rule says. Closed, and the child collected, on every path out
// of its scope.

class PopenPipe {
public:
    explicit PopenPipe(const std::string& command);
    // Closes quietly when close() was not called (an error is leaving).
    ~PopenPipe();
    PopenPipe(const PopenPipe&) = delete;
    PopenPipe& operator=(const PopenPipe&) = delete;

    FILE* stream() const { return stream_; }
    // Closes the stream and waits for the command; a command that the
    // run's stop ended raises the stop (its output may be cut short: a
    // reader calls close() before it concludes anything from it), a
    // non-zero status of the command is raised.
    void close();

private:
    // Closes the stream and returns the command's wait status (-1 when it
    // cannot be collected), as pclose does; `judged`: a command the stop
    // ended raises the stop first.
    int closeStream(bool judged);

    std::string command_;
    FILE* stream_;
    runner::Child* child_;
};

// Starts `cmd` in a grandchild that is never waited for, in a process group
// of its own, its output and
// errors going to the null device. With `input`, the text is its standard
// input (followed by end of input) and the call returns once it is written;
// otherwise the command inherits the installer's standard input.
void executeInBackground(const std::string& cmd, const std::string* input);

// A command with three separate pipes: input fed from a stream, output and
// errors copied into two streams while it runs. The child starts when the
// object is made; run() returns its raw wait status once it has ended, with
// everything it printed copied. The streams must outlive run().
//
// A command that `endsWithInstaller` never outlives the installer: its
// process group is led by a small guard process, which ends the whole group
// with SIGKILL as soon as the installer is gone (killed too) while the
// command runs. The command starts as `start` says.
class PipedCommand {
public:
    PipedCommand(const std::string& cmd, std::istream* input, std::ostream* output, std::ostream* errors,
                 bool endsWithInstaller = false, StartIn start = StartIn::installer);
    ~PipedCommand();
    PipedCommand(const PipedCommand&) = delete;
    PipedCommand& operator=(const PipedCommand&) = delete;

    // With `echo`, everything transferred is also shown on the installer's
    // standard error. A `stoppable` command hears a termination request of
    // the run taken while it runs as the runner's rule says, and run()
    // returns once no process of its group is left; others run to their end.
    // A stoppable command that ended under the stop raises the stop
    // (runner::Child::judge) instead of returning its status.
    int run(bool echo, bool stoppable = false);

    class Impl;

private:
    Impl* impl;
};

#endif
