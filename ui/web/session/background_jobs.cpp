#include "ui/web/session/background_jobs.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <exception>
#include <thread>
#include <vector>

#include "app/program_entry.h"
#include "app/summary_cache.h"
#include "catalogue/build_manager.h"
#include "common/error.h"
#include "common/error_flags.h"
#include "common/stop.h"
#include "components/component_manager.h"
#include "configurators/auto_configurator.h"
#include "installers/installer.h"
#include "installers/micro_update_manager.h"
#include "installers/unfinished_steps.h"
#include "messages/messages.h"
#include "packages/pkg_manager.h"
#include "sources/curl_downloader.h"
#include "system/error_report.h"
#include "system/options.h"
#include "system/progress.h"
#include "system/utils.h"
#include "updates/self_upgrade.h"

InstallationThread::InstallationThread(Installer* installer, ComponentManager* componentManager,
                                       MicroUpdateManager* microUpdateManager, BuildManager* buildManager,
                                       Repository* repository)
    : installer(installer),
      componentManager(componentManager),
      microUpdateManager(microUpdateManager),
      buildManager(buildManager),
      repository(repository) {
    if (::pipe2(ended, O_CLOEXEC | O_NONBLOCK) != 0) ended[0] = ended[1] = -1;
}

InstallationThread::~InstallationThread() {
    if (thread) {
        thread->join();
        Log(3) << "DEBUG: ~InstallationThread(), after join\n";
    }
    for (const int fd : ended)
        if (fd >= 0) ::close(fd);
}

void InstallationThread::awaitOver() const {
    while (thread && !over) {
        struct pollfd end = {ended[0], POLLIN, 0};
        if (end.fd < 0)
            std::this_thread::yield();
        else
            ::poll(&end, 1, 100);
    }
}

void InstallationThread::start() {
    thread.reset(new boost::thread(bg_task{this}));
}

void InstallationThread::do_job() {
    Log(3) << "DEBUG: InstallationThread: do_job() entry." << "\n";
    // The job's outcome in the status record, as a command-line run's: the
    // pages stay once it has ended, but the installation is over.
    std::string recorded;
    try {
        try {
            const cpkgs_t& resolved = installer->resolveAll();
            if (!resolved.empty()) {
                microUpdateManager->setForceReinstall();
                installer->checkPackageSet(Options::instance().holdPackages);
                const std::vector<std::string> added = componentManager->needAlso(resolved);
                if (!added.empty()) {
                    Log log(0);
                    log << Messages::get("added_comps_by_deps");
                    for (const std::string& name : added) log << " '" << name << "'";
                    log << "\n";
                }
            }
            unfinished_steps::ended_t ended = unfinished_steps::packages_installed;
            if (buildManager) {
                // The installation's end, as every front end has it: a stop
                // that comes once the packages are in place (dpkg finishes
                // what it has) leaves the last steps to be run; nothing to
                // install, the last steps of the same installation left
                // pending, or else only micro-updates, can apply.
                if (resolved.empty()) stepsRunning = !unfinished_steps::state(target, buildManager).pending.empty();
                ended = unfinished_steps::end(target,
                                              unfinished_steps::run_t{*installer, *microUpdateManager, *buildManager,
                                                                      *componentManager, *repository, nullptr, false},
                                              stepsNotRun);
            } else if (!resolved.empty()) {
                microUpdateManager->requireTrustedSource();
                installer->install(false);
                microUpdateManager->cleanInstalledMUDB(buildManager);
                microUpdateManager->installPatches(installer, repository);
            } else {
                ended = microUpdateManager->installPatches(installer, repository) ? unfinished_steps::patches_applied
                                                                                  : unfinished_steps::nothing_to_do;
            }
            if (ended == unfinished_steps::nothing_to_do)
                throw error(class_user, rep_none, sys_stable, supp_need) << Messages::get("components_allready_installed");
            stepsRun = ended == unfinished_steps::steps_run || ended == unfinished_steps::post_actions_left;
            learnFacts();
            succeeded = true;
        } catch (const run_stop& stop) {
            // The job's stop is its failure, told and recorded as such.
            throw stop.answer();
        }
    } catch (error& e) {
        try {
            failure = shownFailure(e);
            // The wait's bound for another package tool is the bound's
            // alone, whatever step it ended.
            sourceFailed = !e.flags.count(error_flags::tool_wait_bound) &&
                           (e.flags.count(error::flag_source_failed) || dynamic_cast<http_error*>(&e));
            if (!isTerminated()) {
                ConsoleLog(-1) << "ERROR: " << "\n" << e.report() << "\n";
                ConsoleLog(-1).analyseErrorReport(e.message());
            }
            log_selinux_mode();
            if (http_error* failed = dynamic_cast<http_error*>(&e)) {
                if (failed->code == 404 && starts_with(failed->url, Options::default_source_url))
                    failed->e_supp = supp_need;
            }
            recorded = e.report();
            // The status record names the pages' way to run the last steps
            // left: the job is theirs.
            for (const bool patchesOnly : {false, true}) {
                const std::string told = unfinished_steps::stepsLeft(unfinished_steps::way_command_line, patchesOnly);
                for (size_t at = recorded.find(told); at != std::string::npos; at = recorded.find(told))
                    recorded.replace(at, told.size(), unfinished_steps::stepsLeft(unfinished_steps::way_pages, patchesOnly));
            }
            Log(1) << "Error: " << recorded << "\n";
        } catch (...) {
            // The job ends as failed whatever its report does.
        }
    } catch (const PkgManager::unhappy&) {
        recorded = "Unexpected 'unhappy' exception caught";
        Log(1) << recorded << "\n";
    } catch (...) {
        recorded = "Unexpected exception caught";
        Log(1) << recorded << "\n";
    }
    releaseSystem();
    if (!succeeded && recorded.empty()) recorded = "An unknown internal error has occurred.";
    Progress().jobEnded(succeeded ? std::string() : recorded);
    finished = true;
}

