// The web server launcher, with stand-ins for the web server child and for
// xdg-open, in namespaces of the test's own.

#include "ui/web/session/web_server_process.h"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "app/reporter.h"
#include "common/log.h"
#include "messages/messages.h"
#include "system/network_identity.h"
#include "system/options.h"
#include "system/progress.h"
#include "system/utils.h"
#include "tests/support/patience.h"
#include "tests/support/test_support.h"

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
        WebServerProcess::start_seconds = 1;
        body(dir.path());
    });
    if (status == 77) GTEST_SKIP() << "no namespaces here";
    EXPECT_EQ(status, 0);
}

std::string log_text() {
    return Log::pending.str();
}

// A web server that stays until it is stopped, noting its port and
// certificate; it runs with the installer's signal handlers in place, as
// the real child does.
void staying_server(int port, const std::string& certificate) {
    testsupport::write_file("/tmp/server.new", std::to_string(port) + " '" + certificate + "'\n");
    ::rename("/tmp/server.new", "/tmp/server");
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

} // namespace

// A child that does not stay up makes the start fail after the check
// time, and it is already reaped; it never returns into the installer.
TEST(WebServerLauncher, ChildThatEndsAtOnce) {
    struct {
        const char* name;
        WebServerProcess::server_entry entry;
        const char* logged;
    } cases[] = {
        {"no web server in this build", nullptr, "ERROR: this build of the installer has no web server\n"},
        {"a web server that returns", [](int, const std::string&) {}, "ERROR: the web server has stopped\n"},
        {"a web server that fails",
         [](int, const std::string&) { throw error(class_system) << "port 8447 in use\n"; },
         "ERROR: the web server failed: port 8447 in use\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        isolated([&](const std::string&) {
            // Time enough for the child to end on a busy machine.
            WebServerProcess::start_seconds = 10;
            WebServerProcess::run_server = c.entry;
            // The child writes its log lines to the console.
            testsupport::TempDir dir;
            Log::console_level = 0;
            const std::string errors = dir.file("stderr");
            std::fflush(stderr);
            const int saved = ::dup(2);
            CHILD_ASSERT(std::freopen(errors.c_str(), "w", stderr) != nullptr);
            std::unique_ptr<WebServerProcess> server;
            testsupport::expect_error([&] { server.reset(new WebServerProcess); }, "Can't start build-in web-server",
                                      4, 2, 1, 2);
            std::fflush(stderr);
            ::dup2(saved, 2);
            Log::console_level = -1;
            EXPECT_EQ(server, nullptr);
            // Reaped by the check: no child is left.
            EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
            EXPECT_EQ(errno, ECHILD);
            EXPECT_TRUE(contains(testsupport::read_file(errors), c.logged)) << testsupport::read_file(errors);
            // Only the installer went on: the address was never shown.
            EXPECT_FALSE(contains(log_text(), "Please visit"));
        });
    }
}

// A child that stays: the address is shown, the child gets the port and
// the certificate, and deleting the launcher stops it with SIGTERM, though
// the installer's handler for that signal is in place.
TEST(WebServerLauncher, StartShowAndStop) {
    struct {
        const char* certificate;
        const char* scheme;
    } cases[] = {
        {"/root/.velocamp/velocamp.pem", "https://"},
        {"", "http://"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scheme);
        isolated([&](const std::string&) {
            struct sigaction action;
            std::memset(&action, 0, sizeof action);
            action.sa_handler = record_termination;
            sigemptyset(&action.sa_mask);
            ::sigaction(SIGTERM, &action, nullptr);
            Options::instance().sslCert = c.certificate;
            set_host_name("box1.example.com");
            WebServerProcess::run_server = staying_server;
            std::unique_ptr<WebServerProcess> server(new WebServerProcess);
            const pid_t pid = server->pid();
            EXPECT_TRUE(alive(pid));
            // The start waits a fixed time, not for the child's first step.
            EXPECT_TRUE(testsupport::wait_until([] { return testsupport::present("/tmp/server"); }));
            EXPECT_EQ(testsupport::read_file("/tmp/server"), "8447 '" + std::string(c.certificate) + "'\n");
            const std::string url = std::string(c.scheme) + "box1.example.com:8447/";
            EXPECT_EQ(WebServerProcess::url(), url);
            const std::string text = log_text();
            EXPECT_TRUE(contains(text, "DEBUG: web server PID: " + std::to_string(pid) + "\n")) << text;
            EXPECT_TRUE(contains(text, testsupport::formatted("goto_webinterface_url", url))) << text;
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
