#ifndef QV_UI_WEB_SESSION_BACKGROUND_JOBS_H
#define QV_UI_WEB_SESSION_BACKGROUND_JOBS_H

// The two long tasks of web mode, each run in a thread of its own so the
// command loop can answer every request at once: the installation and the
// download of a newer build of the installer. The command loop makes each
// job, starts its thread, reads its state while it runs and destroys it.

#include <atomic>
#include <memory>
#include <string>

#include <boost/thread/thread.hpp>

#include "common/log.h"
#include "system/source_url.h"

class BuildManager;
class ComponentManager;
class auto_configurator;
class error;
class Installer;
class MicroUpdateManager;
class Repository;
namespace summary_cache {
class JobFacts;
}

// The installation job: resolves, installs and applies micro-updates. The
// objects it works on are the command loop's, which keeps them alive until
// the job is destroyed and changes none of them while the job exists. At
// most one job exists at a time: its console capture is process-wide.
class InstallationThread {
public:
    InstallationThread(Installer* installer, ComponentManager* componentManager,
                       MicroUpdateManager* microUpdateManager, BuildManager* buildManager, Repository* repository);
    // Waits for the thread (that is, for do_job to end), then ends the
    // console capture.
    ~InstallationThread();
    InstallationThread(const InstallationThread&) = delete;
    InstallationThread& operator=(const InstallationThread&) = delete;

    // Runs do_job in a new thread.
    void start();
    // A descriptor that becomes readable once the thread's do_job has
    // ended (finished is set by then): the command loop's wait for requests
    // wakes at it. -1 when none could be made.
    int endedFd() const { return ended[0]; }
    // Waits for the thread's last steps after finished (it sets the two
    // marks below and writes the pipe).
    void awaitOver() const;
    // The whole installation, in the calling thread. Never throws; leaves
    // finished set, and succeeded set on success.
    void do_job();
    // Puts the system's package manager files back (see `system`).
    void releaseSystem();
    // Has `facts` learn what the job's builds are now (see `facts`).
    void learnFacts();
    // Why the job failed, as its page tells it; sets stepsNotRun where the
    // error says that the last steps were left.
    std::string shownFailure(const error& e);

    std::unique_ptr<boost::thread> thread;
    Installer* installer;
    ComponentManager* componentManager;
    MicroUpdateManager* microUpdateManager;
    BuildManager* buildManager;
    Repository* repository;
    // The command loop's system configurator (borrowed, may be null): once
    // the job has ended, whatever its outcome, it is replaced by a
    // do-nothing one, which puts the package manager's files back at once
    // instead of when the loop cleans up. The loop leaves it alone while
    // the job exists.
    auto_configurator* system = nullptr;
    // The facts of the job's builds for the summary after it (borrowed, may
    // be null): learnt once the job has succeeded, before the package
    // manager's files are put back.
    summary_cache::JobFacts* facts = nullptr;
    // The console messages logged since the job was made, for the progress
    // and log answers.
    Log::ConsoleMessages consoleMessages;
    // Why the job failed, as its error says it (without the advice the
    // log adds); empty on success. Written before finished.
    std::string failure;
    // The failure is the update source's (it did not answer, or refused a
    // file): the page offers to try reconnecting. Written before finished.
    bool sourceFailed = false;
    // The target directory, where a stopped installation whose packages
    // are in place notes that its last steps were not run, and where the
    // same installation run again finds that note. Set before start.
    std::string target;
    // The job was stopped once its packages were installed (as the package
    // database says), or one of its last steps failed with every package
    // in place: its last steps (the components' "post" actions, the
    // micro-updates) were not run. Written before finished.
    bool stepsNotRun = false;
    // The job installed no package and ran only the last steps an earlier
    // run had left. Written before finished.
    bool stepsRun = false;
    // The job installs no package and runs the last steps an earlier run
    // left, from their start on: the pages name it so while it runs.
    std::atomic<bool> stepsRunning{false};
    // Written by the job's thread only, succeeded first: a reader that sees
    // finished also sees the final succeeded.
    std::atomic<bool> finished{false};
    std::atomic<bool> succeeded{false};
    // The command loop's own mark: the final outcome was reported.
    bool final_status_asked = false;
    // Set in the job's thread once do_job has ended (after finished), the
    // first before the second: whether a stop that a signal asked for had
    // come by then (the service then ends with the job, whose outcome is
    // the run's), and that the thread is over.
    std::atomic<bool> endedUnderSignal{false};
    std::atomic<bool> over{false};

private:
    friend struct bg_task;
    // The pipe behind endedFd, written once do_job has ended.
    int ended[2] = {-1, -1};
};

// The callable of the installation thread.
struct bg_task {
    InstallationThread* job;
    void operator()() const;
};

// The download of a newer build of the installer. The record is shared
// between the command loop and the download thread: releasing or replacing
// it in the loop never frees it under the running download.
struct bg_self_upgrade_state {
    enum { running = 0, done = 1, failed = 2 };

    explicit bg_self_upgrade_state(const SourceUrl& source);
    // Detaches the thread; the record itself lives on in the thread's
    // callable until the download has ended.
    ~bg_self_upgrade_state();
    bg_self_upgrade_state(const bg_self_upgrade_state&) = delete;
    bg_self_upgrade_state& operator=(const bg_self_upgrade_state&) = delete;

    // Makes a record and starts its download.
    static std::shared_ptr<bg_self_upgrade_state> start(const SourceUrl& source);

    // running, done or failed; failed is stored only after the two texts,
    // which are not touched afterwards.
    std::atomic<int> state{running};
    // A copy of the command loop's source: the loop may be gone before the
    // download ends.
    const SourceUrl sourceUrl;
    // The failure's message and error class; empty until a failure.
    std::string message;
    std::string errorClass;
    std::unique_ptr<boost::thread> thread;
};

// The callable of the download thread. It gives its share of the record
// up when the download ends, so a record the loop has released goes with
// the thread.
struct bg_self_upgrade_task {
    std::shared_ptr<bg_self_upgrade_state> record;
    void operator()();
};

#endif
