#include "system/lock.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"

const char* const Lock::file_path = "/tmp/tvx-installer.lock";

namespace {

// Names the lock file's descriptor for the build a restart starts.
const char* const kept_fd_variable = "VC_INSTALLER_LOCK_FD";

const int not_open = -1;
// A failed open leaves this value: later operations fail on it (bad
// descriptor) instead of silently trying the open again.
const int open_failed = -2;

// Guards Lock::fd and Lock::holders: the web mode takes and drops locks from
// several threads. It is never held while a lock request waits.
std::mutex state_mutex;

void check_number(int semnum) {
    if (static_cast<unsigned>(semnum) > 2u)
        throw error(class_internal, rep_none, sys_stable, supp_need) << message_format("err_bad_semnum");
}

int fcntl_lock(int fd, int cmd, short type, int semnum) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = semnum;
    fl.l_len = 1;
    int rc;
    while ((rc = ::fcntl(fd, cmd, &fl)) == -1 && errno == EINTR) errno = 0;
    return rc;
}

} // namespace

int Lock::fd = not_open;
int Lock::holders = 0;
bool Lock::restarted = false;

Lock::Lock(int semnum_, bool wait) : semnum(semnum_) {
    if (!take(wait))
        throw error(class_system, rep_again, sys_stable, supp_none) << message_format("err_lock_locked");
}

std::unique_ptr<Lock> Lock::takeIfFree(int semnum) {
    std::unique_ptr<Lock> lock(new Lock(semnum));
    if (!lock->take(false)) lock.reset();
    return lock;
}

bool Lock::take(bool wait) {
    int current;
    {
        // Counted before the request, so that no other thread closes the
        // descriptor while this one waits on it.
        std::lock_guard<std::mutex> guard(state_mutex);
        if (fd == not_open && !adoptKeptFile()) openFile();
        current = fd;
        ++holders;
    }
    try {
        if (wait) {
            waitLock(semnum, current);
        } else if (tryLock(semnum, current) != 0) {
            std::lock_guard<std::mutex> guard(state_mutex);
            --holders;
            return false;
        }
    } catch (...) {
        std::lock_guard<std::mutex> guard(state_mutex);
        --holders;
        throw;
    }
    held = true;
    return true;
}

Lock::~Lock() {
    if (!held) return;
    std::lock_guard<std::mutex> guard(state_mutex);
    if (fd == not_open) return;
    try {
        unlock(semnum);
    } catch (const error& e) {
        // The byte stays ours and the file stays open; say so and go on.
        try {
            Log(0) << e.message();
        } catch (...) {
        }
        return;
    } catch (...) {
        return;
    }
    if (--holders == 0) {
        try {
            shutdown();
        } catch (...) {
            // shutdown() has logged the failed close.
        }
    }
}

int Lock::test(int semnum) {
    check_number(semnum);
    std::lock_guard<std::mutex> guard(state_mutex);
    if (fd == not_open && !adoptKeptFile()) openFile();
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = semnum;
    fl.l_len = 1;
    if (::fcntl(fd, F_GETLK, &fl) == -1) {
        const int err = errno;  // the catalogue lookup may log and change errno
        throw error(class_system, rep_again, sys_stable, supp_maybe)
            << message_format("err_lock_test") % file_path % std::strerror(err);
    }
    if (fl.l_type == F_UNLCK) return 0;
    return fl.l_pid;
}

