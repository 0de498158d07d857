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
#include "system/message_text.h"
#include "system/progress.h"

namespace {

// How long the runner waits for output before it looks at the child again.
const int poll_interval_ms = 10;
// Reads per pass while the child runs, so that a busy command cannot keep
// the runner from noticing a termination request.
const int reads_per_pass = 64;

[[noreturn]] void fail_with(const char* key, int e_rep, int err) {
    Log(1) << message_format(key) << " (" << std::strerror(err) << ")." << "\n";
    throw error(class_system, e_rep, not_given, supp_maybe) << message_format(key);
}

// Owns the parent's end of the pipe and, until it is collected, the child:
// an error after the fork leaves neither behind.
class RunningChild {
public:
    RunningChild(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
    ~RunningChild() {
        closeFd();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status;
            child_process::wait_for(pid_, &status, 0);
        }
    }
    RunningChild(const RunningChild&) = delete;
    RunningChild& operator=(const RunningChild&) = delete;

    int fd() const { return fd_; }
    pid_t pid() const { return pid_; }
    void collected() { pid_ = -1; }
    void closeFd() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    pid_t pid_;
    int fd_;
};

// Reads what the pipe holds, up to `max_reads` reads (all of it when
// negative). Returns true at end of file.
bool read_output(int fd, bool loud, std::ostream* output, int max_reads) {
    char buffer[4096];
    for (int i = 0; max_reads < 0 || i < max_reads; ++i) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            Log(loud ? 0 : 2).write_raw(buffer, static_cast<int>(n));
            if (output) output->write(buffer, n);
            continue;
        }
        if (n == 0) return true;
        if (errno == EAGAIN || errno == EINTR) return false;
        fail_with("err_exec_pipenoread", rep_none, errno);
    }
    return false;
}

} // namespace

int executeCommand(const char* cmd, bool loud, bool checkStatus, std::ostream* output) {
    Log(2) << "Execute command " << cmd << "\n";

    child_process::ShellImage image(cmd, "sh", true);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fail_with("err_exec_pipefail", rep_none, errno);
    child_process::ExecReport report;
    if (!report.open()) {
        const int saved = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        fail_with("err_exec_pipefail", rep_none, saved);
    }

    pid_t pid = ::fork();
    if (pid < 0) {
        const int saved = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        fail_with("err_exec_forkfail", rep_none, saved);
    }
    if (pid == 0) {
        if (!child_process::move_fd(fds[1], 1) || !child_process::move_fd(fds[1], 2)) {
            child_process::report_failure(report.write_end(), child_process::exec_failed, errno);
            ::_exit(127);
        }
        child_process::exec_shell(image, report.write_end(), 127);
    }

    ::close(fds[1]);
    RunningChild child(pid, fds[0]);
    int kind, err;
    if (report.failed(kind, err))
        Log(1) << message_format("err_exec_systemfail") << " (" << std::strerror(err) << ")." << "\n";

    if (::fcntl(child.fd(), F_SETFL, O_NONBLOCK) != 0) fail_with("err_exec_pipenoblock", rep_none, errno);

    // Wait on the pipe rather than sleep, so that a busy command never
    // blocks on a full pipe; look at our own child only, leaving the other
    // children of the process alone.
    int wait_status = 0;
    bool at_eof = false;
    for (;;) {
        struct pollfd p = {child.fd(), POLLIN, 0};
        if (at_eof)
            ::poll(nullptr, 0, poll_interval_ms);
        else if (::poll(&p, 1, poll_interval_ms) > 0)
            at_eof = read_output(child.fd(), loud, output, reads_per_pass);

        pid_t w = child_process::wait_for(pid, &wait_status, WNOHANG);
        if (w == pid) {
            child.collected();
            Log(3) << "executeCommand: arrive SIGCHLD, " << w << "\n";
            // Whatever the command wrote before it ended is in the pipe now.
            // A process it left behind may still hold the pipe: stop at the
            // first read that finds nothing.
            if (!at_eof) read_output(child.fd(), loud, output, -1);
            break;
        }
        if (w != 0) throw QV_INTERNAL_ERROR();
        if (takeTerminationRequest()) {
            Log(3) << "DEBUG: send SIGTERM to child process because Quorvance Installer was canceled by user.\n";
            ::kill(pid, SIGTERM);
        }
    }
    child.closeFd();

    if (WIFSIGNALED(wait_status)) {
        checkTermination();
        const int signo = WTERMSIG(wait_status);
        Log(1) << message_format("err_exec_signal") << " (" << signo << ")" << "\n";
        throw error(class_system, rep_again, not_given, supp_maybe) << message_format("err_exec_signal");
    }

    const int status = WEXITSTATUS(wait_status);
    if (checkStatus && status == 127)
        throw error(class_system, rep_none, not_given, supp_need)
            << message_format("err_exec_cmd_not_found") % getCommandName(cmd);
    if (checkStatus && status != 0)
        throw error() << boost::format("Command %s exited with non-zero status (%s).") % getCommandName(cmd) % status;
    return status;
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
