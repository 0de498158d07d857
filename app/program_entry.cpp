#include "app/program_entry.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <iostream>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include <tinyxml.h>

#include "app/add_sources_reporter.h"
#include "app/command_line_driver.h"
#include "app/mirror_mode.h"
#include "app/program_exit.h"
#include "app/reporter.h"
#include "app/status_reporter.h"
#include "app/system_choice.h"
#include "app/web_handover.h"
#include "common/error.h"
#include "common/log.h"
#include "common/stop.h"
#include "common/tinybind.h"
#include "components/param_files.h"
#include "configurators/restore_steps.h"
#include "installers/deb_script_failures.h"
#include "installers/unfinished_steps.h"
#include "messages/messages.h"
#include "packages/pkg_manager.h"
#include "sources/curl_downloader.h"
#include "sources/downloader.h"
#include "sources/source_trust.h"
#include "system/error_report.h"
#include "system/execute.h"
#include "system/fileops.h"
#include "system/lock.h"
#include "system/options.h"
#include "system/package_locks.h"
#include "system/private_dir.h"
#include "system/progress.h"
#include "system/saved_args.h"
#include "system/utils.h"
#include "updates/self_upgrade.h"

namespace {

// The compiler's date and time of this file ("Mmm dd yyyy", "hh:mm:ss") as
// "yyyy-mm-dd hh:mm".
std::string compiled_at() {
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const std::string date = __DATE__;
    const std::string time = __TIME__;
    const char* month = std::strstr(months, date.substr(0, 3).c_str());
    const int number = month ? static_cast<int>(month - months) / 3 + 1 : 0;
    std::string day = date.substr(4, 2);
    if (day[0] == ' ') day[0] = '0';
    char text[32];
    std::snprintf(text, sizeof text, "%s-%02d-%s %s", date.substr(7, 4).c_str(), number, day.c_str(),
                  time.substr(0, 5).c_str());
    return text;
}

const std::string build_date_text = compiled_at();

} // namespace

const char* const build_date = build_date_text.c_str();

namespace {

const char* const log_file_name = "/tmp/velocamp3.log";
const char* const separate_log_pattern = "/tmp/velocamp3_%F_%H%M.log";

// Prints an answer on standard output.
void answer(const Reporter& reporter) {
    reporter.put(std::cout);
    std::cout.flush();
}

std::string log_file_for(const Options& options, const struct tm& started) {
    if (!options.separateLogs) return log_file_name;
    char name[4096];
    if (std::strftime(name, sizeof name, separate_log_pattern, &started) == 0) return log_file_name;
    return name;
}

void log_banner(int argc, char** argv, const struct tm& started) {
    char when[64];
    if (!::asctime_r(&started, when)) std::strcpy(when, "?\n");
    Log(1) << "\n\n"
           << Messages::get("Velocamp") << " " << SelfUpgrade::own_version << " (built on " << build_date
           << " svn rev. " << build_revision << ") started at "
           << "(timezone " << ::tzname[0] << ") " << when << "Command line arguments: ";
    // A password given on the command line never reaches the log, its
    // summary or the outcome mail.
    Log(1) << Options::maskedArguments(argc, argv);
    Log(1) << "\n\n";
}

void install_signal_handlers() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    action.sa_handler = termination_signal_handler;
    // SIGTERM too: its default action would end the run with the package
    // manager still configured for it.
    for (int signo : {SIGINT, SIGHUP, SIGTERM}) ::sigaction(signo, &action, nullptr);
    // A reader that closed the answer pipe must not end the run before the
    // package manager is restored; child programs get the default back.
    action.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &action, nullptr);
}

[[noreturn]] void fail_with(const Reporter& reporter) {
    // A background copy of the service mode tells its starter why.
    web_handover::report_failed(reporter.getMessage());
    answer(reporter);
    exit_with_error();
}

// The front ends handed in by the program's main.
work_mode_drivers installed_drivers;

const work_mode_drivers& drivers() {
    return installed_drivers;
}

// A package tool that a run killed before it recorded its outcome may have
// left at work: apt-get, dpkg and zypper run in a session of their own and
// outlive the installer. Until it ends the packages are its own: a start
// then removes nothing (the working folders it uses, the killed run's
// leftovers), changes nothing and answers busy. None when no tool of that
// run works (another tool at work, the administrator's or the system's,
// is no killed run's), or the last run recorded its outcome. Asked only
// when no installer holds lock 0.
package_locks::tool killed_runs_tool() {
    const package_locks::tool tool = package_locks::at_work();
    return tool.killed_runs ? tool : package_locks::tool();
}

