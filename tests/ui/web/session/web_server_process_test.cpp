// The web server launcher, with stand-ins for the web server child and for
// xdg-open, in namespaces of the test's own.

#include "ui/web/session/web_server_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/reporter.h"
#include "app/web_handover.h"
#include "common/log.h"
#include "messages/messages.h"
#include "system/certificate.h"
#include "system/execute.h"
#include "system/network_identity.h"
#include "system/options.h"
#include "system/progress.h"
#include "system/utils.h"
#include "tests/support/patience.h"
#include "tests/support/test_support.h"
#include "ui/web/session/web_ui_transport.h"

namespace {
namespace web_server_process_test {

using testsupport::contains;

namespace {

// Runs the body in namespaces of its own, with HOME on a scratch directory
// (the options read nothing of the machine's) and the log kept in memory.
void isolated(const std::function<void(const std::string& scratch)>& body) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    testsupport::TempDir dir;
    const int status = testsupport::run_isolated([&] {
        // A child that is never stopped hangs the launcher's deletion: the
        // test fails instead.
        ::alarm(testsupport::patience_seconds);
        set_env("HOME", dir.path());
        ::unsetenv("DISPLAY");
        Log::file_level = 3;
        Log::console_level = -1;
        body(dir.path());
    });
    if (status == 77) GTEST_SKIP() << "no namespaces here";
    EXPECT_EQ(status, 0);
}

std::string log_text() {
    return Log::pending.str();
}

// Tells the installer that the server listens.
void report_ready(int ready_fd) {
    CHILD_ASSERT(::write(ready_fd, "ready\n", 6) == 6);
    ::close(ready_fd);
}

// A web server that stays until it is stopped, noting its port and
// certificate; it runs with the installer's signal handlers in place, as
// the real child does.
void staying_server(int port, const std::string& certificate, int ready_fd) {
    testsupport::write_file("/tmp/server", std::to_string(port) + " '" + certificate + "'\n");
    report_ready(ready_fd);
    for (;;) ::pause();
}

void record_termination(int signo) {
    requestTermination(signo);
}

bool alive(pid_t pid) {
    return ::waitpid(pid, nullptr, WNOHANG) == 0;
}

// The host name of a UTS namespace of its own.
void set_host_name(const std::string& name) {
    static bool unshared = false;
    if (!unshared) CHILD_ASSERT(::unshare(CLONE_NEWUTS) == 0);
    unshared = true;
    CHILD_ASSERT(::sethostname(name.data(), name.size()) == 0);
}

// A launcher made, or why it was not: the error's message and classification.
struct Start {
    std::unique_ptr<WebServerProcess> server;
    std::string message;
    std::vector<int> classification;
};

Start start_server() {
    Start start;
    try {
        start.server.reset(new WebServerProcess);
    } catch (const error& e) {
        start.message = e.message();
        start.classification = {e.e_class, e.e_rep, e.e_sys, e.e_supp};
    }
    return start;
}

} // namespace

// A child that does not report that it listens makes the start fail with
// its reason; it is stopped and reaped, and it never returns into the
// installer. The wait for a silent child is bounded by the setting.
TEST(WebServerLauncher, ChildThatDoesNotComeUp) {
    struct {
        const char* name;
        WebServerProcess::server_entry entry;
        const char* reason;
    } cases[] = {
        {"no web server in this build", nullptr, "this build of the installer has no web server\n"},
        {"a web server that returns", [](int, const std::string&, int) {}, "the web server has stopped\n"},
        {"a web server that fails",
         [](int, const std::string&, int) { throw error(class_system) << "Can't listen on port 8447\n"; },
         "the web server failed: Can't listen on port 8447\n"},
        {"a web server that fails after closing its report",
         [](int, const std::string&, int ready_fd) {
             ::close(ready_fd);
             throw std::runtime_error("no certificate");
         },
         "the web server failed: no certificate\n"},
        {"a web server that stays silent", [](int, const std::string&, int) { for (;;) ::pause(); },
         "the web server did not report within 1 seconds that it listens\n"},
        {"a web server that says something else",
         [](int, const std::string&, int ready_fd) {
             CHILD_ASSERT(::write(ready_fd, "listening\n", 10) == 10);
             for (;;) ::pause();
         },
         "the web server did not report within 1 seconds that it listens\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        isolated([&](const std::string&) {
            WebServerProcess::ready_seconds = 1;
            WebServerProcess::run_server = c.entry;
            // The child writes its log lines to the console.
            testsupport::TempDir dir;
            Log::console_level = 0;
            const std::string errors = dir.file("stderr");
            std::fflush(stderr);
            const int saved = ::dup(2);
            CHILD_ASSERT(std::freopen(errors.c_str(), "w", stderr) != nullptr);
            const Start start = start_server();
            std::fflush(stderr);
            ::dup2(saved, 2);
            Log::console_level = -1;
            EXPECT_EQ(start.server, nullptr);
            EXPECT_EQ(start.message, std::string("Can't start build-in web-server\n") + c.reason);
            EXPECT_EQ(start.classification, std::vector<int>({4, 2, 1, 2}));
            // Reaped: no child is left.
            EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
            EXPECT_EQ(errno, ECHILD);
            // The child's own console line, where it knew why.
            if (!contains(c.reason, "did not report")) {
                EXPECT_TRUE(contains(testsupport::read_file(errors), std::string("ERROR: ") + c.reason))
                    << testsupport::read_file(errors);
            }
            // The installer went on alone: the address was never shown.
            EXPECT_FALSE(contains(log_text(), "Please visit"));
        });
    }
}

