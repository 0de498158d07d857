#include "system/child_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace child_process {

namespace {
const char* const shell_path = "/bin/sh";
}

ShellImage::ShellImage(const std::string& command, const char* argv0, bool c_locale) {
    args_.push_back(argv0);
    args_.push_back("-c");
    args_.push_back(command);
    for (std::string& a : args_) argv_.push_back(&a[0]);
    argv_.push_back(nullptr);

    for (char** e = environ; e && *e; ++e) {
        if (c_locale && (std::strncmp(*e, "LC_ALL=", 7) == 0 || std::strncmp(*e, "LANG=", 5) == 0)) continue;
        env_.push_back(*e);
    }
    if (c_locale) {
        env_.push_back("LC_ALL=C");
        env_.push_back("LANG=C");
    }
    for (std::string& e : env_) envp_.push_back(&e[0]);
    envp_.push_back(nullptr);
}

bool ExecReport::open() {
    return ::pipe2(fds_, O_CLOEXEC) == 0;
}

ExecReport::~ExecReport() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
}

bool ExecReport::failed(int& kind, int& err) {
    if (fds_[1] >= 0) {
        ::close(fds_[1]);
        fds_[1] = -1;
    }
    int msg[2];
    size_t got = 0;
    while (got < sizeof msg) {
        ssize_t n = ::read(fds_[0], reinterpret_cast<char*>(msg) + got, sizeof msg - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got != sizeof msg) return false;
    kind = msg[0];
    err = msg[1];
    return true;
}

void report_failure(int report_fd, int kind, int err) {
    int msg[2] = {kind, err};
    ssize_t n;
    do {
        n = ::write(report_fd, msg, sizeof msg);
    } while (n < 0 && errno == EINTR);
}

bool move_fd(int fd, int target) {
    if (fd == target) {
        int flags = ::fcntl(fd, F_GETFD);
        return flags >= 0 && ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) == 0;
    }
    return ::dup2(fd, target) == target;
}

void exec_shell(const ShellImage& image, int report_fd, int exit_code) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);

    ::execve(shell_path, image.argv(), image.envp());
    report_failure(report_fd, exec_failed, errno);
    ::_exit(exit_code);
}

pid_t wait_for(pid_t pid, int* status, int options) {
    pid_t r;
    while ((r = ::waitpid(pid, status, options)) == -1 && errno == EINTR) {
    }
    return r;
}

} // namespace child_process