std::string still_working(const package_locks::tool& tool) {
    return (message_format("status_tool_of_killed_run") % tool.name % std::to_string(tool.pid)).str();
}

// The service mode: starts the web interface as a background copy of this
// run and, once the copy reports that its web server listens, prints its
// address, the certificate's fingerprint and the one-time secret. A copy
// that does not come up is reported as an error: no secret is printed.
void launch_service() {
    drivers().check_web_ui_available();
    // Another installer runs, or the tool of a killed one: refused like
    // every other mode.
    if (Lock::test(0) != 0) fail_with(StatusReporter(Reporter::status_busy, Messages::get("status_busy")));
    if (const package_locks::tool tool = killed_runs_tool())
        fail_with(StatusReporter(Reporter::status_busy, still_working(tool)));
    drivers().generate_web_secret();
    // The shell becomes the copy (exec): no shell stays as the service's
    // parent, so a signal to any process of the service reaches the service.
    const web_handover::start_outcome outcome = web_handover::start_in_background(
        "exec " + Options::instance().getQuotedArguments() + " --web-interface --with-ssl --disable-browser");
    if (!outcome.started) {
        error failure(class_system, rep_again, sys_stable, supp_maybe);
        if (!outcome.failure.empty()) failure << outcome.failure << "\n";
        failure.push_back(class_system, rep_again, sys_stable, supp_maybe) << "The web interface could not be started.";
        Log(1) << "\nError: " << failure.report() << "\n";
        fail_with(Reporter(Reporter::status_error, failure.report(), failure.class_name()));
    }
    const char* value = std::getenv("WEB_SECRET");
    const std::string secret = value ? value : "";
    const Reporter launched(Reporter::status_ok, Messages::get("status_daemon_launched"));
    if (Reporter::xml_output) {
        TiXmlElement data("data");
        data.SetAttribute("secret", secret);
        data.SetAttribute("address", outcome.address);
        if (!outcome.fingerprint.empty()) data.SetAttribute("fingerprint", outcome.fingerprint);
        launched.putXml(std::cout, &data);
    } else {
        std::cout << launched.getMessage() << "\n"
                  << "Address: " << outcome.address << "\n";
        if (!outcome.fingerprint.empty()) std::cout << "Certificate SHA-256 fingerprint: " << outcome.fingerprint << "\n";
        std::cout << "Secret: " << secret << "\n";
    }
    std::cout.flush();
}

// Whether the last run began and never recorded its outcome: with no
// installer running, the run was killed. The run record tells it, whoever
// made the status segment; without one (a run of an older build) the
// status record does.
bool last_run_unfinished() {
    const run_record::run last = run_record::read();
    if (last) return !last.ended;
    return !Progress().outcomeRecorded();
}

// The record of a run that ends with a failure no step recorded (a mirror
// run's, an interface's that broke off) tells that failure.
void record_failure(const std::string& text) {
    if (!Progress().outcomeRecorded()) Progress().fail(text);
}

// Whether dpkg keeps the system's packages and its database is there (a
// SUSE or Red Hat system may carry dpkg's files beside rpm's: dpkg tells
// nothing there).
bool dpkg_system() { return dpkg_keeps_packages() && ::access("/var/lib/dpkg/status", F_OK) == 0; }

// What dpkg says of the packages once no tool works on them any more: a
// killed run's tools may have been cut short too (a crash of the machine,
// a KILL to every process). Empty on a machine without dpkg.
std::string packages_state() {
    if (!dpkg_system()) return std::string();
    std::ostringstream said;
    int status = -1;
    try {
        status = executeCommand("dpkg --audit", false, false, &said);
    } catch (const error&) {
        return std::string();
    }
    const std::string report = trim(said.str());
    if (status == 0 && report.empty())
        return " No package tool is at work any more, and dpkg --audit finds no package left unfinished.";
    return " No package tool is at work any more; dpkg --audit reports:\n" + report.substr(0, 4000);
}