// A child that stays: the address is shown once it listens, with the
// certificate's SHA-256 fingerprint as openssl computes it; the child gets
// the port and the certificate, and deleting the launcher stops it with
// SIGTERM, though the installer's handler for that signal is in place.
TEST(WebServerLauncher, StartShowAndStop) {
    struct {
        const char* name;
        const char* scheme;
    } cases[] = {
        {"velocamp.pem", "https://"},
        {"", "http://"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scheme);
        isolated([&](const std::string& scratch) {
            struct sigaction action;
            std::memset(&action, 0, sizeof action);
            action.sa_handler = record_termination;
            sigemptyset(&action.sa_mask);
            ::sigaction(SIGTERM, &action, nullptr);
            const std::string certificate = *c.name ? scratch + "/" + c.name : std::string();
            std::string fingerprint;
            if (!certificate.empty()) {
                generate_ssl_cert(certificate);
                const std::string printed = testsupport::shell("openssl x509 -noout -fingerprint -sha256 -in " +
                                                               shell_quote(certificate));
                const size_t eq = printed.find('=');
                CHILD_ASSERT(eq != std::string::npos && printed.back() == '\n');
                fingerprint = printed.substr(eq + 1, printed.size() - eq - 2);
                CHILD_ASSERT(fingerprint.size() == 95);
                // The ECDSA certificate made beside it is named first.
                const std::string ecdsa = ssl_cert_fingerprint(ecdsa_ssl_cert_file(certificate));
                CHILD_ASSERT(ecdsa.size() == 95);
                fingerprint = "ECDSA " + ecdsa + ", RSA " + fingerprint;
            }
            Options::instance().sslCert = certificate;
            set_host_name("box1.example.com");
            WebServerProcess::run_server = staying_server;
            std::unique_ptr<WebServerProcess> server(new WebServerProcess);
            const pid_t pid = server->pid();
            EXPECT_TRUE(alive(pid));
            EXPECT_EQ(testsupport::read_file("/tmp/server"), "8447 '" + certificate + "'\n");
            const std::string url = std::string(c.scheme) + "box1.example.com:8447/";
            EXPECT_EQ(WebServerProcess::url(), url);
            EXPECT_EQ(WebServerProcess::fingerprint(), fingerprint);
            const std::string text = log_text();
            EXPECT_TRUE(contains(text, "DEBUG: web server PID: " + std::to_string(pid) + "\n")) << text;
            std::string shown = testsupport::formatted("goto_webinterface_url", url);
            if (!fingerprint.empty()) {
                ASSERT_EQ(shown.substr(shown.size() - 2), "\n\n");
                shown.insert(shown.size() - 2, "\n  Certificate SHA-256 fingerprint: " + fingerprint);
            }
            EXPECT_TRUE(contains(text, shown)) << text;
            const std::string stopped = "DEBUG: web server PID=" + std::to_string(pid) + " was stopped.\n";
            EXPECT_FALSE(contains(text, stopped));
            server.reset();
            EXPECT_TRUE(contains(log_text(), stopped));
            // Collected by the launcher.
            EXPECT_EQ(::kill(pid, 0), -1);
            EXPECT_FALSE(isTerminated());
        });
    }
}

