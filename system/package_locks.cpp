#include "system/package_locks.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <vector>

#include "common/error.h"
#include "common/error_flags.h"
#include "common/log.h"
#include "messages/messages.h"
#include "system/lock.h"

namespace package_locks {

std::string root;

namespace {

// The names of the package tools, as their executables (or the scripts an
// interpreter runs for them) are named, by the locks they take.
const std::set<std::string>& dpkg_tools() {
    // apt and dpkg, and the front ends that take dpkg's locks themselves.
    static const std::set<std::string> names = {"apt-get",   "apt",           "aptitude",
                                                "dpkg",      "unattended-upgrade", "unattended-upgrades",
                                                "synaptic",  "packagekitd"};
    return names;
}

const std::set<std::string>& rpm_tools() {
    // rpm, and the programs of the libraries that work through it: zypper
    // (libzypp), yum and the installer's yum script, dnf, up2date.
    static const std::set<std::string> names = {"rpm",         "rpmkeys", "rpmdb",   "zypper",   "yum",
                                                "yum_install", "dnf",     "up2date", "up2date-nox", "packagekitd"};
    return names;
}

const std::set<std::string>& zypp_tools() {
    static const std::set<std::string> names = {"zypper", "packagekitd"};
    return names;
}

const std::set<std::string>& yum_tools() {
    static const std::set<std::string> names = {"yum", "yum_install", "yum-cron", "packagekitd"};
    return names;
}

bool is_any_tool(const std::string& name) {
    return dpkg_tools().count(name) || rpm_tools().count(name) || zypp_tools().count(name) || yum_tools().count(name);
}

// The lock files that apt-get, dpkg and rpm hold while they work. A root
// process that holds one for writing is at work on the packages, whatever
// its program (a script of the package library's, a fleet tool's module, a
// daemon).
// apt-get refuses to work while any lock is held on dpkg's frontend lock,
// a read lock too; the others count when held for writing. rpm's lock binds
// neither apt nor dpkg: where dpkg keeps the packages it is no tool's.
struct record_lock {
    const char* path;
    bool any;  // a read lock counts too
    bool rpm;
};
const record_lock record_locks[] = {
    {"/var/lib/dpkg/lock-frontend", true, false},   // apt-get for its whole work; dpkg run on its own
    {"/var/lib/dpkg/lock", false, false},            // dpkg (apt-get between its calls of dpkg)
    {"/var/cache/apt/archives/lock", false, false},  // apt-get while it fetches packages
    {"/var/lib/apt/lists/lock", false, false},       // apt-get update
    {"/var/lib/rpm/.rpm.lock", false, true},         // rpm's transactions (rpm, zypper, yum)
};

// Whether dpkg keeps the packages below the root: its status file is there.
bool dpkg_system() {
    struct stat st;
    return ::stat((root + "/var/lib/dpkg/status").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The pid files of libzypp's and yum's locks: zypper and yum (or another
// program of their library) write their process id there for as long as
// they work. Any living root process that root's zypp pid file names holds
// zypp's lock (zypper refuses to work for as long as it lives): the
// library's programs are many (YaST, packagekitd, a fleet's module). Null
// tools: every such process counts. libzypp keeps its file open for the
// life of its process (`held_open`): the process it names that holds it
// open holds the lock, whatever the times. yum closes its file once
// written.
struct pid_file {
    const char* path;
    const std::set<std::string>& (*tools)();
    bool held_open;
};
const pid_file pid_files[] = {
    {"/run/zypp.pid", nullptr, true},
    {"/var/run/yum.pid", yum_tools, false},
};

// The first bytes (up to `limit`) of a small file of /proc or of a pid file.
std::string read_small(const std::string& path, size_t limit = 4096) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::string();
    std::string text;
    char buffer[4096];
    while (text.size() < limit) {
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - text.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

bool ends_with_text(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string proc_file(long pid, const char* name) {
    return "/proc/" + std::to_string(pid) + "/" + name;
}

// What is known of one process for the checks: whether it is root's, its
// program, its parent and its start. `shown` names the program where `name`
// cannot: the interpreter of a script whose name cannot be shown, or the
// executable's name with '?' for what cannot be shown.
struct process {
    bool root = false;
    std::string name;
    std::string shown;
    long parent = 0;
    long long started = -1;
};

// The executable's base name with '?' for every byte that is not a letter,
// a digit or one of ".+_-", at most 64 of them; "?" when nothing is left.
std::string shown_executable(const std::string& executable) {
    std::string name = executable.substr(executable.rfind('/') + 1).substr(0, 64);
    for (char& c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '+' ||
              c == '_' || c == '-'))
            c = '?';
    return name.empty() ? std::string("?") : name;
}

process look_at(long pid) {
    process p;
    if (pid <= 1) return p;
    const std::string stat = read_small(proc_file(pid, "stat"));
    p.started = start_ticks(stat);
    if (p.started < 0) return p;
    p.parent = parent_of(stat);
    p.root = runs_as_root(read_small(proc_file(pid, "status")));
    if (!p.root) return p;
    p.shown = "?";
    char target[4096];
    const ssize_t n = ::readlink(proc_file(pid, "exe").c_str(), target, sizeof target - 1);
    if (n <= 0) return p;
    // An executable that was replaced (a package upgrade of the tool
    // itself) shows as "... (deleted)".
    std::string executable(target, static_cast<size_t>(n));
    static const std::string deleted = " (deleted)";
    if (ends_with_text(executable, deleted)) executable.resize(executable.size() - deleted.size());
    const std::string arguments = read_small(proc_file(pid, "cmdline"), 65536);
    p.name = program_name(executable, arguments);
    char cwd[4096];
    const ssize_t m = ::readlink(proc_file(pid, "cwd").c_str(), cwd, sizeof cwd - 1);
    p.shown = shown_program(executable, arguments, m > 0 ? std::string(cwd, static_cast<size_t>(m)) : std::string());
    if (p.shown.empty()) p.shown = shown_executable(executable);
    return p;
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

// The first process (by /proc's order) for which `matches` holds; 0 when
// none does.
long first_process(const std::function<bool(long)>& matches) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return 0;
    long found = 0;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const long pid = std::atol(name.c_str());
        if (matches(pid)) {
            found = pid;
            break;
        }
    }
    ::closedir(proc);
    return found;
}

// The process of an open file description's lock on the file `st` tells:
// /proc shows such a lock among the locks of every descriptor that refers
// to that description. 0 when none is found.
long open_description_holder(const struct stat& st) {
    char device[64];
    std::snprintf(device, sizeof device, " %02x:%02x:%llu ", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    return first_process([&device](long pid) {
        const std::string fdinfo = proc_file(pid, "fdinfo");
        DIR* fds = ::opendir(fdinfo.c_str());
        if (!fds) return false;
        bool found = false;
        while (const dirent* fd = ::readdir(fds)) {
            if (fd->d_name[0] == '.') continue;
            const std::string text = read_small(fdinfo + "/" + fd->d_name);
            for (size_t at = text.find("lock:"); at != std::string::npos; at = text.find("lock:", at + 1)) {
                const size_t end = text.find('\n', at);
                const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
                if (line.find("OFDLCK") != std::string::npos && line.find(device) != std::string::npos) {
                    found = true;
                    break;
                }
            }
            if (found) break;
        }
        ::closedir(fds);
        return found;
    });
}

// The holder of a write lock on any part of the file `path` (with `any`, of
// any lock): 0 when none (or the file cannot be opened), -1 when a holder
// is not seen by number (a process of another PID namespace). The holder
// of an open file description's lock is looked for among the processes.
long record_lock_holder(const std::string& path, bool any) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return 0;
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    // Asked as a write lock, every lock conflicts; as a read lock, only a
    // write lock does.
    fl.l_type = any ? F_WRLCK : F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    const int rc = ::fcntl(fd, F_GETLK, &fl);
    struct stat st;
    const bool known = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (rc != 0 || fl.l_type == F_UNLCK || (!any && fl.l_type != F_WRLCK)) return 0;
    if (fl.l_pid > 0) return static_cast<long>(fl.l_pid);
    const long holder = known ? open_description_holder(st) : 0;
    return holder > 0 ? holder : -1;
}

// Whether the process `pid` holds the file `st` open: one of its
// descriptors refers to it. (stat follows a descriptor's link without
// opening anything.)
bool holds_open(long pid, const struct stat& st) {
    const std::string folder = proc_file(pid, "fd");
    DIR* fds = ::opendir(folder.c_str());
    if (!fds) return false;
    bool held = false;
    while (const dirent* fd = ::readdir(fds)) {
        if (fd->d_name[0] == '.') continue;
        struct stat target;
        if (::stat((folder + "/" + fd->d_name).c_str(), &target) == 0 && target.st_dev == st.st_dev &&
            target.st_ino == st.st_ino) {
            held = true;
            break;
        }
    }
    ::closedir(fds);
    return held;
}

// A process of root's that holds the file `st` open; 0 when none. Any user
// may open a file root lets everyone read: another user's descriptor tells
// nothing of root's tools.
long root_open_holder(const struct stat& st) {
    return first_process(
        [&st](long pid) { return holds_open(pid, st) && runs_as_root(read_small(proc_file(pid, "status"))); });
}

// The living process a pid file names, 0 when none. The file must be
// root's regular file (nothing else is ever opened). With `held_open` a
// process that holds the file open is its holder, whatever the times;
// otherwise a number written before that process started is a left-over of
// an ended one.
long pid_file_holder(const std::string& path, bool held_open) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) return 0;
    const long pid = pid_in_lock_file(read_small(path));
    if (pid <= 1) return 0;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return 0;
    if (held_open && holds_open(pid, st)) return pid;
    const long long ticks = start_ticks(read_small(proc_file(pid, "stat")));
    const long long boot = boot_time();
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (ticks < 0 || boot < 0 || hz <= 0) return 0;
    // /proc tells the start in whole seconds after a boot time given in
    // whole seconds: one second either way.
    if (boot + ticks / hz > static_cast<long long>(st.st_mtime) + 1) return 0;
    return pid;
}

// The tool at work behind the root process `pid` that holds a lock of
// `tools` (null: any program): none when the process is not root's or runs
// another program.
// A tool that another package tool started (dpkg under apt-get or under
// unattended-upgrade, rpm under zypper) is named as the topmost of them:
// the tool that was asked to do the work.
tool tool_behind(long pid, const std::set<std::string>* tools) {
    tool found;
    process p = look_at(pid);
    if (!p.root || (tools && !tools->count(p.name))) return found;
    found.pid = pid;
    found.name = p.shown;
    long long started = p.started;
    // A chain of parents is short; the bound keeps a loop of a process
    // table read while it changes from going on.
    for (int depth = 0; depth < 16 && p.parent > 1; ++depth) {
        const long parent = p.parent;
        p = look_at(parent);
        if (!p.root || !is_any_tool(p.name)) break;
        found.pid = parent;
        found.name = p.shown;
        started = p.started;
    }
    // The run the record tells of started it when it carries that run's
    // mark and started after that run.
    const run_record::run last = run_record::read();
    if (last && !last.ended && started >= last.started)
        found.killed_runs = environment_holds(read_small(proc_file(found.pid, "environ"), 1 << 20),
                                              run_record::environment_name + std::string("=") + last.id());
    return found;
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

namespace {

// The fields of a /proc stat text from the third (the state) on: the
// program name in parentheses may hold anything, parentheses too, so they
// follow the last ')'. Empty when the text has none.
std::vector<std::string> stat_fields(const std::string& stat) {
    std::vector<std::string> fields;
    const size_t end = stat.rfind(')');
    if (end == std::string::npos) return fields;
    std::istringstream words(stat.substr(end + 1));
    for (std::string word; fields.size() < 20 && words >> word;) fields.push_back(word);
    return fields;
}

bool decimal(const std::string& word) {
    return !word.empty() && word.size() <= 18 && word.find_first_not_of("0123456789") == std::string::npos;
}

} // namespace

long long start_ticks(const std::string& stat) {
    // From the third field on: the state, 18 more, then the start.
    const std::vector<std::string> fields = stat_fields(stat);
    if (fields.size() < 20) return -1;
    const std::string& state = fields[0];
    if (state == "Z" || state == "X" || state == "x") return -1;
    if (!decimal(fields[19])) return -1;
    return std::stoll(fields[19]);
}

long parent_of(const std::string& stat) {
    const std::vector<std::string> fields = stat_fields(stat);
    if (fields.size() < 2 || !decimal(fields[1]) || fields[1].size() > 9) return 0;
    return std::stol(fields[1]);
}

bool runs_as_root(const std::string& status) {
    // "Uid:" then the real, effective, saved and file-system user.
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, 4, "Uid:") != 0) continue;
        std::istringstream ids(line.substr(4));
        std::string real, effective;
        return ids >> real >> effective && real == "0" && effective == "0";
    }
    return false;
}

namespace {

std::string base_name(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Interpreters whose process is named for the script they run.
bool is_interpreter(const std::string& name) {
    static const char* const families[] = {"python", "perl", "ruby"};
    for (const char* family : families) {
        const size_t n = std::strlen(family);
        if (name.compare(0, n, family) == 0 &&
            name.find_first_not_of("0123456789.", n) == std::string::npos)
            return true;
    }
    return name == "sh" || name == "bash" || name == "dash";
}

bool showable(const std::string& name) {
    if (name.empty() || name.size() > 64 || name[0] == '.' || name[0] == '-') return false;
    for (const char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '+' ||
              c == '_' || c == '-'))
            return false;
    return true;
}

} // namespace

namespace {

std::vector<std::string> argument_words(const std::string& arguments) {
    std::vector<std::string> words;
    for (size_t at = 0; at < arguments.size();) {
        size_t end = arguments.find('\0', at);
        if (end == std::string::npos) end = arguments.size();
        words.push_back(arguments.substr(at, end - at));
        at = end + 1;
    }
    return words;
}

// The script an interpreter runs: the first word after its own name that is
// not one of its options ("python3 -u /usr/bin/x", "perl -w x"); null where
// an option runs a command or a module, or no word is left.
const std::string* script_word(const std::vector<std::string>& words) {
    for (size_t i = 1; i < words.size(); ++i) {
        if (!words[i].empty() && words[i][0] == '-') {
            if (words[i] == "-c" || words[i] == "-m" || words[i] == "-e") return nullptr;
            continue;
        }
        return &words[i];
    }
    return nullptr;
}

// A path as it may be shown: the characters of a showable name and '/'.
bool showable_path(const std::string& path) {
    if (path.empty() || path.size() > 1024 || path[0] == '-') return false;
    for (const char c : path)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '+' ||
              c == '_' || c == '-' || c == '/'))
            return false;
    return true;
}

} // namespace

