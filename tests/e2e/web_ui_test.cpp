// The web interface's command loop, spoken to over its link by the test in
// place of the web server child (whose stand-in in this build only waits to
// be stopped): refusals and malformed requests, then a whole installation
// from the releases list to the finished job, its clean-up and the exit.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "common/error.h"
#include "messages/messages.h"
#include "system/utils.h"
#include "tests/configurators/local_stranger.h"
#include "tests/e2e/man_in_the_middle.h"
#include "tests/e2e/root.h"
#include "tests/e2e/sample.h"
#include "tests/e2e/web_loop.h"
#include "tests/support/tree_paths.h"
#include "ui/web/session/web_ui_transport.h"

namespace {
namespace web_ui_test {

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

using e2e::command;
using e2e::exitLoop;

// Sends one request; the first waits until the loop listens and has read
// its catalogue.
Answer ask(const std::string& request) { return parse(e2e::askLoop(request)); }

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
        const e2e::Run run = root.wait(pid);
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
    e2e::Options options;
    // Every call of dpkg notes the environment it got from the installer.
    options.system = [] {
        const std::string wrapper = testsupport::read_file("/usr/bin/dpkg");
        testsupport::write_file("/usr/bin/dpkg", "#!/bin/sh\nenv >> /tmp/dpkg-env\n" +
                                                     wrapper.substr(wrapper.find('\n') + 1));
    };
    E2E_ROOT(options, [&](Root& root) {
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

        // The theme needs the web interface: a warning first, then the same
        // choice is taken with the web interface added.
        const std::string choice =
            "<products><product id='torvi'><components><component id='core'/><component id='theme-classic'/>"
            "</components></product></products>";
        const Answer warned = ask(command("component_selection", choice));
        EXPECT_EQ(warned.status, "warning") << warned.text;
        EXPECT_TRUE(contains(warned.text, "Torvi web interface")) << warned.text;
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
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(e2e::run_seconds);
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
        const e2e::Run run = root.wait(pid);
        EXPECT_EQ(run.status, 0) << run.out << tail(run.err);
        EXPECT_EQ(root.aptDiff(), "");
        // The session of the browser never shows in the log, nor in the
        // environment of a program the installer runs.
        EXPECT_FALSE(contains(root.log(), "secret-session")) << tail(root.log());
        EXPECT_TRUE(contains(root.log(), "command arrives")) << tail(root.log());
        const std::string dpkgEnvironment = testsupport::read_file("/tmp/dpkg-env");
        EXPECT_TRUE(contains(dpkgEnvironment, "PATH=")) << dpkgEnvironment;
        EXPECT_FALSE(contains(dpkgEnvironment, "secret-session")) << dpkgEnvironment;
        EXPECT_FALSE(contains(dpkgEnvironment, "VC_WEB_UI_SESSION_ID")) << dpkgEnvironment;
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

// An attribute of the release `id` in a releases list; "" when the release
// or the attribute is missing.
std::string releaseAttribute(const Answer& a, const std::string& id, const char* name) {
    TiXmlDocument document;
    document.Parse(a.text.c_str());
    const TiXmlElement* root = document.RootElement();
    const TiXmlElement* products = root ? root->FirstChildElement("products") : nullptr;
    for (const TiXmlElement* product = products ? products->FirstChildElement("product") : nullptr; product;
         product = product->NextSiblingElement("product")) {
        const TiXmlElement* releases = product->FirstChildElement("releases");
        for (const TiXmlElement* release = releases ? releases->FirstChildElement("release") : nullptr; release;
             release = release->NextSiblingElement("release"))
            if (release->Attribute("id") && id == release->Attribute("id"))
                return release->Attribute(name) ? release->Attribute(name) : "";
    }
    return "";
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
        const pid_t pid = root.start(root.args({"--web-interface", "--disable-browser", "--debug"}), {}, binary);
        EXPECT_EQ(ask(command("get_releases_list")).status, "ok");
        // A preset type: no components page, the job starts at once.
        const Answer started = ask(command(
            "product_selection",
            "<products><product id='loomsmith' release_id='loomsmith-5.0' installation_type='Full'/></products>"));
        EXPECT_EQ(started.status, "ok") << started.text;
        ASSERT_TRUE(e2e::waitFor([&] { return testsupport::present(e2e::gateDir + "/started"); }))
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
            // The pages that lead to a job (one loaded again as its start
            // came) are sent to the job's page.
            {"product choice", command("product_selection", "<products/>"), "bad_page", "", "", "installation"},
            {"component list", command("get_components_list"), "bad_page", "", "", "installation"},
            {"component choice", command("component_selection", "<products/>"), "bad_page", "", "", "installation"},
            {"settings list", command("get_components_settings"), "bad_page", "", "", "installation"},
            {"settings", command("set_component_params", "<settings/>"), "bad_page", "", "", "installation"},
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
        // The packages are fetched and one is being unpacked: the bar has
        // moved.
        EXPECT_FALSE(contains(running.text, "percentage=\"0\"")) << running.text;

        // The gate opens while the cancel waits for the job: once the job
        // has passed the request on to apt.
        std::thread opener([&] {
            EXPECT_TRUE(e2e::waitFor([&] { return contains(root.log(), " to child process"); }))
                << tail(root.log());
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
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(e2e::run_seconds);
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
        const e2e::Run run = root.wait(pid);
        EXPECT_EQ(run.status, 0) << run.out << tail(run.err);
        EXPECT_EQ(root.aptDiff(), "");
    });
}

namespace {

// Polls the progress until the job has ended; its last answer.
Answer jobEnd() {
    Answer progress;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(e2e::run_seconds);
    do {
        progress = ask(command("get_progress"));
        if (jobEnded(progress)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    } while (std::chrono::steady_clock::now() < until);
    return progress;
}

} // namespace

// A cancel while dpkg runs a held postinst: answered at once, saying that
// the job stops (also to a poll), while the package script still waits.
// dpkg then finishes the package, so the job ends stopped with its packages
// installed and its last steps (a "post" action, a patch) not run: the end
// and the releases list say so, and the same installation again runs those
// steps alone, once.
TEST(WebLoop, CancelDuringDpkgSaysWhatHappened) {
    const e2e::TracedLastStepsSample traced("qv-held", "", e2e::waitingPreinst());
    const std::string &configured = traced.configured, &patched = traced.patched;
    e2e::Options options = traced.options;
    E2E_ROOT(options, [&](Root& root) {
        const pid_t pid = root.start(root.args({"--web-interface", "--disable-browser", "--debug"}), {}, binary);
        EXPECT_EQ(ask(command("get_releases_list")).status, "ok");
        const std::string choice =
            "<products><product id='loomsmith' release_id='loomsmith-5.0' installation_type='Full'/></products>";
        ASSERT_EQ(ask(command("product_selection", choice)).status, "ok");
        ASSERT_TRUE(e2e::waitFor([&] { return testsupport::present(e2e::gateDir + "/started"); }))
            << tail(root.log());

        // The gate is still closed: the answers say that the job stops.
        const Answer cancel = ask(command("cancel"));
        EXPECT_EQ(cancel.status, "ok") << cancel.text;
        EXPECT_TRUE(contains(cancel.text, "<stopping")) << cancel.text;
        const Answer polled = ask(command("get_progress_delta"));
        EXPECT_FALSE(jobEnded(polled)) << polled.text;
        EXPECT_TRUE(contains(polled.text, "<stopping")) << polled.text;
        EXPECT_FALSE(testsupport::present(e2e::gateDir + "/open")) << "the answers waited for the package script";

        testsupport::write_file(e2e::gateDir + "/open", "");
        const Answer stopped = jobEnd();
        EXPECT_TRUE(contains(stopped.text, "status=\"failed\"")) << stopped.text;
        EXPECT_TRUE(contains(stopped.text, text("user_canceled"))) << stopped.text;
        EXPECT_TRUE(contains(stopped.text, "<steps_not_run")) << stopped.text;
        EXPECT_FALSE(contains(stopped.text, "<stopping")) << stopped.text;
        EXPECT_EQ(testsupport::shell("dpkg-query -W -f '${Status}' qv-held 2>&1"), "install ok installed");
        EXPECT_FALSE(testsupport::present(configured));
        EXPECT_FALSE(testsupport::present(patched));

        // The status query tells the same while the pages stay: the service
        // idles, its job ended stopped (no longer installing), the job's last
        // steps not run, with the pages' way to run them.
        const std::string pending = text("install_steps_not_run_pages");
        const e2e::Run stoppedXml = root.run(root.args({"--query-status", "--enable-xml-output"}));
        EXPECT_TRUE(contains(stoppedXml.out, "status=\"query_ok\"")) << stoppedXml.out;
        EXPECT_TRUE(contains(stoppedXml.out, "<progress finished=\"true\" failed=\"true\"><error>" +
                                                 e2e::xmlEscaped(text("user_canceled"))))
            << stoppedXml.out;
        EXPECT_TRUE(contains(stoppedXml.out, e2e::xmlEscaped(pending))) << stoppedXml.out;
        const e2e::Run stoppedText = root.run(root.args({"--query-status"}));
        EXPECT_TRUE(contains(stoppedText.out, "\nVelocamp failed: " + text("user_canceled"))) << stoppedText.out;
        EXPECT_TRUE(contains(stoppedText.out, pending)) << stoppedText.out;

        // The summary names the release whose last steps were not run.
        const Answer listed = ask(command("get_releases_list"));
        EXPECT_EQ(listed.status, "ok") << listed.text;
        EXPECT_TRUE(contains(listed.text, "unfinished=\"loomsmith-5.0\"")) << listed.text;

        // The same installation again: its last steps alone.
        root.clearRecord();
        const Answer again = ask(command(
            "product_selection",
            "<products><product id='loomsmith' release_id='loomsmith-5.0' installation_type=''/></products>"));
        EXPECT_EQ(again.status, "ok") << again.text;
        EXPECT_EQ(ask(command("get_current_page")).page, "installation");
        const Answer finished = jobEnd();
        EXPECT_TRUE(contains(finished.text, "status=\"completed\"")) << finished.text << tail(root.log());
        EXPECT_FALSE(contains(finished.text, "<steps_not_run")) << finished.text;
        EXPECT_EQ(testsupport::read_file(configured), "done\n");
        EXPECT_EQ(testsupport::read_file(patched), "done\n");
        EXPECT_FALSE(contains(root.record(), "apt-get install")) << root.record();
        const e2e::Run finishedXml = root.run(root.args({"--query-status", "--enable-xml-output"}));
        EXPECT_TRUE(contains(finishedXml.out, "<progress finished=\"true\"><stage")) << finishedXml.out;
        EXPECT_FALSE(contains(finishedXml.out, e2e::xmlEscaped(pending))) << finishedXml.out;
        const Answer after = ask(command("get_releases_list"));
        EXPECT_EQ(after.status, "ok") << after.text;
        EXPECT_FALSE(contains(after.text, "unfinished=")) << after.text;

        exitLoop();
        const e2e::Run run = root.wait(pid);
        EXPECT_EQ(run.status, 0) << run.out << tail(run.err);
        EXPECT_EQ(root.aptDiff(), "");
    });
}

// A postinst that fails until the operator mends its cause, run from the
// command line: the summary does not show the product as finished but names
// the failed script and the remedy; once the operator has mended the cause
// and run dpkg --configure -a, it offers the last steps, which the same
// installation then runs alone.
TEST(WebLoop, FailedScriptShownNotFinishedThenLastStepsOffered) {
    const std::string mended = e2e::gateDir + "/mended";
    const e2e::TracedLastStepsSample traced("qv-failing", "", "[ -e " + mended + " ] || exit 3\n");
    const std::string &configured = traced.configured, &patched = traced.patched;
    e2e::Options options = traced.options;
    E2E_ROOT(options, [&](Root& root) {
        testsupport::shell("mkdir -p " + e2e::gateDir);
        const e2e::Run failed =
            root.run(root.args({"--select-release-id", "loomsmith-5.0", "--install-everything", "--no-daemon"}));
        ASSERT_EQ(failed.status, 1) << failed.out << tail(failed.err);

        const pid_t pid = root.start(root.args({"--web-interface", "--disable-browser", "--debug"}), {}, binary);
        const Answer listed = ask(command("get_releases_list"));
        EXPECT_EQ(listed.status, "ok") << listed.text;
        EXPECT_TRUE(contains(listed.text, "not_finished=\"")) << listed.text;
        EXPECT_TRUE(contains(listed.text, "qv-failing (half-configured)")) << listed.text;
        EXPECT_TRUE(contains(listed.text, "dpkg --configure -a")) << listed.text;
        EXPECT_FALSE(contains(listed.text, "unfinished=")) << listed.text;
        // A service that has run no job yet is idle.
        const e2e::Run fresh = root.run(root.args({"--query-status"}));
        EXPECT_TRUE(contains(fresh.out, text("status_idle_no_job"))) << fresh.out;
        EXPECT_FALSE(contains(fresh.out, "BUSY")) << fresh.out;

        // Add Components, as the page asks for it: the component of the
        // half-configured package is installed, not offered anew, and
        // Loomsmith has no component left to add.
        EXPECT_EQ(releaseAttribute(listed, "loomsmith-5.0", "num_of_not_installed_components"), "0") << listed.text;
        const Answer adding = ask(command("product_selection",
                                          "<products><product id='loomsmith' release_id='loomsmith-5.0' "
                                          "installation_type='Custom' customize='true'/></products>"));
        EXPECT_EQ(adding.status, "ok") << adding.text;
        const Answer tree = ask(command("get_components_list"));
        EXPECT_EQ(tree.status, "ok") << tree.text;
        EXPECT_TRUE(contains(tree.text, "<component id=\"qv-failing\" action=\"up2date\"")) << tree.text;
        EXPECT_FALSE(contains(tree.text, "action=\"install\"")) << tree.text;

        // A start refused meanwhile (another product's) leaves the session
        // as it was: the summary keeps its products, and the status query
        // tells no outcome of it: a refused start is no job, and the
        // service still awaits its first.
        const Answer refused = withSettings(ask(command(
            "product_selection",
            "<products><product id='torvi' release_id='torvi-10.0' installation_type='Typical'/></products>")));
        EXPECT_EQ(refused.status, "error") << refused.text;
        EXPECT_TRUE(contains(refused.message, "dpkg --configure -a")) << refused.text;
        const Answer kept = ask(command("get_releases_list"));
        EXPECT_EQ(kept.status, "ok") << kept.text;
        EXPECT_TRUE(contains(kept.text, "torvi-10.0") && contains(kept.text, "not_finished=\"")) << kept.text;
        const e2e::Run idle = root.run(root.args({"--query-status"}));
        EXPECT_TRUE(contains(idle.out, text("status_idle_no_job"))) << idle.out;
        EXPECT_FALSE(contains(idle.out, "Velocamp failed")) << idle.out;
        EXPECT_FALSE(contains(idle.out, "Overall progress")) << idle.out;

        testsupport::write_file(mended, "");
        int status = 0;
        testsupport::shell("dpkg --configure -a >/dev/null 2>&1", &status);
        ASSERT_EQ(status, 0);
        const Answer mendedList = ask(command("get_releases_list"));
        EXPECT_TRUE(contains(mendedList.text, "unfinished=\"loomsmith-5.0\"")) << mendedList.text;
        EXPECT_FALSE(contains(mendedList.text, "not_finished=")) << mendedList.text;

        root.clearRecord();
        const Answer again = ask(command(
            "product_selection",
            "<products><product id='loomsmith' release_id='loomsmith-5.0' installation_type=''/></products>"));
        EXPECT_EQ(again.status, "ok") << again.text;
        const Answer finished = jobEnd();
        EXPECT_TRUE(contains(finished.text, "status=\"completed\"")) << finished.text << tail(root.log());
        EXPECT_EQ(testsupport::read_file(configured), "done\n");
        EXPECT_EQ(testsupport::read_file(patched), "done\n");
        EXPECT_FALSE(contains(root.record(), "apt-get install")) << root.record();
        const Answer after = ask(command("get_releases_list"));
        EXPECT_FALSE(contains(after.text, "unfinished=")) << after.text;
        EXPECT_FALSE(contains(after.text, "not_finished=")) << after.text;

        exitLoop();
        const e2e::Run run = root.wait(pid);
        EXPECT_EQ(run.status, 0) << run.out << tail(run.err);
        EXPECT_EQ(root.aptDiff(), "");
    });
}

// A "post" action that fails with every package in place: the job's end
// gives the action's failure once, without the command line's way to run
// the steps left, and says that its last steps were not run, which the
// summary then offers.
TEST(WebLoop, FailedLastStepIsLeftToThePages) {
    const e2e::TracedLastStepsSample traced("qv-extra", "", "", {"exit 3; ", ""});
    E2E_ROOT(traced.options, [&](Root& root) {
        const pid_t pid = root.start(root.args({"--web-interface", "--disable-browser"}), {}, binary);
        EXPECT_EQ(ask(command("get_releases_list")).status, "ok");
        ASSERT_EQ(ask(command("product_selection", "<products><product id='loomsmith' release_id='loomsmith-5.0' "
                                                   "installation_type='Full'/></products>"))
                      .status,
                  "ok");
        const Answer ended = jobEnd();
        EXPECT_TRUE(contains(ended.text, "status=\"failed\"")) << ended.text << tail(root.log());
        EXPECT_TRUE(contains(ended.text, "<steps_not_run")) << ended.text;
        EXPECT_TRUE(contains(ended.text, text("err_post_actions_failed"))) << ended.text;
        EXPECT_FALSE(contains(ended.text, text("install_steps_not_run"))) << ended.text;
        const Answer listed = ask(command("get_releases_list"));
        EXPECT_TRUE(contains(listed.text, "unfinished=\"loomsmith-5.0\"")) << listed.text;
        exitLoop();
        const e2e::Run run = root.wait(pid);
        EXPECT_EQ(run.status, 0) << run.out << tail(run.err);
        EXPECT_FALSE(testsupport::present(traced.configured));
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

        const e2e::Run run = root.wait(pid);
        EXPECT_EQ(run.status, 0) << run.out << tail(run.err);
        EXPECT_TRUE(contains(run.out + run.err + root.log(), text("webinterface_exit_by_timeout")))
            << run.out << tail(run.err) << tail(root.log());
    });
}

// A disk-space report with each file system's free figure left out: the
// free space of the machine's own disks (/var, /usr) changes whenever any
// other process writes, so two reports differ there. What the run asks of
// each folder stays, and so does what the test's small /opt lacks.
std::string withoutFreeFigures(const std::string& report) {
    static const std::regex available("available [0-9]+\\.[0-9]{2} Mb");
    return std::regex_replace(report, available, "available (free) Mb");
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
                // The start that did not happen leaves the session as it
                // was: the summary lists the products, and the same choice
                // is checked again.
                const Answer listed = ask(command("get_releases_list"));
                EXPECT_EQ(listed.status, "ok") << listed.text;
                EXPECT_TRUE(contains(listed.text, "torvi-10.0")) << listed.text;
                const Answer again = withSettings(ask(command("product_selection", typical)));
                EXPECT_TRUE(contains(again.message, "You need to free up")) << again.text;
                EXPECT_EQ(withoutFreeFigures(again.message), withoutFreeFigures(chosen.message));
            } else {
                EXPECT_EQ(chosen.status, "ok") << chosen.text;
                Answer progress;
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(e2e::run_seconds);
                do {
                    progress = ask(command("get_progress"));
                    if (jobEnded(progress)) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                } while (std::chrono::steady_clock::now() < until);
                EXPECT_TRUE(jobEnded(progress)) << progress.text;
            }
            exitLoop();
            const e2e::Run run = root.wait(pid);
            EXPECT_EQ(run.status, 0) << run.out << tail(run.err);
        }
        EXPECT_EQ(root.aptDiff(), "");
    });
}

// ------------------------------------------------------------------------
// The real program with its real web server child, spoken to over HTTPS by
// the Python client of tests/e2e/data/web_client.py as a browser would.

namespace {

// The one-time secret a test gives the installer itself (20 lower-case
// letters, as the service mode makes them).
const std::string webSecret = "qzxwvutsrponmlkjihgf";

// One answer of the web server: the HTTP status and, for a command, the
// installer's answer document.
struct Reply {
    int http = 0;
    std::string body;
    Answer answer;
};

// A browser: the session's key is kept in a file, so the session outlives
// each call of the client. It takes only the server that shows the certificate given.
class Browser {
public:
    Browser(const std::string& jar, const std::string& certificate) : jar_(jar), certificate_(certificate) {}

