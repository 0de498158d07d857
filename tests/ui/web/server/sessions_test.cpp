// The browsers' sessions: their key, kept over a restart, bound to their address.
#include "tests/ui/web/server/server_fixture.h"

using namespace webtest;

namespace {

// The session's key goes to the browser in the fragment of the address the
// login leads to, which no browser sends on; no cookie is set.
TEST(WebServer, SessionKeyOnlyInTheFragment) {
    isolated([] {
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
            EXPECT_EQ(a.header("location"), "/#key=" + key);
            EXPECT_EQ(a.header("set-cookie"), "");
            // The login page carries the page policy.
            const Answer page = server.fetch("GET", "/");
            EXPECT_TRUE(page.loginPage());
            EXPECT_TRUE(contains(page.header("content-security-policy"), "default-src 'self';"));
        }
    });
}


TEST(WebServer, KeptSessionMustHaveTheServersForm) {
    isolated([] {
        testsupport::TempDir dir;
        const std::string kept_forms[] = {"short/127.0.0.1", "0123456789ABCDEF0123456789ABCDEF/127.0.0.1", "",
                                          kept_token,  // a key alone has no address
                                          kept_token + "/not-an-address",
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
        ASSERT_TRUE(waitUntil([&] { return !installer.requests().empty() && installer.requests().back() == "logout:"; }));
        EXPECT_EQ(server.fetch("GET", "/command/get_progress", who).status, 403);
    });
}

} // namespace
