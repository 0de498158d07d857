/*
 * Passes three things between processes through environment variables and inherited descriptors: a
 * start report sent over a pipe, a browser session id, and listening TCP sockets. On the receiving
 * side, take() must run first: it moves the values from the environment into the variables below,
 * which the later calls read or empty. Before an exec, pass_session_on() and pass_listeners_on()
 * put them back into the environment. On the starting side, start_in_background() makes the pipe,
 * runs the command and feeds what it reads to parse_report() until that gives an outcome or the
 * time is up.
 */
#include "app/web_handover.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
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
const char* const listeners_variable = "VC_WEB_UI_LISTEN_FDS";
int start_report_seconds = 300;

namespace {

std::string kept_session;
// Negative while no report is owed; take() sets it, and forget_start_report() closes it and resets
// it.
int report_fd = -1;
// The listening sockets taken from the environment, not yet claimed.
std::vector<int> taken_listeners;

// The longest report read; a failure's text is cut there.
const size_t max_report = 64 * 1024;

// Sends at most one report: the descriptor is closed afterwards, so a later call returns at once.
// Closing also matters to the reader, because parse_report() accepts a failure only once the pipe
// has ended.
void send_report(const std::string& text) {
    if (report_fd < 0) return;
    // A starter that has gone must not end this run with SIGPIPE.
    struct sigaction ignore, previous;
    std::memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &previous);
    // With SIGPIPE ignored, a write to a pipe without a reader fails with EPIPE, and write_all()
    // just returns.
    write_all(report_fd, text);
    ::sigaction(SIGPIPE, &previous, nullptr);
    forget_start_report();
}

// The descriptor number `text` names from `at` on, up to `stop` (a
// character or the end); -1 unless it is a plain decimal past the standard
// three. `at` moves past the number.
int descriptor_number(const std::string& text, size_t& at, char stop) {
    // Without a further `stop`, find() gives npos and min() turns that into the text's end. For
    // "5,6" the first call reads "5" and leaves `at` at 2; the second reads "6" and leaves it at
    // 4, past the end, which stops the caller's loop.
    const size_t end = std::min(text.find(stop, at), text.size());
    const std::string word = text.substr(at, end - at);
    at = end + 1;
    // The digit check also refuses signs and blanks, which strtol would accept, and seven digits
    // cannot overflow a long.
    if (word.empty() || word.size() > 7 || word.find_first_not_of("0123456789") != std::string::npos) return -1;
    const long fd = std::strtol(word.c_str(), nullptr, 10);
    return fd < 3 || fd > 1 << 20 ? -1 : static_cast<int>(fd);
}

// The descriptor the variable names, when it is an open pipe.
int named_pipe(const char* value) {
    if (!value) return -1;
    size_t at = 0;
    // A C string holds no inner '\0', so the whole value must be one number; "5,6" is refused
    // here.
    const int fd = descriptor_number(value, at, '\0');
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return -1;
    return fd;
}

int socket_option(int fd, int name) {
    // A failed query gives -1, which equals none of the values listening_tcp() compares with.
    int value = -1;
    socklen_t length = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, name, &value, &length) != 0) return -1;
    return value;
}

// Whether the descriptor is a listening TCP socket of IPv4 or IPv6; its
// bound address in `address`.
bool listening_tcp(int fd, sockaddr_storage& address) {
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    if (socket_option(fd, SO_TYPE) != SOCK_STREAM || socket_option(fd, SO_PROTOCOL) != IPPROTO_TCP ||
        socket_option(fd, SO_ACCEPTCONN) != 1)
        return false;
    socklen_t length = sizeof address;
    std::memset(&address, 0, sizeof address);
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
           (address.ss_family == AF_INET || address.ss_family == AF_INET6);
}

// Expects an address filled by listening_tcp(), which lets through just the two IP families;
// whatever is not IPv4 is read as IPv6 here.
bool bound_to_every_address(const sockaddr_storage& address, int port) {
    if (address.ss_family == AF_INET) {
        const sockaddr_in& v4 = reinterpret_cast<const sockaddr_in&>(address);
        return v4.sin_addr.s_addr == htonl(INADDR_ANY) && ntohs(v4.sin_port) == port;
    }
    const sockaddr_in6& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    return IN6_IS_ADDR_UNSPECIFIED(&v6.sin6_addr) && ntohs(v6.sin6_port) == port;
}

// Whether a listening socket of IPv6 takes IPv4 connections too.
bool takes_ipv4(int fd, const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) return true;
    // Starts as 1, and a failed query gives false, so a socket counts as taking IPv4 only when the
    // system says so.
    int only = 1;
    socklen_t length = sizeof only;
    return ::getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, &length) == 0 && only == 0;
}

