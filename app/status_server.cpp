#include "app/status_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <ctime>
#include <iostream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "common/tinybind.h"
#include "messages/messages.h"
#include "system/lock.h"
#include "system/options.h"
#include "system/progress.h"

namespace {

const int status_server_lock = 1;  // held by the serving process
const int listen_backlog = 5;
const size_t read_piece = 32;
// A longer request is not a status request: it is dropped unanswered.
const size_t max_request = 64 * 1024;

const char* const answer_parse_error = "<error text=\"error parse request\" />";
const char* const answer_no_cookie = "<error text=\"not specified secure cookie in request\" />";
const char* const answer_wrong_cookie = "<error text=\"secure cookie don't match\" />";

// Written by the signal handlers, read by the server loop.
volatile sig_atomic_t stop_flag = 0;
volatile sig_atomic_t alarm_count = 0;
volatile sig_atomic_t alarm_limit = 20;

StatusServerTimes times;

// The signal mask the server waits under: SIGALRM and SIGTERM are blocked
// everywhere else, so neither can slip in between a look at the stop flag
// and the wait that follows it.
sigset_t wait_mask;
bool wait_mask_set = false;

long long now_ms() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits for `events` on `fd` until `deadline` (monotonic milliseconds).
// Returns poll's result; -1 with EINTR when a signal came first.
int wait_for(int fd, short events, long long deadline) {
    long long left = deadline - now_ms();
    if (left < 0) left = 0;
    struct pollfd p;
    p.fd = fd;
    p.events = events;
    p.revents = 0;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(left / 1000);
    ts.tv_nsec = static_cast<long>(left % 1000) * 1000000;
    return ::ppoll(&p, 1, &ts, wait_mask_set ? &wait_mask : nullptr);
}

std::string bounded(const char* text, size_t width) {
    return std::string(text, ::strnlen(text, width));
}

// Byte-for-byte equality whose time depends only on the length of the
// secret, never on where the first difference lies.
bool same_secret(const std::string& given, const std::string& secret) {
    unsigned char diff = given.size() == secret.size() ? 0 : 1;
    for (size_t i = 0; i < secret.size(); ++i) {
        const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        diff |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(secret[i]));
    }
    return diff == 0;
}

std::string read_request(int sock, long long deadline, bool* complete) {
    std::string request;
    if (complete) *complete = false;
    char piece[read_piece];
    for (;;) {
        if (request.size() > max_request || now_ms() >= deadline) return request;
        const int ready = wait_for(sock, POLLIN, deadline);
        if (ready < 0 && errno == EINTR) {
            if (stop_flag) return request;
            continue;
        }
        if (ready == 0) continue;  // the deadline is looked at above
        ssize_t n = ready < 0 ? -1 : ::recv(sock, piece, sizeof piece, MSG_DONTWAIT);
        if (n == 0) break;
        if (n < 0) {
            const int err = errno;
            if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) continue;
            std::cerr << "ERROR reading from socket: " << std::strerror(err) << std::endl;
            break;
        }
        request.append(piece, static_cast<size_t>(n));
    }
    if (complete) *complete = true;
    return request;
}

// Failures that one connection's peer causes: they end that connection only.
bool peer_failure(int err) {
    switch (err) {
    case EPIPE:
    case ECONNRESET:
    case ETIMEDOUT:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
        return true;
    default:
        return false;
    }
}

// The answer to one request; `remote` tells that the peer is not on the
// loopback network. Empty when the request gets no answer: a remote peer
// while the record has no cookie (a later run without a cookie cannot open
// the run's progress to the network that way).
std::string make_answer(const std::string& request, bool checkCookie, bool remote) {
    StatusShm shm;
    const status_record_t& record = *shm.record();
    const std::string cookie = bounded(record.secure_cookie, sizeof record.secure_cookie);
    if (remote && cookie.empty()) return std::string();
    const std::string refused = statusRequestError(request, checkCookie ? cookie : std::string());
    if (!refused.empty()) return refused;
    const TiXmlElement progress = makeStatusProgress(record);
    if (record.finished) stop_flag = 1;
    std::ostringstream out;
    out << progress;
    return out.str();
}

// The server's failure: the text and the system's reason, no classification.
[[noreturn]] void fail_with_errno(const char* what) {
    const int err = errno;
    throw error() << what << std::strerror(err);
}

// The write end of the pipe on which the server process tells the run
// whether it listens; -1 once told.
int ready_fd = -1;
const char* const ready_word = "OK";
// How long the run waits to hear whether the server listens.
const int readiness_ms = 5000;

