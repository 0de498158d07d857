#ifndef QV_TESTS_SUPPORT_H
#define QV_TESTS_SUPPORT_H

#include <sys/types.h>

#include <functional>
#include <gtest/gtest.h>

#include "common/error.h"
#include <map>
#include <string>
#include <vector>
#include <set>

namespace testsupport {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
public:
    TempDir();
    // The same below `parent` instead.
    explicit TempDir(const std::string& parent);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string& name) const;

private:
    std::string path_;
};

void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);

// How many times `part` stands in `text` (overlapping ones each).
size_t occurrences(const std::string& text, const std::string& part);

// Runs `body` in a forked child and returns its exit status (or 128 + signal).
// A gtest failure inside the child makes it exit 1; uncaught exceptions exit 2.
int run_in_child(const std::function<void()>& body);

// Runs `body` in a forked child that has its own mount and System V IPC
// namespaces (and, with `network`, its own network namespace) and a private
// tmpfs on /tmp, so fixed paths such as the lock file and the shared-memory
// status record never touch the machine's real ones. Needs root.
// With `own_pids` the body also runs as the first process of its own PID
// namespace: it adopts the orphans of its children (daemons it starts) and
// every process left in the namespace is killed when it returns.
// Returns the child's exit status as run_in_child does; 77 means the
// namespaces could not be made.
int run_isolated(const std::function<void()>& body, bool network = false, bool own_pids = false);

// Whether this process may make namespaces (root with CAP_SYS_ADMIN).
bool can_isolate();

// Inside a private mount namespace (run_isolated): mounts a fresh tmpfs with
// the mount options `options` over the directory `point`, then binds back
// at their own paths what the tests use below it (the source tree, the
// build tree, $TMPDIR, when strictly below it), so a checkout anywhere
// (below /tmp, /root, /srv, /opt, /usr/local...) keeps working. Every test
// that covers a directory does it through this (or mount_overlay), never
// with a mount of its own.
// Returns false when a mount fails.
bool mount_tmpfs(const std::string& point, const std::string& options);

// The same with an overlay over `point`: the directory as it is below, the
// directory `upper` (with `work`, on the same file system) above; the kept
// trees are bound back over it, so what the tests write there reaches the
// real trees instead of the upper layer.
bool mount_overlay(const std::string& point, const std::string& upper, const std::string& work);

// Runs `body` as run_isolated does, handing it a directory on a fresh tmpfs
// of its own that every user can reach: the fixtures of tests that switch to
// an unprivileged user go there, since the usual temporary directory lies in
// the build tree, which may be below a home or another 0700 directory.
int run_with_open_dir(const std::function<void(const std::string& dir)>& body);

// The catalogue text of `key` formatted with up to two arguments, as the
// code under test formats it (argument count not enforced).
std::string formatted(const char* key, const std::string& a, const std::string& b = std::string());

// Checks that `call` throws `error` whose message is the one line `text`,
// with these classification values.
template <typename F>
void expect_error(F call, const std::string& text, int e_class, int e_rep, int e_sys, int e_supp) {
    try {
        call();
        ADD_FAILURE() << "no error thrown, expected: " << text;
    } catch (const error& e) {
        EXPECT_EQ(e.message(), text + "\n");
        EXPECT_EQ(e.e_class, e_class);
        EXPECT_EQ(e.e_rep, e_rep);
        EXPECT_EQ(e.e_sys, e_sys);
        EXPECT_EQ(e.e_supp, e_supp);
    }
}

// A stand-in for a package tool at work: a process under the program name
// `program` (a copy of sleep under that name) that holds a write
// record lock on the whole file `lock_file` (made when missing; none when
// empty), as apt-get, dpkg and rpm hold theirs, until the object goes
// (SIGKILL, then collected).
class ToolStandIn {
public:
    ToolStandIn(const std::string& program, const std::string& lock_file = std::string());
    ~ToolStandIn();
    ToolStandIn(const ToolStandIn&) = delete;
    ToolStandIn& operator=(const ToolStandIn&) = delete;
    // Its process id; 0 when it could not be started (the test has failed).
    pid_t pid() const { return pid_; }
    // Ends it now.
    void end();

private:
    TempDir dir_;
    pid_t pid_ = 0;
};

// Runs a shell command and returns its standard output; `status` gets the exit status.
std::string shell(const std::string& command, int* status = nullptr);

// Whether `text` holds `part`.
inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
// The last `n` characters of a text, for failure messages.
inline std::string tail(const std::string& text, size_t n = 3000) {
    return text.substr(text.size() > n ? text.size() - n : 0);
}
// Whether something (a link too) is at `path`.
bool present(const std::string& path);
// Makes a directory and its parents ("mkdir -p").
void mkdirs(const std::string& dir);
// The descriptors above 2 of a process (0: this one) that a program it
// starts would inherit, those not close-on-exec: each number with what
// /proc says it refers to ("socket:[1234]", a file's path).
std::map<int, std::string> inheritable_descriptors(int pid = 0);

// What a call left: whether it threw an `error` (its message, classification
// and flags) and what it wrote to standard output meanwhile.
struct CallOutcome {
    bool thrown = false;
    std::string message;
    std::vector<int> classification;
    std::set<int> flags;
    std::string out;
};
CallOutcome call_capturing_stdout(const std::function<void()>& call);

// Makes rpm use a database of its own below `dir` ("db", temporary files in
// "tmp"): HOME becomes dir/home, whose .rpmmacros names them, and the
// database is initialised. Returns the output of the initialisation; its
// exit status goes to `status`.
std::string use_private_rpm_database(const TempDir& dir, int* status);

} // namespace testsupport

// Inside run_in_child bodies: a failed check ends the child with status 1.
#define CHILD_ASSERT(cond)                                                                      \
    do {                                                                                        \
        if (!(cond)) {                                                                          \
            ::testsupport::child_failure(__FILE__, __LINE__, #cond);                            \
        }                                                                                       \
    } while (0)

namespace testsupport {
[[noreturn]] void child_failure(const char* file, int line, const char* what);
}

#endif
