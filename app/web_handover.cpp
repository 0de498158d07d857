#include "app/web_handover.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "common/error.h"
#include "common/log.h"
#include "system/child_process.h"
#include "system/execute.h"
#include "system/progress.h"

namespace web_handover {

const char* const start_report_variable = "VELOCAMP_WEB_START_FD";
const char* const session_variable = "VC_WEB_UI_SESSION_ID";
int start_report_seconds = 300;

namespace {

std::string kept_session;
int report_fd = -1;

// The longest report read; a failure's text is cut there.
const size_t max_report = 64 * 1024;

void send_report(const std::string& text) {
    if (report_fd < 0) return;
    // A starter that has gone must not end this run with SIGPIPE.
    struct sigaction ignore, previous;
    std::memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &previous);
    write_all(report_fd, text);
    ::sigaction(SIGPIPE, &previous, nullptr);
    forget_start_report();
}

// The descriptor the variable names, when it is an open pipe.
int named_pipe(const char* value) {
    if (!value || !*value) return -1;
    char* end = nullptr;
    errno = 0;
    const long fd = std::strtol(value, &end, 10);
    if (errno != 0 || *end != '\0' || fd < 3 || fd > 1 << 20) return -1;
    struct stat st;
    if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISFIFO(st.st_mode)) return -1;
    return static_cast<int>(fd);
}

} // namespace

void write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

void take() {
    if (const char* value = std::getenv(session_variable)) kept_session = value;
    ::unsetenv(session_variable);
    const int fd = named_pipe(std::getenv(start_report_variable));
    ::unsetenv(start_report_variable);
    if (fd < 0) return;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    report_fd = fd;
}

const std::string& session() {
    return kept_session;
}

void keep_session(const std::string& id) {
    kept_session = id;
}

void pass_session_on() {
    if (kept_session.empty())
        ::unsetenv(session_variable);
    else
        ::setenv(session_variable, kept_session.c_str(), 1);
}

bool start_report_pending() {
    return report_fd >= 0;
}

std::string started_text(const std::string& address, const std::string& fingerprint) {
    return "ready\n" + address + "\n" + fingerprint + "\n";
}

std::string failed_text(const std::string& text) {
    return "failed\n" + text;
}

void report_started(const std::string& address, const std::string& fingerprint) {
    send_report(started_text(address, fingerprint));
}

void report_failed(const std::string& text) {
    send_report(failed_text(text));
}

void forget_start_report() {
    if (report_fd >= 0) ::close(report_fd);
    report_fd = -1;
}

bool parse_report(const std::string& text, bool ended, start_outcome& outcome) {
    outcome = start_outcome();
    static const std::string ready = "ready\n", failed = "failed\n";
    if (text.compare(0, ready.size(), ready) == 0) {
        const size_t address_end = text.find('\n', ready.size());
        const size_t fingerprint_end =
            address_end == std::string::npos ? std::string::npos : text.find('\n', address_end + 1);
        if (fingerprint_end != std::string::npos) {
            outcome.started = true;
            outcome.address = text.substr(ready.size(), address_end - ready.size());
            outcome.fingerprint = text.substr(address_end + 1, fingerprint_end - address_end - 1);
            return true;
        }
    }
    if (!ended) return false;
    // The copy ended without saying it was up: whatever it did say is the
    // reason.
    if (text.compare(0, failed.size(), failed) == 0) outcome.failure = text.substr(failed.size());
    while (!outcome.failure.empty() && outcome.failure.back() == '\n') outcome.failure.pop_back();
    return true;
}

start_outcome start_in_background(const std::string& command) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw error(class_system, rep_again, sys_stable, supp_maybe)
            << "Unable to make a pipe for the web interface's start report: " << std::strerror(errno);
    // Only the write end goes to the copy.
    ::fcntl(fds[1], F_SETFD, 0);
    child_process::hand_on(fds[1]);
    ::setenv(start_report_variable, std::to_string(fds[1]).c_str(), 1);
    try {
        executeInBackground(command, nullptr);
    } catch (...) {
        ::unsetenv(start_report_variable);
        child_process::withdraw(fds[1]);
        ::close(fds[0]);
        ::close(fds[1]);
        throw;
    }
    ::unsetenv(start_report_variable);
    child_process::withdraw(fds[1]);
    ::close(fds[1]);

    start_outcome outcome;
    std::string text;
    bool ended = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(start_report_seconds);
    while (!parse_report(text, ended, outcome)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            outcome = start_outcome();
            outcome.failure = "The web interface did not report within " + std::to_string(start_report_seconds) +
                              " seconds that it had started.";
            break;
        }
        pollfd wait = {fds[0], POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) {
            outcome = start_outcome();
            outcome.failure = std::string("Unable to read the web interface's start report: ") + std::strerror(errno);
            break;
        }
        if (ready <= 0) continue;
        char chunk[4096];
        const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || text.size() >= max_report)
            ended = true;
        else
            text.append(chunk, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    return outcome;
}

} // namespace web_handover
