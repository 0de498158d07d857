#ifndef QV_UI_WEB_SESSION_WEB_SERVER_PROCESS_H
#define QV_UI_WEB_SESSION_WEB_SERVER_PROCESS_H

// The web server child of web mode: started, checked and announced when the
// object is made, stopped when it goes. A child that ends on its own while
// the object lives (a SIGTERM sent to it, a crash) ends the installer as a
// termination signal would: the interface never stays up without its server.
//
// The installer itself holds the port: it opens the listening sockets (or
// takes over the ones an older build handed over across its restart) and
// the child serves on its copies. A child stopped for a self-upgrade's
// restart leaves the sockets with the installer, which hands them on to the
// new build, so that the port never changes hands.

#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

class WebServerProcess {
public:
    // The web server's port.
    static const int port = 8447;

    // The child's work: serves the web interface on the port, with TLS from
    // the certificate file when its path is not empty, and never returns.
    // Once every listener is bound it writes "ready\n" to ready_fd and
    // closes it; a child that cannot serve ends without writing it.
    // The program's main sets it; while it is unset the child ends at once.
    typedef std::function<void(int port, const std::string& certificate, int ready_fd)> server_entry;
    static server_entry run_server;
    // Opens the listening sockets on every address at the port and returns
    // their descriptors (close-on-exec); throws `error` when the port
    // cannot be had. The program's main sets it; while it is unset the
    // installer holds no socket and the child opens its own.
    typedef std::function<std::vector<int>(int port)> listener_opener;
    static listener_opener open_listeners;
    // The listening sockets the installer holds, for the child to serve on.
    static const std::vector<int>& listeners();

    // Seconds the installer waits for the child to report that it listens;
    // 120. Only tests change it.
    static int ready_seconds;

    // Starts the child, then shows the address.
    WebServerProcess();
    // Stops the child with SIGTERM and waits for it, and closes the listening
    // sockets unless they are kept for the next build.
    ~WebServerProcess();
    WebServerProcess(const WebServerProcess&) = delete;
    WebServerProcess& operator=(const WebServerProcess&) = delete;

    // Forks the child; returns once the child reports that it listens.
    // Throws when the fork fails, or when the child ends or stays silent
    // for ready_seconds (the child is stopped then). The child dies with
    // the installer and holds none of the installer's descriptors but the
    // listening sockets. Throws, before any child is made, when the
    // listening sockets cannot be opened.
    void start();
    // Tells the operator the web interface's address and the certificate's
    // fingerprint (and opens the address in a browser when a display is
    // there and the operator did not refuse it).
    void showUrl();

    // The address: "https://" (or "http://" without a certificate), the
    // host name (a localhost name replaced by the machine's address), ":",
    // the port and "/".
    static std::string url();
    // The SHA-256 fingerprints of the web certificate (web_cert_fingerprints);
    // empty without one.
    static std::string fingerprint();

    // Whether the web interface has a one-time secret: in the environment
    // (WEB_SECRET), or taken from there by a server's start (which leaves
    // it to the server child alone).
    static bool secretSet();

    pid_t pid() const { return child; }

    // The listening sockets outlive this object: the installer is about to
    // replace itself with a new build, which serves on them.
    void keepListeners() { keep = true; }
    // Names them in the environment and leaves them open across exec: only
    // right before the replacement.
    static void passListenersOn();

private:
    pid_t child = -1;
    bool keep = false;
};

#endif
