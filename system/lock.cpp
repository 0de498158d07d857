#include "system/lock.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "system/fileops.h"
#include "system/package_locks.h"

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

namespace run_record {

const char* const path = "/tmp/tvx-installer.run";
const char* const environment_name = "VC_INSTALLER_RUN";

namespace {

const char* const first_line = "tvx-installer run";

// The mark of the run this process began; empty when it began none.
std::string& own_run() {
    static std::string id;
    return id;
}

// The run this process began, as it last wrote it.
run& own_record() {
    static run r;
    return r;
}

std::string this_boot() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id.find_first_not_of("0123456789abcdef-") == std::string::npos ? id : std::string();
}

// A package word as the record keeps it: what apt-get accepts as a name,
// with a version after "=".
bool package_word(const std::string& word) {
    if (word.empty() || word.size() > 256 || word[0] == '-') return false;
    for (const char c : word)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '+' ||
              c == '-' || c == ':' || c == '~' || c == '_' || c == '='))
            return false;
    return true;
}

bool decimal(const std::string& word, size_t longest) {
    return !word.empty() && word.size() <= longest && word.find_first_not_of("0123456789") == std::string::npos;
}

// Writes the record whole: a new file of root's only, renamed over the old
// one, so that a reader sees the old record or the new one and nothing a
// local user planted at the name first stays.
void write(const run& r) {
    try {
        fileops::write_private_file(path, format(r));
    } catch (const error& e) {
        Log(1) << "Warning: cannot write the run record " << path << ": " << e.message() << "\n";
    }
}

} // namespace

std::string run::id() const {
    return std::to_string(pid) + "." + std::to_string(started);
}

std::string format(const run& r) {
    std::ostringstream text;
    text << first_line << "\npid " << r.pid << "\nstarted " << r.started << "\nboot " << r.boot << "\nended "
         << (r.ended ? 1 : 0) << "\n";
    for (const std::string& p : r.installing)
        if (package_word(p)) text << "installing " << p << "\n";
    text << "end\n";
    return text.str();
}

run parse(const std::string& text) {
    run r;
    std::istringstream lines(text);
    std::string line;
    if (!std::getline(lines, line) || line != first_line) return run();
    bool whole = false, ended_seen = false;
    while (std::getline(lines, line)) {
        if (whole) return run();
        const size_t blank = line.find(' ');
        const std::string key = line.substr(0, blank);
        const std::string value = blank == std::string::npos ? std::string() : line.substr(blank + 1);
        if (key == "end" && blank == std::string::npos) {
            whole = true;
        } else if (key == "pid" && decimal(value, 9)) {
            r.pid = std::stol(value);
        } else if (key == "started" && decimal(value, 18)) {
            r.started = std::stoll(value);
        } else if (key == "boot" && value.find_first_not_of("0123456789abcdef-") == std::string::npos) {
            r.boot = value;
        } else if (key == "ended" && (value == "0" || value == "1")) {
            r.ended = value == "1";
            ended_seen = true;
        } else if (key == "installing" && package_word(value) && r.installing.size() < 10000) {
            r.installing.push_back(value);
        } else {
            return run();
        }
    }
    if (!whole || !ended_seen || !r) return run();
    return r;
}

run read() {
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return run();
    struct stat st;
    std::string text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 &&
        (st.st_mode & 022) == 0) {
        char buffer[4096];
        ssize_t n;
        while (text.size() < (1u << 20) && ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)))
            if (n > 0) text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    run r = parse(text);
    if (r && r.boot != this_boot()) return run();
    return r;
}

void begin() {
    try {
        std::ifstream in("/proc/self/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        run r;
        r.pid = static_cast<long>(::getpid());
        r.started = package_locks::start_ticks(stat);
        r.boot = this_boot();
        if (!r) {
            Log(1) << "Warning: the start of this run is not known; it is not recorded\n";
            return;
        }
        own_record() = r;
        own_run() = r.id();
        ::setenv(environment_name, r.id().c_str(), 1);
        write(r);
    } catch (...) {
    }
}

void installing(const std::vector<std::string>& packages) {
    if (own_run().empty() || own_record().ended) return;
    try {
        own_record().installing = packages;
        write(own_record());
    } catch (...) {
    }
}

void end() {
    if (own_run().empty() || own_record().ended) return;
    try {
        // Only the record of this run is marked: a later run's stays.
        const run current = read();
        if (!current || current.id() != own_run()) return;
        own_record().ended = true;
        own_record().installing.clear();
        write(own_record());
    } catch (...) {
    }
}

namespace {

// The words of the first simple command of a shell line, with the quotes
// taken off; none when the quoting is unbalanced. An operator or a
// redirection ends the command.
std::vector<std::string> shell_words(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
        } else if (c == ';' || c == '&' || c == '|' || c == '<' || c == '>' || c == '(' || c == ')' || c == '`' ||
                   c == '$') {
            // What follows is not a word of the command as written.
            if (c == '$') return std::vector<std::string>();
            break;
        } else if (c == '\'') {
            const size_t close = line.find('\'', i + 1);
            if (close == std::string::npos) return std::vector<std::string>();
            word += line.substr(i + 1, close - i - 1);
            in_word = true;
            i = close;
        } else if (c == '"') {
            size_t j = i + 1;
            for (; j < line.size() && line[j] != '"'; ++j) {
                if (line[j] == '$' || line[j] == '`') return std::vector<std::string>();
                if (line[j] == '\\' && j + 1 < line.size() && std::strchr("\\\"$`", line[j + 1])) ++j;
                word += line[j];
            }
            if (j >= line.size()) return std::vector<std::string>();
            in_word = true;
            i = j;
        } else if (c == '\\') {
            if (i + 1 >= line.size()) return std::vector<std::string>();
            word += line[++i];
            in_word = true;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) words.push_back(word);
    return words;
}

} // namespace

std::vector<std::string> packages_installed_by(const std::string& line) {
    const std::vector<std::string> words = shell_words(line);
    size_t at = 0;
    // Assignments before the program.
    while (at < words.size() && words[at].find('=') != std::string::npos && words[at][0] != '=' &&
           words[at].find('/') == std::string::npos)
        ++at;
    if (at >= words.size()) return std::vector<std::string>();
    const std::string& program = words[at];
    const size_t slash = program.rfind('/');
    if (program.substr(slash == std::string::npos ? 0 : slash + 1) != "apt-get") return std::vector<std::string>();
    static const char* const no_install[] = {"-s", "--simulate", "--just-print", "--dry-run", "--recon", "--no-act",
                                             "-d", "--download-only", "--print-uris"};
    size_t install = 0;
    for (size_t i = at + 1; i < words.size(); ++i) {
        for (const char* option : no_install)
            if (words[i] == option) return std::vector<std::string>();
        if (words[i] == "--") break;
        if (install == 0 && words[i] == "install") install = i;
    }
    if (install == 0) return std::vector<std::string>();
    std::vector<std::string> packages;
    bool options_end = false;
    for (size_t i = install + 1; i < words.size(); ++i) {
        if (!options_end && words[i] == "--") {
            options_end = true;
            continue;
        }
        if (words[i].empty() || (!options_end && words[i][0] == '-')) continue;
        // A name ending in "-" asks apt-get to remove the package.
        if (package_word(words[i]) && words[i].back() != '-') packages.push_back(words[i]);
    }
    return packages;
}

} // namespace run_record