    Reply login(const std::string& secret) { return call({"login", secret}); }
    // A request of the session outside the commands (GET, or POST of a form).
    Reply get(const std::string& path) { return call({"get", path}); }
    Reply post(const std::string& path, const std::vector<std::string>& fields = {}) {
        std::vector<std::string> words = {"post", path};
        words.insert(words.end(), fields.begin(), fields.end());
        return call(words);
    }
    Reply command(const std::string& name, const std::vector<std::string>& fields = {}) {
        std::vector<std::string> words = {"command", name};
        words.insert(words.end(), fields.begin(), fields.end());
        return call(words);
    }
    // The same, waiting first until the server answers at all.
    Reply firstCommand(const std::string& name) {
        std::vector<std::string> words = {"--wait", std::to_string(testsupport::patience_seconds), "command", name};
        return call(words);
    }
    // The session's key the browser holds (the jar's first line).
    std::string session() const {
        const std::string text = testsupport::present(jar_) ? testsupport::read_file(jar_) : "";
        return text.substr(0, text.find('\n'));
    }
    void setSession(const std::string& id) const { testsupport::write_file(jar_, id + "\n"); }

private:
    Reply call(const std::vector<std::string>& words) {
        std::vector<std::string> options;
        if (!certificate_.empty()) options = {"--certificate", certificate_};
        const e2e::WebReply reply = e2e::callWebClient(jar_, options, words);
        Reply r;
        r.http = reply.http;
        r.body = reply.body;
        if (reply.http != 0) r.answer = parse(r.body);
        return r;
    }

