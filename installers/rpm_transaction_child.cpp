// An install group that removes and installs packages at once runs as one
// librpm transaction in a forked child; the installing thread relays the
// child's output while it waits and forwards a termination request to it.

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/format.hpp>

#include "common/log.h"
#include "common/stop.h"
#include "installers/installer.h"
#include "installers/rpm_transaction.h"
#include "messages/messages.h"
#include "packages/package.h"
#include "system/error_report.h"
#include "system/progress.h"
#include "system/runner.h"

using rpm_transaction_detail::writeAll;

namespace {

const std::size_t relay_chunk = 4096;
const useconds_t relay_period = 500000;

// One step of the child's transaction, decided before the fork.
struct Step {
    const Package* install;  // the file to add, or null
    std::string erase;       // else the name whose installed packages go
};

std::string systemText(const std::string& key, int err) {
    return (boost::format(Messages::get(key)) % std::strerror(err)).str();
}

// The child: never returns. It uses no logger and no catalogue (another
// thread of the parent may have held their lock at the fork), writes with
// write(2) only and ends with _exit.
[[noreturn]] void runChild(int readEnd, int writeEnd, const std::vector<Step>& steps,
                           const RpmTransaction::Texts& texts) {
    // Whatever the parent had buffered in stdio is the parent's to write.
    __fpurge(stdout);
    __fpurge(stderr);
    ::close(readEnd);
    ::dup2(writeEnd, 1);
    ::dup2(writeEnd, 2);
    // The child ends on SIGTERM whatever the parent had installed.
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    rpm_transaction_detail::routeLibraryLog();

    int code = 0;
    try {
        RpmTransaction transaction(texts);
        for (const Step& step : steps) {
            if (step.install)
                transaction.add(*step.install);
            else
                transaction.remove(step.erase);
        }
        transaction.check();
        writeAll(1, "Committing changes...\n");
        transaction.run();
    } catch (const error& e) {
        writeAll(2, "ERROR: " + e.message() + "\n");
        code = 1;
    } catch (const run_stop& stop) {
        writeAll(2, "ERROR: " + stop.answer().message() + "\n");
        code = 1;
    } catch (...) {
        writeAll(2, "Unexpected error (exeption) occures.\n");
        code = 1;
    }
    ::close(1);
    ::close(2);
    ::close(writeEnd);
    ::_exit(code);
}

} // namespace

void Installer::installWithRpmTransaction(const cpkgs_t& group) {
    showProgressStep("installing_pkglist", Messages::get("installing_pkglist"));
    for (const Package* p : group) ConsoleLog(0) << "package " << *p << "\n";

    // Everything the child needs, made here: it must not reach the
    // repository, the logger or the catalogue.
    std::vector<Step> steps;
    for (const Package* p : group) {
        if (p->getType() == 'd' && p->getObsolete(0) != nullptr) {
            PackageRange obsoleted = repository->getObsoletedBy(p);
            for (const Package* q : obsoleted) {
                if (q->getType() != 's') continue;
                // One erasure covers every installed instance of the name.
                const std::string name = q->getName().str();
                bool known = false;
                for (const Step& s : steps) known = known || (!s.install && s.erase == name);
                if (!known) steps.push_back(Step{nullptr, name});
            }
        } else {
            p->getFileName();  // fixes the stored file name now
            steps.push_back(Step{p, std::string()});
        }
    }
    const RpmTransaction::Texts texts = RpmTransaction::Texts::fromCatalogue();

    int fds[2];
    // The child writes through copies on its standard output and error;
    // the pipe itself reaches none of the scriptlets it runs.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw error(class_system, rep_none, sys_stable, supp_maybe) << systemText("err_rpmtrans_pipe", errno);

    pid_t pid = ::fork();
    if (pid < 0) {
        int err = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        throw error(class_system, rep_none, sys_stable, supp_maybe) << systemText("err_rpmtrans_fork", err);
    }
    if (pid == 0) runChild(fds[0], fds[1], steps, texts);

    ::close(fds[1]);
    const int readEnd = fds[0];
    int status = 0;
    bool exited = false;
    bool terminationSent = false;

    // On any way out before the child was reaped: stop reading (a child
    // still writing then gets SIGPIPE), end it and reap it.
    struct Reaper {
        int fd;
        pid_t pid;
        bool* exited;
        ~Reaper() {
            if (fd >= 0) ::close(fd);
            if (!*exited) {
                ::kill(pid, SIGTERM);
                int st;
                while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
                }
            }
        }
    } reaper{readEnd, pid, &exited};

    int flags = ::fcntl(readEnd, F_GETFL);
    if (flags < 0 || ::fcntl(readEnd, F_SETFL, flags | O_NONBLOCK) < 0)
        throw error(class_system, rep_none, sys_stable, supp_maybe) << systemText("err_rpmtrans_noblock", errno);

    auto poll = [&] {
        int st = 0;
        pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r > 0) {
            exited = true;
            status = st;
        } else if (r < 0 && errno != EINTR) {
            // The child cannot be waited for (already reaped elsewhere):
            // nothing tells that it succeeded.
            exited = true;
            status = 1 << 8;
        }
    };

    poll();
    char buffer[relay_chunk];
    for (;;) {
        if (!terminationSent && takeTerminationRequest()) {
            ::kill(pid, SIGTERM);
            terminationSent = true;
        }
        ssize_t n = ::read(readEnd, buffer, sizeof buffer);
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            throw error(class_system, rep_none, sys_broken, supp_maybe) << Messages::get("err_rpmtrans_read");
        if (n > 0) {
            Log(0).write_raw(buffer, static_cast<int>(n));
            ConsoleLog::transcript << std::string(buffer, static_cast<std::size_t>(n));
        }
        ::usleep(relay_period);
        if (!exited) {
            poll();
            continue;
        }
        if (n > 0) continue;
        break;
    }

    // A transaction that the stop ended, or that ended after it, is the
    // stop: what it did is for the run's note to find out.
    runner::judge_end(status, terminationSent, "rpm");
    // librpm defers a SIGTERM that arrives during the commit to a safe point
    // and then exits with 128 + the signal's number.
    const bool killed = WIFSIGNALED(status) ||
                        (terminationSent && WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM);
    if (killed)
        throw error(class_system, rep_none, sys_unsure, supp_maybe) << Messages::get("err_rpmtrans_sig");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw error(class_packages, rep_none, sys_broken, supp_need) << Messages::get("err_rpmtrans_failed");
    Log(1) << "Installation with rpm transaction OK" << "\n";
}
