#include "system/package_locks.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

// The second of the last boot; -1 when /proc does not tell it. (The line
// comes after the counters of every processor and interrupt: far into the
// file on a large machine.)
long long boot_time() {
    std::ifstream machine("/proc/stat");
    for (std::string line; std::getline(machine, line);)
        if (line.compare(0, 6, "btime ") == 0) return std::atoll(line.c_str() + 6);
    return -1;
}

// The second at which a living process started; -1 when it has ended (or
// waits to be collected) or cannot be looked at.
long long started_at(long pid) {
    const long long ticks = start_ticks(read_small(proc_file(pid, "stat")));
    const long long boot = boot_time();
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (ticks < 0 || boot < 0 || hz <= 0) return -1;
    return boot + ticks / hz;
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
    const long pid = pid_in_lock_file(read_small(path));
    if (pid <= 0) return 0;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return 0;
    const long long started = started_at(pid);
    // /proc tells the start in whole seconds after a boot time given in
    // whole seconds: one second either way.
    if (started < 0 || started > static_cast<long long>(st.st_mtime) + 1) return 0;
    return pid;
}

} // namespace

long pid_in_lock_file(const std::string& text) {
    size_t at = text.find_first_not_of(" \t\n");
    if (at == std::string::npos) return 0;
    long pid = 0;
    const size_t digits = at;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        // Longer than any process id: none.
        if (pid > 99999999) return 0;
        pid = pid * 10 + (text[at] - '0');
    }
    if (at == digits || text.find_first_not_of(" \t\n", at) != std::string::npos) return 0;
    return pid;
}

long long start_ticks(const std::string& stat) {
    // The program name in parentheses may hold anything, parentheses too:
    // the fields follow the last ')'. From the third on: the state, 18 more,
    // then the start.
    const size_t end = stat.rfind(')');
    if (end == std::string::npos) return -1;
    std::istringstream fields(stat.substr(end + 1));
    std::string state, field;
    if (!(fields >> state) || state == "Z" || state == "X" || state == "x") return -1;
    for (int i = 4; i < 22; ++i)
        if (!(fields >> field)) return -1;
    if (!(fields >> field) || field.empty() || field.size() > 18 ||
        field.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::stoll(field);
}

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
