#ifndef QV_SYSTEM_LOCK_H
#define QV_SYSTEM_LOCK_H

#include <memory>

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

#endif
