#include "system/package_locks.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>

namespace package_locks {

std::string root;

namespace {

// The lock files that apt-get, dpkg and rpm hold while they work.
const char* const record_locks[] = {
    "/var/lib/dpkg/lock-frontend",   // apt-get for its whole work; dpkg run on its own
    "/var/lib/dpkg/lock",            // dpkg (apt-get between its calls of dpkg)
    "/var/cache/apt/archives/lock",  // apt-get while it fetches packages
    "/var/lib/apt/lists/lock",       // apt-get update
    "/var/lib/rpm/.rpm.lock",        // rpm's transactions (rpm, zypper, yum)
};

// The pid file of libzypp's lock: zypper (or another program of the
// library) writes its process id there for as long as it works.
const char* const zypp_pid_file = "/run/zypp.pid";

// The first bytes of a small file of /proc or of a pid file.
std::string read_small(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::string();
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) < 0 && errno == EINTR) {
    }
    ::close(fd);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

std::string proc_file(long pid, const char* name) {
    return "/proc/" + std::to_string(pid) + "/" + name;
}

// The process's program name, or `fallback` when it cannot be read.
std::string program_of(long pid, const std::string& fallback) {
    std::string name = read_small(proc_file(pid, "comm"));
    while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.pop_back();
    return name.empty() ? fallback : name;
}

// The second at which a living process started; -1 when it has ended (or
// waits to be collected) or cannot be looked at.
long long started_at(long pid) {
    const std::string stat = read_small(proc_file(pid, "stat"));
    const size_t end = stat.rfind(')');
    if (end == std::string::npos) return -1;
    // Fields from the third on: the state, then 18 more, then the start
    // in clock ticks after the boot.
    std::istringstream fields(stat.substr(end + 1));
    std::string state;
    unsigned long long ticks = 0;
    fields >> state;
    std::string skipped;
    for (int i = 4; i < 22 && fields >> skipped; ++i) {
    }
    if (!(fields >> ticks) || state == "Z" || state == "X") return -1;
    const std::string machine = read_small("/proc/stat");
    const size_t at = machine.find("\nbtime ");
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (at == std::string::npos || hz <= 0) return -1;
    return std::atoll(machine.c_str() + at + 7) + static_cast<long long>(ticks / static_cast<unsigned long long>(hz));
}

// The holder of a write lock's conflict on the whole file `path`: 0 when
// none (or the file cannot be opened), -1 when a holder is not seen by
// number (an open file description's lock, a process of another PID
// namespace).
long record_lock_holder(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return 0;
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    const int rc = ::fcntl(fd, F_GETLK, &fl);
    ::close(fd);
    if (rc != 0 || fl.l_type == F_UNLCK) return 0;
    return fl.l_pid > 0 ? static_cast<long>(fl.l_pid) : -1;
}

// The living process zypp's lock file names, 0 when none. A number
// written before that process started is a left-over of an ended one.
long zypp_holder(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    const std::string text = read_small(path);
    char* end = nullptr;
    const long pid = std::strtol(text.c_str(), &end, 10);
    if (pid <= 0 || end == text.c_str()) return 0;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return 0;
    const long long started = started_at(pid);
    // /proc tells the start in whole seconds after a boot time given in
    // whole seconds: one second either way.
    if (started < 0 || started > static_cast<long long>(st.st_mtime) + 1) return 0;
    return pid;
}

} // namespace

tool at_work() {
    tool found;
    for (const char* lock : record_locks) {
        const std::string path = root + lock;
        const long pid = record_lock_holder(path);
        if (pid == 0) continue;
        found.pid = pid;
        found.name = pid > 0 ? program_of(pid, path) : path;
        return found;
    }
    const std::string path = root + zypp_pid_file;
    const long pid = zypp_holder(path);
    if (pid != 0) {
        found.pid = pid;
        found.name = program_of(pid, path);
    }
    return found;
}

} // namespace package_locks