    std::string jar_;
    std::string certificate_;
};

// The certificate the installer made for its web server.
const std::string certificate = "/root/.velocamp/velocamp.pem";

// The process below the root's first process whose command line holds
// `word`, as this process's PID namespace numbers it; 0 when there is none.
pid_t childWith(const std::string& word) {
    char self[32] = {0};
    if (::readlink("/proc/self", self, sizeof self - 1) <= 0) return 0;
    auto field = [](const std::string& status, const std::string& name) {
        const size_t at = status.find("\n" + name + ":\t");
        if (at == std::string::npos) return std::string();
        const size_t from = at + name.size() + 3;
        return status.substr(from, status.find('\n', from) - from);
    };
    DIR* proc = ::opendir("/proc");
    if (!proc) return 0;
    pid_t found = 0;
    while (const dirent* entry = ::readdir(proc)) {
        if (std::atoi(entry->d_name) <= 0) continue;
        const std::string dir = std::string("/proc/") + entry->d_name;
        const std::string status = "\n" + testsupport::read_file(dir + "/status");
        if (field(status, "PPid") != self) continue;
        std::string command = testsupport::read_file(dir + "/cmdline");
        for (char& c : command)
            if (c == '\0') c = ' ';
        if (!contains(command, word)) continue;
        const std::string numbers = field(status, "NSpid");
        found = std::atoi(numbers.c_str() + numbers.find_last_of('\t') + 1);
        break;
    }
    ::closedir(proc);
    return found;
}

// Starts the web interface as the panel does: the service mode launches it
// as a background copy of the run and prints its one-time secret, which is
// returned. The copy was handed to the root's first process, the test:
// `pid` gets it. `more` adds to the service's words.
std::string launchService(Root& root, pid_t& pid, const std::vector<std::string>& more = {}) {
    std::vector<std::string> words = {"--service-mode"};
    words.insert(words.end(), more.begin(), more.end());
    const e2e::Run service = root.run(root.args(words));
    EXPECT_EQ(service.status, 0) << service.out << tail(service.err);
    const size_t at = service.out.find("Secret: ");
    if (at == std::string::npos) {
        ADD_FAILURE() << "no secret printed: " << service.out;
        return std::string();
    }
    pid = 0;
    EXPECT_TRUE(e2e::waitFor([&] { return (pid = childWith("--web-interface")) > 0; }));
    return service.out.substr(at + 8, 20);
}

// The inodes of the sockets that listen on the port, as the kernel lists
// them for this network namespace.
std::set<std::string> listeningSockets(int port) {
    std::set<std::string> found;
    char local[16];
    std::snprintf(local, sizeof local, ":%04X", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream lines(testsupport::read_file(table));
        std::string line;
        std::getline(lines, line);  // the heading
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, inode;
            words >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (state == "0A" && address.size() > 5 && address.compare(address.size() - 5, 5, local) == 0)
                found.insert(inode);
        }
    }
    return found;
}

// Waits for a process that is the test's child without being started by
// Root::start; its exit status, -1 after `seconds`.
int waitChild(pid_t pid, int seconds) {
    int status = 0;
    if (pid <= 0) return -1;
    if (!e2e::waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, seconds)) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Polls get_progress until the job has ended.
Answer progressToEnd(Browser& browser, int seconds = e2e::run_seconds) {
    Reply progress;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    do {
        progress = browser.command("get_progress");
        if (progress.http != 200 || progress.answer.status != "ok" || jobEnded(progress.answer)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    } while (std::chrono::steady_clock::now() < until);
    return progress.answer;
}

std::vector<std::string> torviFields(const std::string& email, const std::string& password) {
    return {"id=torvi",
            "setting=web_edition",
            "value=reseller",
            "setting=web_notify",
            "value=true",
            "setting=web_admin_email",
            "value=" + email,
            "setting=web_admin_password",
            "value=" + password};
}

} // namespace

// The whole road through the server's command requests, logged in with the
// secret the service mode printed; the packages are installed, and after the
// exit apt's files are as before. A second run, started in web mode with a
// secret of the test's and --skip-cleanup, leaves them as the loaded builds
// configured them.
TEST(WebInterface, WholeInstallationOverHttps) {
    e2e::Options options;
    options.http = true;
    E2E_ROOT(options, [&](Root& root) {
        pid_t pid = 0;
        const std::string secret = launchService(root, pid);
        ASSERT_EQ(secret.size(), 20u);
        Browser browser(root.scratch() + "/jar", certificate);

        // Nobody is logged in yet: the server refuses the commands.
        const Reply anonymous = browser.firstCommand("get_releases_list");
        EXPECT_EQ(anonymous.http, 403) << anonymous.body;
        EXPECT_EQ(anonymous.answer.status, "") << anonymous.body;
        const Reply login = browser.login(secret);
        EXPECT_EQ(login.http, 303) << login.body;
        const std::string session = browser.session();
        ASSERT_EQ(session.size(), 32u) << login.body;

        const Reply releases = browser.command("get_releases_list");
        EXPECT_EQ(releases.http, 200) << releases.body;
        EXPECT_EQ(releases.answer.status, "ok") << releases.body;
        EXPECT_TRUE(contains(releases.body, "torvi-10.0")) << releases.body;

        const Reply chosen =
            browser.command("product_selection", {"id=torvi", "release_id=torvi-10.0", "installation_type=Custom"});
        EXPECT_EQ(chosen.answer.status, "ok") << chosen.body;
        EXPECT_EQ(browser.command("get_current_page").answer.page, "components");
        const Reply tree = browser.command("get_components_list");
        EXPECT_EQ(tree.answer.status, "ok") << tree.body;
        EXPECT_TRUE(contains(tree.body, "theme-classic")) << tree.body;

        // The theme needs the web package: a warning, then the same choice
        // is taken with the web package added.
        const std::vector<std::string> choice = {"id=torvi", "component=core", "component=theme-classic"};
        const Reply warned = browser.command("component_selection", choice);
        EXPECT_EQ(warned.answer.status, "warning") << warned.body;
        EXPECT_TRUE(contains(warned.body, "Torvi web interface")) << warned.body;
        EXPECT_EQ(browser.command("component_selection", choice).answer.status, "ok");

        EXPECT_EQ(browser.command("get_current_page").answer.page, "params");
        const Reply settings = browser.command("get_components_settings");
        EXPECT_TRUE(contains(settings.body, "web_admin_email")) << settings.body;
        const Reply refused = browser.command("set_component_params", torviFields("not an address", "secret-1"));
        EXPECT_EQ(refused.answer.status, "bad_values") << refused.body;
        EXPECT_TRUE(contains(refused.body, "Type an e-mail address")) << refused.body;
        const Reply taken = browser.command("set_component_params", torviFields("admin@example.test", "secret-1"));
        EXPECT_EQ(taken.answer.status, "ok") << taken.body;
        EXPECT_EQ(browser.command("get_current_page").answer.page, "installation");

        // While the job exists the releases list sends the browser back to
        // the progress page, once, whether it still runs or has just ended
        // unseen.
        const Reply early = browser.command("get_releases_list");
        EXPECT_EQ(early.answer.status, "bad_page") << early.body;
        EXPECT_EQ(early.answer.page, "installation") << early.body;

        const Answer progress = progressToEnd(browser);
        EXPECT_TRUE(contains(progress.text, "status=\"completed\"")) << progress.text << tail(root.log());
        const Reply log = browser.command("get_log", {"size=100000"});
        EXPECT_EQ(log.answer.status, "ok") << log.body;
        EXPECT_TRUE(contains(log.body, "<log")) << log.body;

        // The final state was shown: the list cleans up and comes fresh.
        const Reply again = browser.command("get_releases_list");
        EXPECT_EQ(again.answer.status, "ok") << again.body;
        EXPECT_TRUE(contains(again.body, "torvi-10.0")) << again.body;
        EXPECT_EQ(testsupport::shell("dpkg-query -W -f '${Status};' torvi-core torvi-web 2>&1"),
                  "install ok installed;install ok installed;");

        // Another browser without the session, or with one the server never
        // gave, is refused; the secret served once.
        Browser stranger(root.scratch() + "/stranger", certificate);
        EXPECT_EQ(stranger.command("get_current_page").http, 403);
        stranger.setSession("0123456789abcdef0123456789abcdef");
        EXPECT_EQ(stranger.command("get_current_page").http, 403);
        stranger.setSession("");
        EXPECT_EQ(stranger.login(secret).http, 403);
        EXPECT_EQ(stranger.command("exit").http, 403);

        browser.command("exit");
        EXPECT_EQ(waitChild(pid, e2e::run_seconds), 0);
        EXPECT_EQ(root.aptDiff(), "");
        const std::string installerLog = root.log();
        EXPECT_FALSE(contains(installerLog, session)) << tail(installerLog);
        EXPECT_FALSE(contains(installerLog, secret)) << tail(installerLog);

        // With --skip-cleanup the sources the loaded builds configured stay.
        const pid_t kept = root.start(root.args({"--web-interface", "--disable-browser", "--skip-cleanup"}),
                                      {{"WEB_SECRET", webSecret}});
        Browser next(root.scratch() + "/next", certificate);
        EXPECT_EQ(next.firstCommand("get_current_page").http, 403);
        EXPECT_EQ(next.login(webSecret).http, 303);
        EXPECT_EQ(next.command("get_releases_list").answer.status, "ok");
        const Reply update =
            next.command("product_selection", {"id=torvi", "release_id=torvi-10.0", "installation_type=Custom"});
        EXPECT_EQ(update.answer.status, "ok") << update.body;
        // Everything chosen is installed: the main component is always
        // chosen, so the job starts, and ends at once with the notice that
        // there is nothing to install, which the job's log shows.
        const Reply nothing = next.command("component_selection", {"id=torvi"});
        EXPECT_EQ(nothing.answer.status, "ok") << nothing.body;
        EXPECT_EQ(next.command("get_current_page").answer.page, "installation");
        const Answer ended = progressToEnd(next);
        EXPECT_TRUE(contains(ended.text, "status=\"failed\"")) << ended.text;
        const std::string notice = text("components_allready_installed");
        const Reply jobLog = next.command("get_log", {"size=100000"});
        EXPECT_TRUE(contains(jobLog.body, notice.substr(0, notice.find('\n')))) << jobLog.body;
        next.command("exit");
        const e2e::Run keptRun = root.wait(kept);
        EXPECT_EQ(keptRun.status, 0) << keptRun.out << tail(keptRun.err);
        EXPECT_NE(root.aptDiff(), "");
    });
}

namespace {

// The names of apt's index files.
std::string aptIndexes() { return testsupport::shell("ls /var/lib/apt/lists 2>&1"); }

// Installs Torvi 10.0's core through the command line: the service's
// sessions then load its builds, and prepare and put back apt's sources
// and indexes for them, from their first request on.
void installTorviCore(Root& root) {
    const e2e::Run installed =
        root.run(root.args({"--select-release-id", "torvi-10.0", "--install-component", "core", "--no-daemon"}));
    EXPECT_EQ(installed.status, 0) << installed.out << tail(installed.err);
}

// What a stopped service left: it ended as stopped by its operator, with no
// stop taken for a failure of its restore; the installer's lock is free;
// apt's files and indexes are as `indexes` (what an unstopped session left).
void expectStoppedService(Root& root, pid_t pid, const std::string& indexes) {
    EXPECT_EQ(waitChild(pid, testsupport::patience_seconds), 0) << tail(root.log());
    const std::string log = root.log();
    EXPECT_TRUE(contains(log, "The web interface was stopped (Terminated by signal SIGTERM)")) << tail(log);
    EXPECT_FALSE(contains(log, "Restoring the system's configuration failed")) << tail(log);
    const e2e::Run status = root.run(root.args({"--query-status"}));
    EXPECT_TRUE(contains(status.out, "\n" + Messages::get("status_not_locked") + "\n")) << status.out;
    EXPECT_EQ(root.aptDiff(), "");
    EXPECT_EQ(aptIndexes(), indexes) << tail(log, 20000);
}

// apt's indexes as a whole session of the service leaves them that lists
// the releases and ends by its exit.
std::string indexesAfterASession(Root& root) {
    pid_t pid = 0;
    const std::string secret = launchService(root, pid);
    Browser browser(root.scratch() + "/unstopped", certificate);
    EXPECT_EQ(browser.login(secret).http, 303);
    EXPECT_EQ(browser.command("get_releases_list").answer.status, "ok");
    browser.command("exit");
    EXPECT_EQ(waitChild(pid, testsupport::patience_seconds), 0) << tail(root.log());
    return aptIndexes();
}

} // namespace

// SIGTERM to the service at once after it answered its first request (the
// releases list): the session may still be finishing that request (it puts
// the package manager's files back after every answer, and on a machine
// with an installed product lists apt's indexes to remove the product's)
// when the signal comes. That restore runs to its end, and the stop is acted
// on then, not when the next request or the idle time (30 minutes, far
// beyond the test's patience) ends the wait: the service ends, as stopped by
// its operator (no failed run), the installer's lock is free again, and
// apt's indexes are as an unstopped session leaves them.
TEST(WebInterface, SigtermRightAfterAnAnswerEndsTheService) {
    e2e::Options options;
    options.http = true;
    E2E_ROOT(options, [&](Root& root) {
        for (const bool installed : {false, true}) {
            SCOPED_TRACE(installed ? "after an installation" : "on a fresh machine");
            if (installed) installTorviCore(root);
            const std::string indexes = indexesAfterASession(root);
            pid_t pid = 0;
            const std::string secret = launchService(root, pid);
            ASSERT_EQ(secret.size(), 20u);
            Browser browser(root.scratch() + "/jar", certificate);
            ASSERT_EQ(browser.login(secret).http, 303);
            const Reply releases = browser.command("get_releases_list");
            ASSERT_EQ(::kill(pid, SIGTERM), 0);
            EXPECT_EQ(releases.answer.status, "ok") << releases.body;
            expectStoppedService(root, pid, indexes);
        }
    });
}

// SIGTERM to the service (what systemctl stop sends) while its job works:
// its "post" action held, or dpkg unpacking the package whose preinst is
// held. The job stops as the page's cancel stops it: the "post" action is
// sent the stop and ends; apt-get is sent it and lets dpkg finish the
// package. Nothing of the job runs after the stop's line (no "post"
// action, no patch), apt's sources are put back, and only then does the
// service end, as a stopped installation; the status query tells the stop
// (no kill), that the packages are in place and the last steps were not
// run, with the way to run them, and the note keeps the release.
TEST(WebInterface, SigtermWhileTheJobWorksStopsTheJob) {
    Messages::setLocale("C");
    for (const e2e::HeldWork& row : e2e::heldWorks()) {
        SCOPED_TRACE(row.name);
        const e2e::TracedLastStepsSample traced("qv-held", row.preinst, "", {row.postAction, ""});
        E2E_ROOT(traced.options, [&](Root& root) {
            pid_t pid = 0;
            const std::string secret = launchService(root, pid, {"--debug"});
            ASSERT_EQ(secret.size(), 20u);
            Browser browser(root.scratch() + "/jar", certificate);
            ASSERT_EQ(browser.login(secret).http, 303);
            ASSERT_EQ(browser.command("get_releases_list").answer.status, "ok");
            const Reply started = browser.command(
                "product_selection", {"id=loomsmith", "release_id=loomsmith-5.0", "installation_type=Full"});
            ASSERT_EQ(started.answer.status, "ok") << started.body;
            ASSERT_TRUE(e2e::waitFor([&] { return testsupport::present(e2e::gateDir + "/started"); }))
                << tail(root.log());
            const size_t before = root.log().size();
            ASSERT_EQ(::kill(pid, SIGTERM), 0);
            if (!row.preinst.empty()) {
                // dpkg's script goes on once apt-get has been sent the stop.
                EXPECT_TRUE(e2e::waitFor([&] { return contains(root.log().substr(before), " to child process"); }))
                    << tail(root.log());
                testsupport::write_file(e2e::gateDir + "/open", "");
            }
            EXPECT_EQ(waitChild(pid, testsupport::patience_seconds), 1) << tail(root.log(), 20000);
            e2e::expectStoppedBySigterm(root, traced, Messages::get("install_steps_not_run_pages"));
        });
    }
}

namespace {

class ServiceStopSweep : public ::testing::TestWithParam<int> {};

} // namespace

// The service on a machine with an installed product, its browser asking
// for the releases list and the product's page over and over (each request
// prepares apt for the product's sources and puts them back), stopped by
// TERM once the service has logged a given number of lines: idle before the
// browser came, at work on a request, or putting apt's files back. Every
// time the service ends as stopped by its operator, its lock free, apt's
// files and indexes as an unstopped session leaves them.
TEST_P(ServiceStopSweep, ServiceEndsAndLeavesAptAsFound) {
    const int line = GetParam();
    e2e::Options options;
    options.http = true;
    E2E_ROOT(options, [&](Root& root) {
        installTorviCore(root);
        const std::string indexes = indexesAfterASession(root);
        const size_t logged = root.log().size();
        pid_t pid = 0;
        const std::string secret = launchService(root, pid);
        ASSERT_EQ(secret.size(), 20u);
        // The browser asks until the service is gone.
        std::thread browsing([&] {
            Browser browser(root.scratch() + "/jar", certificate);
            if (browser.login(secret).http != 303) return;
            for (;;) {
                if (browser.command("get_releases_list").http == 0) return;
                if (browser.command("product_selection", {"id=torvi", "release_id=torvi-10.0"}).http == 0) return;
            }
        });
        EXPECT_TRUE(e2e::waitFor([&] {
            const std::string log = root.log();
            return std::count(log.begin() + std::min(logged, log.size()), log.end(), '\n') >= line;
        }));
        EXPECT_EQ(::kill(pid, SIGTERM), 0);
        expectStoppedService(root, pid, indexes);
        browsing.join();
    });
}

INSTANTIATE_TEST_SUITE_P(Stops, ServiceStopSweep, ::testing::Values(2, 10, 20, 30, 40, 50, 60),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "Line" + std::to_string(info.param);
                         });

