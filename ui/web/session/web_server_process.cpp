#include "ui/web/session/web_server_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

#include "app/reporter.h"
#include "app/web_handover.h"
#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "system/certificate.h"
#include "system/execute.h"
#include "system/network_identity.h"
#include "system/options.h"
#include "system/progress.h"
#include "system/utils.h"
#include "ui/web/session/wait_board.h"
#include "ui/web/session/web_ui_transport.h"

WebServerProcess::server_entry WebServerProcess::run_server;
WebServerProcess::listener_opener WebServerProcess::open_listeners;
int WebServerProcess::ready_seconds = 120;

namespace {

std::vector<int>& held_listeners() {
    static std::vector<int> fds;
    return fds;
}

// The one-time secret, taken out of the installer's environment when the
// first server starts: only the server child gets it, never a program the
// installer runs.
std::string& secret() {
    static std::string taken;
    return taken;
}

// The longest failure text the child sends back.
const size_t max_report = 4096;

// The server child the installer watches while it serves (0: none), and
// the action SIGCHLD had before the watch began.
std::atomic<pid_t> watched_server{0};
struct sigaction unwatched_action;

// A server child that has ended (stopped with SIGTERM on its own, killed,
// crashed) ends the installer as a termination signal would: an interface
// without its server would only hold the lock. Looks at the server without
// collecting it, so that every other child stays its runner's to wait for.
void on_child_end(int) {
    const int saved = errno;
    const pid_t server = watched_server.load();
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (server > 0 && ::waitid(P_PID, static_cast<id_t>(server), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == server) {
        const bool bySignal = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
        requestTermination(bySignal ? info.si_status : SIGTERM);
    }
    errno = saved;
}

void watch_server(pid_t server) {
    watched_server.store(server);
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    action.sa_handler = on_child_end;
    ::sigaction(SIGCHLD, &action, &unwatched_action);
    // A server that ended before the watch began.
    on_child_end(0);
}

void unwatch_server() {
    if (watched_server.load() == 0) return;
    ::sigaction(SIGCHLD, &unwatched_action, nullptr);
    watched_server.store(0);
}

// Closes every descriptor but the standard three and those in `keep` (the
// start report and the listening sockets): the child holds no other
// socket, pipe or file of the installer (a connection, the link, the log, a
// lock), so none of them outlives the installer through it.
void close_other_descriptors(const std::vector<int>& keep) {
    std::vector<int> open;
    if (DIR* fds = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(fds);
        while (const dirent* entry = ::readdir(fds)) {
            char* end = nullptr;
            const long fd = std::strtol(entry->d_name, &end, 10);
            if (*entry->d_name && *end == '\0' && fd != own) open.push_back(static_cast<int>(fd));
        }
        ::closedir(fds);
    } else {
        const long limit = std::min(::sysconf(_SC_OPEN_MAX), 65536L);
        for (int fd = 3; fd < limit; ++fd) open.push_back(fd);
    }
    for (int fd : open)
        if (fd > 2 && std::find(keep.begin(), keep.end(), fd) == keep.end()) ::close(fd);
}

// Whether nobody reads the console: the service mode's background copy has
// it on /dev/null.
bool console_discarded() {
    struct stat console, null;
    return ::fstat(2, &console) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(console.st_mode) &&
           console.st_rdev == null.st_rdev;
}

// The web server child's whole life: it never returns to the installer's
// code, so it can never carry on as a second installer.
[[noreturn]] void serve(const std::string& certificate, int report, pid_t installer) {
    // The child ends with the installer, also when the installer is killed;
    // an installer already gone before this took effect ends it at once.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != installer) ::_exit(1);
    // The installer's link and log are the installer's: this process only
    // connects to the link, and never removes it.
    WebUiTransport::leaveToParent();
    // The installer's log file holds the installer's entries alone: the
    // child's own lines go to the console, its errors and warnings always,
    // the rest (a line for every request) in debug mode only. Where nobody
    // reads the console, its errors and warnings (the refusals among them)
    // go to the end of the installer's log instead.
    const std::string log_file = Log::get_file_name();
    Log::leave_to_parent();
    web_handover::forget_start_report();
    std::vector<int> keep = held_listeners();
    keep.push_back(report);
    close_other_descriptors(keep);
    if (console_discarded() && !log_file.empty()) {
        Log::open_file(log_file, false);
        Log::file_level = 1;
    }
    // A console silenced on purpose stays silent.
    if (Log::console_level >= 0)
        Log::console_level = std::max(Log::console_level, Options::instance().debug ? 3 : 1);
    // The installer's handlers only record a termination request; the
    // child ends on these signals as any program does.
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) ::signal(signo, SIG_DFL);
    // An installer that stopped reading the report must not end the child
    // before it has logged why it failed.
    ::signal(SIGPIPE, SIG_IGN);
    // A browser session kept across a restart of the installer: the server
    // takes it from its environment, which only this process gets it in.
    web_handover::pass_session_on();
    if (!secret().empty()) ::setenv("WEB_SECRET", secret().c_str(), 1);
    std::string failure;
    try {
        if (WebServerProcess::run_server) {
            // The server closes its own copy once it listens; this one
            // carries the reason when it fails.
            const int ready = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
            if (ready < 0) throw error() << "can't duplicate the start report: " << std::strerror(errno) << "\n";
            WebServerProcess::run_server(WebServerProcess::port, certificate, ready);
            failure = "the web server has stopped\n";
        } else {
            failure = "this build of the installer has no web server\n";
        }
    } catch (const error& e) {
        failure = "the web server failed: " + e.message();
    } catch (const std::exception& e) {
        failure = std::string("the web server failed: ") + e.what() + "\n";
    } catch (...) {
        failure = "the web server failed\n";
    }
    Log(0) << "ERROR: " << failure;
    web_handover::write_all(report, failure);
    std::cout.flush();
    std::cerr.flush();
    ::_exit(1);
}

// Waits for the child's report on `fd`: true once it says "ready";
// otherwise false with the child's reason (may be empty) in `failure`.
bool await_ready(int fd, std::string& failure) {
    std::string text;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(WebServerProcess::ready_seconds);
    for (;;) {
        if (text.compare(0, 6, "ready\n") == 0) return true;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            failure = "the web server did not report within " + std::to_string(WebServerProcess::ready_seconds) +
                      " seconds that it listens\n";
            return false;
        }
        pollfd wait = {fd, POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready < 0 && errno == EINTR) checkTermination();
        if (ready <= 0) continue;
        char chunk[512];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || text.size() >= max_report) break;
        text.append(chunk, static_cast<size_t>(n));
    }
    failure = text.substr(0, max_report);
    return false;
}

