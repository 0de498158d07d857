#include "system/runner.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "system/child_process.h"
#include "system/execute.h"
#include "system/lock.h"
#include "system/progress.h"

namespace runner {

int stop_grace_ms = 5000;

Tool tool_of(const std::string& name) {
    const std::string base = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
    if (base == "apt-get" || base == "zypper") return Tool::package_int;
    // The installer's yum script works as yum does, up2date-nox is up2date.
    if (base == "dpkg" || base == "rpm" || base == "yum" || base == "yum_install" || base == "up2date" ||
        base == "up2date-nox")
        return Tool::package_term;
    return Tool::plain;
}

namespace {

// The words a shell gives a meaning of its own as a command's first word:
// reserved words and the built-in utilities of the system's shell. "exec"
// before one of them would run another program, or none.
const std::set<std::string>& shell_words() {
    static const std::set<std::string> words = {
        "!",     "{",     "}",    "case",   "do",      "done",    "elif",  "else",   "esac",     "fi",
        "for",   "if",    "in",   "then",   "until",   "while",   ".",     ":",      "[",        "alias",
        "bg",    "break", "cd",   "chdir",  "command", "continue", "echo", "eval",   "exec",     "exit",
        "export", "false", "fc",  "fg",     "getopts", "hash",    "jobs",  "kill",   "local",    "printf",
        "pwd",   "read",  "readonly", "return", "set",  "shift",   "test",  "times",  "trap",     "true",
        "type",  "ulimit", "umask", "unalias", "unset", "wait",   "function", "select", "[["};
    return words;
}

bool is_assignment(const std::string& word) {
    if (word.empty() || !(std::isalpha(static_cast<unsigned char>(word[0])) || word[0] == '_')) return false;
    for (size_t i = 1; i < word.size(); ++i) {
        if (word[i] == '=') return true;
        if (!(std::isalnum(static_cast<unsigned char>(word[i])) || word[i] == '_')) return false;
    }
    return false;
}

// The words of `line` as written (quotes kept) when it is one simple
// command without command substitution, or simple commands joined by "&&"
// (the last one's words, `last` where it begins); false for anything else.
bool simple_words(const std::string& line, std::vector<std::string>& words, size_t& last) {
    std::string word;
    bool in_word = false;
    last = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '&' && i + 1 < line.size() && line[i + 1] == '&') {
            if (in_word) words.push_back(word);
            if (words.empty()) return false;
            words.clear();
            word.clear();
            in_word = false;
            last = ++i + 1;
            continue;
        }
        if (c == ' ' || c == '\t') {
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
            continue;
        }
        if (c == '\'') {
            const size_t end = line.find('\'', i + 1);
            if (end == std::string::npos) return false;
            word += line.substr(i, end - i + 1);
            i = end;
        } else if (c == '"') {
            size_t j = i + 1;
            for (; j < line.size() && line[j] != '"'; ++j) {
                if (line[j] == '\\') ++j;
                else if (line[j] == '`' || (line[j] == '$' && j + 1 < line.size() && line[j + 1] == '(')) return false;
            }
            if (j >= line.size()) return false;
            word += line.substr(i, j - i + 1);
            i = j;
        } else if (c == '\\') {
            if (i + 1 >= line.size() || line[i + 1] == '\n') return false;
            word += line.substr(i, 2);
            ++i;
        } else if (c == '#' && !in_word) {
            break;
        } else if (c == ';' || c == '|' || c == '(' || c == ')' || c == '`' || c == '\n' || c == '\r') {
            return false;
        } else if (c == '&' && !(i > 0 && (line[i - 1] == '>' || line[i - 1] == '<'))) {
            return false;
        } else if (c == '$' && i + 1 < line.size() && line[i + 1] == '(') {
            return false;
        } else {
            word += c;
        }
        in_word = true;
    }
    if (in_word) words.push_back(word);
    return true;
}

