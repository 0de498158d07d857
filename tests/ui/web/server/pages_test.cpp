// The pages, the script and the style sheet.
#include "tests/ui/web/server/server_fixture.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "ui/web/server/web_request.h"

namespace {
namespace pages_test {

using namespace webtest;

namespace {

// The values of every onclick attribute of a page.
std::vector<std::string> clickHandlers(const std::string& body) {
    std::vector<std::string> out;
    const std::string start = "onclick=\"";
    for (size_t at = body.find(start); at != std::string::npos; at = body.find(start, at + 1)) {
        const size_t from = at + start.size();
        out.push_back(body.substr(from, body.find('"', from) - from));
    }
    return out;
}

std::string sha256Source(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char encoded[64];
    EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded)) + "'";
}


// The pages are the same with a session and without: the login page at "/"
// and "/login", whose script goes on to the installer's page, and every
// other page with nothing of the session.
TEST(WebServer, PagesAreTheSameForEverybody) {
    served(nullptr, kept_value.c_str(), [](ServerChild& server, StandInInstaller& installer) {
        for (const Who& who : {kept, nobody}) {
            SCOPED_TRACE(who.token.empty() ? "without a session" : "with a session");
            for (const char* path : {"/", "/login"}) {
                const Answer a = server.fetch("GET", path, who);
                EXPECT_EQ(a.status, 200) << path;
                EXPECT_TRUE(a.loginPage()) << path;
            }
            const Answer page = server.fetch("GET", "/summary.html", who);
            EXPECT_EQ(page.status, 200);
            EXPECT_TRUE(contains(page.body, "data-page=\"summary\""));
            EXPECT_FALSE(contains(page.body, kept_token));
            EXPECT_TRUE(contains(page.header("content-security-policy"), "default-src 'self';"));
            EXPECT_EQ(server.fetch("GET", "/no/such/page", who).status, 404);
            EXPECT_EQ(server.fetch("GET", "/summary", who).status, 404);
        }
        EXPECT_TRUE(installer.requests().empty());
    });
}

// The running system (its name, version and architecture) is named to a
// session only: no page shell and no login page holds it.
TEST(WebServer, SystemNamedAfterTheLoginOnly) {
    served(nullptr, kept_value.c_str(), [](ServerChild& server, StandInInstaller&) {
        const std::string system = webserver::systemDescription();
        ASSERT_FALSE(system.empty());
        for (const char* path : {"/", "/login", "/summary.html", "/preferences.html", "/install_progress.html"}) {
            for (const Who& who : {kept, nobody}) {
                const Answer a = server.fetch("GET", path, who);
                EXPECT_EQ(a.status, 200) << path;
                EXPECT_FALSE(contains(a.body, system)) << path;
                EXPECT_FALSE(contains(a.body, "data-os")) << path;
            }
        }
        const Answer named = server.fetch("GET", "/system", kept);
        EXPECT_EQ(named.status, 200);
        EXPECT_EQ(named.body, "no\n" + system + "\n");
        const Answer stranger = server.fetch("GET", "/system");
        EXPECT_EQ(stranger.status, 403);
        EXPECT_FALSE(contains(stranger.body, system));
    });
}

// The pages and their script and style sheet: every page of the interface
// is served whole (each placeholder a web text of the catalogue), its cancel
// link's handler is the one the page policy allows, the script and the
// style sheet come with their types also before the login, and the pages
// follow the language that the installer took.
TEST(WebServer, PagesAndAssets) {
    served(nullptr, kept_value.c_str(), [](ServerChild& server, StandInInstaller&) {
        for (const auto& asset : std::vector<std::pair<std::string, std::string>>{
                 {"/app.js", "text/javascript; charset=utf-8"}, {"/style.css", "text/css; charset=utf-8"}}) {
            SCOPED_TRACE(asset.first);
            const Answer a = server.fetch("GET", asset.first);
            EXPECT_EQ(a.status, 200) << a.error;
            EXPECT_EQ(a.header("content-type"), asset.second);
            EXPECT_GT(a.body.size(), 1000u);
            EXPECT_EQ(server.fetch("POST", asset.first, kept).status, 405);
        }
        // The script builds the pages from text nodes and attributes only.
        EXPECT_FALSE(contains(server.fetch("GET", "/app.js").body, "innerHTML"));

        const struct {
            const char* path;
            const char* page;
            const char* confirm;  // the key of its cancel confirmation, if any
        } pages[] = {
            {"/summary.html", "summary", nullptr},
            {"/preferences.html", "preferences", nullptr},
            {"/iup.html", "iup", "web_iup_cancel_confirm"},
            {"/select_components.html", "select_components", "web_iup_cancel_confirm"},
            {"/update_components.html", "update_components", "web_uc_cancel_confirm"},
            {"/add_components.html", "add_components", "web_ac_cancel_confirm"},
            {"/cp.html", "cp", "web_install_cancel_confirm"},
            {"/install_progress.html", "install_progress", "web_install_cancel_confirm"},
            {"/internal_error.html", "internal_error", nullptr},
        };
        for (const auto& p : pages) {
            SCOPED_TRACE(p.path);
            const Answer a = server.fetch("GET", p.path, kept);
            // The same without a session: nothing of it is in a page.
            EXPECT_EQ(server.fetch("GET", p.path).body, a.body);
            EXPECT_EQ(a.status, 200) << a.error;
            EXPECT_TRUE(contains(a.body, std::string("data-page=\"") + p.page + "\"")) << a.body;
            EXPECT_FALSE(contains(a.body, "{web_")) << a.body;
            EXPECT_FALSE(contains(a.body, "non_localized")) << a.body;
            EXPECT_FALSE(contains(a.body, "<script>")) << a.body;
            EXPECT_FALSE(contains(a.body, kept_token));
            const std::string policy = a.header("content-security-policy");
            const std::vector<std::string> handlers = clickHandlers(a.body);
            if (!p.confirm) {
                EXPECT_TRUE(handlers.empty()) << a.body;
                continue;
            }
            ASSERT_EQ(handlers.size(), 1u) << a.body;
            EXPECT_EQ(handlers[0], "return confirm('" + Messages::get(p.confirm) + "')");
            EXPECT_TRUE(contains(policy, sha256Source(handlers[0]))) << policy;
        }
        EXPECT_EQ(server.fetch("GET", "/page.html", kept).status, 404);
        EXPECT_EQ(server.fetch("GET", "/assets/app.js", kept).status, 404);

        // The language the installer took is the pages' language, and the
        // policy allows the handlers of its texts.
        EXPECT_EQ(server.fetch("POST", "/command/set_locale", kept, "locale=it_IT").status, 200);
        const Answer italian = server.fetch("GET", "/cp.html", kept);
        Messages::setLocale("it_IT");
        const std::string heading = Messages::get("web_short_or_intro");
        const std::string handler = "return confirm('" + Messages::get("web_install_cancel_confirm") + "')";
        Messages::setLocale("C");
        EXPECT_TRUE(contains(italian.body, heading)) << italian.body;
        EXPECT_TRUE(contains(italian.header("content-security-policy"), sha256Source(handler)));
    });
}

} // namespace

}  // namespace pages_test
}  // namespace
