// The installer's log after a whole web installation in debug mode: the
// browser polls the progress while the installation writes its entries, and
// neither the log file nor the log page the browser is shown holds a line of
// the web server child; those go to the installer's standard error.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "messages/messages.h"
#include "system/utils.h"
#include "tests/e2e/root.h"

namespace {
namespace web_log_test {

namespace {

using e2e::contains;
using e2e::Root;
using e2e::tail;

// One request through the test client over plain HTTP.
using Reply = e2e::WebReply;

Reply call(const std::string& jar, const std::vector<std::string>& words) {
    return e2e::callWebClient(jar, {"--plain"}, words);
}

// The lines of `text` that the web server child writes.
std::string childLines(const std::string& text) {
    std::string found;
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(from, end - from);
        for (const char* mark : {"web: GET ", "web: POST ", "web server listening", "web login"})
            if (contains(line, mark)) {
                found += line + "\n";
                break;
            }
        from = end + 1;
    }
    return found;
}

} // namespace

TEST(WebLog, InstallerLogHoldsNoLineOfTheWebServer) {
    E2E_ROOT(e2e::Options(), [&](Root& root) {
        const std::string secret = "abcdefghijklmnopqrst";
        const pid_t pid = root.start(root.args({"--web-interface", "--disable-browser", "--without-ssl", "--debug"}),
                                     {{"WEB_SECRET", secret}});
        const std::string jar = root.scratch() + "/jar";
        const Reply login = call(jar, {"--wait", std::to_string(testsupport::patience_seconds), "login", secret});
        EXPECT_EQ(login.http, 303) << login.body;

        const auto command = [&](const std::string& name, const std::vector<std::string>& fields = {}) {
            std::vector<std::string> words = {"command", name};
            words.insert(words.end(), fields.begin(), fields.end());
            return call(jar, words);
        };
        EXPECT_TRUE(contains(command("get_releases_list").body, "torvi-10.0"));
        EXPECT_TRUE(contains(
            command("product_selection", {"id=torvi", "release_id=torvi-10.0", "installation_type=Custom"}).body,
            "status=\"ok\""));
        // The web package needs the core: a warning first, then the same
        // choice is taken with it.
        const std::vector<std::string> choice = {"id=torvi", "component=web", "component=theme-classic"};
        command("component_selection", choice);
        EXPECT_TRUE(contains(command("component_selection", choice).body, "status=\"ok\""));
        const Reply taken = command("set_component_params",
                                    {"id=torvi", "setting=web_edition", "value=reseller", "setting=web_notify",
                                     "value=true", "setting=web_admin_email", "value=admin@example.test",
                                     "setting=web_admin_password", "value=secret-1"});
        EXPECT_TRUE(contains(taken.body, "status=\"ok\"")) << taken.body;

        // The browser's polling, request after request, while the job
        // writes its entries.
        Reply progress;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(e2e::run_seconds);
        do {
            progress = command("get_progress");
        } while (progress.http == 200 && contains(progress.body, "status=\"ok\"") &&
                 !contains(progress.body, "status=\"completed\"") && !contains(progress.body, "status=\"failed\"") &&
                 std::chrono::steady_clock::now() < until);
        EXPECT_TRUE(contains(progress.body, "status=\"completed\"")) << progress.body << tail(root.log());

        const Reply shown = command("get_log", {"size=1000000"});
        EXPECT_TRUE(contains(shown.body, "status=\"ok\"")) << shown.body;
        EXPECT_TRUE(contains(shown.body, "torvi-web")) << shown.body;
        EXPECT_EQ(childLines(e2e::replaced(shown.body, "&#x0A;", "\n")), "");

        command("exit");
        const e2e::Run run = root.wait(pid);
        EXPECT_EQ(run.status, 0) << run.out << tail(run.err);

        const std::string log = root.log();
        EXPECT_TRUE(contains(log, "DEBUG: web server PID: ")) << tail(log);
        EXPECT_EQ(childLines(log), "");
        // Debug mode: the child's request lines are on the console.
        EXPECT_TRUE(contains(run.err, "web: POST /command/get_progress 200\n")) << tail(run.err);
        // Without TLS the operator is told at the start, on the console and
        // in the log, to use a secure connection.
        const std::string warning = Messages::get("err_ssl_strong_recomended");
        const std::string first = warning.substr(0, warning.find('\n'));
        EXPECT_TRUE(contains(run.out + run.err, first)) << run.out << tail(run.err);
        EXPECT_TRUE(contains(log, first)) << tail(log);
    });
}

}  // namespace web_log_test
}  // namespace
