#ifndef QV_APP_WEB_HANDOVER_H
#define QV_APP_WEB_HANDOVER_H

// What a run of the web interface takes over from the process that started
// it, and hands on to the next:
//  - the start report: the service mode starts the web interface as a
//    background copy of its run and waits on a pipe until the copy says
//    that its web server listens (its address and certificate fingerprint)
//    or why it could not start;
//  - the kept session: the browser session that drove an installer which
//    restarted itself after a self-upgrade; the new process's web server
//    takes it as logged in;
//  - the listening sockets: an installer that restarts itself after a
//    self-upgrade keeps the web interface's listening sockets open across
//    the exec, so the port is never free for anybody else to take; the new
//    build serves on them.
// All travel through the environment only to the process that needs them;
// a process takes them out of its environment at start-up, so that no
// program it runs inherits them.

#include <string>
#include <vector>

namespace web_handover {

// The environment variable that names the start report's descriptor.
extern const char* const start_report_variable;
// The environment variable of the kept session id.
extern const char* const session_variable;
// The environment variable that names the listening sockets' descriptors
// ("5" or "5,6"); only the self-upgrade's restart sets it.
extern const char* const listeners_variable;

// Seconds the service mode waits for the background copy's report; 300.
// Only tests change it.
extern int start_report_seconds;

// Writes the whole text to the descriptor; stops quietly at an error
// (a reader that has gone).
void write_all(int fd, const std::string& text);

// Takes them out of the environment: the kept session id into memory, the
// start report's descriptor (when it names a pipe) and the named
// descriptors that are listening TCP sockets marked close-on-exec; any
// other number named is left alone and never used.
// Called once at start-up, after any switch to a cached binary.
void take();

// Whether the descriptor is a listening TCP socket bound to every address
// (IPv4 or IPv6) at the port.
bool listens_on(int fd, int port);
// The listening sockets taken at start-up, when every one of them listens
// on every address at the port and together they take IPv4 connections
// (an IPv4 socket, or an IPv6 one that takes IPv4 too); otherwise none, and
// the ones taken are closed. Either way they are this caller's from now on.
std::vector<int> take_listeners(int port);
// Names the descriptors in this process's environment and leaves them open
// across exec: only right before the process replaces itself with a new
// build.
void pass_listeners_on(const std::vector<int>& fds);

// The kept session id; empty when there is none.
const std::string& session();
// Notes the id of the session that drives the interface now.
void keep_session(const std::string& id);
// Puts the kept session id into this process's environment: only right
// before the process replaces itself with a new build, or in the web server
// child.
void pass_session_on();

// Whether this process still owes its starter a report.
bool start_report_pending();
// Reports that the web interface is up: its address and the certificate's
// fingerprint (empty for plain HTTP). Nothing when no report is owed.
void report_started(const std::string& address, const std::string& fingerprint);
// Reports why the web interface could not start. Nothing when no report is
// owed.
void report_failed(const std::string& text);
// Closes the report's descriptor in a child that must not hold it.
void forget_start_report();

// The starter's side.
struct start_outcome {
    bool started = false;
    std::string address;
    std::string fingerprint;
    // Why it did not start; may be empty when the copy ended without a word.
    std::string failure;
};
// Runs `command` in the background (executeInBackground) with the report's
// descriptor in its environment and waits at most start_report_seconds for
// the report. Throws `error` when the pipe cannot be made or the command
// cannot be started.
start_outcome start_in_background(const std::string& command);

// The text of one report as written on the pipe, and the outcome read from
// a pipe's whole text (`ended`: the writer has closed it).
std::string started_text(const std::string& address, const std::string& fingerprint);
std::string failed_text(const std::string& text);
bool parse_report(const std::string& text, bool ended, start_outcome& outcome);

} // namespace web_handover

#endif
