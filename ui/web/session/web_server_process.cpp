#include "ui/web/session/web_server_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "app/reporter.h"
#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "system/execute.h"
#include "system/network_identity.h"
#include "system/options.h"
#include "system/utils.h"

WebServerProcess::server_entry WebServerProcess::run_server;
int WebServerProcess::start_seconds = 2;

namespace {

// The web server child's whole life: it never returns to the installer's
// code, so it can never carry on as a second installer.
[[noreturn]] void serve(const std::string& certificate) {
    // The installer's log file holds the installer's entries alone: the
    // child's own lines go to the console, its errors and warnings always,
    // the rest (a line for every request) in debug mode only.
    Log::leave_to_parent();
    // A console silenced on purpose stays silent.
    if (Log::console_level >= 0)
        Log::console_level = std::max(Log::console_level, Options::instance().debug ? 3 : 1);
    // The installer's handlers only record a termination request; the
    // child ends on these signals as any program does.
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) ::signal(signo, SIG_DFL);
    try {
        if (WebServerProcess::run_server) {
            WebServerProcess::run_server(WebServerProcess::port, certificate);
            Log(0) << "ERROR: the web server has stopped\n";
        } else {
            Log(0) << "ERROR: this build of the installer has no web server\n";
        }
    } catch (const error& e) {
        Log(0) << "ERROR: the web server failed: " << e.message();
    } catch (const std::exception& e) {
        Log(0) << "ERROR: the web server failed: " << e.what() << "\n";
    } catch (...) {
        Log(0) << "ERROR: the web server failed\n";
    }
    std::cout.flush();
    std::cerr.flush();
    ::_exit(1);
}

} // namespace

WebServerProcess::WebServerProcess() {
    start();
    showUrl();
}

WebServerProcess::~WebServerProcess() {
    if (child <= 0) return;
    ::kill(child, SIGTERM);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    Log(2) << "DEBUG: web server PID=" << child << " was stopped.\n";
}

void WebServerProcess::start() {
    const std::string certificate = Options::instance().sslCert;
    std::cout.flush();
    std::cerr.flush();
    const pid_t pid = ::fork();
    if (pid < 0) throw error() << "can't fork";
    if (pid == 0) serve(certificate);
    child = pid;
    Log(2) << "DEBUG: web server PID: " << pid << "\n";
    sleep_seconds(start_seconds);
    pid_t ended;
    while ((ended = ::waitpid(pid, nullptr, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (ended == pid) {
        child = -1;
        throw error(class_system, rep_again, sys_stable, supp_maybe) << "Can't start build-in web-server";
    }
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
    Log(0) << message_format("goto_webinterface_url") % address;
}
