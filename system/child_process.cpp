#include "system/child_process.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <algorithm>
#include <fcntl.h>
#include <linux/close_range.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace child_process {

const char* shell_path = "/bin/sh";

namespace {
std::mutex handed_lock;
std::vector<int>& handed() {
    static std::vector<int> fds;
    return fds;
}
} // namespace

void hand_on(int fd) {
    std::lock_guard<std::mutex> hold(handed_lock);
    std::vector<int>& fds = handed();
    fds.insert(std::upper_bound(fds.begin(), fds.end(), fd), fd);
}

void withdraw(int fd) {
    std::lock_guard<std::mutex> hold(handed_lock);
    std::vector<int>& fds = handed();
    const auto at = std::find(fds.begin(), fds.end(), fd);
    if (at != fds.end()) fds.erase(at);
}

std::vector<int> handed_on() {
    std::lock_guard<std::mutex> hold(handed_lock);
    return handed();
}

ShellImage::ShellImage(const std::string& command, const char* argv0, bool c_locale, const std::string& tmpdir) {
    args_.push_back(argv0);
    args_.push_back("-c");
    args_.push_back(command);
    for (std::string& a : args_) argv_.push_back(&a[0]);
    argv_.push_back(nullptr);

    for (char** e = environ; e && *e; ++e) {
        if (c_locale && (std::strncmp(*e, "LC_ALL=", 7) == 0 || std::strncmp(*e, "LANG=", 5) == 0)) continue;
        if (!tmpdir.empty() && std::strncmp(*e, "TMPDIR=", 7) == 0) continue;
        env_.push_back(*e);
    }
    if (!tmpdir.empty()) env_.push_back("TMPDIR=" + tmpdir);
    if (c_locale) {
        env_.push_back("LC_ALL=C");
        env_.push_back("LANG=C");
    }
    for (std::string& e : env_) envp_.push_back(&e[0]);
    envp_.push_back(nullptr);
}

void Spawn::dup_to(int fd, int target) { steps_.push_back(fd_step{fd, target, 0}); }

void Spawn::set_group(pid_t group) {
    grouped_ = true;
    group_ = group;
}

void Spawn::set_session() { session_ = true; }

void Spawn::set_dir(const std::string& dir) { dir_ = dir; }

namespace {

// What the child does between vfork and exec: calls that write nothing of
// the memory it shares with the installer but `failure`, where it leaves
// why it could not start the shell before it ends.
struct child_plan {
    const std::vector<Spawn::fd_step>* steps;
    bool session;
    bool grouped;
    pid_t group;
    const char* dir;
    const ShellImage* image;
    volatile int* failure;
};

[[noreturn]] void child_failed(const child_plan& plan, int err) {
    *plan.failure = err != 0 ? err : EINVAL;
    ::_exit(127);
}

[[noreturn]] void run_child(const child_plan& plan) {
    // Dispositions first, while every signal is still blocked, so that a
    // signal let through by the new mask meets its default action rather
    // than a handler of the installer.
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    if (plan.session ? ::setsid() < 0 : plan.grouped && ::setpgid(0, plan.group) != 0) child_failed(plan, errno);
    for (const Spawn::fd_step& step : *plan.steps) {
        if (step.target < 0) {
            if (step.last >= step.fd && ::syscall(SYS_close_range, step.fd, step.last, 0) != 0) child_failed(plan, errno);
        } else if (step.fd == step.target) {
            const int flags = ::fcntl(step.fd, F_GETFD);
            if (flags < 0 || ::fcntl(step.fd, F_SETFD, flags & ~FD_CLOEXEC) != 0) child_failed(plan, errno);
        } else if (::dup2(step.fd, step.target) != step.target) {
            child_failed(plan, errno);
        }
    }
    if (plan.dir && ::chdir(plan.dir) != 0) child_failed(plan, errno);
    // A stop signal that came while the child was still in the installer's
    // group was sent to the whole group: it is the installer's (which
    // passes its stop on as it judges), not the command's, which would die
    // of it before it runs. Ignoring a signal drops it where it is pending.
    struct sigaction ign = dfl;
    ign.sa_handler = SIG_IGN;
    if (plan.session || plan.grouped)
        for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
            ::sigaction(sig, &ign, nullptr);
            ::sigaction(sig, &dfl, nullptr);
        }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(shell_path, plan.image->argv(), plan.image->envp());
    child_failed(plan, errno);
}

// The installer's side of vfork, apart so that nothing of its caller's
// frame lives across it.
__attribute__((noinline)) pid_t vfork_child(const child_plan& plan) {
    const pid_t pid = ::vfork();
    if (pid == 0) run_child(plan);
    return pid;
}

} // namespace

int Spawn::start(const ShellImage& image, pid_t& pid) {
    // After the moves to 0, 1 and 2: what is closed here was already copied.
    std::vector<fd_step> steps = steps_;
    int from = 3;
    for (const int keep : handed_on()) {
        if (keep < from) continue;
        steps.push_back(fd_step{from, -1, keep - 1});
        steps.push_back(fd_step{keep, keep, 0});
        from = keep + 1;
    }
    steps.push_back(fd_step{from, -1, INT_MAX});
    volatile int failure = 0;
    const child_plan plan{&steps, session_, grouped_, group_, dir_.empty() ? nullptr : dir_.c_str(), &image, &failure};
    // Every signal is blocked until the child has set its own: no handler
    // of the installer runs in it.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t started = vfork_child(plan);
    const int err = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (started < 0) return err;
    if (failure != 0) {
        // The child ended without running the shell: no child exists for
        // the caller.
        while (::waitpid(started, nullptr, 0) < 0 && errno == EINTR) {
        }
        return failure;
    }
    pid = started;
    return 0;
}

bool no_process(int err) {
    return err == EAGAIN || err == ENOMEM;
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

void leave_installer(const int* keep, size_t count) {
    ::setpgid(0, 0);
    // Marked close-on-exec rather than closed, so that a failed exec can
    // still be reported.
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
        const long limit = ::sysconf(_SC_OPEN_MAX);
        for (long fd = 3; fd < (limit > 0 ? limit : 1024); ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
    for (size_t i = 0; i < count; ++i) move_fd(keep[i], keep[i]);
}

void exec_shell(const ShellImage& image, int report_fd, int exit_code) {
    // Dispositions first, so that a signal let through by the new mask meets
    // its default action rather than a handler of the installer.
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    ::execve(shell_path, image.argv(), image.envp());
    report_failure(report_fd, exec_failed, errno);
    ::_exit(exit_code);
}

bool feed(int fd, const std::string& text, const std::function<bool()>& go_on) {
    sigset_t pipe_only, previous, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    if (go_on) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    size_t done = 0;
    bool broken = false;
    while (done < text.size()) {
        if (go_on && !go_on()) break;
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && go_on && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd room = {fd, POLLOUT, 0};
            ::poll(&room, 1, 10);
            continue;
        }
        if (n <= 0) {
            broken = errno == EPIPE;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (broken && !was_pending) {
        struct timespec zero = {0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return done == text.size();
}

pid_t wait_for(pid_t pid, int* status, int options) {
    pid_t r;
    while ((r = ::waitpid(pid, status, options)) == -1 && errno == EINTR) {
    }
    return r;
}

} // namespace child_process