// Whether the line's last command runs one program through exec, and with
// "env" first; `last` is where that command begins.
bool exec_form(const std::string& line, bool& with_env, size_t& last) {
    std::vector<std::string> words;
    if (!simple_words(line, words, last) || words.empty()) return false;
    size_t first = 0;
    while (first < words.size() && is_assignment(words[first])) ++first;
    if (first == words.size()) return false;
    const std::string& command = words[first];
    // A redirection first, or a word the shell reads itself.
    if (command.find_first_of("<>") != std::string::npos || shell_words().count(command)) return false;
    with_env = first > 0;
    return true;
}

// A word as the shell hands it to the program: quotes and escapes gone.
std::string unquoted(const std::string& word) {
    std::string plain;
    char quote = 0;
    for (size_t i = 0; i < word.size(); ++i) {
        const char c = word[i];
        if (quote == '\'') {
            if (c == '\'') quote = 0;
            else plain += c;
        } else if (c == '\\' && i + 1 < word.size()) {
            plain += word[++i];
        } else if (c == '\'' || c == '"') {
            if (quote == c) quote = 0;
            else if (!quote) quote = c;
            else plain += c;
        } else {
            plain += c;
        }
    }
    return plain;
}

// The program the line's last command runs, its path unquoted (a tool that
// lies in a folder with a blank is still known by its name).
std::string program_of(const std::string& line) {
    std::vector<std::string> words;
    size_t last = 0;
    if (!simple_words(line, words, last)) return getCommandName(line);
    size_t first = 0;
    for (;;) {
        while (first < words.size() && is_assignment(words[first])) ++first;
        if (first < words.size() && (words[first] == "env" || words[first] == "exec")) {
            ++first;
            continue;
        }
        break;
    }
    return first < words.size() ? unquoted(words[first]) : line;
}

// The pace at which a stopped command's group and a watched command's stop
// are looked at.
void pause_briefly() {
    struct timespec pause = {0, 10 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
}

std::chrono::steady_clock::time_point grace_from_now() {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(stop_grace_ms);
}

error exec_error(const char* key) {
    return error(class_system, rep_none, not_given, supp_maybe) << message_format(key);
}

// The guard of a command that ends with the installer: the leader of the
// command's process group, it waits for a line from the installer. End of
// input without one means that the installer is gone: it ends the whole
// group, itself included. Signals meant for the installer's group never
// reach it; those sent to the command's group are ignored.
const char* const guard_script = "trap '' HUP INT QUIT TERM\nread -r qv_word || kill -KILL 0\n";

// The numbers of a "Name:\tn n n" line of /proc/<pid>/status, one per PID
// namespace from the outermost that /proc shows to the process's own; the
// state letter for "State:".
struct ProcStatus {
    char state = 0;
    std::vector<long> pids, groups;
};

bool read_proc_status(const std::string& pid, ProcStatus& status) {
    std::ifstream in("/proc/" + pid + "/status");
    if (!in) return false;
    for (std::string line; std::getline(in, line);) {
        std::vector<long>* list = nullptr;
        if (line.compare(0, 6, "State:") == 0) {
            const size_t at = line.find_first_not_of(" \t", 6);
            if (at != std::string::npos) status.state = line[at];
            continue;
        }
        if (line.compare(0, 6, "NSpid:") == 0) list = &status.pids;
        else if (line.compare(0, 7, "NSpgid:") == 0) list = &status.groups;
        if (!list) continue;
        std::istringstream numbers(line.substr(line.find(':') + 1));
        for (long n; numbers >> n;) list->push_back(n);
    }
    return status.state != 0 && !status.pids.empty() && status.pids.size() == status.groups.size();
}

} // namespace

std::string exec_line(const std::string& line) {
    bool with_env = false;
    size_t last = 0;
    if (!exec_form(line, with_env, last)) return line;
    last = line.find_first_not_of(" \t", last);
    return line.substr(0, last) + (with_env ? "exec env " : "exec ") + line.substr(last);
}