std::string program_name(const std::string& executable, const std::string& arguments) {
    std::string name = base_name(executable);
    if (is_interpreter(name)) {
        const std::vector<std::string> words = argument_words(arguments);
        if (const std::string* script = script_word(words)) name = base_name(*script);
    }
    return showable(name) ? name : std::string();
}

std::string shown_program(const std::string& executable, const std::string& arguments, const std::string& folder) {
    const std::string program = program_name(executable, std::string());
    if (program.empty() || !is_interpreter(program)) return program_name(executable, arguments);
    const std::vector<std::string> words = argument_words(arguments);
    // The interpreter as it was called ("python3", where the executable is
    // python3.11), when that is the name of one.
    std::string interpreter = program;
    if (!words.empty()) {
        const std::string called = base_name(words[0]);
        if (showable(called) && is_interpreter(called)) interpreter = called;
    }
    const std::string* word = script_word(words);
    if (!word || word->empty()) return interpreter;
    std::string script = *word;
    if (script[0] != '/' && !folder.empty()) script = (folder == "/" ? "" : folder) + "/" + script;
    return showable_path(script) ? interpreter + " " + script : interpreter;
}

bool environment_holds(const std::string& environment, const std::string& entry) {
    if (entry.empty()) return false;
    for (size_t at = 0; at < environment.size();) {
        size_t end = environment.find('\0', at);
        if (end == std::string::npos) end = environment.size();
        if (environment.compare(at, end - at, entry) == 0) return true;
        at = end + 1;
    }
    return false;
}

