#include "system/child_process.h"

#include <cerrno>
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

Spawn::Spawn() {
    error_ = posix_spawnattr_init(&attr_);
    if (error_ != 0) return;
    attr_made_ = true;
    error_ = posix_spawn_file_actions_init(&actions_);
    if (error_ != 0) return;
    actions_made_ = true;
    sigset_t none, all;
    sigemptyset(&none);
    // Every bit, not sigfillset: that leaves out the two signals the C
    // library keeps for its threads, and its spawn then starts the child with
    // them ignored, a state the new program would inherit.
    std::memset(&all, 0xff, sizeof all);
    error_ = posix_spawnattr_setsigmask(&attr_, &none);
    if (error_ == 0) error_ = posix_spawnattr_setsigdefault(&attr_, &all);
    if (error_ == 0) error_ = posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

Spawn::~Spawn() {
    if (actions_made_) posix_spawn_file_actions_destroy(&actions_);
    if (attr_made_) posix_spawnattr_destroy(&attr_);
}

void Spawn::dup_to(int fd, int target) {
    // With fd equal to target, the C library clears close-on-exec instead.
    if (error_ == 0) error_ = posix_spawn_file_actions_adddup2(&actions_, fd, target);
}

void Spawn::set_group(pid_t group) {
    short flags = 0;
    if (error_ == 0) error_ = posix_spawnattr_getflags(&attr_, &flags);
    if (error_ == 0) error_ = posix_spawnattr_setpgroup(&attr_, group);
    if (error_ == 0) error_ = posix_spawnattr_setflags(&attr_, static_cast<short>(flags | POSIX_SPAWN_SETPGROUP));
}

void Spawn::set_session() {
    short flags = 0;
    if (error_ == 0) error_ = posix_spawnattr_getflags(&attr_, &flags);
    if (error_ == 0) error_ = posix_spawnattr_setflags(&attr_, static_cast<short>(flags | POSIX_SPAWN_SETSID));
}

void Spawn::set_dir(const std::string& dir) {
    if (error_ == 0) error_ = posix_spawn_file_actions_addchdir_np(&actions_, dir.c_str());
}

int Spawn::start(const ShellImage& image, pid_t& pid) {
    // After the moves to 0, 1 and 2: what is closed here was already copied.
    int from = 3;
    for (const int keep : handed_on()) {
        if (keep < from) continue;
        for (int fd = from; fd < keep && error_ == 0; ++fd) error_ = posix_spawn_file_actions_addclose(&actions_, fd);
        if (error_ == 0) error_ = posix_spawn_file_actions_adddup2(&actions_, keep, keep);
        from = keep + 1;
    }
    if (error_ == 0) error_ = posix_spawn_file_actions_addclosefrom_np(&actions_, from);
    if (error_ != 0) return error_;
    return posix_spawn(&pid, shell_path, &actions_, &attr_, image.argv(), image.envp());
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