// Whether every package of `packages` ("name" or "name=version") is
// installed at that version, as dpkg's database tells it.
bool dpkg_lists_installed(const std::vector<std::string>& packages) {
    if (packages.empty() || !dpkg_system()) return false;
    std::string names;
    for (const std::string& p : packages) names += " " + shell_quote(p.substr(0, p.find('=')));
    std::ostringstream said;
    try {
        if (executeCommand(("dpkg-query -W -f '${Package}=${Version} ${Status}\\n' --" + names).c_str(), false,
                           false, &said) != 0)
            return false;
    } catch (const error&) {
        return false;
    }
    const std::string listed = "\n" + said.str();
    for (const std::string& p : packages) {
        const bool versioned = p.find('=') != std::string::npos;
        const std::string line = "\n" + p + (versioned ? " " : "=");
        size_t at = listed.find(line);
        if (at == std::string::npos) return false;
        const size_t end = listed.find('\n', at + 1);
        const std::string entry = listed.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        if (!ends_with(entry, " install ok installed")) return false;
    }
    return true;
}

// What a killed run left, once none of its tools works any more: when its
// apt-get outlived it and installed every package it was asked for, that
// the installation completed and the steps after it did not run; else what
// dpkg says of the packages. With another package tool at work (the
// administrator's, the system's) dpkg is not asked: that tool is named.
// `installed` (when given) tells that the text says the packages are
// installed and the last steps not run.
std::string killed_run_outcome(bool* installed = nullptr) {
    if (installed) *installed = false;
    if (const package_locks::tool other = package_locks::at_work())
        return " " + (message_format("status_another_tool_at_work") % other.name % std::to_string(other.pid)).str();
    const run_record::run last = run_record::read();
    if (last && !last.ended && dpkg_lists_installed(last.installing)) {
        if (installed) *installed = true;
        std::string names;
        for (const std::string& p : last.installing) names += (names.empty() ? "" : ", ") + p;
        return " " + (message_format("status_killed_run_installed") % names).str();
    }
    return packages_state();
}

const char* const killed_run_text =
    " Its last run ended without finishing: it was killed before it could record its outcome.";

// The note of an installation stopped once its packages were in place:
// its last steps were not run. Empty when none is pending (a run notes its
// releases before its packages: only those whose packages are in place,
// with dpkg sound, are pending) and the note can be read.
// `way`: the way on of the front end that holds the lock (the web
// service's pages), else the command line's.
std::string pending_last_steps(const unfinished_steps::state_t& now,
                               unfinished_steps::way_t way = unfinished_steps::way_command_line) {
    // A note that cannot be read is named with what to do.
    if (!now.unreadable.empty()) return " " + now.unreadable;
    if (now.pending.empty()) return std::string();
    return " " + unfinished_steps::stepsLeft(way, now.patchesOnly);
}

// The sentences of the last steps left, every way and kind: a failure the
// status record keeps may tell one.
std::vector<std::string> steps_left_sentences(unfinished_steps::way_t way) {
    return {unfinished_steps::stepsLeft(way, false), unfinished_steps::stepsLeft(way, true)};
}

// The failure the status record keeps; empty when the last run did not fail.
std::string recorded_failure() {
    StatusShm shm;
    const status_record_t& record = *shm.record();
    if (!record.finished || !record.failed) return std::string();
    return std::string(record.error_text, ::strnlen(record.error_text, sizeof record.error_text));
}

// What the status record tells of the run that holds the installer lock,
// at one look.
struct holder_t {
    // Why it is idle: it has recorded the end of its job (the service keeps
    // the lock while it waits for the operator's next job; a job that
    // starts records its first stage anew), or it is a web session awaiting
    // its operator's first job. Empty when it is at work.
    std::string idle;
    // At work, it runs an installation's last steps now.
    bool lastSteps = false;
};

holder_t lock_holder() {
    StatusShm shm;
    const status_record_t& record = *shm.record();
    holder_t holder;
    if (record.finished)
        holder.idle = Messages::get("status_idle_after_job");
    else if (record.awaiting_job)
        holder.idle = Messages::get("status_idle_no_job");
    else
        holder.lastSteps = record.last_steps != 0;
    return holder;
}

// Whether the last run ended refused for packages that dpkg listed
// unfinished: what it told holds only while dpkg still lists them.
bool refused_for_unfinished_packages() {
    StatusShm shm;
    const status_record_t& record = *shm.record();
    return record.finished && record.failed &&
           tells_unfinished_packages(std::string(record.error_text, ::strnlen(record.error_text, sizeof record.error_text)));
}

