// What each address does, and the installer's commands.
#include "tests/ui/web/server/server_fixture.h"

namespace {
namespace routing_test {

using namespace webtest;

namespace {


TEST(WebServer, CommandsReachTheInstallerAsItsRequestDocuments) {
    served(nullptr, kept_value.c_str(), [](ServerChild& server, StandInInstaller& installer) {
        // Repeated fields are grouped by the id before them: in the product_selection row the
        // second id opens a second product, which inherits neither Full nor customize and reads
        // "<b>/r&//plain;". A session_id=forged in the query is replaced by the kept value. The
        // empty proxy_password leaves the "kept" that summarise() sets before parsing.
        struct Case {
            const char* method;
            std::string command;
            std::string fields;  // query of a GET, form body of a POST
            int status;
            std::string parsed;  // "" when the installer must not be asked
        } cases[] = {
            {"GET", "get_current_page", "", 200, "get_current_page:"},
            {"GET", "get_progress_delta", "", 200, "get_progress_delta:"},
            {"GET", "get_releases_list", "", 200, "get_releases_list:" + kept_value},
            {"GET", "get_releases_list", "session_id=forged", 200, "get_releases_list:" + kept_value},
            {"GET", "get_log", "size=4096", 200, "get_log:4096"},
            {"GET", "get_product_icon", "prod_id=panel&enabled=false", 200, "get_product_icon:panel/off"},
            {"POST", "set_locale", "locale=de_DE", 200, "set_locale:de_DE"},
            {"POST", "set_locale", "locale=%22%3E%3Cx%2F%3E", 200, "set_locale:\"><x/>"},
            {"POST", "product_selection",
             "id=panel&release_id=r1&installation_type=Full&customize=true&id=%3Cb%3E&release_id=r%26", 200,
             "product_selection:panel/r1/Full/custom;<b>/r&//plain;"},
            {"POST", "component_selection", "id=panel&component=a&component=b&id=mail", 200,
             "component_selection:panel=a,b,;mail=;"},
            {"POST", "set_component_params", "id=panel&setting=port&value=8443&setting=name&value=%3C%2Fsettings%3E",
             200, "set_component_params:panel=name:</settings>,port:8443,;"},
            {"POST", "set_preferences",
             "source_type=mirror&mirror_src=http%3A%2F%2Fm.example%2F&target_path=%2Fvar%2Fdl&proxy_use=true&"
             "proxy_host=px&proxy_port=3128&proxy_auth_use=true&proxy_user=u&proxy_password=&ports_use=system",
             200, "set_preferences:good|http://m.example/|/var/dl|px|3128|u|kept|system||||"},
            {"POST", "exit", "", 200, "exit:"},
            {"POST", "cancel", "", 200, "cancel:"},
            {"GET", "exit", "", 405, ""},
            {"GET", "set_locale", "locale=de_DE", 405, ""},
            {"PUT", "get_progress", "", 405, ""},
            {"GET", "another_command", "", 404, ""},
            {"GET", "..%2Fget_progress", "", 404, ""},
        };
        size_t asked = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.method) + " " + c.command + "?" + c.fields);
            // PUT counts as a GET here: its fields would go in the query, and its body is empty.
            const bool get = std::string(c.method) != "POST";
            const std::string path = "/command/" + c.command + (get && !c.fields.empty() ? "?" + c.fields : "");
            const Answer a = server.fetch(c.method, path, kept, get ? "" : c.fields);
            EXPECT_EQ(a.status, c.status) << a.error << a.body;
            const auto seen = installer.requests();
            // A refusal must come from the server alone, so the status is not enough: the
            // installer's count has to stay where it was.
            if (c.parsed.empty()) {
                EXPECT_EQ(seen.size(), asked);
                continue;
            }
            ASSERT_EQ(seen.size(), asked + 1);
            EXPECT_EQ(seen.back(), c.parsed);
            asked = seen.size();
            EXPECT_EQ(a.header("content-type"), "application/xml; charset=utf-8");
            EXPECT_TRUE(contains(a.body, "<velocamp status=\"ok\">")) << a.body;
        }
        // Nothing of the browser's values reached the log.
        EXPECT_FALSE(contains(server.log(), kept_id));
        // The token is looked for by itself because it travels apart from the id, in a header, and
        // also goes to the installer inside the kept value.
        EXPECT_FALSE(contains(server.log(), kept_token));
    });
}


TEST(WebServer, AnswersWhenTheInstallerIsGone) {
    isolated([] {
        testsupport::TempDir dir;
        // Set before the server is forked, because the child gets its environment from this
        // process at that moment.
        setEnvironment(nullptr, kept_value.c_str());
        ServerChild server(false, dir.path());
        EXPECT_EQ(server.fetch("GET", "/command/get_progress", kept).status, 502);
        EXPECT_EQ(server.fetch("GET", "/summary.html", kept).status, 200);
    });
}