void tell_readiness(const std::string& word) {
    if (ready_fd < 0) return;
    size_t done = 0;
    while (done < word.size()) {
        const ssize_t n = ::write(ready_fd, word.data() + done, word.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(ready_fd);
    ready_fd = -1;
}

// What the server process told, read until it closed the pipe or the
// waiting time ran out.
std::string read_readiness(int fd) {
    std::string word;
    const long long deadline = now_ms() + readiness_ms;
    for (;;) {
        const long long left = deadline - now_ms();
        if (left <= 0) return word.empty() ? "no word from the server process in time" : word;
        struct pollfd p;
        p.fd = fd;
        p.events = POLLIN;
        p.revents = 0;
        const int got = ::poll(&p, 1, static_cast<int>(left));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) continue;
        char piece[256];
        const ssize_t n = ::read(fd, piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return word;
        word.append(piece, static_cast<size_t>(n));
        if (word.size() > 4096) return word;
    }
}

bool is_loopback(const struct sockaddr_in& peer) {
    return (ntohl(peer.sin_addr.s_addr) >> 24) == 127;
}

// Connections served side by side: at most this many at once, and at most
// `max_per_peer` from one address, so that a peer holding idle connections
// cannot keep the others waiting.
const size_t max_connections = 32;
const size_t max_per_peer = 4;

// One connection between its accept and its close.
struct Connection {
    int fd;
    uint32_t peer;
    bool remote;
    long long deadline;  // the whole exchange ends by then
    long long quiet;     // a connection silent until then is dropped
    std::string request;
    std::string answer;  // being written once the request is complete
    size_t sent = 0;
};

// Reads what the peer has sent. False when the connection is over: closed
// by the peer before it completed a request, too long, or failed.
bool take_input(Connection& c) {
    char piece[read_piece];
    for (;;) {
        const ssize_t n = ::recv(c.fd, piece, sizeof piece, MSG_DONTWAIT);
        if (n > 0) {
            c.request.append(piece, static_cast<size_t>(n));
            c.quiet = std::min(c.deadline, now_ms() + times.idle_ms);
            if (c.request.size() > max_request) return false;
            continue;
        }
        if (n == 0) {
            c.answer = make_answer(c.request, true, c.remote);
            return !c.answer.empty();
        }
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) return true;
        std::cerr << "ERROR reading from socket: " << std::strerror(err) << std::endl;
        return false;
    }
}

// Writes what the socket takes of the answer. False when the connection is
// over: the answer is out, or the peer went.
bool give_output(Connection& c) {
    while (c.sent < c.answer.size()) {
        const ssize_t n = ::send(c.fd, c.answer.data() + c.sent, c.answer.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.sent += static_cast<size_t>(n);
            continue;
        }
        const int err = errno;
        if (n < 0 && err == EINTR) continue;
        if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) return true;
        if (n < 0 && !peer_failure(err)) throw error() << "ERROR writing to socket: " << std::strerror(err);
        std::cerr << "ERROR writing to socket: " << std::strerror(n < 0 ? err : EPIPE) << std::endl;
        return false;
    }
    return false;
}

// Takes the waiting connections. A remote peer while the run has no cookie
// is closed at once, before reading anything. A peer at its share makes
// room by losing its oldest connection that has not completed a request,
// so idle connections cannot keep that peer's next request out; when all
// of them are being answered the new one is closed.
void accept_connections(int sock, std::vector<Connection>& open) {
    while (open.size() < max_connections) {
        struct sockaddr_in peer;
        socklen_t length = sizeof peer;
        const int conn =
            ::accept4(sock, reinterpret_cast<struct sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (conn < 0) {
            const int err = errno;
            if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK || peer_failure(err)) return;
            throw error() << "ERROR on accept: " << std::strerror(err);
        }
        const bool remote = !is_loopback(peer);
        bool refused = false;
        if (remote) {
            StatusShm shm;
            refused = shm.record()->secure_cookie[0] == '\0';
        }
        size_t from_peer = 0;
        for (const Connection& c : open)
            if (c.peer == peer.sin_addr.s_addr) ++from_peer;
        if (!refused && from_peer >= max_per_peer) {
            refused = true;
            for (auto it = open.begin(); it != open.end(); ++it) {
                if (it->peer != peer.sin_addr.s_addr || !it->answer.empty()) continue;
                ::close(it->fd);
                open.erase(it);
                refused = false;
                break;
            }
        }
        if (refused) {
            ::close(conn);
            continue;
        }
        const long long now = now_ms();
        Connection c;
        c.fd = conn;
        c.peer = peer.sin_addr.s_addr;
        c.remote = remote;
        c.deadline = now + times.request_ms;
        c.quiet = std::min(c.deadline, now + times.idle_ms);
        open.push_back(c);
    }
}

void close_all(std::vector<Connection>& open) {
    for (const Connection& c : open) ::close(c.fd);
    open.clear();
}

