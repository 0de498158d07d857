#include "system/runner.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/error.h"
#include "common/stop.h"
#include "common/log.h"
#include "messages/messages.h"
#include "system/child_process.h"
#include "system/execute.h"
#include "system/lock.h"
#include "system/package_locks.h"
#include "system/progress.h"

namespace runner {

int stop_grace_ms = 5000;
int shield_bound_ms = 120000;

namespace {

std::atomic<int> package_tools{0};
std::atomic<unsigned long> stops_to_package_tools{0};
thread_local int shield_depth = 0;
thread_local const Bound* current_bound = nullptr;
thread_local LeftByStop* left_by_stop = nullptr;

} // namespace

LeftByStop::LeftByStop() : outer_(left_by_stop) { left_by_stop = this; }

LeftByStop::~LeftByStop() { left_by_stop = outer_; }

int step_status(const std::function<int()>& run, bool cutCounts) {
    const LeftByStop left;
    try {
        return run();
    } catch (const run_stop&) {
        if (left.status() != 0 || (cutCounts && left.stopPassed())) throw;
        Log(2) << "The command had done its work when the stop came: it is recorded before the run stops.\n";
        keepStopPending();
        return 0;
    }
}

int LeftByStop::status() const {
    if (status_ == -1) return -1;
    return WIFSIGNALED(status_) ? 1 : WEXITSTATUS(status_);
}

Shield::Shield() { ++shield_depth; }

Shield::~Shield() { --shield_depth; }

bool shielded() { return shield_depth > 0; }

Bound::Bound(long ms) : ms_(ms), ended_(std::make_shared<std::atomic<bool>>(false)), outer_(current_bound) {
    current_bound = this;
}

Bound::~Bound() { current_bound = outer_; }

bool package_tool_at_work() {
    return package_tools.load() > 0;
}

unsigned long package_tool_stops() {
    return stops_to_package_tools.load();
}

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

// The words bash or dash gives a meaning of its own as a command's first
// word: reserved words and built-in utilities (a quoted builtin name is
// still the builtin). "exec" before one of them would run another program,
// or none.
const std::set<std::string>& shell_words() {
    static const std::set<std::string> words = {
        // Reserved words.
        "!", "{", "}", "[[", "]]", "case", "coproc", "do", "done", "elif", "else", "esac", "fi", "for", "function",
        "if", "in", "select", "then", "time", "until", "while",
        // Built-in utilities.
        ".", ":", "[", "alias", "bg", "bind", "break", "builtin", "caller", "cd", "chdir", "command", "compgen",
        "complete", "compopt", "continue", "declare", "dirs", "disown", "echo", "enable", "eval", "exec", "exit",
        "export", "false", "fc", "fg", "getopts", "hash", "help", "history", "jobs", "kill", "let", "local", "logout",
        "mapfile", "popd", "printf", "pushd", "pwd", "read", "readarray", "readonly", "return", "set", "shift",
        "shopt", "source", "suspend", "test", "times", "trap", "true", "type", "typeset", "ulimit", "umask",
        "unalias", "unset", "wait"};
    return words;
}

// Built-in utilities that change how the shell runs what follows them (an
// exit trap, tracing, aliases, code read from elsewhere, variables it
// refuses to set): after one of them the line stays with the shell.
const std::set<std::string>& changing_words() {
    static const std::set<std::string> words = {".",     "alias",    "builtin", "command", "declare", "enable",
                                                "eval",  "hash",     "local",   "readonly", "set",    "shopt",
                                                "source", "trap",    "typeset", "unalias"};
    return words;
}

// Variables the shell itself reads or keeps: an assignment to one of them
// in front of the command stays with the shell.
bool shell_variable(const std::string& name) {
    static const std::set<std::string> names = {
        "CDPATH",  "COLUMNS", "DIRSTACK", "ENV",      "EUID",   "FCEDIT",   "FUNCNAME", "GROUPS", "HISTFILE",
        "HISTSIZE", "HOME",   "IFS",      "LINENO",   "LINES",  "MAIL",     "MAILCHECK", "MAILPATH", "OLDPWD",
        "OPTARG",  "OPTERR",  "OPTIND",   "PATH",     "PIPESTATUS", "POSIXLY_CORRECT", "PPID", "PS1", "PS2",
        "PS3",     "PS4",     "PWD",      "RANDOM",   "SECONDS", "SHELLOPTS", "SHLVL",   "SRANDOM", "TMOUT",
        "UID",     "_"};
    return names.count(name) != 0 || name.compare(0, 4, "BASH") == 0 || name.compare(0, 5, "EPOCH") == 0 ||
           name.compare(0, 5, "HIST") == 0 || name.compare(0, 5, "COMP_") == 0;
}

bool name_start(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}

bool name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// One word of a command line as written, quotes kept.
struct Word {
    std::string text;
    size_t begin = 0;      // where it begins in the line
    bool quoted = false;   // holds a quote or a backslash
    bool expands = false;  // holds a parameter expansion
    bool pattern = false;  // holds an unquoted *, ?, [, {, } or a leading ~
    bool redirection = false;  // a redirection operator with its target
};

// One simple command: its words in order, where it begins in the line.
struct Command {
    std::vector<Word> words;
    size_t begin = 0;
};

// Splits `line` into simple commands joined by "&&" and their words, as
// the shell reads them. False for every form this reading does not fully
// cover (other lists and operators, pipelines, subshells and groups,
// command substitution, braces of an expansion, here-documents, line
// continuations, quotes of bash alone, an empty command): such a line
// stays with the shell. With `first_only`, the reading stops at the first
// operator after the first command and takes what it has.
bool read_commands(const std::string& line, std::vector<Command>& commands, bool first_only = false) {
    commands.assign(1, Command());
    Word word;
    bool in_word = false;
    const auto end_word = [&] {
        if (in_word) commands.back().words.push_back(word);
        word = Word();
        in_word = false;
    };
    const auto begin_word = [&](size_t at) {
        if (in_word) return;
        if (commands.back().words.empty()) commands.back().begin = at;
        word.begin = at;
        in_word = true;
    };
    // After a redirection operator its target word follows, blanks allowed.
    bool target_due = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ' || c == '\t') {
            if (!target_due) end_word();
            continue;
        }
        // A '#' that begins a word begins a comment, the target a
        // redirection waits for too (the shell then finds none).
        if (c == '#' && (!in_word || target_due)) break;
        if (c == '&' && i + 1 < line.size() && line[i + 1] == '&' && !target_due) {
            end_word();
            if (commands.back().words.empty()) return false;
            if (first_only) return true;
            commands.push_back(Command());
            ++i;
            continue;
        }
        if (c == ';' || c == '|' || c == '&' || c == '(' || c == ')' || c == '`' || c == '\n' || c == '\r') {
            if (first_only && !target_due && c != '`') {
                end_word();
                return !commands.back().words.empty();
            }
            return false;
        }
        if (c == '<' || c == '>') {
            if (target_due) return false;
            // Digits just before the operator name the descriptor.
            const bool number = in_word && !word.text.empty() &&
                                word.text.find_first_not_of("0123456789") == std::string::npos && !word.quoted;
            if (!number) end_word();
            begin_word(i);
            word.redirection = true;
            word.text += c;
            if (i + 1 < line.size() && (line[i + 1] == '&' || line[i + 1] == '>' || (c == '<' && line[i + 1] == '<')))
                word.text += line[++i];
            // Here-documents and ">|" are left to the shell.
            if (word.text.find("<<") != std::string::npos || (i + 1 < line.size() && line[i + 1] == '|'))
                return false;
            target_due = true;
            continue;
        }
        begin_word(i);
        target_due = false;
        if (c == '\'') {
            const size_t close = line.find('\'', i + 1);
            if (close == std::string::npos) return false;
            word.text += line.substr(i, close - i + 1);
            word.quoted = true;
            i = close;
        } else if (c == '"') {
            size_t j = i + 1;
            for (; j < line.size() && line[j] != '"'; ++j) {
                if (line[j] == '`') return false;
                if (line[j] == '$') {
                    if (j + 1 < line.size() && (line[j + 1] == '(' || line[j + 1] == '{')) return false;
                    word.expands = true;
                } else if (line[j] == '\\') {
                    if (j + 1 >= line.size() || line[j + 1] == '\n') return false;
                    ++j;
                }
            }
            if (j >= line.size()) return false;
            word.text += line.substr(i, j - i + 1);
            word.quoted = true;
            i = j;
        } else if (c == '\\') {
            if (i + 1 >= line.size() || line[i + 1] == '\n' || line[i + 1] == '\r') return false;
            word.text += line.substr(i, 2);
            word.quoted = true;
            ++i;
        } else if (c == '$') {
            // $NAME, $1, $? and the like only: $( ${ $' $" are not read here.
            if (i + 1 < line.size() && (line[i + 1] == '(' || line[i + 1] == '{' || line[i + 1] == '\'' ||
                                        line[i + 1] == '"' || line[i + 1] == '['))
                return false;
            word.text += c;
            word.expands = true;
        } else {
            if (c == '*' || c == '?' || c == '[' || c == '{' || c == '}' || (c == '~' && word.text.empty()))
                word.pattern = true;
            word.text += c;
        }
    }
    if (target_due) return false;
    end_word();
    return !commands.back().words.empty();
}