// The catalogue requires 3.10.1: every command is answered
// "prepare_self_upgrade" while the new build downloads (held half-way by
// the source's server), then "start_self_upgrade"; the summary's request
// restarts the program as the new build in web mode, and its new web
// server takes the browser's session without a new login, serving on the
// listening socket of the old build, which a local user trying to take the
// port all along never gets.
TEST(WebInterface, SelfUpgradeKeepsTheSession) {
    testsupport::TempDir dir;
    const e2e::Options options = e2e::selfUpgradeOptions(dir, true);
    E2E_ROOT(options, [&](Root& root) {
        const pid_t pid = root.start(root.args({"--web-interface", "--disable-browser"}), {{"WEB_SECRET", webSecret}});
        Browser browser(root.scratch() + "/jar", certificate);
        EXPECT_EQ(browser.firstCommand("get_current_page").http, 403);
        ASSERT_EQ(browser.login(webSecret).http, 303);
        const std::string session = browser.session();
        ASSERT_EQ(session.size(), 32u);

        // The download is held: every command waits for it, the exit too;
        // the locale stays as it is.
        for (const char* name : {"get_releases_list", "product_selection", "get_progress", "exit"}) {
            SCOPED_TRACE(name);
            const Reply held = browser.command(name);
            EXPECT_EQ(held.http, 200) << held.body;
            EXPECT_EQ(held.answer.status, "prepare_self_upgrade") << held.body;
        }
        const Reply locale = browser.command("set_locale", {"locale=de-DE"});
        EXPECT_EQ(locale.answer.status, "ok") << locale.body;
        // The new build is what is being held.
        EXPECT_TRUE(e2e::waitFor([] {
            const std::string asked = e2e::gateDir + "/open.log";
            return testsupport::present(asked) && contains(testsupport::read_file(asked), "/qv-test-installer");
        }));

        testsupport::write_file(e2e::gateDir + "/open", "");
        Reply restart;
        ASSERT_TRUE(e2e::waitFor(
            [&] {
                restart = browser.command("get_current_page");
                return restart.answer.status != "prepare_self_upgrade";
            }))
            << restart.body << tail(root.log());
        EXPECT_EQ(restart.answer.status, "start_self_upgrade") << restart.body << tail(root.log());
        // Only the summary's request restarts the installer (the question
        // for the current page is answered and changes nothing): the
        // installer is still the old build, and it answers again.
        EXPECT_FALSE(contains(root.log(), " 3.10.1 (built on ")) << tail(root.log());
        EXPECT_EQ(browser.command("get_current_page").answer.status, "start_self_upgrade");
        // A local user tries to take the port throughout the restart.
        const std::set<std::string> sockets = listeningSockets(8447);
        ASSERT_FALSE(sockets.empty());
        local_stranger::PortTaker squatter(8447);
        ASSERT_TRUE(squatter.running());
        restart = browser.command("get_releases_list");
        EXPECT_EQ(restart.answer.status, "start_self_upgrade") << restart.body << tail(root.log());

        // The same process is now the new build; once it has started its
        // web server, the browser's session is taken as it is, on the same
        // socket: the port was never free, and the user never got it.
        ASSERT_TRUE(e2e::waitFor([&] { return contains(root.log(), " 3.10.1 (built on "); })) << tail(root.log());
        ASSERT_EQ(squatter.told(), "") << "a local user took the port in the restart";
        const Reply after = browser.firstCommand("get_releases_list");
        EXPECT_EQ(after.http, 200) << after.body;
        EXPECT_EQ(after.answer.status, "ok") << after.body;
        EXPECT_TRUE(contains(after.body, "torvi-10.0")) << after.body;
        EXPECT_EQ(browser.session(), session);
        EXPECT_EQ(listeningSockets(8447), sockets);
        squatter.stop();
        EXPECT_EQ(squatter.told(), "") << "a local user took the port in the restart";
        // The session is the one the browser had, not any other, and the
        // secret that logged it in does not serve a second time.
        Browser stranger(root.scratch() + "/stranger", certificate);
        stranger.setSession("0123456789abcdef0123456789abcdef");
        EXPECT_EQ(stranger.command("get_current_page").http, 403);
        stranger.setSession("");
        EXPECT_EQ(stranger.login(webSecret).http, 403);
        EXPECT_EQ(stranger.command("get_current_page").http, 403);

        browser.command("exit");
        const e2e::Run run = root.wait(pid);
        EXPECT_EQ(run.status, 0) << run.out << tail(run.err);
        const std::string log = root.log();
        const size_t newBuild = log.find(" 3.10.1 (built on ");
        ASSERT_NE(newBuild, std::string::npos) << tail(log);
        EXPECT_LT(log.find(" 3.10.0 (built on "), newBuild) << tail(log);
        // The new build was started in web mode.
        const std::string arguments = log.substr(newBuild, log.find('\n', log.find("arguments", newBuild)) - newBuild);
        EXPECT_TRUE(contains(arguments, "--set-user-interaction-mode")) << arguments;
        EXPECT_TRUE(contains(arguments, "webUI")) << arguments;
        EXPECT_FALSE(contains(log, session)) << tail(log);
        EXPECT_EQ(root.aptDiff(), "");
    });
}

