#include "system/systemcmd.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/thread/thread.hpp>

#include "common/error.h"
#include "common/log.h"
#include "system/child_process.h"
#include "system/execute.h"
#include "system/runner.h"
#include "messages/messages.h"
#include "system/secrets.h"

Pipe::Pipe() {
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw error(class_system, rep_again, sys_stable, supp_none) << "Pipe: Can't create pipe: " << std::strerror(errno);
}

Pipe::~Pipe() {
    for (int fd : fds)
        if (fd != closed) ::close(fd);
}

int Pipe::in() const {
    if (fds[1] == closed)
        throw error(class_internal, rep_again, sys_stable, supp_need) << "Pipe: in() end is already closed";
    return fds[1];
}

int Pipe::out() const {
    if (fds[0] == closed)
        throw error(class_internal, rep_again, sys_stable, supp_need) << "Pipe: out() end is already closed";
    return fds[0];
}

void Pipe::closeIn() {
    if (fds[1] == closed) return;
    if (::close(fds[1]) != 0)
        throw error(class_system, rep_again, sys_stable, supp_none)
            << "Pipe: " << static_cast<const void*>(this) << " Can't close in fd " << fds[1] << ":"
            << std::strerror(errno);
    fds[1] = closed;
}

void Pipe::closeOut() {
    if (fds[0] == closed) return;
    if (::close(fds[0]) != 0)
        throw error(class_system, rep_again, sys_stable, supp_none)
            << "Pipe: " << static_cast<const void*>(this) << " Can't close out fd " << fds[0] << ":"
            << std::strerror(errno);
    fds[0] = closed;
}

void SystemCmd::StderrLogger::operator()() {
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            Log(0).write_raw(buffer, static_cast<int>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        return;
    }
}

SystemCmd::SystemCmd(const std::string& command_, open_mode_t mode, bool check_exit_)
    : command(command_), file(nullptr), check_exit(check_exit_), status(0), wait_failed(false),
      exceptions_at_start(std::uncaught_exceptions()) {
    Log(3) << "velocamp: read output of " << secrets::mask_url_credentials(command) << "\n";

    runner::Setup setup;
    setup.line = command;
    setup.err = errors.in();
    (mode == mode_read ? setup.out : setup.in) = mode == mode_read ? data.in() : data.out();
    child.reset(new runner::Child(setup));
    const int start_error = child->start_error();
    if (start_error != 0 && child_process::no_process(start_error))
        throw error(class_system, rep_again, sys_stable, supp_none) << message_format("err_exec_forkfail");
    if (start_error != 0) {
        // The shell could not be run: as a child that ends with 127. The
        // stream then gives end of file (or a broken pipe) at once.
        Log(1) << message_format("err_exec_systemfail") << " (" << std::strerror(start_error) << ")." << "\n";
        status = 127 << 8;
        child.reset();
    } else {
        child->watch_stop();
    }

    errors.closeIn();

    // The stream gets a descriptor of its own, so that the pipe and the
    // stream never close the same number.
    int own = ::fcntl(mode == mode_read ? data.out() : data.in(), F_DUPFD_CLOEXEC, 0);
    if (mode == mode_read) {
        data.closeIn();
        data.closeOut();
    } else {
        data.closeOut();
        data.closeIn();
    }
    file = own >= 0 ? ::fdopen(own, mode == mode_read ? "r" : "w") : nullptr;
    if (!file) {
        const int saved = errno;
        if (own >= 0) ::close(own);
        throw error(class_system, rep_again, sys_stable, supp_none)
            << "SystemCmd: Can't create FILE from FD: " << std::strerror(saved);
    }

    try {
        logger.reset(new StderrLogger(errors.out()));
        thread.reset(new boost::thread(boost::ref(*logger)));
    } catch (...) {
        // No copier: end the child's streams and reap it before giving up.
        errors.closeOut();
        std::fclose(file);
        file = nullptr;
        wait();
        throw;
    }
}

SystemCmd::~SystemCmd() noexcept(false) {
    Log(3) << "SystemCmd::~SystemCmd() entry \n";
    if (file) {
        std::fclose(file);
        file = nullptr;
    }
    // No pause before the wait: a child still writing takes the broken
    // pipe and ends while the wait blocks, and one that has ended is
    // reaped at once.
    std::unique_ptr<runner::Child> ended(child.release());
    collect(ended);
    if (thread) thread->join();
    // Another exception is already on its way (often the caller's own
    // report of this failure): a second one would end the process.
    const bool leaving = std::uncaught_exceptions() > exceptions_at_start;
    if (ended && !leaving) ended->judge(status);

    if (check_exit && exitStatus() != 0) {
        error e(class_system, rep_again, sys_unsure, supp_maybe);
        e << "velocamp: Error in execution of " << getCommandName(command);
        if (leaving) {
            Log(0) << e.message();
            return;
        }
        throw e;
    }
    Log(3) << "SystemCmd::~SystemCmd() out \n";
}

void SystemCmd::collect(std::unique_ptr<runner::Child>& ended) {
    if (!ended) return;
    int st = 0;
    ended->collect(st, true);
    if (st != -1) {
        status = st;
    } else {
        wait_failed = true;
        Log(0) << "SystemCmd: cannot wait for the child of " << secrets::mask_url_credentials(command) << ": "
               << std::strerror(errno) << "\n";
    }
}

int SystemCmd::exitStatus() const {
    if (wait_failed) return -1;
    if (WIFSIGNALED(status)) return 127;
    return WEXITSTATUS(status);
}

int SystemCmd::wait() {
    if (file) {
        std::fclose(file);
        file = nullptr;
    }
    // Judged once: the destructor no longer has the child.
    std::unique_ptr<runner::Child> ended(child.release());
    collect(ended);
    if (ended) ended->judge(status);
    return exitStatus();
}
