#ifndef QV_INSTALLERS_RPM_TRANSACTION_H
#define QV_INSTALLERS_RPM_TRANSACTION_H

#include <list>
#include <string>

class Package;

// One librpm transaction on the running system's RPM database: package
// files installed as upgrades and installed packages erased, checked and
// committed together.
//
// It lives in the child process forked for one install group, and that
// child may come from a process with other threads. So it never reaches
// the logger or the message catalogue (both share a lock another thread may
// have held at the fork): the operator's texts are looked up before the
// fork and handed over in `Texts`, and everything it prints goes straight
// to descriptors 1 and 2 with write(2).
class RpmTransaction {
public:
    // The catalogue texts of its failures, fetched beforehand.
    struct Texts {
        std::string readConfig, dbOpen, pkgOpen, pkgRead, pkgAdd, check, run;
        // Looks every text up in the current catalogue; call before the fork.
        static Texts fromCatalogue();
    };

    // Reads the RPM configuration and opens the database read-write.
    explicit RpmTransaction(const Texts& texts);
    ~RpmTransaction();
    RpmTransaction(const RpmTransaction&) = delete;
    RpmTransaction& operator=(const RpmTransaction&) = delete;

    // Adds the package's file as an upgrade. A file whose signature cannot
    // be verified (key missing or not trusted) is accepted.
    void add(const Package& package);
    // Adds the erasure of every installed package matching the label (a
    // name, name-version or name-version-release); none is no failure.
    void remove(const std::string& name);
    // Checks the dependencies (problems are printed, then thrown) and
    // orders the transaction.
    void check();
    // Commits the transaction, printing each package's label.
    void run();

private:
    Texts texts_;
    void* ts_;  // rpmts
    void* ps_;  // rpmps of the latest check or run, or null
    // The file names handed to librpm as element keys; they must outlive
    // the run, where the progress callback opens the files by them.
    std::list<std::string> keys_;
};

namespace rpm_transaction_detail {
// Writes the whole text to the descriptor, restarting after interruptions
// and short writes. Safe in a forked child.
void writeAll(int fd, const std::string& text);
// Sends librpm's own log messages through writeAll to descriptor 2.
void routeLibraryLog();
} // namespace rpm_transaction_detail

#endif
