#ifndef QV_UI_WEB_SESSION_WEB_SERVER_PROCESS_H
#define QV_UI_WEB_SESSION_WEB_SERVER_PROCESS_H

// The web server child of web mode: started, checked and announced when the
// object is made, stopped when it goes.

#include <functional>
#include <string>

#include <sys/types.h>

class WebServerProcess {
public:
    // The web server's port.
    static const int port = 8447;

    // The child's work: serves the web interface on the port, with TLS from
    // the certificate file when its path is not empty, and never returns.
    // The program's main sets it; while it is unset the child ends at once.
    typedef std::function<void(int port, const std::string& certificate)> server_entry;
    static server_entry run_server;

    // Seconds the child must survive before it counts as started; 2. Only
    // tests change it.
    static int start_seconds;

    // Starts the child, then shows the address.
    WebServerProcess();
    // Stops the child with SIGTERM and waits for it.
    ~WebServerProcess();
    WebServerProcess(const WebServerProcess&) = delete;
    WebServerProcess& operator=(const WebServerProcess&) = delete;

    // Forks the child; returns once it has run for start_seconds. Throws
    // when the fork fails or the child has already ended.
    void start();
    // Tells the operator the web interface's address (and opens it in a
    // browser when a display is there and the operator did not refuse it).
    void showUrl();

    // The address: "https://" (or "http://" without a certificate), the
    // host name (a localhost name replaced by the machine's address), ":",
    // the port and "/".
    static std::string url();

    pid_t pid() const { return child; }

private:
    pid_t child = -1;
};

#endif