// The failure of a start, with the reason the server gave when it gave one.
error start_failure(std::string failure) {
    while (!failure.empty() && failure.back() == '\n') failure.pop_back();
    error e(class_system, rep_again, sys_stable, supp_maybe);
    if (!failure.empty()) e << failure;
    e.push_back(class_system, rep_again, sys_stable, supp_maybe) << "Can't start build-in web-server";
    return e;
}

// The listening sockets for the server: the ones this process holds
// already, or the ones an older build handed over, or new ones.
void hold_listeners() {
    std::vector<int>& held = held_listeners();
    if (!held.empty()) return;
    held = web_handover::take_listeners(WebServerProcess::port);
    if (!held.empty() || !WebServerProcess::open_listeners) return;
    try {
        held = WebServerProcess::open_listeners(WebServerProcess::port);
    } catch (const error& e) {
        throw start_failure("the web server failed: " + e.message());
    }
}

} // namespace

WebServerProcess::WebServerProcess() {
    start();
    showUrl();
}

WebServerProcess::~WebServerProcess() {
    if (child > 0) {
        unwatch_server();
        ::kill(child, SIGTERM);
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        Log(2) << "DEBUG: web server PID=" << child << " was stopped.\n";
    }
    if (keep) return;
    for (int fd : held_listeners()) ::close(fd);
    held_listeners().clear();
}

const std::vector<int>& WebServerProcess::listeners() {
    return held_listeners();
}

void WebServerProcess::passListenersOn() {
    web_handover::pass_listeners_on(held_listeners());
}

bool WebServerProcess::secretSet() {
    const char* value = std::getenv("WEB_SECRET");
    return !secret().empty() || (value && *value);
}

void WebServerProcess::start() {
    if (const char* value = std::getenv("WEB_SECRET")) secret() = value;
    ::unsetenv("WEB_SECRET");
    hold_listeners();
    const std::string certificate = Options::instance().sslCert;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) throw error() << "can't make a pipe: " << std::strerror(errno);
    const pid_t installer = ::getpid();
    // The child answers what the installer waits for from the board.
    wait_board::make();
    std::cout.flush();
    std::cerr.flush();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(report[0]);
        ::close(report[1]);
        throw error() << "can't fork";
    }
    if (pid == 0) {
        ::close(report[0]);
        serve(certificate, report[1], installer);
    }
    ::close(report[1]);
    Log(2) << "DEBUG: web server PID: " << pid << "\n";
    std::string failure;
    bool ready = false;
    try {
        ready = await_ready(report[0], failure);
    } catch (...) {
        ::close(report[0]);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        throw;
    }
    ::close(report[0]);
    if (ready) {
        child = pid;
        watch_server(pid);
        return;
    }
    // A child that failed has ended or is about to; one that stays silent
    // is stopped. Either way none is left behind.
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    throw start_failure(failure);
}

std::string WebServerProcess::url() {
    std::string host = "localhost";
    char name[4096];
    if (::gethostname(name, sizeof name) == 0) {
        name[sizeof name - 1] = '\0';
        host = name;
    }
    if (host == "localhost" || host == "localhost.localdomain") {
        // Without any other address the name stays: it still reaches the
        // interface from the machine itself.
        try {
            if (const char* address = get_server_ip()) host = address;
        } catch (const error& e) {
            Log(1) << "Warning: " << e.message();
        }
    }
    const std::string scheme = Options::instance().sslCert.empty() ? "http://" : "https://";
    return scheme + host + ":" + std::to_string(port) + "/";
}

void WebServerProcess::showUrl() {
    const std::string address = url();
    if (Options::instance().openBrowser && std::getenv("DISPLAY")) {
        try {
            executeCommand(("xdg-open " + shell_quote(address)).c_str(), false, false, nullptr);
        } catch (const error& e) {
            Log(2) << "xdg-open: " << e.message();
        }
    }
    if (Reporter::xml_output) {
        Reporter().put(std::cout);
        std::cout.flush();
        Log::console_level = -1;
        return;
    }
    std::string text = (message_format("goto_webinterface_url") % address).str();
    const std::string print = fingerprint();
    if (!print.empty()) {
        // Beside the address, before the blank line that ends the text.
        size_t end = text.size();
        while (end > 0 && text[end - 1] == '\n') --end;
        text = text.substr(0, end) + "\n  Certificate SHA-256 fingerprint: " + print + text.substr(end);
        if (end == text.size()) text += "\n";
    }
    Log(0) << text;
}

std::string WebServerProcess::fingerprint() {
    const std::string certificate = Options::instance().sslCert;
    return certificate.empty() ? std::string() : web_cert_fingerprints(certificate);
}