void status_query() {
    // dpkg is asked what is unfinished where a refusal for such packages
    // is recorded (and where the note names dpkg's packages).
    const bool refused = dpkg_system() && refused_for_unfinished_packages();
    const unfinished_steps::state_t now = unfinished_steps::state(Options::instance().target, nullptr, refused);
    const bool locked = Lock::test(0) != 0;
    const holder_t holder = locked ? lock_holder() : holder_t();
    // The way on is that of the front end that ran the last job: the web
    // service that waits with the lock held, or whose failure told its
    // pages' way; else the command line's. The query tells what is left
    // once, as it judges it now: a failure's own sentence of it is left out.
    const std::string failure = recorded_failure();
    const std::vector<std::string> pages = steps_left_sentences(unfinished_steps::way_pages);
    const bool byPages = !holder.idle.empty() || std::any_of(pages.begin(), pages.end(), [&](const std::string& s) {
                             return failure.find(s) != std::string::npos;
                         });
    const std::string pending =
        pending_last_steps(now, byPages ? unfinished_steps::way_pages : unfinished_steps::way_command_line);
    const auto told = [&](int status, const std::string& text) {
        StatusReporter reporter(status, text);
        reporter.dpkgFinished(refused && now.remedy.empty());
        if (!now.pending.empty()) {
            std::vector<std::string> left = steps_left_sentences(unfinished_steps::way_command_line);
            left.insert(left.end(), pages.begin(), pages.end());
            reporter.toldBefore(left);
        }
        answer(reporter);
    };
    if (!holder.idle.empty()) {
        // Only the web service waits with the lock held: its pages run them.
        told(Reporter::status_ok, holder.idle + pending);
    } else if (locked) {
        told(Reporter::status_busy, Messages::get("status_locked_by_another") +
                                        (holder.lastSteps ? " " + unfinished_steps::stepsRunning() : pending));
    } else if (const package_locks::tool tool = killed_runs_tool()) {
        told(Reporter::status_busy, still_working(tool) + pending);
    } else if (last_run_unfinished()) {
        bool installed = false;
        const std::string outcome = killed_run_outcome(&installed);
        // Where the killed run's packages are in place and its note tells
        // the last steps left, the note's sentence says it with the way on.
        told(Reporter::status_ok, Messages::get("status_not_locked") + killed_run_text +
                                      (installed && !pending.empty() ? pending : outcome + (installed ? "" : pending)));
    } else {
        told(Reporter::status_ok, Messages::get("status_not_locked") + pending);
    }
}

// Steps that only print something and exit; returns for the work modes.
void answer_utility_modes(const Options& options) {
    switch (options.workMode) {
        case Options::wm_service:
            launch_service();
            break;
        case Options::wm_version:
            std::cout << Messages::get("Velocamp") << " " << SelfUpgrade::own_version << " (built on " << build_date
                      << ")\n";
            break;
        case Options::wm_help:
            print_usage();
            break;
        case Options::wm_show_source_types:
            answer(AddSourceTypesReporter());
            break;
        case Options::wm_show_sources:
            answer(AddSourcesReporter(&options.additionalSources));
            break;
        case Options::wm_query_status:
            status_query();
            break;
        default:
            return;
    }
    exit_with_success();
}

// The answer to a run that finds another installer holding lock 0.
// The list of releases answers with the error panels know for it, "Installer
// is busy.", as text and as XML alike (status="error").
[[noreturn]] void answer_releases_busy() {
    fail_with(Reporter(Reporter::status_error, "Installer is busy."));
}

[[noreturn]] void answer_busy(const Options& options) {
    if (options.workMode == Options::wm_command && options.command == Options::cmd_show_releases)
        answer_releases_busy();
    fail_with(Reporter(Reporter::status_busy, Messages::get("status_locked_by_another")));
}

[[noreturn]] void answer_lock_failure(error& e) {
    e.push_back(class_system, rep_none, sys_stable, supp_maybe) << Messages::get("err_chk_exclusive");
    Log(1) << "\nError: " << e.report();
    fail_with(Reporter(Reporter::status_error, e.report()));
}

