#ifndef QV_SYSTEM_SYSTEMCMD_H
#define QV_SYSTEM_SYSTEMCMD_H

#include <cstdio>
#include <memory>
#include <string>
#include <sys/types.h>

namespace boost {
class thread;
}
namespace runner {
class Child;
}

// The two descriptors of one pipe; each end is closed at most once.
class Pipe {
public:
    Pipe();
    // Closes every end still open, ignoring errors.
    ~Pipe();
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    // The writing end and the reading end; an error when already closed.
    int in() const;
    int out() const;
    void closeIn();
    void closeOut();

private:
    static const int closed = -1;
    int fds[2];
};

// One shell command as a child process of the one runner (system/runner.h),
// which hears a stop of the run as the runner's rule says, with a stream
// connected to it: the caller reads its standard output (mode_read) or
// writes its standard input (mode_write) through `file` while it runs. The child's standard error is
// copied into the log (level 0) by a thread as it arrives. LC_ALL and LANG
// are "C" in the child.
class SystemCmd {
public:
    enum open_mode_t { mode_read = 0, mode_write = 1 };

    // With `check_exit`, the destructor raises a non-zero exit status as an
    // error (unless another exception is already leaving, when it is logged).
    SystemCmd(const std::string& command, open_mode_t mode, bool check_exit);
    // Closes the stream, waits for the child and the logger thread.
    virtual ~SystemCmd() noexcept(false);

    SystemCmd(const SystemCmd&) = delete;
    SystemCmd& operator=(const SystemCmd&) = delete;

    // Closes the stream (no more is read or written) and waits for the
    // child once. A child that the run's stop ended, or that ended after the
    // stop was taken, raises the stop (runner::Child::judge): what it
    // printed may be cut short. Otherwise 127 when it was ended by a
    // signal, -1 when it could not be waited for, else its exit status.
    int wait();

    // Reads the output through `reader` (given the stream): once the
    // reader is done, or has failed on what it read, the child is waited
    // for as wait() does, so that an output the stop cut short ends in the
    // stop rather than in the reader's conclusions or its failure.
    template <typename Reader>
    void read(Reader&& reader) {
        try {
            reader(file);
        } catch (...) {
            wait();
            throw;
        }
        wait();
    }

    // The log copier of the child's standard error (does not own `fd`).
    class StderrLogger {
    public:
        explicit StderrLogger(int fd) : fd(fd) {}
        void operator()();

    private:
        int fd;
    };

private:
    // Collects `ended` (the child, taken out of `child`), when there is
    // one, without judging its end.
    void collect(std::unique_ptr<runner::Child>& ended);
    int exitStatus() const;

    std::string command;

public:
    FILE* file;

private:
    bool check_exit;
    std::unique_ptr<runner::Child> child;
    int status;
    Pipe data;
    Pipe errors;
    std::unique_ptr<StderrLogger> logger;
    std::unique_ptr<boost::thread> thread;
    bool wait_failed;
    int exceptions_at_start;
};

#endif