// The refusals of a product choice: releases that the catalogue says work
// better with another version (the list and the best-with notice, then the
// same choice taken), and releases declared incompatible (refused as the
// user's error, nothing selected).
TEST(WebLoop, CompatibilityOfReleases) {
    E2E_ROOT(e2e::Options(), [&](Root& root) {
        const pid_t pid = root.start(root.args({"--web-interface", "--disable-browser"}), {}, binary);
        EXPECT_EQ(ask(command("get_releases_list")).status, "ok");

        // Loomsmith 5.0 works best with Torvi 10.0.
        const std::string bestWith =
            "<products><product id='loomsmith' release_id='loomsmith-5.0' installation_type='Custom'/>"
            "<product id='torvi' release_id='torvi-10.1' installation_type='Custom'/></products>";
        const Answer warned = ask(command("product_selection", bestWith));
        EXPECT_EQ(warned.status, "warning") << warned.text;
        EXPECT_TRUE(contains(warned.text, "<bestwith id=\"torvi\" description=\"Torvi\" version=\"10.0\" "
                                          "instead_of=\"10.1\" />"))
            << warned.text;
        EXPECT_TRUE(contains(warned.text, "loomsmith-5.0")) << warned.text;
        const Answer accepted = ask(command("product_selection", bestWith));
        EXPECT_EQ(accepted.status, "ok") << accepted.text;
        const Answer tree = ask(command("get_components_list"));
        EXPECT_TRUE(contains(tree.text, "<product id=\"loomsmith\"")) << tree.text;
        EXPECT_TRUE(contains(tree.text, "<product id=\"torvi\"")) << tree.text;

        // Torvi and Dorvel cannot share a server.
        const Answer incompatible = ask(command(
            "product_selection", "<products><product id='torvi' release_id='torvi-10.0' installation_type='Custom'/>"
                                 "<product id='dorvel' release_id='dorvel-2.0' installation_type='Custom'/>"
                                 "</products>"));
        EXPECT_EQ(incompatible.status, "error") << incompatible.text;
        EXPECT_EQ(incompatible.errorClass, "user") << incompatible.text;
        EXPECT_EQ(incompatible.message,
                  testsupport::formatted("err_incompatible_products", "Torvi", "Dorvel") + "\n")
            << incompatible.text;
        const Answer none = ask(command("get_components_list"));
        EXPECT_EQ(none.status, "error") << none.text;
        EXPECT_TRUE(contains(none.message, "releases not selected yet")) << none.text;
        // Nothing of the refused choice is kept: one of the two is taken.
        EXPECT_EQ(ask(command("product_selection", "<products><product id='dorvel' release_id='dorvel-2.0' "
                                                   "installation_type='Custom'/></products>"))
                      .status,
                  "ok");
        const Answer dorvel = ask(command("get_components_list"));
        EXPECT_TRUE(contains(dorvel.text, "<product id=\"dorvel\"")) << dorvel.text;
        EXPECT_FALSE(contains(dorvel.text, "<product id=\"torvi\"")) << dorvel.text;

        exitLoop();
        const e2e::Run run = root.wait(pid);
        EXPECT_EQ(run.status, 0) << run.out << tail(run.err);
        EXPECT_EQ(root.aptDiff(), "");
    });
}

namespace {

// How often the log says a thing happened.
size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

} // namespace