namespace {

// The user a process runs as (its real user), by name where the system
// knows it; "" when the process is gone.
std::string owner_of(long pid) {
    std::istringstream lines(read_small(proc_file(pid, "status")));
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, 4, "Uid:") != 0) continue;
        std::istringstream ids(line.substr(4));
        unsigned long uid = 0;
        if (!(ids >> uid)) return std::string();
        struct passwd entry;
        struct passwd* found = nullptr;
        char buffer[4096];
        if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer, sizeof buffer, &found) == 0 && found)
            return found->pw_name;
        return std::to_string(uid);
    }
    return std::string();
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

} // namespace

void clear_zypp_leftover() {
    const std::string folder = root + "/run";
    const std::string path = folder + "/zypp.pid";
    struct stat before;
    if (::lstat(path.c_str(), &before) != 0) return;
    // zypper cannot take its lock where anything else stands (a link, a
    // folder, a FIFO, which is never opened here: reading it would hang).
    if (!S_ISREG(before.st_mode)) {
        error stands(class_system, rep_none, sys_stable, supp_none);
        stands.flags.insert(error_flags::own_remedy);
        throw stands << (message_format("err_zypp_pid_not_file") % path % path).str();
    }
    // A file that a root process holds open is in use, whatever it names: a
    // zypp program holds it for its life, and a starting zypper's is empty
    // for a moment. It is never taken for a left-over. Another user's
    // process holding it open (any user may open it) counts for nothing.
    if (root_open_holder(before)) return;
    const long pid = pid_in_lock_file(read_small(path));
    // A tool at work is waited for, never taken for a left-over. No process
    // holds the file open (just seen): its times alone tell.
    const long holder = pid_file_holder(path, false);
    if (holder > 0 && tool_behind(holder, nullptr)) return;
    struct stat place;
    const bool removable = before.st_uid == 0 && ::lstat(folder.c_str(), &place) == 0 &&
                           S_ISDIR(place.st_mode) && place.st_uid == 0 && (place.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    if (removable) {
        struct stat now;
        // Written again since it was read: a zypper that starts now.
        if (::lstat(path.c_str(), &now) != 0 || !same_file(before, now)) return;
        if (::unlink(path.c_str()) == 0 || errno == ENOENT) {
            Log(1) << "Removed " << path << ", left over: it named process " << pid
                   << ", which is no package tool at work\n";
            return;
        }
        Log(1) << "Cannot remove " << path << ": " << std::strerror(errno) << "\n";
    }
    // zypper takes over a file whose process has ended.
    const std::string owner = pid > 0 ? owner_of(pid) : std::string();
    if (owner.empty()) return;
    error kept(class_system, rep_none, sys_stable, supp_none);
    kept.flags.insert(error_flags::own_remedy);
    throw kept << (message_format("err_zypp_pid_leftover") % path % pid % owner % path).str();
}

tool at_work() {
    tool found;
    const auto consider = [&found](const tool& candidate) {
        if (!candidate) return false;
        if (!found || (candidate.killed_runs && !found.killed_runs)) found = candidate;
        return found.killed_runs;
    };
    const bool dpkg = dpkg_system();
    for (const record_lock& lock : record_locks) {
        if (lock.rpm && dpkg) continue;
        const long pid = record_lock_holder(root + lock.path, lock.any);
        if (pid > 0 && consider(tool_behind(pid, nullptr))) return found;
    }
    for (const pid_file& file : pid_files) {
        const long pid = pid_file_holder(root + file.path, file.held_open);
        if (pid > 0 && consider(tool_behind(pid, file.tools ? &file.tools() : nullptr))) return found;
    }
    return found;
}

} // namespace package_locks
