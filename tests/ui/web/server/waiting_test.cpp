// The page's question what the installer waits for, and its stop of a wait
// for another package tool: answered by the server child at once, from what
// the installer tells the board it shares with the child.
#include "tests/ui/web/server/server_fixture.h"

#include "common/error.h"
#include "common/stop.h"
#include "system/package_locks.h"
#include "system/progress.h"
#include "ui/web/session/wait_board.h"

namespace {
namespace waiting_test {

using namespace webtest;

namespace {

package_locks::tool toolAt(const std::string& name, long pid) {
    package_locks::tool t;
    t.name = name;
    t.pid = pid;
    return t;
}

// The answer to the page's question, the milliseconds of a source's wait
// (its last line, digits alone) left out.
std::string withoutWaitTime(const std::string& body) {
    if (body.compare(0, 7, "source\n") != 0) return body;
    const size_t words = body.find('\n', 7);
    if (words == std::string::npos || body.back() != '\n') return body;
    const std::string ms = body.substr(words + 1, body.size() - words - 2);
    EXPECT_FALSE(ms.empty()) << body;
    EXPECT_EQ(ms.find_first_not_of("0123456789"), std::string::npos) << body;
    return body.substr(0, words + 1);
}

} // namespace

// The installer's waits as the page sees them: another package tool named
// with its process at its first look; the update source only while a
// request to it is pending, with how long it has been; the package
// manager's work on what the source sent in its own words; otherwise
// nothing. A tool wait comes before a pending request, a pending request
// before the work, and only a session learns of any.
TEST(WebServerWaits, NamesWhatTheInstallerWaitsFor) {
    wait_board::make();
    served(nullptr, kept_value.c_str(), [](ServerChild& server, StandInInstaller& installer) {
        const std::string tool = "tool\n" + (message_format("package_tool_wait") % "dpkg" % 4242).str() + "\n4242\n";
        const std::string source = "source\n" + Messages::get("web_wait_source") + " http://source.example/files/\n";
        const std::string work = "work\n" + Messages::get("web_wait_work") + "\n";
        wait_board::set_source("http://source.example/files/");

        const struct {
            const char* what;
            std::function<void()> step;
            std::string answer;
        } rows[] = {
            {"before any wait", [] {}, "nothing\n"},
            {"a request to the source", [] { wait_board::source_asked(true); }, source},
            {"a tool while the request is pending", [] { wait_board::tool_waited(toolAt("dpkg", 4242)); }, tool},
            {"the tool gone, the request still pending",
             [] { wait_board::tool_waited(package_locks::tool()); }, source},
            {"the request answered", [] { wait_board::source_asked(false); }, "nothing\n"},
            {"apt-get works on what came", [] { wait_board::source_work(true); }, work},
            {"a request while it works", [] { wait_board::source_asked(true); }, source},
            {"that request answered", [] { wait_board::source_asked(false); }, work},
            {"a tool while it works", [] { wait_board::tool_waited(toolAt("dpkg", 4242)); }, tool},
            {"the work over", [] { wait_board::source_work(false); }, tool},
            {"the wait over", [] { wait_board::tool_waited(package_locks::tool()); }, "nothing\n"},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(row.what);
            row.step();
            const Answer a = server.fetch("GET", "/waiting", kept);
            EXPECT_EQ(a.status, 200) << a.error;
            EXPECT_EQ(withoutWaitTime(a.body), row.answer);
        }
        wait_board::tool_waited(toolAt("dpkg", 4242));
        const Answer stranger = server.fetch("GET", "/waiting");
        EXPECT_EQ(stranger.status, 403);
        EXPECT_FALSE(contains(stranger.body, "dpkg"));
        wait_board::tool_waited(package_locks::tool());
        EXPECT_TRUE(installer.requests().empty());
    });
}

// The page stops the wait for the tool it named: only with a session, by a
// POST of the server's own origin, for a process of the installer's current
// wait. The installer's wait then hears the run's stop at its next look, and
// the session learns that the page stopped it and for which tool. A tool
// that took over between the page's look and the stop, or between the stop
// and the wait's next look, leaves it the same wait: the stop holds; a
// process of an earlier wait stops nothing.
TEST(WebServerWaits, StopsTheWaitForTheToolNamed) {
    wait_board::make();
    served(nullptr, kept_value.c_str(), [](ServerChild& server, StandInInstaller&) {
        resetTermination();
        wait_board::tool_waited(toolAt("apt-get", 4242));
        EXPECT_EQ(server.fetch("POST", "/waiting/stop", nobody, "pid=4242").status, 403);
        EXPECT_EQ(server.fetch("POST", "/waiting/stop", kept, "pid=4242", {"origin=https://elsewhere.example"}).status,
                  403);
        EXPECT_EQ(server.fetch("GET", "/waiting/stop?pid=4242", kept).status, 405);
        for (const char* wrong : {"pid=4243", "pid=", "pid=-4242", "pid=4242x", "other=4242"}) {
            SCOPED_TRACE(wrong);
            EXPECT_EQ(server.fetch("POST", "/waiting/stop", kept, wrong).status, 409);
        }
        wait_board::tool_waited(toolAt("apt-get", 4242));
        EXPECT_FALSE(terminationAsked());
        EXPECT_FALSE(wait_board::stopped_waiting());

        EXPECT_EQ(server.fetch("POST", "/waiting/stop", kept, "pid=4242").status, 200);
        // Another tool took over before the wait looked again: the wait
        // stops all the same, and names the tool it waited for last.
        wait_board::tool_waited(toolAt("unattended-upgrade", 5151));
        EXPECT_TRUE(terminationAsked());
        // Until the session has taken the stop, no wait of the same step
        // (putting the files back) waits for that process again.
        EXPECT_THROW(wait_board::tool_waited(toolAt("unattended-upgrade", 5151)), run_stop);
        package_locks::tool stopped;
        EXPECT_TRUE(wait_board::stopped_waiting(&stopped));
        EXPECT_EQ(stopped.name, "unattended-upgrade");
        EXPECT_EQ(stopped.pid, 5151);
        EXPECT_FALSE(wait_board::stopped_waiting());
        wait_board::tool_waited(package_locks::tool());
        resetTermination();
        // No wait: nothing to stop.
        EXPECT_EQ(server.fetch("POST", "/waiting/stop", kept, "pid=5151").status, 409);

        // The page showed the first tool of a wait; another took over before
        // the operator's stop came: that wait stops.
        wait_board::tool_waited(toolAt("apt.systemd.daily", 7070));
        wait_board::tool_waited(toolAt("unattended-upgrade", 7171));
        EXPECT_EQ(server.fetch("POST", "/waiting/stop", kept, "pid=7070").status, 200);
        EXPECT_FALSE(terminationAsked());
        wait_board::tool_waited(toolAt("unattended-upgrade", 7171));
        EXPECT_TRUE(terminationAsked());
        EXPECT_TRUE(wait_board::stopped_waiting(&stopped));
        EXPECT_EQ(stopped.pid, 7171);
        wait_board::tool_waited(package_locks::tool());
        resetTermination();
        // A process of the last wait names nothing of the next one.
        wait_board::tool_waited(toolAt("dpkg", 7272));
        for (const char* earlier : {"pid=7070", "pid=7171", "pid=5151"}) {
            SCOPED_TRACE(earlier);
            EXPECT_EQ(server.fetch("POST", "/waiting/stop", kept, earlier).status, 409);
        }
        wait_board::tool_waited(toolAt("dpkg", 7272));
        EXPECT_FALSE(terminationAsked());
        wait_board::tool_waited(package_locks::tool());
        EXPECT_FALSE(wait_board::stopped_waiting());

        // A stop that came as one wait of a step ended holds for the next
        // wait of the same step; the step's end forgets it.
        wait_board::tool_waited(toolAt("dpkg", 6262));
        EXPECT_EQ(server.fetch("POST", "/waiting/stop", kept, "pid=6262").status, 200);
        wait_board::tool_waited(package_locks::tool());
        wait_board::tool_waited(toolAt("dpkg", 6262));
        EXPECT_TRUE(terminationAsked());
        EXPECT_TRUE(wait_board::stopped_waiting());
        resetTermination();
        EXPECT_EQ(server.fetch("POST", "/waiting/stop", kept, "pid=6262").status, 200);
        EXPECT_FALSE(wait_board::stopped_waiting());
        wait_board::tool_waited(toolAt("dpkg", 6262));
        EXPECT_FALSE(terminationAsked());
        wait_board::tool_waited(package_locks::tool());
    });
}

// The operator leaves a page whose request is pending: the cancel is taken
// only with a session, by a form POST of the server's own origin, and is
// marked at once, whatever the installer does meanwhile. A wait for a tool
// that goes on, or begins before the installer takes the mark, stops; the
// mark is taken once, and a wait after it waits.
TEST(WebServerWaits, CancelMarksThePendingRequest) {
    wait_board::make();
    served(nullptr, kept_value.c_str(), [](ServerChild& server, StandInInstaller& installer) {
        resetTermination();
        EXPECT_FALSE(wait_board::cancel_taken());
        const struct {
            const char* what;
            std::string method;
            const Who& who;
            std::vector<std::string> options;
            int status;
        } refused[] = {
            {"no session", "POST", nobody, {}, 403},
            {"another site", "POST", kept, {"origin=https://elsewhere.example"}, 403},
            {"a GET", "GET", kept, {}, 405},
            {"a text body", "POST", kept, {"type=text/plain"}, 415},
        };
        for (const auto& row : refused) {
            SCOPED_TRACE(row.what);
            EXPECT_EQ(server.fetch(row.method, "/waiting/cancel", row.who, "", row.options).status, row.status);
            EXPECT_FALSE(wait_board::cancel_taken());
        }

        // A wait going on stops at its next look, as the page's stop stops
        // it.
        wait_board::tool_waited(toolAt("dpkg", 8181));
        EXPECT_EQ(server.fetch("POST", "/waiting/cancel", kept).status, 200);
        wait_board::tool_waited(toolAt("dpkg", 8181));
        EXPECT_TRUE(terminationAsked());
        wait_board::tool_waited(package_locks::tool());
        EXPECT_TRUE(wait_board::stopped_waiting());
        resetTermination();
        // A wait that begins before the mark is taken stops too.
        wait_board::tool_waited(toolAt("dpkg", 8282));
        EXPECT_TRUE(terminationAsked());
        EXPECT_TRUE(wait_board::stopped_waiting());
        wait_board::tool_waited(package_locks::tool());
        resetTermination();
        EXPECT_TRUE(wait_board::cancel_taken());
        EXPECT_FALSE(wait_board::cancel_taken());
        // Taken: the next wait waits.
        wait_board::tool_waited(toolAt("dpkg", 8383));
        EXPECT_FALSE(terminationAsked());
        wait_board::tool_waited(package_locks::tool());

        // With no wait at all the mark waits for the installer.
        EXPECT_EQ(server.fetch("POST", "/waiting/cancel", kept).status, 200);
        EXPECT_FALSE(terminationAsked());
        EXPECT_TRUE(wait_board::cancel_taken());
        EXPECT_FALSE(wait_board::stopped_waiting());
        // The installer hears of it through the board alone.
        EXPECT_TRUE(installer.requests().empty());

        // The page names itself in its cancel and in its commands: the
        // mark is that page's, and the installer learns which page each
        // command comes from. A ticket of another form is refused.
        const std::string page = "00112233445566778899aabbccddeeff";
        EXPECT_EQ(server.fetch("POST", "/waiting/cancel", kept, "", {"page=" + page + "0"}).status, 400);
        EXPECT_EQ(server.fetch("POST", "/waiting/cancel", kept, "", {"page=ABC"}).status, 400);
        EXPECT_EQ(server.fetch("POST", "/waiting/cancel", kept, "", {"page=" + page}).status, 200);
        EXPECT_FALSE(wait_board::cancel_taken());
        wait_board::serving(page);
        EXPECT_TRUE(wait_board::cancel_taken());
        wait_board::serving("");
        EXPECT_EQ(server.fetch("POST", "/command/get_progress", kept, "", {"page=" + page}).status, 200);
        EXPECT_EQ(server.fetch("POST", "/command/get_progress", kept, "", {"page=<x>"}).status, 200);
        const std::vector<std::string> seen = installer.requests();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0], "get_progress: page=" + page);
        EXPECT_EQ(seen[1], "get_progress:");
    });
}

}  // namespace waiting_test
}  // namespace
