#include "system/execute.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <istream>
#include <memory>
#include <ostream>
#include <poll.h>
#include <unistd.h>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "system/child_process.h"
#include "system/runner.h"
#include "system/progress.h"
#include "messages/messages.h"
#include "system/secrets.h"

namespace {

error exec_error(const char* key) {
    return error(class_system, rep_none, not_given, supp_maybe) << message_format(key);
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The two ends of the optional input pipe of a background command, closed
// on every way out of the call.
struct InputPipe {
    int fds[2] = {-1, -1};
    ~InputPipe() {
        close_fd(fds[0]);
        close_fd(fds[1]);
    }
};

void log_start_failure(int kind, int err) {
    Log log(1);
    if (kind == child_process::fork_failed)
        log << message_format("err_exec_forkfail") << " (" << std::strerror(err) << ")." << "\n";
    else if (kind == child_process::devnull_failed)
        log << message_format("err_exec_systemfail") << " (/dev/null: " << std::strerror(err) << ")." << "\n";
    else
        log << message_format("err_exec_systemfail") << " (" << std::strerror(err) << ")." << "\n";
}

} // namespace

void executeInBackground(const std::string& cmd, const std::string* input) {
    {
        const Log::OffPage internals;
        Log(2) << "Execute command " << secrets::mask_url_credentials(cmd) << "\n";
    }

    child_process::ShellImage image(cmd, "/bin/sh", false);
    InputPipe in;
    if (input && ::pipe2(in.fds, O_CLOEXEC) != 0) throw exec_error("err_exec_pipefail");
    child_process::ExecReport report;
    if (!report.open()) throw exec_error("err_exec_pipefail");
    const std::vector<int> handed = child_process::handed_on();

    pid_t pid = ::fork();
    if (pid < 0) {
        const int saved = errno;
        Log(1) << message_format("err_exec_forkfail") << " (" << std::strerror(saved) << ")." << "\n";
        throw exec_error("err_exec_forkfail");
    }
    if (pid == 0) {
        // The intermediate process: only async-signal-safe calls from here.
        const int report_fd = report.write_end();
        int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null_fd < 0 || !child_process::move_fd(null_fd, 1) || !child_process::move_fd(null_fd, 2)) {
            child_process::report_failure(report_fd, child_process::devnull_failed, errno);
            ::_exit(1);
        }
        if (input && !child_process::move_fd(in.fds[0], 0)) {
            child_process::report_failure(report_fd, child_process::exec_failed, errno);
            ::_exit(1);
        }
        pid_t grandchild = ::fork();
        if (grandchild < 0) child_process::report_failure(report_fd, child_process::fork_failed, errno);
        if (grandchild != 0) ::_exit(0);
        child_process::leave_installer(handed.data(), handed.size());
        child_process::exec_shell(image, report_fd, 127);
    }

    if (input) {
        close_fd(in.fds[0]);
        child_process::feed(in.fds[1], *input);
        close_fd(in.fds[1]);
    }
    int status;
    child_process::wait_for(pid, &status, 0);
    int kind, err;
    if (report.failed(kind, err)) log_start_failure(kind, err);
}

class PipedCommand::Impl {
public:
    Impl(const std::string& cmd, std::istream* input, std::ostream* output, std::ostream* errors, bool bound,
         StartIn start);
    ~Impl();
    int run(bool echo, bool stoppable);

private:
    int in_read = -1, in_write = -1;
    int out_read = -1, out_write = -1;
    int err_read = -1, err_write = -1;
    std::unique_ptr<runner::Child> child;
    std::istream* input;
    std::ostream* output;
    std::ostream* errors;

    void closeAll();
    bool copy(int& fd, std::ostream* to, int echo_fd, int max_reads);
};

