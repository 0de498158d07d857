// The installer's log while its web server child serves: the launcher forks
// the real web server, a browser thread asks it page after page over
// loopback while the installer writes long entries piece by piece, in
// private namespaces (the web server ends with them, whatever happens). The log file and the web console's view of it hold
// the installer's entries alone, each whole; the child's own lines go to
// its console.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "common/log.h"
#include "system/options.h"
#include "system/utils.h"
#include "tests/sources/servers.h"
#include "tests/support/patience.h"
#include "tests/support/test_support.h"
#include "ui/web/server/web_server.h"
#include "ui/web/session/web_server_process.h"

namespace {
namespace web_server_log_test {

using testsupport::contains;

namespace {

// One plain HTTP request to the web server; the answer's status code, 0
// when none came.
int ask(const std::string& request) {
    const int fd = servers::connect_loopback(WebServerProcess::port);
    if (fd < 0) return 0;
    timeval limit{testsupport::patience_seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string answer;
    if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    if (answer.compare(0, 9, "HTTP/1.1 ") != 0) return 0;
    return std::atoi(answer.c_str() + 9);
}

const std::string page_request = "GET /login HTTP/1.1\r\nHost: 127.0.0.1:8447\r\nConnection: close\r\n\r\n";
const std::string command_request =
    "POST /command/set_component_params HTTP/1.1\r\nHost: 127.0.0.1:8447\r\nConnection: close\r\n"
    "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\na=b";

// The installer's entry number i, as its pieces make it.
std::string entry(int i) {
    return "Following packages will be installed: torvi-extras-core-1.0-1.all" + std::to_string(i) + " " +
           std::string(200, 'x') + "\n";
}

} // namespace

TEST(WebServerLog, InstallerLogHoldsTheInstallersEntriesAlone) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs root and namespaces";
    struct {
        const char* name;
        bool debug;
    } cases[] = {{"plain", false}, {"debug mode", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        const std::string file = dir.file("installer.log");
        const std::string console = dir.file("console");
        const int status = testsupport::run_isolated(
            [&] {
                // A child that is never stopped hangs the launcher's
                // deletion: the test fails instead.
                ::alarm(testsupport::patience_seconds);
                set_env("HOME", dir.path());
                set_env("WEB_SECRET", "abcdefghijklmnopqrst");
                ::unsetenv("DISPLAY");
                Options& options = Options::instance();
                options.sslCert = "";
                options.openBrowser = false;
                options.debug = c.debug;
                std::fflush(stderr);
                CHILD_ASSERT(std::freopen(console.c_str(), "w", stderr) != nullptr);
                Log::console_level = 0;
                Log::file_level = c.debug ? 3 : 2;
                Log::open_file(file, true);

                WebServerProcess::run_server = [](int port, const std::string& certificate, int ready_fd) {
                    runWebServer(port, certificate, nullptr, ready_fd);
                };
                std::unique_ptr<WebServerProcess> server(new WebServerProcess);
                // The installation's view of the log starts here.
                std::unique_ptr<Log::ConsoleMessages> messages(new Log::ConsoleMessages);

                std::atomic<bool> done(false);
                std::atomic<int> answered(0);
                std::thread browser([&] {
                    // The start waits a fixed time, not until the child listens.
                    CHILD_ASSERT(testsupport::wait_until([] { return ask(page_request) == 200; }));
                    // One refused login: a warning of the child.
                    ask("GET /?secret=wrong HTTP/1.1\r\nHost: 127.0.0.1:8447\r\nConnection: close\r\n\r\n");
                    for (int i = 0; !done; ++i) {
                        const int code = ask(i % 2 ? command_request : page_request);
                        if (code == (i % 2 ? 403 : 200)) ++answered;
                    }
                });
                std::string written;
                int entries = 0;
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(testsupport::patience_seconds);
                while ((entries < 1500 || answered < 150) && std::chrono::steady_clock::now() < until) {
                    Log(2) << "Following packages will be installed: " << "torvi-extras-core-1.0-1.all" << entries
                           << " " << std::string(200, 'x') << "\n";
                    written += entry(entries++);
                    if (entries % 4 == 0) ::usleep(1000);
                }
                done = true;
                browser.join();
                CHILD_ASSERT(answered >= 150);

                // The web console's text: the entries since the capture, and
                // nothing else.
                const std::string shown = messages->get_log(1 << 30);
                EXPECT_EQ(shown.size(), written.size());
                EXPECT_TRUE(shown == written) << "first difference at byte "
                                              << std::mismatch(shown.begin(), shown.end(), written.begin(),
                                                               written.end()).first - shown.begin();
                messages.reset();
                server.reset();
                std::fflush(stderr);

                // The file: the installer's lines only, every entry whole and
                // in its place.
                std::istringstream in(testsupport::read_file(file));
                std::string line, foreign, broken;
                int foreign_lines = 0;
                int next = 0;
                while (std::getline(in, line)) {
                    bool childs = false;
                    for (const char* text : {"web: ", "web server listening", "WARNING: web login"})
                        childs = childs || contains(line, text);
                    if (childs && foreign_lines++ == 0) foreign = line;
                    if (contains(line, "Following")) {
                        if (line + "\n" != entry(next) && broken.empty()) broken = line;
                        ++next;
                    }
                }
                EXPECT_EQ(foreign_lines, 0) << "the first: " << foreign;
                EXPECT_EQ(broken, "");
                EXPECT_EQ(next, entries);

                // The child's console: its warning always, the request lines
                // in debug mode only.
                const std::string text = testsupport::read_file(console);
                EXPECT_TRUE(contains(text, "WARNING: web login refused from 127.0.0.1: wrong or used one-time secret")) << testsupport::tail(text);
                EXPECT_EQ(contains(text, "web: GET /login 200\n"), c.debug);
                EXPECT_EQ(contains(text, "web: POST /command/set_component_params 403\n"), c.debug);
                EXPECT_FALSE(contains(text, "Following"));
            },
            true, true);
        if (status == 77) GTEST_SKIP() << "namespaces unavailable";
        EXPECT_EQ(status, 0);
    }
}

}  // namespace web_server_log_test
}  // namespace
