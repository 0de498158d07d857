// The web interface's command loop, spoken to over its link by the test in
// place of the web server child (whose stand-in in this build only waits to
// be stopped): refusals and malformed requests, then a whole installation
// from the releases list to the finished job, its clean-up and the exit.
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "common/error.h"
#include "tests/e2e/root.h"
#include "ui/web/session/web_ui_transport.h"

namespace {

using e2e::contains;
using e2e::Root;
using e2e::tail;

// One answer of the loop: its status, error texts and the whole document.
struct Answer {
    std::string status;
    std::string message;
    std::string errorClass;
    std::string page;
    std::string text;
};

Answer parse(const std::string& text) {
    Answer a;
    a.text = text;
    TiXmlDocument document;
    document.Parse(text.c_str());
    const TiXmlElement* root = document.RootElement();
    if (!root) return a;
    if (const char* v = root->Attribute("status")) a.status = v;
    if (const char* v = root->Attribute("error_message")) a.message = v;
    if (const char* v = root->Attribute("error_class")) a.errorClass = v;
    if (const TiXmlElement* page = root->FirstChildElement("page"))
        if (const char* id = page->Attribute("id")) a.page = id;
    return a;
}

std::string command(const std::string& name, const std::string& body = "", const std::string& attrs = "") {
    return "<request><command value='" + name + "'" + attrs + "/>" + body + "</request>";
}

// Sends one request; the first waits until the loop listens and has read
// its catalogue.
Answer ask(const std::string& request) {
    WebUiTransport link(0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        try {
            return parse(link.request(request));
        } catch (const error& e) {
            if (std::chrono::steady_clock::now() > until) {
                ADD_FAILURE() << "no answer: " << e.message();
                return Answer();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

// Asks to exit; the loop ends without answering.
void exitLoop() {
    WebUiTransport link(0);
    try {
        link.request(command("exit"));
    } catch (const error&) {
    }
}

const std::string binary = QV_INSTALLER_WEB_LOOP;

} // namespace

TEST(WebLoop, RefusalsAndMalformedRequests) {
    E2E_ROOT(e2e::Options(), [&](Root& root) {
        const pid_t pid = root.start(root.args({"--web-interface", "--disable-browser"}), {}, binary);
        // The catalogue is read before the first request: the first page is
        // the releases list.
        Answer first = ask(command("get_current_page"));
        EXPECT_EQ(first.status, "ok") << first.text;
        EXPECT_EQ(first.page, "releases") << first.text;

        struct Case {
            const char* name;
            std::string request;
            std::string status;
            std::string message;  // a part of the error text
            std::string errorClass;
            std::string page;
        };
        const std::string notLoaded = "releases not selected yet";
        const std::vector<Case> cases = {
            {"not XML", "this is no document", "error", "no XML root node in request package", "internal", ""},
            {"root req", "<req><command value='get_current_page'/></req>", "error",
             "XML root node in request must have named 'request'.", "internal", ""},
            {"no command", "<request/>", "error", "There is no child element 'command' in tag 'request'", "user", ""},
            {"unknown command", command("foo"), "error", "Unknown command 'foo'", "internal", ""},
            {"another_command", command("another_command"), "error", "not implemented yet", "internal", ""},
            {"component choice on the releases page", command("component_selection", "<products/>"), "bad_page", "",
             "", "releases"},
            {"settings on the releases page", command("set_component_params", "<settings/>"), "bad_page", "", "",
             "releases"},
            {"progress without a job", command("get_progress"), "bad_page", "", "", "releases"},
            {"progress delta without a job", command("get_progress_delta"), "bad_page", "", "", "releases"},
            {"log without a job", command("get_log", "", " size='100'"), "bad_page", "", "", "releases"},
            {"cancel without a job", command("cancel"), "bad_page", "", "", "releases"},
            {"tree before the releases", command("get_components_list"), "error", notLoaded, "internal", ""},
            {"settings before the releases", command("get_components_settings"), "error", notLoaded, "internal",
             ""},
            {"preferences", command("get_preferences"), "ok", "", "", ""},
            {"clear", command("clear"), "ok", "", "", ""},
            {"the page after clear", command("get_current_page"), "ok", "", "", "releases"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const Answer a = ask(c.request);
            EXPECT_EQ(a.status, c.status) << a.text;
            EXPECT_TRUE(contains(a.message, c.message)) << a.text;
            EXPECT_EQ(a.errorClass, c.errorClass) << a.text;
            EXPECT_EQ(a.page, c.page) << a.text;
        }
        exitLoop();
        const e2e::Run run = root.wait(pid, 60);
        EXPECT_EQ(run.status, 0) << run.out << tail(run.err);
    });
}

TEST(WebLoop, WholeInstallation) {
    E2E_ROOT(e2e::Options(), [&](Root& root) {
        const pid_t pid = root.start(root.args({"--web-interface", "--disable-browser", "--debug"}), {}, binary);
        const Answer releases = ask(command("get_releases_list", "", " session_id='secret-session'"));
        EXPECT_EQ(releases.status, "ok") << releases.text;
        EXPECT_TRUE(contains(releases.text, "torvi-10.0")) << releases.text;

        const Answer chosen = ask(command(
            "product_selection",
            "<products><product id='torvi' release_id='torvi-10.0' installation_type='Custom'/></products>"));
        EXPECT_EQ(chosen.status, "ok") << chosen.text;
        EXPECT_EQ(ask(command("get_current_page")).page, "components");
        const Answer tree = ask(command("get_components_list"));
        EXPECT_EQ(tree.status, "ok") << tree.text;
        EXPECT_TRUE(contains(tree.text, "theme-classic")) << tree.text;

        // The web interface needs the core: a warning first, then the same
        // choice is taken with the core added.
        const std::string choice =
            "<products><product id='torvi'><components><component id='web'/><component id='theme-classic'/>"
            "</components></product></products>";
        const Answer warned = ask(command("component_selection", choice));
        EXPECT_EQ(warned.status, "warning") << warned.text;
        EXPECT_TRUE(contains(warned.text, "core")) << warned.text;
        const Answer accepted = ask(command("component_selection", choice));
        EXPECT_EQ(accepted.status, "ok") << accepted.text;
        EXPECT_EQ(ask(command("get_current_page")).page, "installation");

        // The selection may not change while the job exists.
        const Answer locale = ask(command("set_locale", "<locale name='de-DE'/>"));
        EXPECT_EQ(locale.status, "error") << locale.text;
        EXPECT_TRUE(contains(locale.message, "background installation task in progress")) << locale.text;
        EXPECT_EQ(locale.errorClass, "internal");

        Answer progress;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(300);
        do {
            progress = ask(command("get_progress"));
            ASSERT_EQ(progress.status, "ok") << progress.text;
            if (contains(progress.text, "status=\"completed\"") || contains(progress.text, "status=\"failed\""))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        } while (std::chrono::steady_clock::now() < until);
        EXPECT_TRUE(contains(progress.text, "status=\"completed\"")) << progress.text << tail(root.log());
        const Answer log = ask(command("get_log", "", " size='100000'"));
        EXPECT_EQ(log.status, "ok") << log.text;

        // The final state was shown: the releases list cleans up and comes
        // fresh, with the installed release.
        const Answer again = ask(command("get_releases_list"));
        EXPECT_EQ(again.status, "ok") << again.text;
        EXPECT_TRUE(contains(again.text, "torvi-10.0")) << again.text;
        EXPECT_EQ(testsupport::shell("dpkg-query -W -f '${Status};' torvi-core torvi-web 2>&1"),
                  "install ok installed;install ok installed;");

        exitLoop();
        const e2e::Run run = root.wait(pid, 60);
        EXPECT_EQ(run.status, 0) << run.out << tail(run.err);
        EXPECT_EQ(root.aptDiff(), "");
        // The session of the browser never shows in the log.
        EXPECT_FALSE(contains(root.log(), "secret-session")) << tail(root.log());
        EXPECT_TRUE(contains(root.log(), "command arrives")) << tail(root.log());
    });
}