std::string last_command(const std::string& line) {
    std::vector<std::string> words;
    size_t last = 0;
    if (!simple_words(line, words, last) || words.empty()) return line;
    return line.substr(line.find_first_not_of(" \t", last));
}

bool execs(const std::string& line) {
    bool with_env = false;
    std::vector<std::string> words;
    size_t last = 0;
    return exec_form(line, with_env, last) ||
           (simple_words(line, words, last) && !words.empty() && words[0] == "exec");
}

// Numbers as the installer sees them, also where /proc belongs to an outer
// PID namespace. One that ended and waits to be collected is no longer at
// work.
bool group_at_work(pid_t group, pid_t except) {
    ProcStatus self;
    DIR* proc = read_proc_status("self", self) ? ::opendir("/proc") : nullptr;
    if (!proc) return ::kill(-group, 0) == 0;
    // The installer's own PID namespace is the last level it is seen at.
    const size_t level = self.pids.size() - 1;
    bool found = false;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        ProcStatus other;
        if (!read_proc_status(name, other) || other.pids.size() <= level) continue;
        if (other.groups[level] != group || other.pids[level] == except) continue;
        if (other.state != 'Z' && other.state != 'X') {
            found = true;
            break;
        }
    }
    ::closedir(proc);
    return found;
}

Child::Child(const Setup& setup) {
    name_ = getCommandName(setup.shown ? setup.shown : setup.line);
    tool_ = tool_of(program_of(setup.line));
    execd_ = execs(setup.line);
    child_process::ShellImage image(exec_line(setup.line), setup.argv0, setup.c_locale);
    if (setup.bound) startGuard();
    child_process::Spawn spawn;
    if (setup.in >= 0) spawn.dup_to(setup.in, 0);
    if (setup.out >= 0) spawn.dup_to(setup.out, 1);
    if (setup.err >= 0) spawn.dup_to(setup.err, 2);
    if (guard_ > 0)
        spawn.set_group(guard_);
    else if (tool_ != Tool::plain)
        spawn.set_session();
    else
        spawn.set_group(0);
    start_error_ = spawn.start(image, pid_);
    if (start_error_ != 0) {
        pid_ = -1;
        releaseGuard(false);
        return;
    }
    group_ = guard_ > 0 ? guard_ : pid_;
    // A run killed while apt-get installs leaves apt-get at work; the next
    // start tells from the run record what it was installing.
    if (tool_ != Tool::plain) {
        const std::vector<std::string> packages = run_record::packages_installed_by(setup.line);
        if (!packages.empty()) {
            run_record::installing(packages);
            installing_ = true;
        }
    }
    // A process descriptor is always close-on-exec.
    exit_fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

Child::~Child() {
    endWatch();
    if (exit_fd_ >= 0) ::close(exit_fd_);
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status;
        child_process::wait_for(pid_, &status, 0);
    }
    if (installing_) run_record::installing(std::vector<std::string>());
    releaseGuard(false);
}

void Child::startGuard() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw exec_error("err_exec_pipefail");
    child_process::ShellImage image(guard_script, "sh", true);
    child_process::Spawn spawn;
    spawn.dup_to(fds[0], 0);
    spawn.set_group(0);
    const int start_error = spawn.start(image, guard_);
    ::close(fds[0]);
    guard_write_ = fds[1];
    if (start_error == 0) return;
    guard_ = -1;
    ::close(guard_write_);
    guard_write_ = -1;
    Log(1) << message_format("err_exec_systemfail") << " (" << std::strerror(start_error) << ")." << "\n";
    throw exec_error(child_process::no_process(start_error) ? "err_exec_forkfail" : "err_exec_systemfail");
}

void Child::releaseGuard(bool ended) {
    if (guard_write_ >= 0) {
        if (ended) child_process::feed(guard_write_, "ended\n");
        ::close(guard_write_);
        guard_write_ = -1;
    }
    if (guard_ > 0) child_process::wait_for(guard_, nullptr, 0);
    guard_ = -1;
}