// A page of another site or of another port of this host drives nothing,
// by form or by script, and a name that is not this machine's gets no
// answer.
TEST(WebServer, OtherSitesAndNamesRefused) {
    served(nullptr, kept_value.c_str(), [](ServerChild& server, StandInInstaller& installer) {
        // fetch adds the token option only when the token is not empty, so this browser sends the
        // session's cookie and nothing else, as a form on a foreign page would.
        const Who cookie_only{kept_id, ""};
        // The same host as the server but not its port 8447. Cookies do not tell ports apart, so
        // the origin has to.
        const std::string other_port = "origin=https://127.0.0.1:9443";
        struct Case {
            const char* what;
            std::string method, path;
            Who who;
            std::vector<std::string> options;
            int status;
        } cases[] = {
            {"the pages' fetch", "POST", "/command/exit", kept, {}, 200},
            {"a cross-site form", "POST", "/command/exit", cookie_only, {"origin=https://evil.example"}, 403},
            {"a same-site form of another port", "POST", "/command/exit", cookie_only, {other_port, "site=same-site"}, 403},
            {"a same-site fetch of another port", "POST", "/command/exit", cookie_only,
             {other_port, "site=same-site", "type=text/plain"}, 403},
            {"another port's page with the token", "POST", "/command/exit", kept, {other_port}, 403},
            {"a null origin", "POST", "/command/exit", kept, {"origin=null"}, 403},
            {"no origin, a same-site request", "POST", "/command/exit", kept, {"origin=none", "site=same-site"}, 403},
            {"no origin, nothing said of the site", "POST", "/command/exit", kept, {"origin=none"}, 403},
            {"no origin, a same-origin request", "POST", "/command/exit", kept, {"origin=none", "site=same-origin"}, 200},
            {"a text body", "POST", "/command/exit", kept, {"type=text/plain"}, 415},
            {"a JSON body", "POST", "/command/exit", kept, {"type=application/json"}, 415},
            {"a reading command without the token", "GET", "/command/get_progress", cookie_only, {}, 403},
            {"a reading command of the pages", "GET", "/command/get_progress", kept, {}, 200},
            {"a login form of another site", "POST", "/login", Who(), {"origin=https://evil.example"}, 403},
            {"another host name", "GET", "/command/get_progress", kept, {"host=evil.example:8447"}, 421},
            {"another port in the host", "GET", "/command/get_progress", kept, {"host=127.0.0.1:9443"}, 421},
            {"no port in the host", "GET", "/app.js", Who(), {"host=127.0.0.1"}, 421},
            {"localhost", "GET", "/app.js", Who(), {"host=localhost:8447"}, 200},
            {"IPv6 loopback", "GET", "/app.js", Who(), {"host=[::1]:8447"}, 200},
            {"the machine's name", "GET", "/app.js", Who(), {"host=" + web_host_names().front() + ":8447"}, 200},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            // Counted afresh for each row, since the accepted commands among the earlier ones have
            // added to it.
            const size_t asked = installer.requests().size();
            const bool command = c.path.compare(0, 9, "/command/") == 0;
            // Every POST carries a complete login form, so the /login row is not refused merely
            // for lacking fields.
            const Answer a = server.fetch(c.method, c.path, c.who, c.method == "POST" ? "login=root&password=x" : "", c.options);
            EXPECT_EQ(a.status, c.status) << a.error << a.body;
            // Only an accepted command adds one: /command/exit with 200 does, /app.js with 200 and
            // any refused command do not.
            EXPECT_EQ(installer.requests().size(), asked + (command && c.status == 200 ? 1 : 0));
        }
    });
}

// The installer that takes a request and never answers holds the server
// no longer than its time: meanwhile others are served, then the browser
// gets 502.
TEST(WebServer, SilentInstallerAnswered502) {
    isolated([] {
        testsupport::TempDir dir;
        setEnvironment(nullptr, kept_value.c_str());
        {
            StandInInstaller installer;
            // Must precede the fork, as the child works with its own copy. Ten minutes keeps the
            // limit from running out during the checks below.
            web_installer_seconds = 600;
            ServerChild server(false, dir.path());
            installer.hold();
            // Written by the waiting thread and read by the test's.
            std::atomic<bool> answered(false);
            std::thread waiting([&] {
                server.fetch("GET", "/command/get_progress", kept);
                answered = true;
            });
            // While the installer holds the command, the page and the
            // script are served.
            ASSERT_TRUE(wait_until([&] { return installer.requests().size() == 1; }));
            EXPECT_TRUE(server.fetch("GET", "/").loginPage());
            EXPECT_EQ(server.fetch("GET", "/app.js").status, 200);
            // Shows that both answers above came while the first command was still held.
            EXPECT_FALSE(answered);
            ::kill(server.child, SIGTERM);
            // With the server killed, the held fetch ends at once instead of after 600 seconds.
            // The join comes before the block's end because the thread uses server and answered by
            // reference.
            waiting.join();
        }
        // Changed before the second fork, so that the new child starts with the short limit.
        web_installer_seconds = 1;
        StandInInstaller installer;
        ServerChild server(false, dir.path());
        installer.hold();
        EXPECT_EQ(server.fetch("GET", "/command/get_progress", kept).status, 502);
        // The 1 in the message is the limit set above; the two change together.
        EXPECT_TRUE(contains(server.log(), "the installer did not answer: no answer within 1 s")) << server.log();
    });
}

} // namespace

}  // namespace routing_test
}  // namespace