// Torvi installed: the first releases list reads the catalogue and has apt
// read the product's repository; the lists after it, with nothing changed,
// neither read the catalogue again nor run apt-get update, and answer the
// same. "Try reconnecting" (clear) reads the catalogue again.
TEST(WebLoop, UnchangedListsReadNothingAgain) {
    for (const bool http : {false, true}) {
        SCOPED_TRACE(http ? "source over HTTP" : "source in a folder");
        e2e::Options options;
        options.http = http;
        E2E_ROOT(options, [&](Root& root) {
            const e2e::Run installed =
                root.run(root.args({"--select-release-id", "torvi-10.0", "--install-component", "core", "--no-daemon"}));
            ASSERT_EQ(installed.status, 0) << installed.out << tail(installed.err);
            const size_t before = root.log().size();
            const pid_t pid = root.start(root.args({"--web-interface", "--disable-browser", "--debug"}), {}, binary);
            const std::string catalogueRead = "web_ui: create FileFetcher";
            const std::string aptUpdate = text("process_apt_get_update");
            struct Count {
                size_t catalogue, apt;
            };
            auto count = [&] {
                const std::string log = root.log().substr(before);
                return Count{occurrences(log, catalogueRead), occurrences(log, aptUpdate)};
            };
            const Answer first = ask(command("get_releases_list"));
            ASSERT_EQ(first.status, "ok") << first.text;
            EXPECT_TRUE(contains(first.text, "current_version=\"10.0\"")) << first.text;
            const Count once = count();
            EXPECT_EQ(once.catalogue, 1u) << tail(root.log());
            EXPECT_GE(once.apt, 1u) << tail(root.log());
            for (int round = 0; round < 3; ++round) {
                SCOPED_TRACE(round);
                EXPECT_EQ(ask(command("get_product_icon", "", " prod_id='torvi' enabled='true'")).status, "ok");
                const Answer again = ask(command("get_releases_list"));
                EXPECT_EQ(again.text, first.text);
                const Count now = count();
                EXPECT_EQ(now.catalogue, once.catalogue) << tail(root.log());
                EXPECT_EQ(now.apt, once.apt) << tail(root.log());
            }
            // The preferences saved as they are change nothing either.
            const Answer preferences = ask(command("get_preferences"));
            const size_t from = preferences.text.find("<preferences>"),
                         to = preferences.text.find("</preferences>");
            ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << preferences.text;
            const std::string same = preferences.text.substr(from, to + 14 - from);
            EXPECT_EQ(ask(command("set_preferences", same)).status, "ok");
            EXPECT_EQ(ask(command("get_releases_list")).text, first.text);
            const Count saved = count();
            EXPECT_EQ(saved.catalogue, once.catalogue) << same << tail(root.log());
            EXPECT_EQ(saved.apt, once.apt) << same << tail(root.log());
            // "Try reconnecting": the catalogue is read again; its signed
            // index, the same, says that the installed builds' facts still
            // hold.
            EXPECT_EQ(ask(command("clear")).status, "ok");
            EXPECT_EQ(ask(command("get_releases_list")).text, first.text);
            const Count reconnected = count();
            EXPECT_EQ(reconnected.catalogue, once.catalogue + 1) << tail(root.log());
            EXPECT_EQ(reconnected.apt, once.apt) << tail(root.log());
            // A command that needs the builds loads them.
            EXPECT_EQ(ask(command("get_components_for_update")).status, "ok");
            EXPECT_GT(count().apt, once.apt) << tail(root.log());
            exitLoop();
            const e2e::Run run = root.wait(pid);
            EXPECT_EQ(run.status, 0) << run.out << tail(run.err);
            EXPECT_EQ(root.aptDiff(), "");
        });
    }
}

namespace {

// The text and the attributes of the answer's "failure" element.
struct Failure {
    std::string text;
    std::string source;
};

Failure failureOf(const Answer& a) {
    TiXmlDocument document;
    document.Parse(a.text.c_str());
    const TiXmlElement* root = document.RootElement();
    const TiXmlElement* failure = root ? root->FirstChildElement("failure") : nullptr;
    Failure f;
    if (!failure) return f;
    if (failure->GetText()) f.text = failure->GetText();
    if (const char* source = failure->Attribute("source")) f.source = source;
    return f;
}

} // namespace

// The update source fails once the product's builds are read, stopped or
// answering 404 to what apt asks: the job fails at apt-get's dependency
// check, and its failure names the source with apt-get's lines and the
// remedy, marked so that the page offers to try reconnecting. The job's log
// on the page leaves out the list of the machine's packages, which the log
// file keeps. "Try reconnecting" (clear) ends the finished job and leads
// back to the releases.
TEST(WebLoop, SourceAwayNamedAsTheJobsCause) {
    const struct {
        const char* name;
        bool stopped;                    // the server stopped; else the repository is gone from it
        std::vector<std::string> said;   // apt's words on the page, PORT the source's port
    } ways[] = {
        {"the source stopped", true, {"Failed to fetch http://127.0.0.1:PORT/files/debian/"}},
        {"the source answers 404", false,
         {"Err:", "http://127.0.0.1:PORT/files/debian quorvance-bookworm/ Release", "404", "a Release file."}},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        testsupport::TempDir dir;
        e2e::Options options;
        options.http = true;
        options.source = e2e::copySample(dir);
        const std::string repository = options.source + "debian";
        E2E_ROOT(options, [&](Root& root) {
            const pid_t pid = root.start(root.args({"--web-interface", "--disable-browser"}), {}, binary);
            ASSERT_EQ(ask(command("get_releases_list")).status, "ok");
            const Answer chosen = ask(command(
                "product_selection",
                "<products><product id='torvi' release_id='torvi-10.0' installation_type='Custom'/></products>"));
            ASSERT_EQ(chosen.status, "ok") << chosen.text;
            ASSERT_EQ(ask(command("get_components_list")).status, "ok");

            if (way.stopped) {
                root.stopSource();
            } else {
                ASSERT_EQ(::rename(repository.c_str(), (repository + ".gone").c_str()), 0);
            }
            const Answer started = ask(command(
                "component_selection",
                "<products><product id='torvi'><components><component id='core'/></components></product></products>"));
            EXPECT_EQ(started.status, "ok") << started.text;
            ASSERT_EQ(ask(command("get_current_page")).page, "installation") << tail(root.log());
            const Answer progress = jobEnd();
            ASSERT_TRUE(jobEnded(progress)) << progress.text << tail(root.log());
            EXPECT_TRUE(contains(progress.text, "status=\"failed\"")) << progress.text;
            const Failure failure = failureOf(progress);
            EXPECT_EQ(failure.source, "failed") << progress.text;
            EXPECT_TRUE(contains(failure.text, testsupport::formatted("err_apt_source_failed", root.source())))
                << failure.text;
            for (const std::string& said : way.said)
                EXPECT_TRUE(contains(failure.text, e2e::replaced(said, "PORT", std::to_string(root.port()))))
                    << said << " in:\n" << failure.text;
            EXPECT_TRUE(contains(failure.text, text("err_apt_source_remedy"))) << failure.text;

            // The machine's packages: in the log file, not on the page
            // (its line says where they are listed); the failure on the
            // page whole.
            const std::string listing = "Desired=Unknown/Install/Remove/Purge/Hold";
            const Answer log = ask(command("get_log", "", " size='1048576'"));
            EXPECT_EQ(log.status, "ok") << log.text;
            EXPECT_TRUE(contains(log.text, "Installed in system packages")) << log.text;
            EXPECT_TRUE(contains(log.text, e2e::xmlEscaped(text("err_apt_source_remedy")))) << log.text;
            EXPECT_FALSE(contains(log.text, listing)) << log.text;
            EXPECT_TRUE(contains(log.text, e2e::replaced(way.said.back(), "PORT", std::to_string(root.port()))))
                << log.text;
            EXPECT_TRUE(contains(root.log(), listing)) << tail(root.log());

            EXPECT_EQ(ask(command("clear")).status, "ok");
            EXPECT_EQ(ask(command("get_current_page")).page, "releases");
            EXPECT_EQ(ask(command("get_progress")).status, "bad_page");
            exitLoop();
            const e2e::Run run = root.wait(pid);
            EXPECT_EQ(run.status, 0) << run.out << tail(run.err);
            EXPECT_EQ(root.aptDiff(), "");
        });
    }
}

// The summary's kept facts of the installed builds, run after run: with
// nothing changed the summary comes from them (no apt-get update), and so
// it does after an installation, which kept the facts of its builds as it
// ended; a change of apt's sources, of the source or of the installed
// packages beside the installer (dpkg) is seen by the next summary, which
// loads the builds again, fetching apt's indexes of the product's sources
// only (those of the machine's own sources too when apt has none that name
// the system's release). Whatever the change, the answer is the one a run
// without kept facts gives.
TEST(WebLoop, KeptSummaryFollowsChanges) {
    testsupport::TempDir dir;
    e2e::Options options;
    options.source = e2e::copySample(dir);
    const std::string source = options.source;
    E2E_ROOT(options, [&](Root& root) {
        const e2e::Run installed =
            root.run(root.args({"--select-release-id", "torvi-10.0", "--install-component", "core", "--no-daemon"}));
        ASSERT_EQ(installed.status, 0) << installed.out << tail(installed.err);
        const std::string facts = "/root/quorvance/.summary-facts";
        // One run's summary: the answer, whether apt-get update ran, and
        // whether it fetched the machine's own sources (an update that
        // names no source list of its own).
        struct Summary {
            std::string text;
            bool loaded;
            bool machineFetched;
        };
        auto summary = [&] {
            const size_t before = root.log().size();
            const pid_t pid = root.start(root.args({"--web-interface", "--disable-browser"}), {}, binary);
            const Answer answer = ask(command("get_releases_list"));
            EXPECT_EQ(answer.status, "ok") << answer.text;
            exitLoop();
            const e2e::Run run = root.wait(pid);
            EXPECT_EQ(run.status, 0) << run.out << tail(run.err);
            const std::string log = root.log().substr(before);
            return Summary{answer.text, contains(log, text("process_apt_get_update")),
                           contains(log, "Execute command apt-get update\n")};
        };
        const Summary first = summary();
        EXPECT_TRUE(first.loaded) << tail(root.log());
        EXPECT_FALSE(first.machineFetched) << tail(root.log());
        EXPECT_TRUE(testsupport::present(facts));

        struct Change {
            const char* name;
            std::function<void()> make;
            bool loads;
        };
        const std::vector<Change> changes = {
            {"nothing", [] {}, false},
            {"apt's sources",
             [] { testsupport::write_file("/etc/apt/sources.list.d/qv-extra.list", "# another source\n"); }, true},
            {"the source",
             [&] {
                 const std::string product = source + "torvi/torvi.inf3";
                 testsupport::write_file(product, testsupport::read_file(product) + "\n");
                 runs::signSource(source);
             },
             true},
            {"an installation",
             [&] {
                 // By the summary's own build: the facts kept are that
                 // build's.
                 const e2e::Run more = root.wait(root.start(
                     root.args({"--select-release-id", "torvi-10.0", "--install-component", "tools", "--no-daemon"}),
                     {}, binary));
                 EXPECT_EQ(more.status, 0) << more.out << tail(more.err);
             },
             false},
            {"a package removed with dpkg",
             [] { EXPECT_EQ(testsupport::shell("dpkg -r torvi-tools >/dev/null 2>&1; echo $?"), "0\n"); }, true},
            {"nothing after the changes", [] {}, false},
        };
        for (const Change& change : changes) {
            SCOPED_TRACE(change.name);
            change.make();
            const Summary kept = summary();
            EXPECT_EQ(kept.loaded, change.loads) << tail(root.log());
            // The truth: the same summary with nothing kept.
            ASSERT_EQ(::unlink(facts.c_str()), 0);
            const Summary fresh = summary();
            EXPECT_TRUE(fresh.loaded);
            EXPECT_FALSE(fresh.machineFetched) << tail(root.log());
            EXPECT_EQ(kept.text, fresh.text);
        }

        // apt without indexes of the system's release: the summary fetches
        // the machine's own sources too, and answers the same.
        const Summary known = summary();
        ASSERT_FALSE(
            testsupport::shell("find /var/lib/apt/lists -maxdepth 1 -name '*_dists_bookworm_*' -print -delete").empty());
        ASSERT_EQ(::unlink(facts.c_str()), 0);
        const Summary refetched = summary();
        EXPECT_TRUE(refetched.loaded);
        EXPECT_TRUE(refetched.machineFetched) << tail(root.log());
        EXPECT_EQ(refetched.text, known.text);
        EXPECT_EQ(root.aptDiff(), "");
    });
}