// The lock file is made for root only, never through a symbolic link. The
// shared /tmp lets anyone plant something at its path first: the open does
// not wait (a FIFO would block it for ever), and only a regular file with
// one link that the effective user owns is used.
void Lock::openFile() {
    int opened = ::open(file_path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0600);
    std::string why;
    if (opened < 0) {
        why = errno == ENXIO ? "not a regular file" : std::strerror(errno);
    } else {
        struct stat st;
        if (::fstat(opened, &st) != 0)
            why = std::strerror(errno);
        else if (!S_ISREG(st.st_mode))
            why = "not a regular file";
        else if (st.st_uid != ::geteuid())
            why = "owned by another user";
        else if (st.st_nlink != 1)
            why = "the file has other hard links";
        else if (::fcntl(opened, F_SETFL, O_WRONLY) != 0)
            why = std::strerror(errno);
        if (!why.empty()) ::close(opened);
    }
    if (!why.empty()) {
        fd = open_failed;
        throw error(class_system, rep_none, sys_stable, supp_maybe)
            << message_format("err_lock_file") % file_path % why;
    }
    fd = opened;
}

int Lock::tryLock(int semnum, int fd) {
    check_number(semnum);
    if (fcntl_lock(fd, F_SETLK, F_WRLCK, semnum) == 0) return 0;
    const int err = errno;  // the catalogue lookup may log and change errno
    if (err == EACCES || err == EAGAIN) return 1;
    throw error(class_system, rep_again, sys_stable, supp_maybe)
        << message_format("err_lock_failed") % file_path % std::strerror(err);
}

int Lock::waitLock(int semnum, int fd) {
    check_number(semnum);
    if (fcntl_lock(fd, F_SETLKW, F_WRLCK, semnum) == 0) return 0;
    const int err = errno;  // the catalogue lookup may log and change errno
    throw error(class_system, rep_again, sys_stable, supp_maybe)
        << message_format("err_lock_failed") % file_path % std::strerror(err);
}

int Lock::unlock(int semnum) {
    check_number(semnum);
    if (fcntl_lock(fd, F_SETLK, F_UNLCK, semnum) == 0) return 0;
    const int err = errno;  // the catalogue lookup may log and change errno
    throw error(class_system, rep_none, sys_stable, supp_maybe)
        << message_format("err_unlock_failed") % file_path % std::strerror(err);
}

void Lock::keepAcrossExec() {
    std::lock_guard<std::mutex> guard(state_mutex);
    if (fd < 0 || holders == 0) return;
    ::fcntl(fd, F_SETFD, 0);
    // The new build learns which descriptor it holds its locks through.
    ::setenv(kept_fd_variable, std::to_string(fd).c_str(), 1);
}

bool Lock::keptThroughRestart() {
    std::lock_guard<std::mutex> guard(state_mutex);
    if (fd == not_open) adoptKeptFile();
    return restarted;
}

// Record locks belong to the process and stay with it through exec: the
// restarted build holds what the build before it held. It uses the same
// open file, so no close of another descriptor of that file releases them.
// A descriptor that is not the lock file is not taken over.
bool Lock::adoptKeptFile() {
    const char* value = std::getenv(kept_fd_variable);
    if (!value) return false;
    const std::string named = value;
    ::unsetenv(kept_fd_variable);
    char* end = nullptr;
    const long kept = std::strtol(named.c_str(), &end, 10);
    if (named.empty() || *end != '\0' || kept <= 2 || kept > 65535) return false;
    struct stat held_file, at_path;
    if (::fstat(static_cast<int>(kept), &held_file) != 0 || ::lstat(file_path, &at_path) != 0) return false;
    if (!S_ISREG(held_file.st_mode) || held_file.st_dev != at_path.st_dev || held_file.st_ino != at_path.st_ino ||
        held_file.st_uid != ::geteuid())
        return false;
    if (::fcntl(static_cast<int>(kept), F_SETFD, FD_CLOEXEC) != 0) return false;
    fd = static_cast<int>(kept);
    restarted = true;
    return true;
}

void Lock::shutdown() {
    if (::close(fd) != 0) {
        const int saved = errno;
        Log(1) << message_format("err_lock_shutdown") % file_path << ": " << std::strerror(saved);
        throw error(class_system, rep_none, sys_stable, supp_none) << message_format("err_lock_shutdown") % file_path;
    }
    fd = not_open;
}