// The host part: localhost names become the machine's address.
TEST(WebServerLauncher, HostOfTheAddress) {
    isolated([](const std::string&) {
        Options::instance().sslCert = "/cert.pem";
        const char* ip = get_server_ip();
        const std::string machine = ip ? ip : "localhost";
        struct {
            const char* name;
            std::string host;
        } cases[] = {
            {"localhost", machine},
            {"localhost.localdomain", machine},
            {"localhost1", "localhost1"},
            {"localhost.example", "localhost.example"},
            {"web.localdomain", "web.localdomain"},
            {"LOCALHOST", "LOCALHOST"},
            {"panel.example.com", "panel.example.com"},
        };
        for (const auto& c : cases) {
            set_host_name(c.name);
            EXPECT_EQ(WebServerProcess::url(), "https://" + c.host + ":8447/") << c.name;
        }
    });
}

// xdg-open: run once with the address as one word, only with a display and
// the browser flag.
TEST(WebServerLauncher, Browser) {
    struct {
        const char* display;  // null: unset
        bool openBrowser;
        bool opened;
    } cases[] = {
        {":0", true, true},
        {"", true, true},
        {nullptr, true, false},
        {":0", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.display ? c.display : "unset") + (c.openBrowser ? " browser" : " no browser"));
        isolated([&](const std::string& scratch) {
            testsupport::mkdirs(scratch + "/bin");
            testsupport::write_file(scratch + "/bin/xdg-open",
                                    "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" >> /tmp/opened\necho >> /tmp/opened\n"
                                    "exit 3\n");
            testsupport::shell("chmod 755 '" + scratch + "/bin/xdg-open'");
            set_env("PATH", scratch + "/bin:" + get_env("PATH"));
            if (c.display) set_env("DISPLAY", c.display);
            Options::instance().openBrowser = c.openBrowser;
            Options::instance().sslCert = "";
            set_host_name("it's.example");
            WebServerProcess::run_server = staying_server;
            WebServerProcess server;
            EXPECT_EQ(testsupport::present("/tmp/opened"), c.opened);
            if (c.opened) {
                EXPECT_EQ(testsupport::read_file("/tmp/opened"), "1|http://it's.example:8447/|\n");
            }
        });
    }
}

// With XML output the standard output gets the status-ok answer alone, and
// the console is silenced for the rest of the run.
TEST(WebServerLauncher, XmlOutput) {
    isolated([](const std::string&) {
        Reporter::xml_output = true;
        Log::console_level = 0;
        std::ostringstream expected;
        Reporter().put(expected);
        ASSERT_TRUE(contains(expected.str(), "ok"));
        WebServerProcess::run_server = staying_server;
        std::unique_ptr<WebServerProcess> server;
        const testsupport::CallOutcome outcome =
            testsupport::call_capturing_stdout([&] { server.reset(new WebServerProcess); });
        EXPECT_FALSE(outcome.thrown) << outcome.message;
        EXPECT_EQ(outcome.out, expected.str());
        EXPECT_EQ(Log::console_level, -1);
        EXPECT_FALSE(contains(log_text(), "Please visit"));
        EXPECT_FALSE(contains(log_text(), ":8447/"));
    });
}