// Returns when no other installer holds lock 0 and no tool of a killed one
// works.
void check_single_instance(const Options& options) {
    int holder = 0;
    try {
        holder = Lock::test(0);
    } catch (error& e) {
        answer_lock_failure(e);
    }
    if (holder != 0) answer_busy(options);
    if (const package_locks::tool tool = killed_runs_tool()) {
        // The list of releases keeps its busy answer; the console's log
        // (standard error) names the tool.
        if (options.workMode == Options::wm_command && options.command == Options::cmd_show_releases) {
            Log(0) << still_working(tool) << "\n";
            answer_releases_busy();
        }
        fail_with(Reporter(Reporter::status_busy, still_working(tool)));
    }
}

// Lock 0 for this run; another installer that took it since the check is
// answered as the check answers it.
std::unique_ptr<Lock> take_run_lock(const Options& options) {
    std::unique_ptr<Lock> lock;
    try {
        lock = Lock::takeIfFree(0);
    } catch (error& e) {
        answer_lock_failure(e);
    }
    if (!lock) answer_busy(options);
    return lock;
}

// Where no detached process can be made the run goes on in the
// foreground, answering first as a detached one would.
std::unique_ptr<Lock> run_in_foreground(const Options& options) {
    std::unique_ptr<Lock> lock = take_run_lock(options);
    answer(Reporter(Reporter::status_ok, "Installation started"));
    return lock;
}

std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return text;
        text.append(buffer, static_cast<size_t>(n));
    }
}

// An XML installation request answers at once and goes on detached: the
// detached process takes lock 0 first and tells the starter whether it got
// it, so that "Installation started" is only answered for a run that goes
// on, and a request that lost the lock to another one is answered busy.
// Returns the run's lock in the process that goes on; the starter ends here.
std::unique_ptr<Lock> detach_if_asked(const Options& options) {
    // A restart into another build goes on where the build before it was,
    // with its lock: the request was answered already.
    if (options.noDaemon || options.command != Options::cmd_install || !Reporter::xml_output ||
        Lock::keptThroughRestart())
        return take_run_lock(options);
    std::cout.flush();
    std::cerr.flush();
    int told[2];
    if (::pipe2(told, O_CLOEXEC) != 0) return run_in_foreground(options);
    const pid_t detached = ::fork();
    if (detached < 0) {
        ::close(told[0]);
        ::close(told[1]);
        return run_in_foreground(options);
    }
    if (detached == 0) {
        ::close(told[0]);
        // What daemon(0, 0) does, short of its own fork.
        ::setsid();
        if (::chdir("/") != 0) {
        }
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            for (int stream = 0; stream <= 2; ++stream) ::dup2(null, stream);
            if (null > 2) ::close(null);
        }
        std::string word = "busy";
        std::unique_ptr<Lock> lock;
        try {
            lock = Lock::takeIfFree(0);
            if (lock) word = "taken";
        } catch (error& e) {
            e.push_back(class_system, rep_none, sys_stable, supp_maybe) << Messages::get("err_chk_exclusive");
            word = "error " + e.report();
        }
        fileops::write_all(told[1], word.data(), word.size());
        ::close(told[1]);
        if (!lock) ::_exit(0);
        Log(2) << "Installer was successfully started. The packages are being installed in the background mode."
               << "\n";
        return lock;
    }
    ::close(told[1]);
    const std::string word = read_all(told[0]);
    ::close(told[0]);
    if (word == "taken") {
        answer(Reporter(Reporter::status_ok, "Installation started"));
        ::_exit(0);
    }
    if (word == "busy") answer_busy(options);
    if (word.compare(0, 6, "error ") == 0) {
        Log(1) << "\nError: " << word.substr(6);
        fail_with(Reporter(Reporter::status_error, word.substr(6)));
    }
    // The detached process ended before it said anything: the run goes on
    // in the foreground.
    return run_in_foreground(options);
}

void run_command_line() {
    try {
        stop_answered([] { driver::command_line(); });
    } catch (const error& e) {
        if (!isTerminated()) {
            ConsoleLog(-1) << "\nERROR: " << "\n" << e.report() << "\n";
            ConsoleLog(-1).analyseErrorReport(e.message());
        }
        Progress().fail(e.report());
        throw;
    } catch (...) {
        Progress().fail("An unknown internal error has occurred.");
        throw;
    }
    Progress().finish();
}