// A word as the shell hands it to the program: quotes and escapes gone
// (for words without expansions).
std::string unquoted(const std::string& word) {
    std::string plain;
    char quote = 0;
    for (size_t i = 0; i < word.size(); ++i) {
        const char c = word[i];
        if (quote == '\'') {
            if (c == '\'') quote = 0;
            else plain += c;
        } else if (c == '\\' && i + 1 < word.size()) {
            if (quote == '"' && std::string("$`\"\\").find(word[i + 1]) == std::string::npos) plain += c;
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

// The name of an assignment word ("NAME=value", the name unquoted), or
// empty for any other word.
std::string assigned_name(const Word& word) {
    if (word.redirection || word.text.empty() || !name_start(word.text[0])) return std::string();
    for (size_t i = 1; i < word.text.size(); ++i) {
        if (word.text[i] == '=') return word.text.substr(0, i);
        if (!name_char(word.text[i])) return std::string();
    }
    return std::string();
}

// Where the command word of `command` is (its words' count when there is
// none): after its assignments; a redirection before it gives npos.
size_t command_word(const Command& command) {
    size_t at = 0;
    while (at < command.words.size() && !assigned_name(command.words[at]).empty()) ++at;
    if (at < command.words.size() && command.words[at].redirection) return std::string::npos;
    return at;
}

// Whether the shell in use gives the line to `exec` exactly as it would run
// it. dash does: the exec'd program gets the same arguments and the same
// environment. bash does not (it sets SHLVL and "_" for a program it forks
// but not for one it execs, and execs a last simple command without
// redirections by itself), nor is any other shell known well enough.
bool shell_execs_alike() {
    char* real = ::realpath(child_process::shell_path, nullptr);
    if (!real) return false;
    const std::string path = real;
    std::free(real);
    return path.substr(path.rfind('/') + 1) == "dash";
}

// Whether `word`, as the command word, runs a program found by its name or
// path, the same with exec before it.
bool program_word(const Word& word) {
    if (word.redirection || word.expands || word.pattern || word.text.empty()) return false;
    const std::string name = unquoted(word.text);
    if (name.empty() || name.find('=') != std::string::npos) return false;
    // A quoted word is taken only as a path: no builtin has a '/'.
    if (word.quoted) return name.find('/') != std::string::npos;
    return shell_words().count(name) == 0;
}

// Where exec goes in the line: before the command word of its last
// command, when exec runs what the shell would run; npos otherwise.
size_t exec_point(const std::string& line) {
    std::vector<Command> commands;
    if (!read_commands(line, commands)) return std::string::npos;
    for (size_t i = 0; i + 1 < commands.size(); ++i) {
        const size_t at = command_word(commands[i]);
        if (at == std::string::npos || at >= commands[i].words.size()) continue;
        const Word& word = commands[i].words[at];
        if (word.expands || word.pattern || changing_words().count(unquoted(word.text))) return std::string::npos;
    }
    const Command& last = commands.back();
    const size_t at = command_word(last);
    if (at == std::string::npos || at >= last.words.size() || !program_word(last.words[at]))
        return std::string::npos;
    // Plain values for variables of the command alone.
    for (size_t i = 0; i < at; ++i) {
        const Word& assignment = last.words[i];
        if (assignment.expands || assignment.pattern || shell_variable(assigned_name(assignment)) ||
            assignment.text.find('~') != std::string::npos)
            return std::string::npos;
    }
    if (!shell_execs_alike()) return std::string::npos;
    return last.words[at].begin;
}

// The program a command runs, from its command word: through "exec" and
// "env" (with the options of env that take no word, and its variables) to
// the program named after them; empty when that cannot be told from the
// words alone.
std::string program_of_command(const Command& command) {
    size_t at = command_word(command);
    if (at == std::string::npos) return std::string();
    const auto word_at = [&](size_t i) -> const Word* { return i < command.words.size() ? &command.words[i] : nullptr; };
    for (;;) {
        const Word* word = word_at(at);
        if (!word || word->redirection || word->expands || word->pattern) return std::string();
        const std::string name = unquoted(word->text);
        if (name == "exec" && !word->quoted) {
            ++at;
            continue;
        }
        if (name == "env" || (name.size() > 4 && name.compare(name.size() - 4, 4, "/env") == 0)) {
            ++at;
            while (const Word* next = word_at(at)) {
                const std::string text = unquoted(next->text);
                if (next->redirection || next->expands) return std::string();
                if (text == "-i" || text == "--ignore-environment" || text == "-" ||
                    text.compare(0, 16, "--default-signal") == 0 || text.compare(0, 15, "--ignore-signal") == 0 ||
                    text.compare(0, 14, "--block-signal") == 0 || !assigned_name(*next).empty() ||
                    (!text.empty() && text[0] != '-' && text.find('=') != std::string::npos)) {
                    // env takes every word with a '=' before its program
                    // for a variable, whatever its name ("A-B=1").
                    ++at;
                    continue;
                }
                if (text == "--") {
                    ++at;
                }
                break;
            }
            const Word* program = word_at(at);
            if (!program || program->redirection || program->expands || program->pattern) return std::string();
            const std::string text = unquoted(program->text);
            return text.empty() || text[0] == '-' ? std::string() : text;
        }
        return name;
    }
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
    long parent = 0;  // at the outermost level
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
        if (line.compare(0, 5, "PPid:") == 0) {
            status.parent = std::atol(line.c_str() + 5);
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

// Whether the process `shell` (numbers as the installer sees them) still
// runs the command line `image` (its arguments, each ending in a NUL), and
// if so its children that have not ended. False when /proc cannot tell.
bool shell_children(pid_t shell, const std::string& image, bool& still_shell, std::vector<pid_t>& children) {
    ProcStatus self;
    DIR* proc = read_proc_status("self", self) ? ::opendir("/proc") : nullptr;
    if (!proc) return false;
    const size_t level = self.pids.size() - 1;
    std::vector<std::pair<long, pid_t>> others;  // parent at the outermost level, own number
    long outer = 0;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        ProcStatus other;
        if (!read_proc_status(name, other) || other.pids.size() <= level) continue;
        if (other.pids[level] == shell) outer = other.pids[0];
        else if (other.state != 'Z' && other.state != 'X')
            others.push_back(std::make_pair(other.parent, static_cast<pid_t>(other.pids[level])));
    }
    ::closedir(proc);
    if (outer == 0) return false;
    std::ifstream in("/proc/" + std::to_string(outer) + "/cmdline", std::ios::binary);
    const std::string running((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    still_shell = running == image;
    children.clear();
    for (const auto& other : others)
        if (other.first == outer) children.push_back(other.second);
    return true;
}

} // namespace

std::string exec_line(const std::string& line) {
    const size_t at = exec_point(line);
    if (at == std::string::npos) return line;
    return line.substr(0, at) + "exec " + line.substr(at);
}

std::string program_of(const std::string& line) {
    std::vector<Command> commands;
    if (read_commands(line, commands)) return program_of_command(commands.back());
    if (read_commands(line, commands, true)) return program_of_command(commands.front());
    return std::string();
}

std::string last_command(const std::string& line) {
    std::vector<Command> commands;
    if (!read_commands(line, commands)) return line;
    return line.substr(commands.back().begin);
}

bool execs(const std::string& line) {
    if (exec_point(line) != std::string::npos) return true;
    // The line's own exec of a program.
    std::vector<Command> commands;
    if (!read_commands(line, commands)) return false;
    const Command& last = commands.back();
    const size_t at = command_word(last);
    return at != std::string::npos && at + 1 < last.words.size() && !last.words[at].quoted &&
           last.words[at].text == "exec" && program_word(last.words[at + 1]);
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

Child::Child(const Setup& setup) : shielded_(shielded()), started_(std::chrono::steady_clock::now()) {
    // A shielded command has the shield's bound; another one the bound it
    // was started under, if any.
    if (shielded_) {
        bound_ms_ = shield_bound_ms;
    } else if (current_bound && current_bound->ms_ > 0) {
        bound_ms_ = current_bound->ms_;
        bound_ended_ = current_bound->ended_;
    }
    name_ = getCommandName(setup.shown ? setup.shown : setup.line);
    const std::string program = program_of(setup.line);
    tool_ = tool_of(program);
    // zypper would take a left-over of zypp's pid file for a program at work.
    if (program.substr(program.rfind('/') + 1) == "zypper") package_locks::clear_zypp_leftover();
    execd_ = execs(setup.line);
    child_process::ShellImage image(exec_line(setup.line), setup.argv0, setup.c_locale, setup.tmpdir);
    for (char* const* arg = image.argv(); *arg; ++arg) image_ += std::string(*arg) + '\0';
    if (setup.bound) startGuard();
    child_process::Spawn spawn;
    if (setup.in >= 0) spawn.dup_to(setup.in, 0);
    if (setup.out >= 0) spawn.dup_to(setup.out, 1);
    if (setup.err >= 0) spawn.dup_to(setup.err, 2);
    if (!setup.dir.empty()) spawn.set_dir(setup.dir);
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
    if (tool_ != Tool::plain) {
        ++package_tools;
        counted_ = true;
    }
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
    uncount();
    if (installing_) run_record::installing(std::vector<std::string>());
    releaseGuard(false);
}

void Child::uncount() {
    if (!counted_) return;
    counted_ = false;
    --package_tools;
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
    // under it, as the tool stops in its own time.
    if (tool_ == Tool::plain) {
        Log(3) << "DEBUG: send SIGTERM to child process because Quorvance Installer was canceled by user.\n";
        ::kill(pid_, SIGTERM);
        startGrace();
        return;
    }
    const int signo = tool_ == Tool::package_int ? SIGINT : SIGTERM;
    Log(3) << "DEBUG: send " << (signo == SIGINT ? "SIGINT" : "SIGTERM") << " to child process " << name_
           << " because Quorvance Installer was canceled by user; waiting for it to end.\n";
    if (execd_) {
        ::kill(pid_, signo);
        return;
    }
    // Without exec the shell runs the tool as its child (or has replaced
    // itself by the tool): the tool hears the stop, not the shell, which
    // waits for it. A shell that has no child yet stops before it starts
    // the tool. Where /proc cannot tell, the whole group hears it.
    bool still_shell = false;
    std::vector<pid_t> children;
    if (!shell_children(pid_, image_, still_shell, children)) {
        ::kill(-group_, signo);
    } else if (!still_shell || children.empty()) {
        ::kill(pid_, signo);
    } else {
        for (const pid_t child : children) ::kill(child, signo);
    }
}

void Child::stop_by(std::chrono::steady_clock::time_point end) {
    if (pid_ <= 0) return;
    if (!stopping_) passStop();
    if (!grace_started_ || end < grace_ends_) grace_ends_ = end;
    grace_started_ = true;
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
        if (shielded_ && !stop_noted_ && terminationAsked()) {
            stop_noted_ = true;
            Log(2) << "A stop of the run waits until " << name_ << " has ended.\n";
        }
        if (bound_ms_ > 0 && std::chrono::steady_clock::now() - started_ >= std::chrono::milliseconds(bound_ms_)) {
            Log(1) << "Warning: " << name_ << " has not ended within " << bound_ms_ / 1000.0 << " s: it is stopped\n";
            if (bound_ended_) *bound_ended_ = true;
            stop_by(grace_from_now());
            return;
        }
        if (!shielded_ && stoppable && takeTerminationRequest()) {
            stop_passed_ = true;
            if (tool_ != Tool::plain) ++stops_to_package_tools;
            passStop();
        }
        return;
    }
    killAfterGrace();
}

void Child::judge(int status) const {
    // A stop already carried out leaves the commands the run's end starts
    // to their own outcomes.
    const bool cut = streamed_ && terminationAsked() && !isTerminated();
    if (!shielded_) judge_end(status, stop_passed_ || cut, name_);
}

void judge_end(int status, bool stop_passed, const std::string& name) {
    // No stop, or one already on its way up: a command the unwinding runs
    // does not raise it a second time.
    if (!terminationAsked() || (isTerminated() && std::uncaught_exceptions() > 0)) return;
    const int signo = status != -1 && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    const bool by_signal = signo == SIGINT || signo == SIGTERM || signo == SIGHUP || signo == SIGKILL;
    if (!stop_passed && !terminationTaken() && !by_signal) return;
    if (left_by_stop) {
        left_by_stop->status_ = status == -1 ? (1 << 8) : status;
        left_by_stop->passed_ = stop_passed;
    }
    Log(2) << "The command " << name << " ended under the run's stop: its outcome is the stop's\n";
    raiseTermination();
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
    streamed_ = true;
    watching_ = true;
    // The watcher heeds the stop for the thread that runs the command: the
    // stop it takes, that thread has taken.
    watcher_ = std::thread([this, &runs = stopSeat()] {
        const SeatedAt seated(runs);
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
    uncount();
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