namespace {

// A web server that notes the descriptors it holds (as /proc names them,
// one a line) and its environment, then reports that it listens.
void describing_server(int, const std::string&, int ready_fd) {
    std::string fds;
    DIR* dir = ::opendir("/proc/self/fd");
    CHILD_ASSERT(dir != nullptr);
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == ::dirfd(dir)) continue;
        char target[4096];
        const ssize_t n = ::readlink((std::string("/proc/self/fd/") + entry->d_name).c_str(), target, sizeof target);
        fds += std::string(entry->d_name) + " " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0) + "\n";
    }
    ::closedir(dir);
    testsupport::write_file("/tmp/server-fds", fds);
    testsupport::write_file("/tmp/server-env", get_env("VC_WEB_UI_SESSION_ID") + "|" + get_env("WEB_SECRET"));
    report_ready(ready_fd);
    for (;;) ::pause();
}

// Waits for a file (at most 60 s); its text.
std::string wait_for_file(const std::string& path) {
    for (int i = 0; i < 1200 && !testsupport::present(path); ++i) ::usleep(50000);
    return testsupport::present(path) ? testsupport::read_file(path) : std::string();
}

} // namespace

// A server that warns once and notes a request, then stays.
void warning_server(int, const std::string&, int ready_fd) {
    Log(1) << "WARNING: web connection from 192.0.2.0/24 refused: a test's warning\n";
    Log(2) << "web: GET /a-test-note 200\n";
    report_ready(ready_fd);
    for (;;) ::pause();
}

// Where nobody reads the console, as in service mode, the child's warnings
// reach the end of the installer's log; its other lines never do.
TEST(WebServerLauncher, WarningsInTheLogWhereNobodyReadsTheConsole) {
    isolated([](const std::string& scratch) {
        for (bool discarded : {true, false}) {
            SCOPED_TRACE(discarded ? "console on /dev/null" : "console read");
            const std::string log = scratch + (discarded ? "/discarded.log" : "/read.log");
            std::fflush(nullptr);
            const pid_t installer = ::fork();
            if (installer == 0) {
                const int console =
                    ::open(discarded ? "/dev/null" : (scratch + "/console").c_str(), O_WRONLY | O_CREAT, 0600);
                ::dup2(console, 2);
                Log::open_file(log, true);
                Log(1) << "installer's own line\n";
                WebServerProcess::run_server = warning_server;
                WebServerProcess server;
                Log(1) << "installer's line after the start\n";
                ::_exit(0);
            }
            int status = 0;
            CHILD_ASSERT(::waitpid(installer, &status, 0) == installer);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            const std::string text = testsupport::read_file(log);
            EXPECT_EQ(contains(text, "WARNING: web connection from 192.0.2.0/24 refused: a test's warning\n"),
                      discarded)
                << text;
            EXPECT_FALSE(contains(text, "a-test-note")) << text;
            EXPECT_TRUE(contains(text, "installer's line after the start")) << text;
        }
    });
}

