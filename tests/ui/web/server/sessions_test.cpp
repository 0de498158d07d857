// The browsers' sessions: their key, kept over a restart, bound to their
// address (on loopback, to the local user too).
#include "tests/ui/web/server/server_fixture.h"

#include <algorithm>
#include <cctype>

namespace {
namespace sessions_test {

using namespace webtest;

namespace {

// The login leads the browser to an address whose fragment holds a one-use
// code, never the key; the code is traded once, by a POST of the page's own
// origin from the address that logged in, for the key; no cookie is set.
TEST(WebServer, SessionKeyInNoAddress) {
    isolated([] {
        addStrangerAddress();
        testsupport::TempDir dir;
        for (bool tls : {true, false}) {
            SCOPED_TRACE(tls ? "HTTPS" : "HTTP");
            setEnvironment("abcdefghijklmnopqrst", nullptr);
            StandInInstaller installer;
            ServerChild server(tls, dir.path());
            installer.serve();
            // The address the browser is sent to stays on this server.
            const std::string start = tls ? "/" : "//evil.example/";
            const Answer a = server.fetch("GET", start + "?secret=abcdefghijklmnopqrst");
            ASSERT_EQ(a.status, 303) << a.error;
            const std::string key = a.key();
            EXPECT_EQ(key.size(), 32u);
            EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
            EXPECT_EQ(a.header("location"), "/#code=" + a.code());
            EXPECT_EQ(a.code().size(), 32u);
            EXPECT_NE(a.code(), key);
            EXPECT_EQ(a.header("set-cookie"), "");
            EXPECT_EQ(server.fetch("GET", "/command/get_progress", Who{"", key}).status, 200);
            // The login page carries the page policy.
            const Answer page = server.fetch("GET", "/");
            EXPECT_TRUE(page.loginPage());
            EXPECT_TRUE(contains(page.header("content-security-policy"), "default-src 'self';"));
        }

        // Each code once, from the address that logged in, by a form POST
        // of this origin, within its time.
        setEnvironment("abcdefghijklmnopqrst", nullptr);
        struct Trade {
            const char* what;
            std::string method;
            std::vector<std::string> options;
            bool twice;      // the code traded again after the first trade
            bool elsewhere;  // shown from another address and by another local user first
            int status;
        } trades[] = {
            {"the page's trade", "POST", {}, false, false, 200},
            {"the same code again", "POST", {}, true, false, 403},
            {"from another address", "POST", {"source=" + stranger_address}, false, false, 403},
            {"by another local user", "POST", {"user=65534"}, false, false, 403},
            {"from another site", "POST", {"origin=https://evil.example"}, false, false, 403},
            {"not a form", "POST", {"type=application/json"}, false, false, 415},
            {"by GET", "GET", {}, false, false, 405},
            // Nobody spoils another's code.
            {"the page's trade after others showed the code", "POST", {}, false, true, 200},
        };
        for (const auto& t : trades) {
            SCOPED_TRACE(t.what);
            ServerChild server(false, dir.path());
            const std::string code = server.codeWithSecret("abcdefghijklmnopqrst");
            ASSERT_EQ(code.size(), 32u);
            if (t.twice) {
                ASSERT_EQ(server.fetch("POST", "/session", nobody, "code=" + code).status, 200);
            }
            if (t.elsewhere) {
                ASSERT_EQ(server.fetch("POST", "/session", nobody, "code=" + code, {"source=" + stranger_address}).status,
                          403);
                ASSERT_EQ(server.fetch("POST", "/session", nobody, "code=" + code, {"user=65534"}).status, 403);
            }
            const Answer traded = server.fetch(t.method, "/session", nobody, "code=" + code, t.options);
            EXPECT_EQ(traded.status, t.status) << traded.body;
            // A refusal holds no key: no run of 32 hex digits.
            size_t run = 0, longest = 0;
            for (char c : traded.body) {
                run = std::isxdigit(static_cast<unsigned char>(c)) ? run + 1 : 0;
                longest = std::max(longest, run);
            }
            EXPECT_EQ(longest >= 32, t.status == 200) << traded.body;
            if (!t.options.empty() && t.options[0] == "source=" + stranger_address) {
                EXPECT_TRUE(contains(server.log(), "WARNING: web session hand-over refused from " + stranger_address +
                                                       ": the login came from another address"))
                    << server.log();
            }
            if (!t.options.empty() && t.options[0] == "user=65534") {
                EXPECT_TRUE(contains(server.log(), "WARNING: web session hand-over refused from 127.0.0.1: the login "
                                                   "came from another address or local user"))
                    << server.log();
            }
        }
        // A code whose time is up is refused.
        web_code_seconds = 1;
        ServerChild server(false, dir.path());
        const std::string late = server.codeWithSecret("abcdefghijklmnopqrst");
        const auto made = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - made < std::chrono::seconds(2)) ::usleep(100 * 1000);
        EXPECT_EQ(server.fetch("POST", "/session", nobody, "code=" + late).status, 403);
    });
}


TEST(WebServer, KeptSessionMustHaveTheServersForm) {
    isolated([] {
        testsupport::TempDir dir;
        const std::string kept_forms[] = {"short/127.0.0.1", "0123456789ABCDEF0123456789ABCDEF/127.0.0.1", "",
                                          kept_token,  // a key alone has no address
                                          kept_token + "/not-an-address",
                                          // on loopback, the local user too
                                          kept_token + "/127.0.0.1", kept_token + "/127.0.0.1 uid",
                                          kept_token + "/127.0.0.1 uid -1", kept_token + "/127.0.0.1 uid 0x",
                                          kept_token + "/127.0.0.1 uid 00", kept_token + "/127.0.0.1  uid 0",
                                          kept_id + "/" + kept_token + "/127.0.0.1"};
        for (const std::string& value : kept_forms) {
            SCOPED_TRACE(value);
            setEnvironment(nullptr, value.c_str());
            ServerChild server(false, dir.path());
            const std::string key = value.substr(0, value.find('/'));
            EXPECT_TRUE(server.fetch("GET", "/command/get_progress", Who{"", key}).loginPage());
        }
    });
}

// Nothing but the key opens the session: whatever cookie a page on another
// port of this host took and replays from the operator's own address, no
// page gives the key, and without it nothing is served; the key serves only
// from the address the session logged in from.
TEST(WebServer, SessionIsItsKeyAlone) {
    isolated([] {
        addStrangerAddress();
        testsupport::TempDir dir;
        setEnvironment("abcdefghijklmnopqrst", nullptr);
        StandInInstaller installer;
        ServerChild server(true, dir.path());
        installer.serve();
        const Answer login = server.fetch("GET", "/?secret=abcdefghijklmnopqrst");
        const Who who{"", login.key()};
        ASSERT_EQ(who.token.size(), 32u);
        // What a cookie replayed from 127.0.0.1 gets: the key as the old
        // cookies held it, or the cookies the login answer set (none).
        const std::string replayed[] = {"__Host-sessionID=" + who.token, "sessionID=" + who.token,
                                        login.header("set-cookie")};
        for (const std::string& cookie : replayed) {
            SCOPED_TRACE(cookie);
            const Who cookie_only{cookie.substr(cookie.find('=') + 1), ""};
            for (const char* path : {"/", "/login", "/summary.html", "/install_progress.html", "/app.js",
                                     "/command/get_progress", "/command/get_releases_list"}) {
                const Answer a = server.fetch("GET", path, cookie_only);
                EXPECT_FALSE(contains(a.body, who.token)) << path;
                for (const auto& h : a.headers) {
                    EXPECT_FALSE(contains(h.second, who.token)) << path;
                }
                if (std::string(path).compare(0, 9, "/command/") == 0) {
                    EXPECT_EQ(a.status, 403) << path;
                }
            }
        }
        EXPECT_TRUE(installer.requests().empty());
        struct Case {
            const char* what;
            Who who;
            std::vector<std::string> options;
            int status;
        } cases[] = {
            {"no key", {who.token, ""}, {}, 403},
            {"another session's key", {"", kept_token}, {}, 403},
            {"the key from another address", who, {"source=" + stranger_address}, 403},
            {"the key from another local user", who, {"user=65534"}, 403},
            {"the pages' own request", who, {}, 200},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const size_t asked = installer.requests().size();
            const Answer a = server.fetch("POST", "/command/cancel", c.who, "", c.options);
            EXPECT_EQ(a.status, c.status) << a.error << a.body;
            EXPECT_EQ(installer.requests().size(), asked + (c.status == 200 ? 1 : 0));
        }
        EXPECT_TRUE(contains(server.log(), "WARNING: web session refused from " + stranger_address)) << server.log();

        // Logged out, the session is gone, for the installer's restart too;
        // the logout itself needs the key.
        EXPECT_EQ(server.fetch("POST", "/logout", {who.token, ""}).status, 403);
        EXPECT_EQ(server.fetch("POST", "/logout", who).status, 200);
        ASSERT_TRUE(wait_until([&] { return !installer.requests().empty() && installer.requests().back() == "logout:"; }));
        EXPECT_EQ(server.fetch("GET", "/command/get_progress", who).status, 403);
    });
}

} // namespace

}  // namespace sessions_test
}  // namespace
