#ifndef QV_TESTS_SUPPORT_H
#define QV_TESTS_SUPPORT_H

#include <functional>
#include <string>

namespace testsupport {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
public:
    TempDir();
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

// Runs `body` in a forked child and returns its exit status (or 128 + signal).
// A gtest failure inside the child makes it exit 1; uncaught exceptions exit 2.
int run_in_child(const std::function<void()>& body);

// Runs `body` in a forked child that has its own mount and System V IPC
// namespaces (and, with `network`, its own network namespace) and a private
// tmpfs on /tmp, so fixed paths such as the lock file and the shared-memory
// status record never touch the machine's real ones. Needs root.
// Returns the child's exit status as run_in_child does; 77 means the
// namespaces could not be made.
int run_isolated(const std::function<void()>& body, bool network = false);

// Whether this process may make namespaces (root with CAP_SYS_ADMIN).
bool can_isolate();

// Runs a shell command and returns its standard output; `status` gets the exit status.
std::string shell(const std::string& command, int* status = nullptr);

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
