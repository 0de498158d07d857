#ifndef QV_SYSTEM_LOCK_H
#define QV_SYSTEM_LOCK_H

#include <memory>
#include <string>
#include <vector>

// One numbered one-byte write lock on the installer's lock file, held from
// construction to destruction. The numbers:
//   0  the running installer
//   1  the status-reporting server
//   2  the shared-memory status record (held for one access)
// Record locks belong to the process: two holders of one number in the same
// process do not exclude each other, and the first of them to go frees the
// byte for both. The descriptor and the holder count are shared by the
// threads of the process and kept consistent between them.
class Lock {
public:
    // The lock file every number lives in.
    static const char* const file_path;

    // Opens the lock file on first use, then takes lock `semnum`: blocking
    // until it is granted when `wait` is set, otherwise failing with
    // err_lock_locked when another process holds it.
    Lock(int semnum, bool wait);
    // Releases the byte; the last holder of the process closes the file.
    // Failures are logged, never thrown.
    ~Lock();

    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    // Lock `semnum` taken without waiting, or none when another process
    // holds it. Other failures are thrown as by the constructor.
    static std::unique_ptr<Lock> takeIfFree(int semnum);

    // 0 when no other process holds lock `semnum`, otherwise the process id
    // of a holder. The caller's own locks are never reported.
    static int test(int semnum);

    // The installer's restart into another build of itself keeps every lock
    // it holds: the lock file stays open across that one exec (the file is
    // otherwise closed in every program the installer starts).
    static void keepAcrossExec();

    // Whether this process is such a restart: it came out of that exec still
    // holding the locks of the build before it (and took over its lock file).
    static bool keptThroughRestart();

private:
    int semnum;
    bool held = false;

    // Counts the holder and requests the byte; false (and nothing held)
    // when another process holds it and `wait` is not set.
    explicit Lock(int semnum) : semnum(semnum) {}
    bool take(bool wait);

    static int fd;
    static int holders;

    static bool restarted;

    static void openFile();
    // Takes over the lock file that the build before a restart handed on.
    static bool adoptKeptFile();
    // One request on descriptor `fd` (the lock file's, read under the state
    // guard by the caller).
    static int tryLock(int semnum, int fd);
    static int waitLock(int semnum, int fd);
    static int unlock(int semnum);
    static void shutdown();
};

// The record of the installer's run, beside the lock file: written by the
// run once it holds lock 0, marked ended when the run records its outcome.
// Unlike the status record (shared memory under a fixed key, which any
// local user may create first), only root writes it: a record that is not
// a regular file of root's (the effective user's), with one link and
// writable by nobody else, is ignored. A run killed before it recorded its
// outcome leaves it unended: the next start finds the killed run, the
// package tools that run started (they carry the run's mark in their
// environment) and the packages apt-get was installing for it.
namespace run_record {

extern const char* const path;
// The variable of the run's mark in the environment of everything it starts.
extern const char* const environment_name;

struct run {
    long pid = 0;
    // The run's start in clock ticks after the boot.
    long long started = -1;
    // The boot the run belongs to (empty where the system does not tell).
    std::string boot;
    bool ended = false;
    // The packages apt-get was installing for the run when the record was
    // written ("name" or "name=version"); empty when apt-get was not at work.
    std::vector<std::string> installing;
    // The run's mark: its process id and start.
    std::string id() const;
    explicit operator bool() const { return pid > 0 && started >= 0; }
};

// The record's text and back; parse gives no run (false) for a text that
// is not a whole record.
std::string format(const run& r);
run parse(const std::string& text);

// The record of the last run of this boot; no run when there is none or it
// is not root's own (above).
run read();

// This process begins its run: writes the record and puts the run's mark
// into the environment. Failures are logged, never thrown.
void begin();
// apt-get works on `packages` for this process's run (empty: no longer).
void installing(const std::vector<std::string>& packages);
// This process's run recorded its outcome.
void end();

// The packages an apt-get command line installs ("apt-get ... install --
// 'a=1' 'b'"): none for any other line, or one that only simulates,
// downloads or prints.
std::vector<std::string> packages_installed_by(const std::string& line);

} // namespace run_record

#endif