// Takes the listening sockets the variable names: each one that is a
// listening TCP socket, marked close-on-exec.
void take_named_listeners(const char* value) {
    taken_listeners.clear();
    if (!value) return;
    const std::string text = value;
    bool refused = false;
    // Reads until four sockets are held; names after that are not looked at. descriptor_number()
    // moves `at` on even for a refused word, so the loop ends.
    for (size_t at = 0; at < text.size() && taken_listeners.size() < 4;) {
        const int fd = descriptor_number(text, at, ',');
        sockaddr_storage address;
        // The repeat check keeps a number named twice from being stored, and later closed, twice.
        if (!listening_tcp(fd, address) ||
            std::find(taken_listeners.begin(), taken_listeners.end(), fd) != taken_listeners.end()) {
            refused = true;
            continue;
        }
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        taken_listeners.push_back(fd);
    }
    if (refused)
        Log(1) << "Warning: " << listeners_variable << " names descriptors that are no listening TCP sockets: " << text
               << "; they are not used.\n";
}

} // namespace

void write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // A signal that arrives before anything is written is no failure, so the same part is
        // tried again; short writes continue from `done`.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

void take() {
    // The value is copied before unsetenv, since the pointer from getenv need not stay valid after
    // it.
    if (const char* value = std::getenv(session_variable)) kept_session = value;
    ::unsetenv(session_variable);
    take_named_listeners(std::getenv(listeners_variable));
    ::unsetenv(listeners_variable);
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

bool listens_on(int fd, int port) {
    sockaddr_storage address;
    return listening_tcp(fd, address) && bound_to_every_address(address, port);
}

std::vector<int> take_listeners(int port) {
    std::vector<int> fds;
    // The swap empties the shared list, so a second call finds nothing and cannot close sockets
    // the first caller now owns.
    fds.swap(taken_listeners);
    bool all = !fds.empty(), ipv4 = false;
    for (int fd : fds) {
        sockaddr_storage address;
        // Once one socket fails, `all` stays false and the later ones are not examined.
        // takes_ipv4() therefore sees only an address that listening_tcp() has filled.
        all = all && listening_tcp(fd, address) && bound_to_every_address(address, port);
        ipv4 = ipv4 || (all && takes_ipv4(fd, address));
    }
    if (all && ipv4) return fds;
    if (!fds.empty())
        Log(1) << "Warning: the web interface's listening sockets handed over do not listen on every address at port "
               << port << "; they are not used.\n";
    for (int fd : fds) ::close(fd);
    return std::vector<int>();
}

void pass_listeners_on(const std::vector<int>& fds) {
    std::string names;
    for (int fd : fds) {
        const int flags = ::fcntl(fd, F_GETFD);
        // A socket that would not survive the exec is left out of the names, so the new process is
        // not told of a closed descriptor.
        if (flags < 0 || ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) != 0) continue;
        names += (names.empty() ? "" : ",") + std::to_string(fd);
    }
    if (names.empty())
        ::unsetenv(listeners_variable);
    else
        ::setenv(listeners_variable, names.c_str(), 1);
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

// Returns false while more text is needed. For "ready\nhost:1\nab\n" the address starts at 6 and
// ends at 12, and the fingerprint takes the two characters from 13. The newline after the
// fingerprint is required, so a half-read one is never taken as complete; an empty one is valid.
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
    // A failure text has no end mark, so only the closed pipe shows that it is whole. A ready
    // report cut short ends here too, with `started` false and no reason.
    if (!ended) return false;
    // The copy ended without saying it was up: whatever it did say is the
    // reason.
    if (text.compare(0, failed.size(), failed) == 0) outcome.failure = text.substr(failed.size());
    while (!outcome.failure.empty() && outcome.failure.back() == '\n') outcome.failure.pop_back();
    return true;
}

start_outcome start_in_background(const std::string& command) {
    int fds[2];
    // Both ends start close-on-exec, so the read end does not reach the started command.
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
    // This process must give up its own write end, or read() would never see the end of the pipe
    // when the copy exits.
    child_process::withdraw(fds[1]);
    ::close(fds[1]);

    start_outcome outcome;
    std::string text;
    bool ended = false;
    // The steady clock keeps the limit unaffected by changes to the system time.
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
        // Waits at most a second at a time; a timeout or a signal goes round the loop, where the
        // time left is worked out again.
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
        // End of file, a read error or a full buffer counts as the end, and the next
        // parse_report() call then settles the outcome. The size is checked before appending, so
        // the text may pass max_report by less than one chunk.
        if (n <= 0 || text.size() >= max_report)
            ended = true;
        else
            text.append(chunk, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    // After a timeout the command is not stopped here; a report it sends later finds no reader.
    return outcome;
}

} // namespace web_handover
