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
#include "messages/messages.h"
#include "tests/e2e/root.h"
#include "tests/e2e/sample.h"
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

std::string text(const char* key) { return Messages::get(key); }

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

namespace {

// The settings of the sample's Torvi (its web package asks four; the
// administrator's password has no default).
std::string torviSettings(const std::string& email, const std::string& password) {
    return "<products><product id='torvi'><settings><setting id='web_edition' value='reseller'/>"
           "<setting id='web_notify' value='true'/><setting id='web_admin_email' value='" +
           email + "'/><setting id='web_admin_password' value='" + password +
           "'/></settings></product></products>";
}

// A choice that leads to the settings page is finished there with good
// values: the answer is then that step's.
Answer withSettings(const Answer& chosen) {
    if (chosen.status != "ok" || ask(command("get_current_page")).page != "params") return chosen;
    return ask(command("set_component_params", torviSettings("admin@example.test", "secret-1")));
}

} // namespace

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

        // The web package asks its settings: a refused address is sent back
        // with the check's text, good values start the installation.
        EXPECT_EQ(ask(command("get_current_page")).page, "params");
        const Answer settings = ask(command("get_components_settings"));
        EXPECT_EQ(settings.status, "ok") << settings.text;
        EXPECT_TRUE(contains(settings.text, "web_admin_password")) << settings.text;
        const Answer refused = ask(command("set_component_params", torviSettings("not an address", "secret-1")));
        EXPECT_EQ(refused.status, "bad_values") << refused.text;
        EXPECT_TRUE(contains(refused.text, "Type an e-mail address")) << refused.text;
        EXPECT_FALSE(contains(refused.text, "secret-1")) << refused.text;
        // The page never gets the password back; an empty one keeps it.
        const Answer shown = ask(command("get_components_settings"));
        EXPECT_FALSE(contains(shown.text, "secret-1")) << shown.text;
        const Answer taken = ask(command("set_component_params", torviSettings("admin@example.test", "")));
        EXPECT_EQ(taken.status, "ok") << taken.text;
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

        // The objects made again after the clean-up see what is installed.
        EXPECT_EQ(ask(command("product_selection", "<products><product id='torvi' release_id='torvi-10.0' "
                                                   "installation_type='Custom'/></products>"))
                      .status,
                  "ok");
        const Answer installedTree = ask(command("get_components_list"));
        EXPECT_TRUE(contains(installedTree.text, "<component id=\"core\" action=\"up2date\"")) << installedTree.text;
        EXPECT_TRUE(contains(installedTree.text, "localversion=\"10.0-1\"")) << installedTree.text;

        exitLoop();
        const e2e::Run run = root.wait(pid, 60);
        EXPECT_EQ(run.status, 0) << run.out << tail(run.err);
        EXPECT_EQ(root.aptDiff(), "");
        // The session of the browser never shows in the log.
        EXPECT_FALSE(contains(root.log(), "secret-session")) << tail(root.log());
        EXPECT_TRUE(contains(root.log(), "command arrives")) << tail(root.log());
    });
}

namespace {

// The text of the answer's "console" element.
std::string consoleText(const Answer& a) {
    TiXmlDocument document;
    document.Parse(a.text.c_str());
    const TiXmlElement* root = document.RootElement();
    const TiXmlElement* console = root ? root->FirstChildElement("console") : nullptr;
    return console && console->GetText() ? console->GetText() : "";
}

bool jobEnded(const Answer& a) {
    return contains(a.text, "status=\"completed\"") || contains(a.text, "status=\"failed\"");
}

} // namespace