// One round of the server: waits for the listening socket, the open
// connections or the first of their time limits, then serves what is ready.
void serve_round(int sock, std::vector<Connection>& open) {
    std::vector<struct pollfd> waits;
    waits.reserve(open.size() + 1);
    long long wake = now_ms() + 3600 * 1000LL;
    for (const Connection& c : open) {
        struct pollfd p;
        p.fd = c.fd;
        p.events = c.answer.empty() ? POLLIN : POLLOUT;
        p.revents = 0;
        waits.push_back(p);
        wake = std::min(wake, c.answer.empty() ? c.quiet : c.deadline);
    }
    struct pollfd listening;
    listening.fd = open.size() < max_connections ? sock : -1;
    listening.events = POLLIN;
    listening.revents = 0;
    waits.push_back(listening);

    long long left = std::max(0LL, wake - now_ms());
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(left / 1000);
    ts.tv_nsec = static_cast<long>(left % 1000) * 1000000;
    const int ready = ::ppoll(waits.data(), waits.size(), &ts, wait_mask_set ? &wait_mask : nullptr);
    if (ready < 0) {
        if (errno == EINTR) return;
        fail_with_errno("ERROR on accept: ");
    }

    std::vector<Connection> kept;
    kept.reserve(open.size());
    const long long now = now_ms();
    for (size_t i = 0; i < open.size(); ++i) {
        Connection& c = open[i];
        bool alive = true;
        try {
            if (c.answer.empty()) {
                if (waits[i].revents) alive = take_input(c);
                if (alive && !c.answer.empty()) alive = give_output(c);
                else if (alive && now >= c.quiet) alive = false;
            } else {
                alive = give_output(c);
                if (alive && now >= c.deadline) alive = false;
            }
        } catch (...) {
            for (size_t j = i; j < open.size(); ++j) ::close(open[j].fd);
            open.swap(kept);
            throw;
        }
        if (alive)
            kept.push_back(c);
        else
            ::close(c.fd);
    }
    open.swap(kept);
    if (waits.back().revents) accept_connections(sock, open);
}

void set_handler(int signo, void (*handler)(int)) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(signo, &sa, nullptr);
}

void start_alarms() {
    struct itimerval timer;
    timer.it_value.tv_sec = times.first_alarm_ms / 1000;
    timer.it_value.tv_usec = (times.first_alarm_ms % 1000) * 1000;
    timer.it_interval.tv_sec = times.alarm_period_ms / 1000;
    timer.it_interval.tv_usec = (times.alarm_period_ms % 1000) * 1000;
    ::setitimer(ITIMER_REAL, &timer, nullptr);
}

// The record stays: the run's outcome is read from it until the next run
// starts.
[[noreturn]] void stop_server() {
    ::_exit(0);
}

} // namespace

void onStatusServerAlarm(int) {
    // The timer repeats by itself: the first alarm, then one every period.
    const sig_atomic_t taken = alarm_count;
    alarm_count = taken + 1;
    if (taken > alarm_limit) stop_flag = 1;
}

void onStatusServerTerm(int) {
    stop_flag = 1;
}

std::string statusRequestError(const std::string& request, const std::string& cookie) {
    TiXmlDocument document;
    bool parsed = false;
    try {
        parsed = tinybind::parseChecked(document, request);
    } catch (const tinybind::err&) {
        parsed = false;
    }
    if (!parsed) return answer_parse_error;
    if (cookie.empty()) return std::string();
    const TiXmlElement* first = document.FirstChildElement();
    const std::string* given = first ? first->Attribute(std::string("cookie")) : nullptr;
    if (!given) return answer_no_cookie;
    if (!same_secret(*given, cookie)) return answer_wrong_cookie;
    return std::string();
}

TiXmlElement makeStatusProgress(const status_record_t& record) {
    TiXmlElement progress("progress");
    if (record.finished) progress.SetAttribute("finished", "true");
    if (record.failed) {
        progress.SetAttribute("failed", "true");
        TiXmlElement failure("error");
        failure.InsertEndChild(TiXmlText(bounded(record.error_text, sizeof record.error_text)));
        progress.InsertEndChild(failure);
    }
    TiXmlElement stage("stage");
    stage.SetAttribute("stage", std::to_string(record.stage));
    stage.SetAttribute("stage_n", std::to_string(record.stage_n));
    stage.SetAttribute("id", bounded(record.stage_id, sizeof record.stage_id));
    stage.SetAttribute("title", bounded(record.stage_title, sizeof record.stage_title));
    progress.InsertEndChild(stage);
    TiXmlElement step("step");
    step.SetAttribute("step", std::to_string(record.step));
    step.SetAttribute("step_n", std::to_string(record.step_n));
    step.SetAttribute("id", bounded(record.step_id, sizeof record.step_id));
    step.SetAttribute("title", bounded(record.step_title, sizeof record.step_title));
    progress.InsertEndChild(step);
    return progress;
}