void dispatch(const Options& options) {
    switch (options.workMode) {
        case Options::wm_console:
            drivers().text_ui();
            // A stop that came while the wizard's objects were released (the
            // restore of the package tool's sources runs to its end under
            // it) is the run's answer, as on the command line.
            checkTermination();
            Progress().finish();
            break;
        case Options::wm_command:
            run_command_line();
            break;
        case Options::wm_web:
            drivers().web_ui();
            // The web interface told its outcomes on its pages; the record
            // claims none of them once it has ended.
            Progress().clear();
            break;
        case Options::wm_mirror:
            Log(0) << Messages::get("mirroring_mode_is_deprecated") << "\n";
            mirror_mode();
            Progress().finish();
            break;
        default:
            throw error(class_internal, rep_none, sys_stable, supp_need) << Messages::get("err_undef_wmode");
    }
}

// The run under lock 0, which the caller took: log, proxy, signals, the
// driver and its answer. The lock is held until the run exits, or until a
// failure leaves this function for the handlers of run_program.
[[noreturn]] void run_locked(const Options& options, const struct tm& started,
                             [[maybe_unused]] std::unique_ptr<Lock> lock) {
    // A killed run is told in this run's log, with what it left.
    if (last_run_unfinished()) {
        const std::string outcome = killed_run_outcome();
        Log(1) << "The installer's last run ended without finishing: it was killed before it could record its "
                  "outcome."
               << outcome << "\n";
    }
    // What an earlier run left in the status record is not this run's. A
    // query leaves it: the last installation's outcome is read until the
    // next installation.
    if (options.workMode == Options::wm_command && options.command != Options::cmd_install)
        Progress::keepLastRunsRecord();
    Progress().beginRun();
    if (Progress::segmentOfAnotherUser()) {
        ReportSettings::notice = Messages::get("status_segment_of_another");
        Log(1) << "Warning: " << ReportSettings::notice << "\n";
    }
    Log::open_file(log_file_for(options, started), options.truncateLog);
    // A run that was killed may have left the source's repositories
    // registered with zypper and its key in rpm's keyring, its working
    // directories, and the settings files it exported.
    restore_steps::removeLeftovers();
    fileops::remove_leftovers();
    remove_exports_left();
    // The target folder keeps the note of unfinished installations: made
    // root's and 0700 before any download goes there (a mirror's tree is
    // served to others and keeps its own modes).
    if (options.workMode != Options::wm_mirror) unfinished_steps::makeTargetFolder(options.target);
    setup_proxy_environment(options.proxy.host, options.proxy.port, options.proxy.user, options.proxy.password);
    install_signal_handlers();
    // A stop that ends a front end is answered, recorded and told as every
    // front end has always told it.
    stop_answered([&] { dispatch(options); });
    answer(Reporter());
    exit_with_success();
}

// The failure of a run that held the lock: recorded, then answered.
[[noreturn]] void report_error(error& e) {
    if (!isTerminated()) log_selinux_mode();
    if (http_error* http = dynamic_cast<http_error*>(&e)) {
        const std::string server = Options::default_source_url;
        if (http->code == 404 && http->url.compare(0, server.size(), server) == 0) e.e_supp = supp_need;
    }
    Log(1) << "\nError: " << e.report() << "\n";
    record_failure(e.report());
    fail_with(Reporter(Reporter::status_error, e.report(), e.class_name()));
}

[[noreturn]] void report_unexpected() {
    log_selinux_mode();
    Log(1) << "Unexpected exception caught" << "\n";
    fail_with(Reporter(Reporter::status_error, "Unexpected exception caught"));
}

// The same for a run that held the lock.
[[noreturn]] void report_failed_run(const std::string& text) {
    record_failure(text);
    fail_with(Reporter(Reporter::status_error, text));
}

} // namespace

void throw_saved_failure(const std::string& text, bool refused) {
    if (refused) throw SourceTrust::refusal_error(text);
    throw error(class_internal, rep_none, sys_stable, supp_need) << text;
}

void print_usage() {
    std::cout << Messages::get("usage10") << Messages::get("usage20") << Messages::get("usage30");
    std::cout.flush();
}

void log_selinux_mode() {
    try {
        const char* command = nullptr;
        for (const char* candidate : {"/usr/bin/getenforce", "/usr/sbin/getenforce"}) {
            if (::access(candidate, F_OK) == 0) {
                command = candidate;
                break;
            }
        }
        if (command) executeCommand(command, false, false, nullptr);
    } catch (...) {
    }
}