// The child holds nothing of the installer's (the link's socket, the log,
// other files): only the standard three and its start report. It gets the
// session kept across a restart and the one-time secret, which the
// installer's own environment and its commands never hold. When the installer is killed the child goes with
// it, and the next installer makes its link again.
TEST(WebServerLauncher, ChildHoldsNothingAndEndsWithTheInstaller) {
    isolated([](const std::string&) {
        CHILD_ASSERT(testsupport::mount_tmpfs("/run", "mode=0755"));
        // Orphans come to this process, which can then see them end.
        CHILD_ASSERT(::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0);
        const std::string kept = "0123456789abcdef0123456789abcdef";
        std::fflush(nullptr);
        const pid_t installer = ::fork();
        if (installer == 0) {
            WebUiTransport link(1);
            Log::open_file("/tmp/installer.log", true);
            testsupport::write_file("/tmp/open-file", "");
            const int file = ::open("/tmp/open-file", O_RDONLY);
            CHILD_ASSERT(file >= 0);
            web_handover::keep_session(kept);
            ::setenv("WEB_SECRET", "abcdefghijklmnopqrst", 1);
            WebServerProcess::run_server = describing_server;
            WebServerProcess server;
            executeCommand("printf '%s' \"$VC_WEB_UI_SESSION_ID$WEB_SECRET\" > /tmp/command-env", false, false,
                           nullptr);
            testsupport::write_file("/tmp/installer-ready", std::to_string(server.pid()));
            for (;;) ::pause();
        }
        const pid_t child = std::atoi(wait_for_file("/tmp/installer-ready").c_str());
        CHILD_ASSERT(child > 0);
        const std::string fds = testsupport::read_file("/tmp/server-fds");
        std::istringstream lines(fds);
        std::string line;
        int held = 0;
        while (std::getline(lines, line)) {
            const int fd = std::atoi(line.c_str());
            if (fd <= 2) continue;
            ++held;
            EXPECT_TRUE(contains(line, " pipe:[")) << fds;
        }
        // The report's copy the server got and the launcher's own.
        EXPECT_LE(held, 2) << fds;
        EXPECT_EQ(testsupport::read_file("/tmp/server-env"), kept + "|abcdefghijklmnopqrst");
        EXPECT_EQ(testsupport::read_file("/tmp/command-env"), "");

        CHILD_ASSERT(::kill(installer, SIGKILL) == 0);
        CHILD_ASSERT(::waitpid(installer, nullptr, 0) == installer);
        int status = 0;
        pid_t ended = 0;
        for (int i = 0; i < 1200 && (ended = ::waitpid(child, &status, WNOHANG)) == 0; ++i) ::usleep(50000);
        EXPECT_EQ(ended, child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

        // The killed installer's socket is still there; a new link replaces it.
        EXPECT_TRUE(testsupport::present(WebUiTransport::socket_path));
        WebUiTransport next(1);
        EXPECT_TRUE(testsupport::present(WebUiTransport::socket_path));
    });
}

namespace {

// A listening socket on loopback at a free port, close-on-exec: the stand-in
// for the web interface's listening sockets.
int loopback_listener() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    CHILD_ASSERT(fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    CHILD_ASSERT(::listen(fd, 4) == 0);
    return fd;
}

std::string socket_name(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? "socket:[" + std::to_string(st.st_ino) + "]" : "closed";
}

} // namespace

// The installer holds the port: its sockets are opened once, the child
// serves on its copies of them, and they outlive a child stopped for a
// restart, while an ordinary stop closes them. A port that cannot be had
// fails the start before any child is made.
TEST(WebServerLauncher, InstallerHoldsTheListeningSockets) {
    isolated([](const std::string&) {
        int opened = 0;
        WebServerProcess::open_listeners = [&](int port) {
            EXPECT_EQ(port, 8447);
            ++opened;
            return std::vector<int>({loopback_listener()});
        };
        WebServerProcess::run_server = describing_server;
        std::unique_ptr<WebServerProcess> server(new WebServerProcess);
        ASSERT_EQ(WebServerProcess::listeners().size(), 1u);
        const int fd = WebServerProcess::listeners()[0];
        const std::string name = socket_name(fd);
        EXPECT_TRUE(contains(testsupport::read_file("/tmp/server-fds"), " " + name + "\n"))
            << name << "\n" << testsupport::read_file("/tmp/server-fds");
        // Stopped for a restart: the socket stays, and the next start serves
        // on it without opening another.
        server->keepListeners();
        server.reset();
        EXPECT_EQ(socket_name(fd), name);
        server.reset(new WebServerProcess);
        EXPECT_EQ(opened, 1);
        EXPECT_EQ(WebServerProcess::listeners(), std::vector<int>({fd}));
        server.reset();
        EXPECT_EQ(socket_name(fd), "closed");
        EXPECT_TRUE(WebServerProcess::listeners().empty());

        WebServerProcess::open_listeners = [](int port) -> std::vector<int> {
            throw error(class_system) << "Can't listen on port " << port << ": Address already in use\n";
        };
        const Start start = start_server();
        EXPECT_EQ(start.server, nullptr);
        EXPECT_EQ(start.message,
                  "Can't start build-in web-server\nthe web server failed: Can't listen on port 8447: Address already "
                  "in use\n");
        EXPECT_EQ(start.classification, std::vector<int>({4, 2, 1, 2}));
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    });
}

}  // namespace web_server_process_test
}  // namespace