std::string readStatusRequest(int sock, bool* complete) {
    return read_request(sock, now_ms() + times.request_ms, complete);
}

std::string makeStatusAnswer(const std::string& request, bool checkCookie) {
    return make_answer(request, checkCookie, false);
}

void stopStatusServer() {
    const int holder = Lock::test(status_server_lock);
    if (holder > 0) ::kill(holder, SIGTERM);
}

void startStatusServer() {
    Progress().setSecureCookie(Options::instance().statusCookie);

    const int holder = Lock::test(status_server_lock);
    if (holder != 0) {
        Log(2) << "Server for reporting status is already running: pid=" << holder << std::endl;
        return;
    }

    // The server tells through this pipe whether it listens: "OK", or the
    // text of its failure. The run says so when the server cannot listen
    // (another process on the port) instead of reporting it started.
    int ready[2] = {-1, -1};
    if (::pipe2(ready, O_CLOEXEC) != 0) ready[0] = ready[1] = -1;
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int err = errno;
        if (ready[0] >= 0) {
            ::close(ready[0]);
            ::close(ready[1]);
        }
        Log(2) << "Can't run server for reporting status: fork fails: " << std::strerror(err) << std::endl;
        throw error(class_system, rep_none, sys_stable, supp_maybe)
            << Messages::get("err_start_remote_monitor_server");
    }
    if (pid > 0) {
        if (ready[1] >= 0) ::close(ready[1]);
        const std::string word = ready[0] >= 0 ? read_readiness(ready[0]) : std::string(ready_word);
        if (ready[0] >= 0) ::close(ready[0]);
        if (word == ready_word) {
            Log(2) << "Server for reporting status run OK: pid=" << pid << std::endl;
        } else {
            std::string reason = word.empty() ? std::string("the server process ended without listening") : word;
            while (!reason.empty() && reason.back() == '\n') reason.pop_back();
            Log(0) << "Warning: Server for reporting status is not running: " << reason << std::endl;
        }
        return;
    }

    // The child never returns into the run and never flushes or destroys
    // what it copied from it: it ends through _exit on every path. It
    // outlives the run, and the run's log file holds the run's entries
    // alone: its own lines stay out of it.
    Log::leave_to_parent();
    if (ready[0] >= 0) ::close(ready[0]);
    ready_fd = ready[1];
    std::string text;
    try {
        runStatusServer();
    } catch (const error& e) {
        text = e.message();
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
    }
    if (text.empty()) {
        std::cerr << "Unknown error in Status reporting server" << std::endl;
        text = "Unknown error in Status reporting server";
    } else {
        if (text.back() != '\n') text += '\n';
        std::cerr << "Error in Status reporting server: " << text << std::flush;
    }
    tell_readiness(text);
    ::_exit(1);
}

void runStatusServer() {
    if (::daemon(0, 0) != 0) fail_with_errno("ERROR detaching: ");

    Lock serving(status_server_lock, false);

    // Without a cookie the progress (and a failure text) would be open to
    // anyone on the network: the server then listens on loopback only.
    bool everywhere;
    {
        StatusShm shm;
        everywhere = shm.record()->secure_cookie[0] != '\0';
    }

    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sock < 0) fail_with_errno("ERROR opening socket: ");
    // The server closes each connection first; without this a new server
    // could not bind while the last answered connection waits out its time.
    const int one = 1;
    struct sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(status_server_port);
    address.sin_addr.s_addr = htonl(everywhere ? INADDR_ANY : INADDR_LOOPBACK);
    if (::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(sock, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0)
        fail_with_errno("ERROR on binding: ");
    if (::listen(sock, listen_backlog) != 0) fail_with_errno("ERROR listen on socket: ");
    tell_readiness(ready_word);

    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGALRM);
    sigaddset(&handled, SIGTERM);
    sigset_t previous;
    ::sigprocmask(SIG_BLOCK, &handled, &previous);
    wait_mask = previous;
    sigdelset(&wait_mask, SIGALRM);
    sigdelset(&wait_mask, SIGTERM);
    wait_mask_set = true;

    set_handler(SIGALRM, onStatusServerAlarm);
    set_handler(SIGTERM, onStatusServerTerm);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
    // A client that leaves before its answer must not end the server.
    ::signal(SIGPIPE, SIG_IGN);
    stop_flag = 0;
    alarm_count = 0;
    alarm_limit = times.alarm_limit;
    start_alarms();

    std::vector<Connection> open;
    for (;;) {
        if (stop_flag) {
            close_all(open);
            stop_server();
        }
        try {
            serve_round(sock, open);
        } catch (...) {
            close_all(open);
            throw;
        }
    }
}

namespace status_server_testing {

void setTimes(const StatusServerTimes& t) {
    times = t;
}

} // namespace status_server_testing