// The summary after a job of the pages answers from what the job learnt of
// its builds (no apt-get update), the same as a run without kept facts; a
// package the administrator then removes with dpkg while the service runs
// is seen by the next summary, also with the facts of a summary before.
TEST(WebLoop, SummaryAfterAJobAndAfterDpkg) {
    E2E_ROOT(e2e::Options(), [&](Root& root) {
        const std::string aptUpdate = text("process_apt_get_update");
        pid_t pid = root.start(root.args({"--web-interface", "--disable-browser"}), {}, binary);
        ASSERT_EQ(ask(command("get_releases_list")).status, "ok");
        ASSERT_EQ(ask(command("product_selection", "<products><product id='torvi' release_id='torvi-10.0' "
                                                   "installation_type='Custom'/></products>"))
                      .status,
                  "ok");
        ASSERT_EQ(ask(command("get_components_list")).status, "ok");
        const Answer started = ask(command(
            "component_selection",
            "<products><product id='torvi'><components><component id='core'/></components></product></products>"));
        ASSERT_EQ(started.status, "ok") << started.text;
        const Answer progress = jobEnd();
        ASSERT_TRUE(jobEnded(progress)) << progress.text << tail(root.log());
        ASSERT_TRUE(contains(progress.text, "status=\"completed\"")) << progress.text << tail(root.log());

        const size_t before = root.log().size();
        const Answer after = ask(command("get_releases_list"));
        ASSERT_EQ(after.status, "ok") << after.text;
        EXPECT_TRUE(contains(after.text, "current_version=\"10.0\"")) << after.text;
        EXPECT_FALSE(contains(root.log().substr(before), aptUpdate)) << tail(root.log());
        exitLoop();
        EXPECT_EQ(root.wait(pid).status, 0);

        // The truth: a run without kept facts.
        ASSERT_EQ(::unlink("/root/quorvance/.summary-facts"), 0);
        pid = root.start(root.args({"--web-interface", "--disable-browser"}), {}, binary);
        const size_t fresh = root.log().size();
        const Answer truth = ask(command("get_releases_list"));
        EXPECT_TRUE(contains(root.log().substr(fresh), aptUpdate)) << tail(root.log());
        EXPECT_EQ(after.text, truth.text);

        // The administrator removes the product while the service runs.
        EXPECT_EQ(testsupport::shell("dpkg -r torvi-core >/dev/null 2>&1; echo $?"), "0\n");
        const Answer removed = ask(command("get_releases_list"));
        EXPECT_EQ(removed.status, "ok") << removed.text;
        EXPECT_TRUE(contains(removed.text, "id=\"torvi\"")) << removed.text;
        EXPECT_FALSE(contains(removed.text, "current_version=")) << removed.text;
        exitLoop();
        EXPECT_EQ(root.wait(pid).status, 0);
        EXPECT_EQ(root.aptDiff(), "");
    });
}

// A man in the middle answers the build description of the newest release,
// which the source's signed index lists, with other bytes: the releases
// list fails naming that file, as it does for a "not found", and is never
// an "ok" list that leaves the release out as if it did not exist. From a
// source without a signed index a description that cannot be read only
// leaves its release out.
TEST(ListedFiles, WebReleasesListFailsOnARefusedBuildDescription) {
    const std::string named = "torvi/10.1/debian-12-x86_64.inf3";
    const std::string genuine = testsupport::read_file(e2e::sampleDir + named);
    const std::string older = testsupport::read_file(e2e::sampleDir + "torvi/10.0/debian-12-x86_64.inf3");
    ASSERT_GT(genuine.size(), 100u);
    e2e::Options options;
    options.http = true;
    E2E_ROOT(options, [&](Root& root) {
        auto releasesList = [&](const e2e::ManInTheMiddle& mitm, bool unsigned_) {
            std::vector<std::string> words = {"--source", mitm.source(), "--web-interface", "--disable-browser"};
            if (unsigned_) words.push_back("--allow-unauthenticated");
            const pid_t pid = root.start(runs::debian(words), {}, binary);
            const Answer answer = ask(command("get_releases_list"));
            exitLoop();
            const e2e::Run run = root.wait(pid);
            EXPECT_EQ(run.status, 0) << run.out << tail(run.err);
            return answer;
        };
        const struct {
            const char* what;
            std::string bytes;  // the description as the man in the middle answers it
            bool missing;       // answered "404 Not Found" instead
        } cases[] = {
            {"swapped for the older release's", older, false},
            {"emptied", "", false},
            {"cut short", genuine.substr(0, genuine.size() / 2), false},
            {"not found", "", true},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            testsupport::TempDir forgery;
            testsupport::write_file(forgery.file("debian-12-x86_64.inf3"), c.bytes);
            const std::vector<std::string> missing = c.missing ? std::vector<std::string>{named}
                                                               : std::vector<std::string>{};
            const e2e::ManInTheMiddle mitm(root, "torvi/10.1/", c.missing ? forgery.file("none") : forgery.path(),
                                           false, missing);
            const Answer answer = releasesList(mitm, false);
            EXPECT_EQ(answer.status, "error") << answer.text;
            EXPECT_TRUE(contains(answer.text, "source=\"failed\"")) << answer.text;
            EXPECT_TRUE(contains(answer.message, named)) << answer.text;
            EXPECT_FALSE(contains(answer.text, "torvi-10.0")) << answer.text;
        }

        // Without the signed index the description cut short leaves its
        // release out of an "ok" list.
        testsupport::TempDir forgery;
        testsupport::write_file(forgery.file("debian-12-x86_64.inf3"), genuine.substr(0, genuine.size() / 2));
        const e2e::ManInTheMiddle unsigned_(root, "torvi/10.1/", forgery.path(), true);
        const Answer answer = releasesList(unsigned_, true);
        EXPECT_EQ(answer.status, "ok") << answer.text;
        EXPECT_TRUE(contains(answer.text, "id=\"torvi-10.0\"")) << answer.text;
        EXPECT_FALSE(contains(answer.text, "id=\"torvi-10.1\"")) << answer.text;
        EXPECT_TRUE(contains(root.log(), "Can't get installation types for torvi-10.1")) << tail(root.log());
    });
}

// A signed source whose index a man in the middle withholds once it was
// accepted is answered as refused, not as a source that did not answer:
// the list and every later request say so, naming the remedy, with no
// advice to contact support; the page then offers no reconnecting.
TEST(ListedFiles, WithheldIndexIsAnsweredAsARefusedSource) {
    e2e::Options options;
    options.http = true;
    E2E_ROOT(options, [&](Root& root) {
        testsupport::TempDir nothing;
        e2e::ManInTheMiddle mitm(root, "none/", nothing.path(), false);
        const e2e::Run listed = root.run(runs::debian({"--source", mitm.source(), "--show-releases"}));
        ASSERT_EQ(listed.status, 0) << listed.out << tail(listed.err);
        mitm.attack("none/", nothing.path(), true);
        const pid_t pid =
            root.start(runs::debian({"--source", mitm.source(), "--web-interface", "--disable-browser"}), {}, binary);
        for (const char* request : {"get_releases_list", "get_releases_list"}) {
            const Answer answer = ask(command(request));
            EXPECT_EQ(answer.status, "error") << answer.text;
            EXPECT_TRUE(contains(answer.text, "source=\"refused\"")) << answer.text;
            EXPECT_FALSE(contains(answer.text, "source=\"failed\"")) << answer.text;
            EXPECT_TRUE(contains(answer.message, "The update source " + mitm.source() + " has no signed index now"))
                << answer.text;
            EXPECT_TRUE(contains(answer.message, "remove its line from /etc/quorvance_installer/index-dates"))
                << answer.text;
            EXPECT_FALSE(contains(answer.text, "technical support")) << answer.text;
        }
        exitLoop();
        const e2e::Run run = root.wait(pid);
        EXPECT_EQ(run.status, 0) << run.out << tail(run.err);
    });
}

