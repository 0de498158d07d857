/*
 * Runs one librpm transaction on the running system's package database. The constructor opens the
 * database, add and remove queue elements, check tests dependencies and puts the elements in
 * order, and run carries them out, so check belongs after the last element and before run. All
 * steps share the transaction set ts_ and the last problem set ps_, which the object owns as
 * untyped pointers. Failures that end a step are thrown with texts from the catalogue, while
 * details go straight to the standard descriptors.
 */
#include "installers/rpm_transaction.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include <boost/format.hpp>
#include <rpm/header.h>
#include <rpm/rpmcli.h>
#include <rpm/rpmdb.h>
#include <rpm/rpmlib.h>
#include <rpm/rpmlog.h>
#include <rpm/rpmps.h>
#include <rpm/rpmts.h>

#include "common/error.h"
#include "messages/messages.h"
#include "packages/package.h"
#include "packages/rpm_adapter.h"

namespace rpm_transaction_detail {

// A write may take only part of the text: if 4 of 10 bytes go out, the loop continues with the
// remaining 6. An interrupted write is retried; any other failure drops the rest silently, as
// there is nowhere left to report it.
void writeAll(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

namespace {
int logToStderr(rpmlogRec rec, rpmlogCallbackData) {
    std::string text = rpmlogLevelPrefix(rpmlogRecPriority(rec));
    const char* message = rpmlogRecMessage(rec);
    if (message) text += message;
    writeAll(2, text);
    // Zero tells librpm that the message is dealt with; otherwise it would print it a second time
    // by its default route.
    return 0;
}
} // namespace

// The callback is global to librpm, so it serves every transaction in the process.
void routeLibraryLog() { rpmlogSetCallback(logToStderr, nullptr); }

} // namespace rpm_transaction_detail

using rpm_transaction_detail::writeAll;

namespace {

rpmts tsOf(void* p) { return static_cast<rpmts>(p); }

// What librpm's standard progress callback prints with its label flag, but
// written with write(2); opening and closing the package files is left to
// the standard callback.
void* showProgress(const void* arg, const rpmCallbackType what, const rpm_loff_t amount, const rpm_loff_t total,
                   fnpyKey key, rpmCallbackData) {
    switch (what) {
    case RPMCALLBACK_TRANS_START:
        writeAll(1, "Preparing packages...\n");
        break;
    case RPMCALLBACK_INST_START:
    case RPMCALLBACK_UNINST_START:
        if (arg) {
            // For these two events arg is the package header. The label is allocated for the
            // caller, hence the free below.
            char* label = headerGetAsString(static_cast<Header>(const_cast<void*>(arg)), RPMTAG_NEVRA);
            if (label) {
                writeAll(1, std::string(label) + "\n");
                std::free(label);
            }
        }
        break;
    default:
        break;
    }
    // The result must be passed on: when librpm asks for a package file to be opened, it is the
    // open descriptor, found through the path in key. The null data leaves the standard callback's
    // print flags unset, so labels do not appear twice.
    return rpmShowProgress(arg, what, amount, total, key, nullptr);
}

// Each problem on a line of its own, as librpm prints a problem set.
void printProblems(rpmps ps) {
    rpmpsi it = rpmpsInitIterator(ps);
    while (rpmProblem problem = rpmpsiNext(it)) {
        char* text = rpmProblemString(problem);
        writeAll(2, std::string("\t") + (text ? text : "") + "\n");
        std::free(text);
    }
    rpmpsFreeIterator(it);
}

// boost::format throws when the text's placeholders do not fit one argument. A text without any,
// such as "Cannot open", then becomes "Cannot open a.rpm", so the file name is still reported.
std::string formatted(const std::string& text, const std::string& arg) {
    try {
        return (boost::format(text) % arg).str();
    } catch (const boost::io::format_error&) {
        return text + " " + arg;
    }
}

} // namespace

RpmTransaction::Texts RpmTransaction::Texts::fromCatalogue() {
    Texts t;
    t.readConfig = Messages::get("err_rpm_read_config");
    t.dbOpen = Messages::get("err_rpmdb_open");
    t.pkgOpen = Messages::get("err_pkgopen");
    t.pkgRead = Messages::get("err_pkgread_rpmts");
    t.pkgAdd = Messages::get("err_pkg_instadd");
    t.check = Messages::get("err_rpmtrans_check");
    t.run = Messages::get("err_rpmtrans_err");
    return t;
}

RpmTransaction::RpmTransaction(const Texts& texts) : texts_(texts), ts_(nullptr), ps_(nullptr) {
    if (rpmadapter::readConfigFiles() != 0)
        throw error(class_system, rep_none, sys_stable, supp_maybe) << texts_.readConfig;
    rpmts ts = rpmtsCreate();
    ts_ = ts;
    // librpm refuses an empty root; "/" is the running system.
    rpmtsSetRootDir(ts, "/");
    if (rpmtsOpenDB(ts, O_RDWR) != 0) {
        // The destructor does not run for an object whose constructor throws, so the set is freed
        // here.
        rpmtsFree(ts);
        ts_ = nullptr;
        throw error(class_system, rep_none, sys_stable, supp_maybe) << texts_.dbOpen;
    }
}

RpmTransaction::~RpmTransaction() {
    if (ps_) rpmpsFree(static_cast<rpmps>(ps_));
    if (ts_) rpmtsFree(tsOf(ts_));
}

void RpmTransaction::add(const Package& package) {
    if (package.getType() == 'd' && package.getObsolete(0) != nullptr)
        throw error(class_internal, rep_none, sys_unsure, supp_need)
            << "RpmTransaction::add(): pkg is dummyRemover, use 'remove()' method instead.";
    const std::string& file = package.getFileName();
    FD_t fd = Fopen(file.c_str(), "r.ufdio");
    if (fd == nullptr || Ferror(fd)) {
        if (fd) Fclose(fd);
        throw error(class_system, rep_none, sys_unsure, supp_maybe) << formatted(texts_.pkgOpen, file);
    }
    // librpm opens files inheritable.
    ::fcntl(Fileno(fd), F_SETFD, FD_CLOEXEC);
    Header h = nullptr;
    rpmRC rc = rpmReadPackageFile(tsOf(ts_), fd, file.c_str(), &h);
    if (rc != RPMRC_OK && rc != RPMRC_NOTTRUSTED && rc != RPMRC_NOKEY) {
        if (h) headerFree(h);
        Fclose(fd);
        throw error(class_system, rep_none, sys_stable, supp_maybe) << formatted(texts_.pkgRead, file);
    }
    // librpm keeps only the pointer to this path and hands it back to showProgress during run, so
    // the string in keys_ must stay alive and unmoved until then.
    keys_.push_back(file);
    // The 1 asks for an upgrade: installed older builds of the package are replaced.
    int added = rpmtsAddInstallElement(tsOf(ts_), h, static_cast<fnpyKey>(keys_.back().c_str()), 1, nullptr);
    // The transaction set holds its own reference to the header, so ours can go.
    headerFree(h);
    Fclose(fd);
    if (added != 0) throw error(class_system, rep_none, sys_stable, supp_maybe) << formatted(texts_.pkgAdd, file);
}

void RpmTransaction::remove(const std::string& name) {
    // A label can match several installed builds, and each one is queued for erasure. When nothing
    // matches, the loop does not run and the call has no effect.
    rpmdbMatchIterator it = rpmtsInitIterator(tsOf(ts_), RPMDBI_LABEL, name.c_str(), 0);
    while (Header h = rpmdbNextIterator(it)) {
        unsigned int offset = rpmdbGetIteratorOffset(it);
        if (offset == 0) continue;
        if (rpmtsAddEraseElement(tsOf(ts_), h, static_cast<int>(offset)) != 0)
            writeAll(2, "Failed adding " + name + " to transaction (erase)\n");
    }
    rpmdbFreeIterator(it);
}

void RpmTransaction::check() {
    int rc = rpmtsCheck(tsOf(ts_));
    // rpmtsProblems returns a set the caller must free, so the one from an earlier call is
    // released before ps_ is overwritten.
    if (ps_) rpmpsFree(static_cast<rpmps>(ps_));
    rpmps ps = rpmtsProblems(tsOf(ts_));
    ps_ = ps;
    if (rc != 0 || rpmpsNumProblems(ps) > 0) {
        printProblems(ps);
        rpmpsFree(ps);
        // Cleared so that the destructor does not free the set again.
        ps_ = nullptr;
        throw error(class_dependencies, rep_none, sys_stable, supp_need) << texts_.check;
    }
    // Reached only when there are no problems. Elements left unordered bring a warning and do not
    // stop the transaction.
    int unordered = rpmtsOrder(tsOf(ts_));
    if (unordered != 0)
        writeAll(2, "Warning: " + std::to_string(unordered) + " of (added) packages could not be ordered\n\n");
}

void RpmTransaction::run() {
    rpmts ts = tsOf(ts_);
    rpmprobFilterFlags filter = rpmtsFilterFlags(ts);
    // Drops the data of the dependency check, which the run no longer needs.
    rpmtsClean(ts);
    rpmtsSetNotifyCallback(ts, showProgress, nullptr);
    int rc = rpmtsRun(ts, nullptr, filter);
    if (ps_) rpmpsFree(static_cast<rpmps>(ps_));
    rpmps ps = rpmtsProblems(ts);
    ps_ = ps;
    // A positive result means that problems kept the transaction from running, so they are listed;
    // a negative one means that it failed. Both end in the throw below, and ps_ is left to the
    // destructor.
    if (rc > 0) {
        writeAll(2, "Error while running transaction\n");
        if (rpmpsNumProblems(ps) > 0) printProblems(ps);
    }
    if (rc != 0) throw error(class_packages, rep_none, sys_broken, supp_need) << texts_.run;
}
