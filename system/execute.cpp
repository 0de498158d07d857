#include "system/execute.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/error.h"
#include "common/log.h"
#include "system/child_process.h"
#include "messages/messages.h"
#include "system/private_dir.h"
#include "system/progress.h"
#include "system/runner.h"
#include "system/secrets.h"

namespace {

// How long the runner waits for output before it looks at the child again.
const int poll_interval_ms = 10;
// Reads per pass while the child runs, so that a busy command cannot keep
// the runner from noticing a termination request.
const int reads_per_pass = 64;

// The parent's end of the pipe, closed on every way out.
struct OwnedFd {
    explicit OwnedFd(int fd) : fd(fd) {}
    ~OwnedFd() { ::close(fd); }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    int fd;
};

[[noreturn]] void fail_with(const char* key, int e_rep, int err) {
    Log(1) << message_format(key) << " (" << std::strerror(err) << ")." << "\n";
    throw error(class_system, e_rep, not_given, supp_maybe) << message_format(key);
}

// Reads what the pipe holds, up to `max_reads` reads (all of it, to the
// first read that finds nothing, when negative). Returns true at end of
// file. While the child runs, a short read ends the pass: the pipe was
// emptied, and the next poll tells when there is more.
bool read_output(int fd, bool loud, bool logged, std::ostream* output, int max_reads) {
    char buffer[4096];
    for (int i = 0; max_reads < 0 || i < max_reads; ++i) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            if (logged) Log(loud ? 0 : 2).write_raw(buffer, static_cast<int>(n));
            if (output) output->write(buffer, n);
            if (max_reads >= 0 && static_cast<size_t>(n) < sizeof buffer) return false;
            continue;
        }
        if (n == 0) return true;
        if (errno == EAGAIN || errno == EINTR) return false;
        fail_with("err_exec_pipenoread", rep_none, errno);
    }
    return false;
}

// The end of a call: the status as the caller gets it, or raised when the
// caller asked for a check.
int checked_status(const char* cmd, bool checkStatus, int status) {
    if (checkStatus && status == 127)
        throw error(class_system, rep_none, not_given, supp_need)
            << message_format("err_exec_cmd_not_found") % getCommandName(cmd);
    if (checkStatus && status != 0)
        throw error() << boost::format("Command %s exited with non-zero status (%s).") % getCommandName(cmd) % status;
    return status;
}

} // namespace

void start_in(runner::Setup& setup, StartIn start) {
    if (start != StartIn::root) return;
    setup.dir = "/";
    setup.tmpdir = fileops::private_temp();
}

int executeCommand(const char* cmd, bool loud, bool checkStatus, std::ostream* output, const char* shown,
                   bool endsWithInstaller, StartIn start, OutputLog log) {
    const bool logged = log == OutputLog::runner || !output;
    {
        // The installer's own workings: the log file keeps them, the web
        // interface's view of the log leaves them out.
        const Log::OffPage internals;
        Log(2) << "Execute command " << secrets::mask_url_credentials(shown ? shown : cmd) << "\n";
    }

    runner::Setup setup;
    start_in(setup, start);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fail_with("err_exec_pipefail", rep_none, errno);
    setup.line = cmd;
    setup.shown = shown;
    setup.out = fds[1];
    setup.err = fds[1];
    setup.bound = endsWithInstaller;
    runner::Child child(setup);
    ::close(fds[1]);
    const int start_error = child.start_error();
    if (start_error != 0) {
        ::close(fds[0]);
        if (child_process::no_process(start_error)) fail_with("err_exec_forkfail", rep_none, start_error);
        // The shell could not be run: the command counts as not found.
        Log(1) << message_format("err_exec_systemfail") << " (" << std::strerror(start_error) << ")." << "\n";
        return checked_status(cmd, checkStatus, 127);
    }
    OwnedFd pipe(fds[0]);

    if (::fcntl(pipe.fd, F_SETFL, O_NONBLOCK) != 0) fail_with("err_exec_pipenoblock", rep_none, errno);

    // Wait on the pipe and on the child's end together rather than sleep,
    // so that a busy command never blocks on a full pipe and the call returns
    // as soon as the command has ended; look at our own child only, leaving
    // the other children of the process alone. The timeout only bounds how
    // long a termination request waits to be seen.
    int wait_status = 0;
    bool at_eof = false;
    for (;;) {
        struct pollfd set[2] = {{at_eof ? -1 : pipe.fd, POLLIN, 0}, {child.exit_fd(), POLLIN, 0}};
        // Without an exit descriptor the end is only seen by looking: look
        // often once the output has ended.
        const int timeout = child.exit_fd() < 0 && at_eof ? 1 : poll_interval_ms;
        if (::poll(set, 2, timeout) > 0 && set[0].revents)
            at_eof = read_output(pipe.fd, loud, logged, output, reads_per_pass);

        // With an exit descriptor, the child is looked at once it has ended.
        if (child.exit_fd() < 0 || set[1].revents) {
            const pid_t pid = child.pid();
            if (child.collect(wait_status, false)) {
                if (wait_status == -1) throw QV_INTERNAL_ERROR();
                Log(3) << "executeCommand: arrive SIGCHLD, " << pid << "\n";
                // Whatever the command wrote before it ended is in the pipe
                // now. A process it left behind may still hold the pipe:
                // stop at the first read that finds nothing.
                if (!at_eof) read_output(pipe.fd, loud, logged, output, -1);
                break;
            }
        }
        child.heed_stop(true);
    }

    child.judge(wait_status);
    if (WIFSIGNALED(wait_status)) {
        // A command ended by a signal without a termination request is a
        // failed command like any other: status 1, for the caller to judge
        // (a caller rolls back on a non-zero status; an error would skip it).
        Log(2) << "Command " << getCommandName(shown ? shown : cmd) << " ended by signal " << WTERMSIG(wait_status)
               << "\n";
        return checked_status(cmd, checkStatus, 1);
    }
    return checked_status(cmd, checkStatus, WEXITSTATUS(wait_status));
}

std::string getCommandName(const std::string& cmd) {
    size_t pos = 0;
    while (pos < cmd.size()) {
        if (cmd[pos] == ' ') {
            ++pos;
            continue;
        }
        size_t end = cmd.find(' ', pos);
        if (end == std::string::npos) end = cmd.size();
        std::string word = cmd.substr(pos, end - pos);
        if (word != "env" && word != "sh" && word.find('=') == std::string::npos) return word;
        pos = end;
    }
    return cmd;
}