void termination_signal_handler(int signo) { requestTermination(signo); }

void setup_proxy_environment(const std::string& host, int port, const std::string& user,
                             const std::string& password) {
    if (host.empty()) return;
    Downloader::setProxy(host, port);
    const std::string proxy = host + ":" + std::to_string(port);
    bool set_here = false;
    for (const char* name : {"FTP_PROXY", "HTTP_PROXY"}) {
        if (std::getenv(name)) continue;
        ::setenv(name, proxy.c_str(), 0);
        set_here = true;
    }
    if (user.empty()) return;
    Downloader::setProxyAuth(user, password);
    if (set_here) ::setenv("HTTP_PROXY_AUTH", (user + ":" + password).c_str(), 0);
}

void run_program(int argc, char** argv, const work_mode_drivers& given) {
    installed_drivers = given;
    save_arguments(argc, argv);
    // Every answer but the help text and the versions works on the machine
    // as root: another user hears so before anything is read or written.
    if (::geteuid() != 0 && !Options::asksOnlyForHelpOrVersion(argc, argv)) {
        const std::string refusal = "The installer must run as root.";
        std::cerr << "ERROR: " << refusal << std::endl;
        // A caller that reads XML gets the refusal as its answer document.
        if (Options::asksForXmlOutput(argc, argv)) {
            Reporter(Reporter::status_error, refusal).putXml(std::cout);
            std::cout.flush();
        }
        std::exit(1);
    }
    // Boost.Filesystem (version 3) accepts every path name: nothing to set.

    const std::time_t start = std::time(nullptr);
    struct tm started;
    ::localtime_r(&start, &started);
    ::tzset();
    makeVersionString(SelfUpgrade::own_version, build_date, build_revision);
    log_banner(argc, argv, started);

    ::umask(022);

    // Lock 0, taken before the run answers or detaches.
    std::unique_ptr<Lock> lock;
    try {
        Options& options = Options::instance();
        if (options.workMode == Options::wm_print_binary_version) {
            std::cout << SelfUpgrade::own_version << "\n";
            exit_with_success();
        }
        if (options.debug) {
            Log(2) << "Debug mode is switched on: All output will be written to the log file." << "\n";
            Log::file_level = 3;
        }
        // The cached binary is root's, and only root runs further.
        if (options.allowSelfUpgrade && ::geteuid() == 0) SelfUpgrade::switchToCachedBinary();
        // Nothing this run starts inherits what its starter handed over for
        // the web interface.
        web_handover::take();
        answer_utility_modes(options);
        check_single_instance(options);
        lock = detach_if_asked(options);
    } catch (const error& e) {
        Log(1) << "\nError: " << e.report() << "\n";
        fail_with(Reporter(Reporter::status_error, e.report(), e.class_name()));
    } catch (...) {
        // Anything else before the lock is answered like an unexpected
        // exception of the run.
        report_unexpected();
    }

    // The lock lives inside run_locked, so it is free again when a handler
    // here runs.
    const Options& options = Options::instance();
    try {
        run_locked(options, started, std::move(lock));
    } catch (error& e) {
        report_error(e);
    } catch (const tinybind::err& e) {
        Log(1) << "An error occurred while parsing XML data: " << e.text << "\n";
        report_failed_run(e.text);
    } catch (const PkgManager::unhappy&) {
        report_failed_run("Unexpected 'unhappy' exception caught");
    } catch (const idle_exit&) {
        Progress().clear();
        Log::console_level = 0;
        Log(0) << Messages::get("webinterface_exit_by_timeout") << "\n";
        std::cout.flush();
        std::exit(0);
    } catch (const SelfUpgrade::NeedSelfUpgrade&) {
        report_failed_run("Unexpected 'NeedSelfUpgrade' exception caught");
    } catch (const std::exception& e) {
        log_selinux_mode();
        const std::string text =
            std::string("Unexpected '") + typeid(e).name() + "' caught: " + e.what();
        Log(1) << text << "\n";
        report_failed_run(text);
    } catch (...) {
        log_selinux_mode();
        Log(1) << "Unexpected exception caught" << "\n";
        report_failed_run("Unexpected exception caught");
    }
}