namespace {

// The process ids of dpkg's processes that have not ended, one a line.
std::string livingDpkg() {
    return trim(testsupport::shell("ps -C dpkg -o pid=,stat= | awk '$2 !~ /^Z/ {print $1}'"));
}

// The administrator's `dpkg -i` of the extra package, whose preinst waits
// for the gate: started in a session of its own; returns dpkg's process once
// its preinst runs (0 when it did not come so far).
long adminInstallHolds(Root& root, const e2e::ExtraPackageSample& sample) {
    testsupport::shell("rm -f " + e2e::gateDir + "/open " + e2e::gateDir + "/started");
    const std::string deb =
        trim(testsupport::shell("find " + shell_quote(sample.repoRoot()) + " -name 'qv-admin_*.deb'"));
    if (deb.empty()) return 0;
    testsupport::shell("setsid dpkg -i " + shell_quote(deb) + " > " + shell_quote(root.scratch() + "/admin.log") +
                       " 2>&1 < /dev/null &");
    if (!e2e::waitFor([] { return testsupport::present(e2e::gateDir + "/started"); })) return 0;
    const std::string pids = livingDpkg();
    return pids.empty() || pids.find('\n') != std::string::npos ? 0 : std::atol(pids.c_str());
}

// Lets the administrator's dpkg end; true once no dpkg is left. (It ends as
// a child of the test's, which is the root's first process.)
bool adminInstallEnds() {
    testsupport::write_file(e2e::gateDir + "/open", "");
    return e2e::waitFor([] {
        Root::reap();
        return livingDpkg().empty();
    });
}

// A command sent while the installer waits for something: sent from a
// thread of its own, so that the test asks the server meanwhile.
class Pending {
public:
    Pending(Browser& browser, const std::string& name, const std::vector<std::string>& fields)
        : thread_([this, &browser, name, fields] { reply_ = browser.command(name, fields); }) {}
    ~Pending() {
        if (thread_.joinable()) thread_.join();
    }
    Reply answer() {
        if (thread_.joinable()) thread_.join();
        return reply_;
    }

private:
    Reply reply_;
    std::thread thread_;
};

// Asks the server what the installer waits for until it says `expected`;
// every other answer seen on the way is in `seen`.
// The server's answer about the wait, a source's last line (how long its
// requests have been pending, in milliseconds) left out once checked to be
// a number.
std::string withoutWaitTime(const std::string& body) {
    if (body.compare(0, 7, "source\n") != 0) return body;
    const size_t words = body.find('\n', 7);
    if (words == std::string::npos || words + 1 >= body.size()) return body;
    const std::string ms = body.substr(words + 1, body.size() - words - 2);
    if (ms.empty() || ms.find_first_not_of("0123456789") != std::string::npos) return body;
    return body.substr(0, words + 1);
}

bool waitsFor(Browser& browser, const std::string& expected, std::vector<std::string>& seen) {
    return e2e::waitFor([&] {
        const std::string now = withoutWaitTime(browser.get("/waiting").body);
        if (now == expected) return true;
        if (seen.empty() || seen.back() != now) seen.push_back(now);
        return false;
    });
}

bool saysSource(const std::vector<std::string>& seen) {
    for (const std::string& body : seen)
        if (body.compare(0, 7, "source\n") == 0) return true;
    return false;
}

} // namespace

// The administrator's dpkg works while the operator goes through the pages:
// the product page's Continue and the job's start wait for it, and while
// they wait the server names the tool and its process at once, as the
// status record names them, never the update source. Stopping the wait
// answers the request at once with what was stopped, changes nothing, and
// the summary that the page's "Cancel installation" leads to answers
// without waiting; the same Continue, sent again, goes through once the
// tool has ended, and so does the job's start.
TEST(WebInterface, WaitForAnotherToolIsNamedAndStopped) {
    const e2e::ExtraPackageSample sample("qv-admin", e2e::waitingPreinst());
    e2e::Options options;
    options.source = sample.source();
    options.system = sample.system();
    Messages::setLocale("C");
    E2E_ROOT(options, [&](Root& root) {
        pid_t pid = 0;
        const std::string secret = launchService(root, pid);
        ASSERT_EQ(secret.size(), 20u);
        Browser browser(root.scratch() + "/jar", certificate);
        ASSERT_EQ(browser.login(secret).http, 303);
        EXPECT_EQ(browser.command("get_releases_list").answer.status, "ok");
        EXPECT_EQ(browser.get("/waiting").body, "nothing\n");

        const std::vector<std::string> product = {"id=torvi", "release_id=torvi-10.0", "installation_type=Custom"};
        long holder = adminInstallHolds(root, sample);
        ASSERT_NE(holder, 0) << testsupport::read_file(root.scratch() + "/admin.log");
        const std::string named = testsupport::formatted("package_tool_wait", "dpkg", std::to_string(holder));
        const std::string toolWait = "tool\n" + named + "\n" + std::to_string(holder) + "\n";
        {
            std::vector<std::string> seen;
            Pending chosen(browser, "product_selection", product);
            EXPECT_TRUE(waitsFor(browser, toolWait, seen)) << testing::PrintToString(seen) << tail(root.log());
            EXPECT_FALSE(saysSource(seen)) << testing::PrintToString(seen);
            const std::string status = root.run(root.args({"--query-status", "--enable-xml-output"})).out;
            EXPECT_TRUE(contains(status, "title=\"" + e2e::xmlEscaped(named) + "\"")) << status;

            // A stop for another process is refused; the one named stops.
            EXPECT_EQ(browser.post("/waiting/stop", {"pid=" + std::to_string(holder + 1)}).http, 409);
            EXPECT_EQ(browser.post("/waiting/stop", {"pid=" + std::to_string(holder)}).http, 200);
            const Reply stopped = chosen.answer();
            EXPECT_EQ(stopped.answer.status, "error") << stopped.body << tail(root.log());
            EXPECT_EQ(stopped.answer.message,
                      testsupport::formatted("web_tool_wait_stopped", "dpkg", std::to_string(holder)))
                << stopped.body;
        }
        EXPECT_EQ(browser.get("/waiting").body, "nothing\n");
        // Its tool still works; the summary answers, and the session goes on.
        EXPECT_EQ(livingDpkg(), std::to_string(holder));
        const Reply summary = browser.command("get_releases_list");
        EXPECT_EQ(summary.answer.status, "ok") << summary.body;
        EXPECT_TRUE(contains(summary.body, "torvi-10.0")) << summary.body;

        // The same Continue waits again, and goes on once the tool ends.
        {
            std::vector<std::string> seen;
            Pending chosen(browser, "product_selection", product);
            EXPECT_TRUE(waitsFor(browser, toolWait, seen)) << testing::PrintToString(seen) << tail(root.log());
            EXPECT_FALSE(saysSource(seen)) << testing::PrintToString(seen);
            ASSERT_TRUE(adminInstallEnds()) << testsupport::read_file(root.scratch() + "/admin.log");
            const Reply went = chosen.answer();
            EXPECT_EQ(went.answer.status, "ok") << went.body << tail(root.log());
        }
        EXPECT_EQ(browser.command("get_current_page").answer.page, "components");
        const std::vector<std::string> choice = {"id=torvi", "component=core", "component=theme-classic"};
        if (browser.command("component_selection", choice).answer.status == "warning") {
            EXPECT_EQ(browser.command("component_selection", choice).answer.status, "ok");
        }
        EXPECT_EQ(browser.command("get_current_page").answer.page, "params");
        EXPECT_EQ(browser.command("get_components_settings").answer.status, "ok");

        // The job's start waits for the administrator's next dpkg.
        holder = adminInstallHolds(root, sample);
        ASSERT_NE(holder, 0) << testsupport::read_file(root.scratch() + "/admin.log");
        const std::vector<std::string> settings = torviFields("admin@example.test", "secret-1");
        {
            std::vector<std::string> seen;
            Pending started(browser, "set_component_params", settings);
            const std::string again = testsupport::formatted("package_tool_wait", "dpkg", std::to_string(holder));
            EXPECT_TRUE(waitsFor(browser, "tool\n" + again + "\n" + std::to_string(holder) + "\n", seen))
                << testing::PrintToString(seen) << tail(root.log());
            EXPECT_FALSE(saysSource(seen)) << testing::PrintToString(seen);
            EXPECT_EQ(browser.post("/waiting/stop", {"pid=" + std::to_string(holder)}).http, 200);
            const Reply stopped = started.answer();
            EXPECT_EQ(stopped.answer.message,
                      testsupport::formatted("web_tool_wait_stopped", "dpkg", std::to_string(holder)))
                << stopped.body << tail(root.log());
        }
        EXPECT_EQ(browser.command("get_current_page").answer.page, "params");
        ASSERT_TRUE(adminInstallEnds()) << testsupport::read_file(root.scratch() + "/admin.log");
        const Reply taken = browser.command("set_component_params", settings);
        EXPECT_EQ(taken.answer.status, "ok") << taken.body << tail(root.log());
        EXPECT_EQ(browser.command("get_current_page").answer.page, "installation");
        const Answer progress = progressToEnd(browser);
        EXPECT_TRUE(contains(progress.text, "status=\"completed\"")) << progress.text << tail(root.log());

        browser.command("exit");
        EXPECT_EQ(waitChild(pid, e2e::run_seconds), 0);
        Root::reap();
    });
}

// The update source holds its answer to the installer's request: the
// server names the source (its address as the pages show it) while that
// request is pending, and nothing once it is answered.
TEST(WebInterface, SourceNamedWhileItsRequestIsPending) {
    e2e::Options options;
    options.http = true;
    options.holdSuffix = "/torvi/10.1/debian-12-x86_64.inf3";
    options.holdGate = e2e::gateDir + "/open";
    Messages::setLocale("C");
    E2E_ROOT(options, [&](Root& root) {
        pid_t pid = 0;
        const std::string secret = launchService(root, pid);
        ASSERT_EQ(secret.size(), 20u);
        Browser browser(root.scratch() + "/jar", certificate);
        ASSERT_EQ(browser.login(secret).http, 303);
        {
            std::vector<std::string> seen;
            Pending list(browser, "get_releases_list", {});
            EXPECT_TRUE(waitsFor(browser, "source\n" + text("web_wait_source") + " " + root.source() + "\n", seen))
                << testing::PrintToString(seen) << tail(root.log());
            testsupport::write_file(options.holdGate, "");
            EXPECT_EQ(list.answer().answer.status, "ok");
        }
        EXPECT_EQ(browser.get("/waiting").body, "nothing\n");
        browser.command("exit");
        EXPECT_EQ(waitChild(pid, e2e::run_seconds), 0);
    });
}

}  // namespace web_ui_test
}  // namespace
