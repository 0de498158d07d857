#ifndef QV_APP_STATUS_SERVER_H
#define QV_APP_STATUS_SERVER_H

#include <string>

#include <tinyxml.h>

struct status_record_t;

// The status server: a process of its own that answers each TCP connection
// on port 10108 with one XML element describing the progress of the
// command-line run, read from the shared-memory status record. When the run
// has a status cookie every request must present it; without one the server
// listens on the loopback address only, and a remote peer is refused at
// once. Connections are served side by side: one silent for about a second
// is dropped, and one address holds only a few at a time. The run learns
// whether the server listens and says so when it does not. It holds lock 1
// while it lives,
// stops on SIGTERM, after answering about a finished run, or when its
// lifetime (about 21 minutes) is over.

// The TCP port of the server.
const int status_server_port = 10108;

// Stores the run's status cookie in the record and, unless a server is
// already running, forks one. Returns in the run's process; a failed fork
// throws an `error`.
void startStatusServer();

// The body of the server process: detaches, listens and answers until it is
// stopped, then ends the process with status 0. Fails with an `error`.
// Never returns normally.
[[noreturn]] void runStatusServer();

// The request on a connected socket: everything the client sent until it
// closed its sending side. A request that is not complete within the
// request time, grows above the request size limit or is cut short by a
// stop of the server leaves `complete` false (when given): such a
// connection is closed without an answer.
std::string readStatusRequest(int sock, bool* complete = nullptr);

// The answer element, in its stream form, to a request; with `checkCookie`
// a request must carry the record's cookie when the record has one. An
// answer about a finished run makes the server stop after it.
std::string makeStatusAnswer(const std::string& request, bool checkCookie);

// The error answer to a request when the run's cookie is `cookie` (empty:
// none is asked for), or the empty text when the request may see the
// progress.
std::string statusRequestError(const std::string& request, const std::string& cookie);

// The `progress` element of the record, as the server and the status query
// print it.
TiXmlElement makeStatusProgress(const status_record_t& record);

// Sends SIGTERM to the process that holds lock 1, when one does.
void stopStatusServer();

// The server's SIGALRM and SIGTERM handlers.
void onStatusServerAlarm(int signo);
void onStatusServerTerm(int signo);

// The server's times. Production uses the defaults; tests shorten them.
struct StatusServerTimes {
    int first_alarm_ms = 3000;    // the first alarm after the start
    int alarm_period_ms = 60000;  // every later alarm
    int alarm_limit = 20;         // the server stops at the alarm after this count
    int request_ms = 10000;       // a connection's time from accept to its answer
    int idle_ms = 1000;           // a connection silent this long is dropped
};

namespace status_server_testing {
// For tests only: the times of servers started from now on.
void setTimes(const StatusServerTimes& times);
} // namespace status_server_testing

#endif