PipedCommand::Impl::Impl(const std::string& cmd, std::istream* input_, std::ostream* output_,
                         std::ostream* errors_, bool bound, StartIn start)
    : input(input_), output(output_), errors(errors_) {
    Log(3) << "Impl" << ": " << cmd << "\n";
    if (!input || !output || !errors) throw QV_INTERNAL_ERROR();
    runner::Setup setup;
    start_in(setup, start);

    child_process::ShellImage image(cmd, "sh", true);
    int fds[2];
    int* ends[3][2] = {{&in_read, &in_write}, {&out_read, &out_write}, {&err_read, &err_write}};
    for (auto& end : ends) {
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            closeAll();
            throw exec_error("err_exec_pipefail");
        }
        *end[0] = fds[0];
        *end[1] = fds[1];
    }

    setup.line = cmd;
    setup.in = in_read;
    setup.out = out_write;
    setup.err = err_write;
    setup.bound = bound;
    try {
        child.reset(new runner::Child(setup));
    } catch (...) {
        closeAll();
        throw;
    }
    const int start_error = child->start_error();
    if (start_error != 0) {
        child.reset();
        if (child_process::no_process(start_error)) {
            closeAll();
            throw exec_error("err_exec_forkfail");
        }
        // The shell could not be run: as a child that reports it on its
        // error output and ends with status 1.
        *errors << "execl: " << std::strerror(start_error) << "\n";
    }
    // The parent's ends never block: a full input pipe or an empty output
    // pipe just waits for the next round.
    for (int fd : {in_write, out_read, err_read}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

PipedCommand::Impl::~Impl() {
    closeAll();
    // A command whose run was never waited for ends with its group.
    child.reset();
}

void PipedCommand::Impl::closeAll() {
    for (int* fd : {&in_read, &in_write, &out_read, &out_write, &err_read, &err_write}) close_fd(*fd);
}

// Copies what `fd` holds into `to`, up to `max_reads` reads (all of it when
// negative). Returns whether anything was read.
bool PipedCommand::Impl::copy(int& fd, std::ostream* to, int echo_fd, int max_reads) {
    char buffer[4096];
    bool any = false;
    for (int i = 0; fd >= 0 && (max_reads < 0 || i < max_reads); ++i) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        if (n <= 0) {
            close_fd(fd);
            break;
        }
        any = true;
        to->write(buffer, n);
        if (echo_fd >= 0) {
            ssize_t w = ::write(echo_fd, buffer, static_cast<size_t>(n));
            (void)w;
        }
    }
    return any;
}

int PipedCommand::Impl::run(bool echo, bool stoppable) {
    // Everything echoed goes to standard error: standard output carries the
    // installer's own answers.
    const int echo_fd = echo ? 2 : -1;
    char pending[4096];
    size_t start = 0, end = 0;
    int status = 0;
    // No child when the shell could not be run: the wait status of a
    // child that ended with 1.
    if (!child) return 1 << 8;

    for (;;) {
        struct pollfd set[4] = {{in_write, POLLOUT, 0},
                                {out_read, POLLIN, 0},
                                {err_read, POLLIN, 0},
                                {child->exit_fd(), POLLIN, 0}};
        // Without an exit descriptor the end is only seen by looking.
        ::poll(set, 4, child->exit_fd() < 0 ? 1 : 10);

        if (in_write >= 0 && (set[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
            if (start == end) {
                start = end = 0;
                if (!input->good()) {
                    close_fd(in_write);
                } else {
                    input->read(pending, sizeof pending);
                    end = static_cast<size_t>(input->gcount());
                    if (end == 0) close_fd(in_write);
                }
            }
            if (in_write >= 0 && start < end) {
                ssize_t n = ::write(in_write, pending + start, end - start);
                if (n > 0) {
                    if (echo_fd >= 0) {
                        ssize_t w = ::write(echo_fd, pending + start, static_cast<size_t>(n));
                        (void)w;
                    }
                    start += static_cast<size_t>(n);
                } else if (!(n < 0 && (errno == EAGAIN || errno == EINTR))) {
                    close_fd(in_write);
                }
            }
        }
        if (set[1].revents) copy(out_read, output, echo_fd, 1);
        if (set[2].revents) copy(err_read, errors, echo_fd, 1);

        if (child->collect(status, false)) {
            if (status == -1) {
                Log(0) << "PipedCommand: cannot wait for the child: " << std::strerror(errno) << "\n";
                return -1;
            }
            // The child has ended: what it wrote is in the pipes; take it all.
            copy(out_read, output, echo_fd, -1);
            copy(err_read, errors, echo_fd, -1);
            if (stoppable) child->judge(status);
            return status;
        }
        // A stop of the run ends a stoppable command; the caller sees its
        // signal and the check point after it stops the run.
        child->heed_stop(stoppable);
    }
}


PipedCommand::PipedCommand(const std::string& cmd, std::istream* input, std::ostream* output,
                           std::ostream* errors, bool endsWithInstaller, StartIn start)
    : impl(new Impl(cmd, input, output, errors, endsWithInstaller, start)) {}

PipedCommand::~PipedCommand() {
    delete impl;
}

int PipedCommand::run(bool echo, bool stoppable) {
    return impl->run(echo, stoppable);
}