// A job held by a waiting preinst: what may not happen while it runs, the
// console text made safe for the page, the cancel, the final state shown
// once more before the releases list comes back, and the exit after it.
TEST(WebLoop, RunningJob) {
    const e2e::ExtraPackageSample sample("qv-waiting", "echo '<b>a&b</b>'\n" + e2e::waitingPreinst());
    e2e::Options options;
    options.source = sample.source();
    options.system = sample.system();
    E2E_ROOT(options, [&](Root& root) {
        const pid_t pid = root.start(root.args({"--web-interface", "--disable-browser"}), {}, binary);
        EXPECT_EQ(ask(command("get_releases_list")).status, "ok");
        // A preset type: no components page, the job starts at once.
        const Answer started = ask(command(
            "product_selection",
            "<products><product id='loomsmith' release_id='loomsmith-5.0' installation_type='Full'/></products>"));
        EXPECT_EQ(started.status, "ok") << started.text;
        ASSERT_TRUE(e2e::waitFor([&] { return testsupport::present(e2e::gateDir + "/started"); }, 120))
            << tail(root.log());

        struct Case {
            const char* name;
            std::string request;
            std::string status;
            std::string message;
            std::string errorClass;
            std::string page;
        };
        const std::string busy = "background installation task in progress";
        const std::vector<Case> cases = {
            {"current page", command("get_current_page"), "ok", "", "", "installation"},
            {"exit", command("exit"), "error", "Unable to exit now. Background job is active", "user", ""},
            {"product choice", command("product_selection", "<products/>"), "error", busy, "internal", ""},
            {"component choice", command("component_selection", "<products/>"), "error", busy, "internal", ""},
            {"settings", command("set_component_params", "<settings/>"), "error", busy, "internal", ""},
            {"locale", command("set_locale", "<locale name='de-DE'/>"), "error", busy, "internal", ""},
            {"preferences", command("set_preferences", "<preferences/>"), "error", busy, "internal", ""},
            {"clear", command("clear"), "bad_page", "", "", "installation"},
            {"releases list", command("get_releases_list"), "bad_page", "", "", "installation"},
            {"update tree", command("get_components_for_update"), "bad_page", "", "", "installation"},
            {"log", command("get_log", "", " size='4096'"), "ok", "", "", ""},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const Answer a = ask(c.request);
            EXPECT_EQ(a.status, c.status) << a.text;
            EXPECT_TRUE(contains(a.message, c.message)) << a.text;
            EXPECT_EQ(a.errorClass, c.errorClass) << a.text;
            EXPECT_EQ(a.page, c.page) << a.text;
        }
        const Answer running = ask(command("get_progress"));
        EXPECT_EQ(running.status, "ok") << running.text;
        EXPECT_FALSE(jobEnded(running)) << running.text;

        // The gate opens while the cancel waits for the job.
        std::thread opener([] {
            ::sleep(2);
            testsupport::write_file(e2e::gateDir + "/open", "");
        });
        const Answer cancel = ask(command("cancel"));
        opener.join();
        if (cancel.status == "ok") {
            // The job ended and nobody saw it yet: the releases list first
            // sends the browser back to the progress page.
            const Answer once = ask(command("get_releases_list"));
            EXPECT_EQ(once.status, "bad_page") << once.text;
            EXPECT_EQ(once.page, "installation") << once.text;
        } else {
            EXPECT_EQ(cancel.status, "error") << cancel.text;
            EXPECT_EQ(cancel.message, text("not_canceled_yet")) << cancel.text;
            EXPECT_EQ(cancel.errorClass, "user") << cancel.text;
        }
        Answer progress;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(300);
        do {
            progress = ask(command("get_progress"));
            if (jobEnded(progress)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        } while (std::chrono::steady_clock::now() < until);
        EXPECT_TRUE(jobEnded(progress)) << progress.text;
        // Whatever the scripts printed reaches the page as text.
        const std::string console = consoleText(progress);
        EXPECT_FALSE(contains(console, "<b>")) << console;
        EXPECT_TRUE(contains(console, "\n&lt;b&gt;a&amp;b&lt;/b&gt;<br />")) << console;
        EXPECT_FALSE(contains(console, "&amp;lt;")) << console;

        // The finished job is held until the releases list cleans it up.
        const Answer locale = ask(command("set_locale", "<locale name='de-DE'/>"));
        EXPECT_EQ(locale.status, "error") << locale.text;
        EXPECT_TRUE(contains(locale.message, busy)) << locale.text;
        const Answer fresh = ask(command("get_releases_list"));
        EXPECT_EQ(fresh.status, "ok") << fresh.text;
        EXPECT_TRUE(contains(fresh.text, "loomsmith-5.0")) << fresh.text;
        EXPECT_EQ(ask(command("get_progress")).status, "bad_page");

        exitLoop();
        const e2e::Run run = root.wait(pid, 60);
        EXPECT_EQ(run.status, 0) << run.out << tail(run.err);
        EXPECT_EQ(root.aptDiff(), "");
    });
}

// An update source that cannot be reached: the failure is kept and is the
// answer of every command that needs the catalogue, also after a clear,
// until the preferences name a source that works. Then nobody asks
// anything and the installer ends after its idle time (shortened to 20 s:
// long enough for a loaded machine between two requests).
TEST(WebLoop, UnreachableSourceThenIdleExit) {
    E2E_ROOT(e2e::Options(), [&](Root& root) {
        const std::vector<std::string> words =
            runs::debian({"--source", root.scratch() + "/absent/", "--web-interface", "--disable-browser"});
        const pid_t pid = root.start(words, {{"QV_TEST_IDLE_SECONDS", "20"}}, binary);
        const Answer failed = ask(command("get_releases_list"));
        EXPECT_EQ(failed.status, "error") << failed.text;
        EXPECT_EQ(failed.errorClass, "internal") << failed.text;
        ASSERT_NE(failed.message, "") << failed.text;
        for (const std::string& request :
             {command("product_selection", "<products/>"), command("get_components_list"), command("clear"),
              command("get_releases_list"), command("get_components_settings")}) {
            SCOPED_TRACE(request);
            const Answer a = ask(request);
            if (request == command("clear")) {
                EXPECT_EQ(a.status, "ok") << a.text;
                continue;
            }
            EXPECT_EQ(a.status, "error") << a.text;
            EXPECT_EQ(a.message, failed.message) << a.text;
        }
        const Answer set = ask(command("set_preferences", "<preferences><source type='local'><source path='" +
                                                              e2e::sampleDir + "'/><target path=''/></source>"
                                                              "<proxy use='true' host='127.0.0.1' port='3128'/>"
                                                              "</preferences>"));
        EXPECT_EQ(set.status, "ok") << set.text;
        const Answer releases = ask(command("get_releases_list"));
        EXPECT_EQ(releases.status, "ok") << releases.text;
        EXPECT_TRUE(contains(releases.text, "torvi-10.0")) << releases.text;
        // The proxy in force is the one reported.
        const Answer preferences = ask(command("get_preferences"));
        EXPECT_TRUE(contains(preferences.text, "port=\"3128\"")) << preferences.text;
        EXPECT_TRUE(contains(preferences.text, e2e::sampleDir)) << preferences.text;

        const e2e::Run run = root.wait(pid, 120);
        EXPECT_EQ(run.status, 0) << run.out << tail(run.err);
        EXPECT_TRUE(contains(run.out + run.err + root.log(), text("webinterface_exit_by_timeout")))
            << run.out << tail(run.err) << tail(root.log());
    });
}

// Too little room where the packages go: the job does not start and the
// request that asked for it gets the disk-space report; without the check
// the same choice starts it.
TEST(WebLoop, TooLittleDiskSpace) {
    e2e::Options options;
    options.system = [] { ASSERT_TRUE(testsupport::mount_tmpfs("/opt", "size=1m,mode=0755")); };
    E2E_ROOT(options, [&](Root& root) {
        const std::string typical =
            "<products><product id='torvi' release_id='torvi-10.0' installation_type='Typical'/></products>";
        for (const bool check : {true, false}) {
            SCOPED_TRACE(check ? "space checked" : "--no-space-check");
            std::vector<std::string> words = {"--web-interface", "--disable-browser"};
            if (!check) words.push_back("--no-space-check");
            const pid_t pid = root.start(root.args(words), {}, binary);
            EXPECT_EQ(ask(command("get_releases_list")).status, "ok");
            const Answer chosen = withSettings(ask(command("product_selection", typical)));
            if (check) {
                EXPECT_EQ(chosen.status, "error") << chosen.text;
                EXPECT_EQ(chosen.errorClass, "system") << chosen.text;
                EXPECT_TRUE(contains(chosen.message, "/opt")) << chosen.text;
                EXPECT_TRUE(contains(chosen.message, "You need to free up")) << chosen.text;
                EXPECT_EQ(ask(command("get_progress")).status, "bad_page");
                // The failure stays the answer of the commands that need
                // the catalogue.
                EXPECT_EQ(ask(command("product_selection", typical)).message, chosen.message);
            } else {
                EXPECT_EQ(chosen.status, "ok") << chosen.text;
                Answer progress;
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(300);
                do {
                    progress = ask(command("get_progress"));
                    if (jobEnded(progress)) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                } while (std::chrono::steady_clock::now() < until);
                EXPECT_TRUE(jobEnded(progress)) << progress.text;
            }
            exitLoop();
            const e2e::Run run = root.wait(pid, 60);
            EXPECT_EQ(run.status, 0) << run.out << tail(run.err);
        }
        EXPECT_EQ(root.aptDiff(), "");
    });
}
