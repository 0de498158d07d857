/*
 * Gives tests temporary directories, file and shell helpers, children in namespaces of their own,
 * and mounts that hide a directory while the trees the tests use stay reachable. run_isolated
 * forks, unshares, makes the mounts private, covers /tmp and enters run_body, whose exit code
 * comes back through wait_status. mount_tmpfs and mount_overlay share cover, which holds the kept
 * trees open across the mount. Children leave through _exit, which flushes no stream, so buffers
 * are flushed by hand around forks and exits.
 */
#include "tests/support/test_support.h"

#include "tests/support/patience.h"
#include "common/stop.h"

#include "system/utils.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <sched.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "messages/messages.h"

namespace testsupport {

TempDir::TempDir() : TempDir(boost::filesystem::temp_directory_path().string()) {}

TempDir::TempDir(const std::string& parent) {
    std::string templ = parent + "/qv-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable, terminated buffer.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    // With an error code a failed removal is ignored instead of throwing out of the destructor.
    boost::system::error_code ec;
    boost::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const {
    return path_ + "/" + name;
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Flushing here brings out a failed open or a full disk as an exception; the stream's
    // destructor would drop the error.
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    // Moves on by one character, not by the length of `part`, so overlapping matches count: "aa"
    // occurs twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A file that cannot be opened reads as empty, so a caller that must tell the two apart needs
// present() as well.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void child_failure(const char* file, int line, const char* what) {
    std::fprintf(stderr, "%s:%d: check failed in child: %s\n", file, line, what);
    // _exit keeps the forked copy from running the exit handlers and destructors that belong to
    // the parent.
    std::fflush(stderr);
    ::_exit(1);
}

namespace {

// Folds the ways a child can end into one number: its exit code, 128 plus the signal (137 for
// SIGKILL, which is 9), or -1 when waiting fails.
int wait_status(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

[[noreturn]] void run_body(const std::function<void()>& body) {
    int code = 0;
    try {
        body();
        // A failed EXPECT is recorded only in the child's memory, so the exit code has to carry it
        // to the parent.
        if (::testing::Test::HasFailure()) code = 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "uncaught exception in child: %s\n", e.what());
        code = 2;
    } catch (...) {
        std::fprintf(stderr, "uncaught exception in child\n");
        code = 2;
    }
    std::fflush(nullptr);
    ::_exit(code);
}

// Whether `path` lies strictly below the directory `dir`.
bool below(const std::string& path, const std::string& dir) {
    // The root already ends in a slash, so the general test below would look for a second one.
    if (dir == "/") return path.size() > 1 && path[0] == '/';
    // The slash after the prefix matters: "/srv/tree" is below "/srv", "/srvx" is not, and neither
    // is "/srv" itself.
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// `path` and its missing parents as directories.
bool make_directories(const std::string& path) {
    // The search starts behind the leading slash. "/a/b" makes "/a" first and then, with no slash
    // left, the whole path.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) return true;
    }
}

// The real paths of what the tests read and write, shortest first.
std::vector<std::string> kept_paths() {
    std::vector<std::string> paths;
    const char* tmpdir = std::getenv("TMPDIR");
    for (const char* path : {QV_TESTSUPPORT_SOURCE_DIR, QV_TESTSUPPORT_BINARY_DIR, tmpdir}) {
        if (!path || !*path) continue;
        // Links are resolved so that the paths can be compared as text with the resolved mount
        // point in cover. A path that does not resolve is left out.
        char* real = ::realpath(path, nullptr);
        if (!real) continue;
        paths.emplace_back(real);
        std::free(real);
    }
    // cover relies on this order: a tree has to come before the trees inside it.
    std::sort(paths.begin(), paths.end(),
              [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
    return paths;
}

} // namespace

namespace {

// Mounts what `mount_over` mounts over the directory `point`, then binds
// back at their own paths the kept trees strictly below it.
bool cover(const std::string& point, const std::function<bool(const std::string& top)>& mount_over) {
    // Fails for a missing directory before anything is mounted.
    char* real = ::realpath(point.c_str(), nullptr);
    if (!real) return false;
    const std::string top = real;
    std::free(real);

    // Hold each kept directory open: once the mount hides it, the open
    // handle still reaches it and is bound back from /proc/self/fd.
    std::vector<std::pair<std::string, int>> kept;
    for (const std::string& path : kept_paths()) {
        if (!below(path, top)) continue;
        bool covered = false;
        // A tree inside one already held comes back with it. With "/srv/tree" and
        // "/srv/tree/build" only the first is held, and a path listed twice is held once.
        for (const auto& k : kept) covered = covered || path == k.first || below(path, k.first);
        if (covered) continue;
        // O_PATH gives a bare handle, enough to name the directory later without opening it for
        // reading.
        int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            for (const auto& k : kept) ::close(k.second);
            return false;
        }
        kept.emplace_back(path, fd);
    }

    bool ok = mount_over(top);
    // After a failure `ok` stops further directories and mounts, so nothing is created in the real
    // directory when the cover itself failed; the loop still runs on to close each handle.
    for (const auto& k : kept) {
        const std::string handle = "/proc/self/fd/" + std::to_string(k.second);
        ok = ok && make_directories(k.first) &&
             ::mount(handle.c_str(), k.first.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
        ::close(k.second);
    }
    return ok;
}

} // namespace

bool mount_tmpfs(const std::string& point, const std::string& options) {
    // A read-only file system is mounted writable first, so that the mount
    // points of the kept trees can be made in it, and made read-only after
    // they are bound back (which leaves the trees writable).
    std::string writable;
    // Splits the options at commas and takes "ro" out: "mode=0755,ro" leaves "mode=0755" to mount
    // with and sets read_only. An empty string makes one pass and adds nothing.
    bool read_only = false;
    std::string::size_type start = 0;
    while (start <= options.size()) {
        std::string::size_type end = options.find(',', start);
        if (end == std::string::npos) end = options.size();
        const std::string option = options.substr(start, end - start);
        if (option == "ro")
            read_only = true;
        else if (!option.empty())
            writable += (writable.empty() ? "" : ",") + option;
        start = end + 1;
    }
    // Set by the callback to the resolved path. The remount comes after cover in the && chain, so
    // it runs only when the mount and the binds worked.
    std::string top;
    return cover(point,
                 [&](const std::string& real) {
                     top = real;
                     return ::mount("tmpfs", real.c_str(), "tmpfs", 0, writable.c_str()) == 0;
                 }) &&
           (!read_only || ::mount(nullptr, top.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, writable.c_str()) == 0);
}

bool mount_overlay(const std::string& point, const std::string& upper, const std::string& work) {
    return cover(point, [&](const std::string& top) {
        // The covered directory is its own lower layer: its old content shows through, while
        // changes go to `upper`.
        const std::string data = "lowerdir=" + top + ",upperdir=" + upper + ",workdir=" + work;
        return ::mount("overlay", top.c_str(), "overlay", 0, data.c_str()) == 0;
    });
}

int run_in_child(const std::function<void()>& body) {
    // Output still buffered at the fork would be copied into the child and written twice.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) run_body(body);
    return wait_status(pid);
}

bool can_isolate() {
    // Tried in a child, since unshare would otherwise move the test process itself into new
    // namespaces.
    int status = run_in_child([] {
        if (::unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0) ::_exit(77);
    });
    return status == 0;
}

int run_isolated(const std::function<void()>& body, bool network, bool own_pids) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int flags = CLONE_NEWNS | CLONE_NEWIPC | (network ? CLONE_NEWNET : 0) | (own_pids ? CLONE_NEWPID : 0);
        if (::unshare(flags) != 0) ::_exit(77);
        if (own_pids) {
            // The next process made is the first of the new namespace: the
            // body runs there, so the processes it leaves behind become its
            // children, and they all end with it.
            pid_t first = ::fork();
            if (first < 0) ::_exit(77);
            // The process in between only passes the result on: 137 stays 137, while -1 arrives as
            // 255 because an exit status has eight bits.
            if (first > 0) ::_exit(wait_status(first));
        }
        // Must come before the first mount: under shared propagation the mounts made here would
        // also appear in the parent's namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
        if (!mount_tmpfs("/tmp", "mode=1777")) ::_exit(77);
        if (network) {
            // Bring up loopback in the fresh network namespace.
            if (std::system("ip link set lo up >/dev/null 2>&1") != 0) ::_exit(77);
        }
        run_body(body);
    }
    return wait_status(pid);
}

int run_with_open_dir(const std::function<void(const std::string& dir)>& body) {
    return run_isolated([&] {
        const std::string dir = "/tmp/qv-open";
        // The tmpfs sets the mode to exactly 0755, whereas the mode given to mkdir is narrowed by
        // the umask.
        if (::mkdir(dir.c_str(), 0755) != 0 || !mount_tmpfs(dir, "mode=0755")) ::_exit(77);
        body(dir);
    });
}

std::string formatted(const char* key, const std::string& a, const std::string& b) {
    return (message_format(key) % a % b).str();
}

std::string use_private_rpm_database(const TempDir& dir, int* status) {
    const std::string home = dir.file("home");
    ::mkdir(home.c_str(), 0755);
    ::mkdir(dir.file("tmp").c_str(), 0755);
    // rpm reads this file from HOME, so it is written before HOME changes and the database is
    // made. HOME stays changed for the calling process and the commands it starts later.
    write_file(home + "/.rpmmacros", "%_dbpath " + dir.file("db") + "\n%_tmppath " + dir.file("tmp") + "\n");
    ::setenv("HOME", home.c_str(), 1);
    return shell("rpm --initdb 2>&1", status);
}

ToolStandIn::ToolStandIn(const std::string& program, const std::string& lock_file) {
    const std::string sleep = ::access("/usr/bin/sleep", X_OK) == 0 ? "/usr/bin/sleep" : "/bin/sleep";
    // A copy, not a link: the system names a process by the executable
    // it runs, and a link's target is that executable.
    const std::string link = dir_.file(program);
    try {
        write_file(link, read_file(sleep));
    } catch (const std::exception& e) {
        ADD_FAILURE() << "cannot copy " << sleep << " to " << link << ": " << e.what();
        return;
    }
    ::chmod(link.c_str(), 0755);
    // The end of the pipe that the child holds goes with its exec: the
    // lock is held once the pipe reads empty and the child still lives.
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        if (!lock_file.empty()) {
            // Opened without O_CLOEXEC on purpose: a record lock belongs to the process and lasts
            // through exec, but goes when the process closes the file.
            const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT, 0640);
            struct flock fl;
            // Zero start and length make the lock cover the whole file.
            std::memset(&fl, 0, sizeof fl);
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            if (fd < 0 || ::fcntl(fd, F_SETLK, &fl) != 0) ::_exit(1);
        }
        ::execl(link.c_str(), program.c_str(), "600", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(ready[1]);
    // The parent's copy of the write end is closed by now, so the read ends as soon as the child
    // execs or exits.
    char c;
    while (pid > 0 && ::read(ready[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    int status = 0;
    // Tells those two endings apart: waitpid gives 0 while the child runs, and its pid once it has
    // exited because the lock was refused or the exec failed.
    if (pid < 0 || ::waitpid(pid, &status, WNOHANG) != 0) {
        ADD_FAILURE() << "the stand-in " << program << " for " << lock_file << " did not start";
        return;
    }
    pid_ = pid;
}

ToolStandIn::~ToolStandIn() { end(); }

void ToolStandIn::end() {
    // A second call does nothing, since pid_ is cleared below; the destructor may therefore follow
    // an explicit end(), and no signal goes to a pid used again.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
}

// Returns standard output only, unless the command redirects more into it. The status is -1 when
// the shell could not be started or did not exit normally.
std::string shell(const std::string& command, int* status) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) {
        if (status) *status = -1;
        return out;
    }
    // Read from the pipe's descriptor, not through the stream: fread holds
    // the stream's lock for as long as the command runs, and a flush of all
    // streams (before any fork) in another thread of the test would wait
    // for that command to end.
    const int fd = ::fileno(p);
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            // Reached at the end of the output or on a real read error; an interrupted read is
            // tried again.
            break;
        }
    }
    int rc = ::pclose(p);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

CallOutcome call_capturing_stdout(const std::function<void()>& call) {
    CallOutcome o;
    testing::internal::CaptureStdout();
    try {
        call();
    } catch (const error& e) {
        o.thrown = true;
        o.message = e.message();
        o.classification = {e.e_class, e.e_rep, e.e_sys, e.e_supp};
        o.flags = e.flags;
    } catch (const run_stop& stop) {
        // The error carried by the stop is recorded just like one thrown directly, so the outcome
        // does not show which of the two was thrown.
        const error& e = stop.answer();
        o.thrown = true;
        o.message = e.message();
        o.classification = {e.e_class, e.e_rep, e.e_sys, e.e_supp};
        o.flags = e.flags;
    }
    // Fetched after the handlers, so what the call printed before it threw is kept.
    o.out = testing::internal::GetCapturedStdout();
    return o;
}

bool present(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a dangling link counts as present.
    return ::lstat(path.c_str(), &st) == 0;
}

std::map<int, std::string> inheritable_descriptors(int pid) {
    const std::string proc = "/proc/" + (pid > 0 ? std::to_string(pid) : std::string("self"));
    std::map<int, std::string> found;
    boost::system::error_code ec;
    // An error while listing ends the walk without an exception, and what was found so far is
    // returned.
    for (boost::filesystem::directory_iterator it(proc + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const int fd = std::atoi(name.c_str());
        if (fd <= 2) continue;
        // "flags:" holds O_CLOEXEC when the descriptor is close-on-exec.
        std::ifstream info(proc + "/fdinfo/" + name);
        // Stays false when fdinfo cannot be read, for instance because the descriptor was closed
        // meanwhile, and the entry is then skipped.
        bool inherited = false;
        for (std::string line; std::getline(info, line);)
            if (line.compare(0, 6, "flags:") == 0) inherited = !(std::strtoul(line.c_str() + 6, nullptr, 8) & O_CLOEXEC);
        if (!inherited) continue;
        char target[4096];
        const ssize_t n = ::readlink((proc + "/fd/" + name).c_str(), target, sizeof target);
        found[fd] = std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    }
    return found;
}

bool wait_until(const std::function<bool()>& done, int seconds, std::chrono::milliseconds pause) {
    // The steady clock keeps the limit independent of changes to the system time.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // The check comes before the deadline, so it runs at least once even with zero seconds, and
    // once more after the last sleep.
    for (int round = 0; !done(); ++round) {
        if (std::chrono::steady_clock::now() >= until) return false;
        // Without a given pause the first 50 rounds sleep 5 ms each, about 250 ms in all, and
        // later ones 50 ms.
        std::this_thread::sleep_for(pause.count() > 0 ? pause : std::chrono::milliseconds(round < 50 ? 5 : 50));
    }
    return true;
}

// The path is quoted so that one with a blank stays a single argument.
void mkdirs(const std::string& dir) { shell("mkdir -p " + shell_quote(dir)); }

} // namespace testsupport