void Child::passStop() {
    stopping_ = true;
    // The tool alone: what it started (a package's scripts, say) ends
    // under it, as the tool stops in its own time. Without exec, the shell
    // above the tool is all that is known: a package tool hears the stop
    // with its whole group.
    if (tool_ == Tool::plain) {
        Log(3) << "DEBUG: send SIGTERM to child process because Quorvance Installer was canceled by user.\n";
        ::kill(pid_, SIGTERM);
        startGrace();
        return;
    }
    const int signo = tool_ == Tool::package_int ? SIGINT : SIGTERM;
    Log(3) << "DEBUG: send " << (signo == SIGINT ? "SIGINT" : "SIGTERM") << " to child process " << name_
           << " because Quorvance Installer was canceled by user; waiting for it to end.\n";
    ::kill(execd_ ? pid_ : -group_, signo);
}

void Child::startGrace() {
    if (grace_started_) return;
    grace_started_ = true;
    grace_ends_ = grace_from_now();
}

void Child::signalRest() {
    if (rest_signalled_) return;
    rest_signalled_ = true;
    ::kill(-group_, SIGTERM);
    startGrace();
}

void Child::killAfterGrace() {
    if (killed_ || !grace_started_ || std::chrono::steady_clock::now() < grace_ends_) return;
    Log(1) << "The processes of the stopped command are still there after " << stop_grace_ms
           << " ms: they get SIGKILL\n";
    ::kill(-group_, SIGKILL);
    killed_ = true;
}

void Child::heed_stop(bool stoppable) {
    if (pid_ <= 0) return;
    if (!stopping_) {
        if (stoppable && takeTerminationRequest()) passStop();
        return;
    }
    killAfterGrace();
}

void Child::drainGroup() {
    // The guard is the group's leader: it stays until it is released.
    const pid_t except = guard_ > 0 ? guard_ : pid_;
    if (group_at_work(group_, except)) signalRest();
    while (group_at_work(group_, except)) {
        // The guard goes with a SIGKILL; it is collected below.
        killAfterGrace();
        pause_briefly();
    }
}

void Child::watch_stop() {
    if (pid_ <= 0 || watcher_.joinable()) return;
    watching_ = true;
    watcher_ = std::thread([this] {
        while (watching_) {
            heed_stop(true);
            pause_briefly();
        }
    });
}

void Child::endWatch() {
    if (!watcher_.joinable()) return;
    watching_ = false;
    watcher_.join();
}

bool Child::collect(int& status, bool block) {
    if (pid_ <= 0) return true;
    const bool watched = watcher_.joinable();
    endWatch();
    int st = 0;
    pid_t w = 0;
    if (block && watched) {
        // Still heeding a stop while the command ends.
        while ((w = child_process::wait_for(pid_, &st, WNOHANG)) == 0) {
            struct pollfd end = {exit_fd_, POLLIN, 0};
            ::poll(&end, exit_fd_ >= 0 ? 1 : 0, 10);
            heed_stop(true);
        }
    } else {
        w = child_process::wait_for(pid_, &st, block ? 0 : WNOHANG);
    }
    if (w == 0) {
        if (watched) watch_stop();
        return false;
    }
    if (installing_) {
        run_record::installing(std::vector<std::string>());
        installing_ = false;
    }
    if (w != pid_) {
        const int saved = errno;
        Log(0) << "Cannot wait for the child of " << name_ << ": " << std::strerror(saved) << "\n";
        pid_ = -1;
        status = -1;
        releaseGuard(false);
        errno = saved;
        return true;
    }
    pid_ = -1;
    status = st;
    // The tool's end is not the end of a stopped command: what it started
    // may outlive it and would finish the work behind the run's back.
    if (stopping_) drainGroup();
    releaseGuard(!killed_);
    return true;
}

} // namespace runner