std::string InstallationThread::shownFailure(const error& e) {
    // The last steps left (a last step failed, or the stop came once the
    // packages were in place): the page says so in its own words and
    // offers to run them, so the command line's words for it are left out.
    error shown(e);
    if (!shown.lines.empty() && shown.lines.front() == Messages::get("install_steps_not_run")) {
        shown.lines.pop_front();
        stepsNotRun = true;
    }
    std::string text = trim(shown.message());
    if (stepsNotRun) {
        // A stop's answer tells it after the stop's line, in the command
        // line's words: the page tells it in its own.
        for (const std::string& told : {"\n" + Messages::get("err_deb_stop_installed"),
                                        "\n" + unfinished_steps::stepsLeft(unfinished_steps::way_command_line)}) {
            const size_t at = text.find(told);
            if (at != std::string::npos) text.erase(at, told.size());
        }
    }
    return text;
}

void InstallationThread::learnFacts() {
    if (facts && system && system->get() && componentManager && microUpdateManager && repository)
        facts->learn(*repository, system->get(), *componentManager, *microUpdateManager);
}

void InstallationThread::releaseSystem() {
    if (!system) return;
    try {
        // Restoring logs its own failures and never throws.
        system->reset(nullptr);
    } catch (...) {
        Log(1) << "Unexpected exception caught" << "\n";
    }
}

void bg_task::operator()() const {
    job->do_job();
    job->endedUnderSignal = terminationSignal() != 0;
    job->over = true;
    if (job->ended[1] >= 0) {
        const char byte = 1;
        const ssize_t written = ::write(job->ended[1], &byte, 1);
        (void)written;
    }
}

bg_self_upgrade_state::bg_self_upgrade_state(const SourceUrl& source) : sourceUrl(source) {}

bg_self_upgrade_state::~bg_self_upgrade_state() {
    if (thread && thread->joinable()) thread->detach();
}

std::shared_ptr<bg_self_upgrade_state> bg_self_upgrade_state::start(const SourceUrl& source) {
    std::shared_ptr<bg_self_upgrade_state> record(new bg_self_upgrade_state(source));
    record->thread.reset(new boost::thread(bg_self_upgrade_task{record}));
    return record;
}

void bg_self_upgrade_task::operator()() {
    // The thread's own share of the record, given up when the download has
    // ended.
    std::shared_ptr<bg_self_upgrade_state> own;
    own.swap(record);
    try {
        SelfUpgrade::downloadNewVersion(own->sourceUrl);
        own->state = bg_self_upgrade_state::done;
    } catch (const error& e) {
        Log(2) << "Error: " << e.message() << "\n";
        own->message = e.message();
        own->errorClass = e.class_name();
        own->state = bg_self_upgrade_state::failed;
    } catch (const run_stop& stop) {
        Log(2) << "Error: " << stop.answer().message() << "\n";
        own->message = stop.answer().message();
        own->errorClass = stop.answer().class_name();
        own->state = bg_self_upgrade_state::failed;
    } catch (...) {
        // Anything but an error leaves the download running for good, as
        // the command loop sees it.
    }
}
