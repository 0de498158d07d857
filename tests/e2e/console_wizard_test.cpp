// Runs of the console wizard through a pseudo-terminal (python3-pexpect),
// each in a fresh throw-away root: the operator's keys page by page (the
// pager's too), the end of input, a termination request, changes that send
// the later pages back to work, an upgrade, a run with nothing to install,
// the restart after a self-upgrade, and what each run leaves behind (exit
// status, apt's files, the installed packages).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "messages/messages.h"
#include "system/utils.h"
#include "tests/e2e/root.h"
#include "tests/e2e/sample.h"
#include "tests/e2e/source_server.h"
#include "tests/e2e/web_loop.h"
#include "tests/support/tree_paths.h"

namespace {
namespace console_wizard_test {

namespace {

using e2e::contains;
using e2e::Root;

std::string jsonText(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (b < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", b);
            out += buffer;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// One exchange with the wizard: wait for `expect`, then send `send` and a
// line end; or the end of input, `send` as keys without a line end, the
// signal named `send`, the number the page shows before the item titled
// `send`, or nothing.
struct Step {
    enum Kind { line, eof, keys, signal, choose, none, waitFile, touch };
    std::string expect;
    std::string send;
    Kind kind = line;
    // A shell command run once `expect` is shown, before the step's action.
    std::string run = std::string();
};

Step key(const std::string& expect, const std::string& send) { return Step{expect, send, Step::line}; }
Step endOfInput(const std::string& expect) { return Step{expect, std::string(), Step::eof}; }
Step keys(const std::string& expect, const std::string& keys) { return Step{expect, keys, Step::keys}; }
Step signal(const std::string& expect, const std::string& name) { return Step{expect, name, Step::signal}; }
Step choose(const std::string& expect, const std::string& title) { return Step{expect, title, Step::choose}; }
Step onScreen(const std::string& expect) { return Step{expect, std::string(), Step::none}; }
// Waits until the file `path` exists (a process the program started makes
// it), or makes it.
Step waitForFile(const std::string& path) { return Step{std::string(), path, Step::waitFile}; }
Step makeFile(const std::string& path) { return Step{std::string(), path, Step::touch}; }

// What the wizard showed and how it ended.
struct Session {
    bool driven = false;   // every step was met and the program ended
    int status = -1;       // its exit status
    std::string shown;     // everything it wrote to the terminal
    std::string failure;   // why the session could not be driven
};

// Drives the installer (`binary`) with `words` through the steps on a
// terminal `columns` wide (0: one that does not tell its width); `env` adds
// to its environment.
Session drive(Root& root, const std::vector<std::string>& words, const std::vector<Step>& steps,
              const std::map<std::string, std::string>& env = {}, int columns = 200,
              const std::string& binary = QV_INSTALLER_BINARY) {
    static int count = 0;
    const std::string base = root.scratch() + "/console" + std::to_string(++count);
    std::ostringstream json;
    json << "{\"binary\": " << jsonText(binary) << ", \"args\": [";
    for (size_t i = 0; i < words.size(); ++i) json << (i ? ", " : "") << jsonText(words[i]);
    json << "], \"transcript\": " << jsonText(base + ".out") << ", \"status\": " << jsonText(base + ".status")
         << ", \"timeout\": " << e2e::run_seconds << ", \"end_timeout\": " << e2e::run_seconds
         << ", \"columns\": " << columns << ", \"env\": {";
    for (auto v = env.begin(); v != env.end(); ++v)
        json << (v == env.begin() ? "" : ", ") << jsonText(v->first) << ": " << jsonText(v->second);
    json << "}, \"steps\": [";
    for (size_t i = 0; i < steps.size(); ++i) {
        static const char* const fields[] = {"send", "eof", "keys", "signal", "choose", "", "wait_file", "touch"};
        json << (i ? ", " : "") << "{\"expect\": " << jsonText(steps[i].expect);
        if (!steps[i].run.empty()) json << ", \"run\": " << jsonText(steps[i].run);
        if (steps[i].kind != Step::none)
            json << ", \"" << fields[steps[i].kind]
                 << "\": " << (steps[i].kind == Step::eof ? "true" : jsonText(steps[i].send));
        json << "}";
    }
    json << "]}";
    testsupport::write_file(base + ".json", json.str());
    int status = 0;
    Session session;
    session.failure = testsupport::shell(shell_quote(servers::python()) + " " +
                                             shell_quote(std::string(QV_TEST_DATA_DIR) + "/console_session.py") +
                                             " " + shell_quote(base + ".json") + " 2>&1",
                                         &status);
    session.driven = status == 0;
    // The terminal writes a line end as "\r\n".
    session.shown = e2e::replaced(testsupport::read_file(base + ".out"), "\r\n", "\n");
    if (session.driven) session.status = std::stoi(testsupport::read_file(base + ".status"));
    return session;
}

std::vector<std::string> wizardWords(Root& root) { return root.args({"--no-clear"}); }

std::string text(const char* key) { return Messages::get(key); }

// The first line of a catalogue text (what a terminal shows unbroken).
std::string firstLine(const char* key) {
    const std::string all = Messages::get(key);
    return all.substr(0, all.find('\n'));
}

// How often `part` occurs in `text`.
int occurrences(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// dpkg's view of a package: "<status> <version>", empty when unknown.
std::string dpkgState(const std::string& package) {
    return testsupport::shell("dpkg-query -W -f '${Status} ${Version}' " + package + " 2>/dev/null");
}

std::string installedTorvi() {
    return testsupport::shell("dpkg-query -W -f '${Package} ${Status}\\n' 'torvi-*' 2>/dev/null | grep ' installed'");
}

// Short runs that end on the welcome page or at the host name question:
// nothing is installed, apt's files stay as they were.
struct ShortRow {
    const char* name;
    const char* hostname;  // the root's host name ("" keeps "localhost")
    std::vector<Step> steps;
    int status;
    std::vector<std::string> shownHas;
    std::vector<std::string> shownLacks;
    // Shown once only, and logged once only.
    std::vector<std::string> shownOnce = {};
    std::vector<std::string> loggedOnce = {};
};

class ConsoleShortRuns : public ::testing::TestWithParam<ShortRow> {};

TEST_P(ConsoleShortRuns, EndsCleanly) {
    const ShortRow& row = GetParam();
    e2e::Options options;
    options.http = true;
    E2E_ROOT(options, [&](Root& root) {
        if (*row.hostname) {
            ASSERT_EQ(::sethostname(row.hostname, std::strlen(row.hostname)), 0);
        }
        const Session s = drive(root, wizardWords(root), row.steps);
        ASSERT_TRUE(s.driven) << s.failure << "\n" << s.shown;
        EXPECT_EQ(s.status, row.status) << s.shown;
        for (const std::string& part : row.shownHas) EXPECT_TRUE(contains(s.shown, part)) << part << "\n" << s.shown;
        for (const std::string& part : row.shownLacks)
            EXPECT_FALSE(contains(s.shown, part)) << part << "\n" << s.shown;
        for (const std::string& part : row.shownOnce)
            EXPECT_EQ(occurrences(s.shown, part), 1) << part << "\n" << s.shown;
        for (const std::string& part : row.loggedOnce) EXPECT_EQ(occurrences(root.log(), part), 1) << part;
        EXPECT_EQ(root.aptDiff(), "");
        EXPECT_EQ(installedTorvi(), "");
    });
}

// A host name that resolves nowhere: the network namespace of the root has
// only loopback and its hosts file does not know the name.
const char* const lostHost = "qv-unresolvable-host";

INSTANTIATE_TEST_SUITE_P(
    Wizard, ConsoleShortRuns,
    ::testing::Values(
        ShortRow{"quit_on_welcome", "", {key(firstLine("hello_page_hdr"), "Q")}, 0, {}, {text("install_ok")}},
        ShortRow{"end_of_input_at_welcome",
                 "",
                 {endOfInput(firstLine("hello_page_hdr"))},
                 1,
                 {text("err_user_lost")},
                 {text("install_ok")}},
        // Only the whole word "Yes" goes on; "yes" is not offered, Enter
        // says no.
        ShortRow{"hostname_answered_enter",
                 lostHost,
                 {key(firstLine("hello_page_hdr"), "N"), key(firstLine("hostname_check_failed"), "")},
                 0,
                 {},
                 {text("err_user_lost")}},
        ShortRow{"hostname_answered_lower_yes",
                 lostHost,
                 {key(firstLine("hello_page_hdr"), "N"), key(firstLine("hostname_check_failed"), "yes"),
                  key(text("wizard_listed_only"), "No")},
                 0,
                 {},
                 {}},
        ShortRow{"hostname_answered_Yes",
                 lostHost,
                 {key(firstLine("hello_page_hdr"), "N"), key(firstLine("hostname_check_failed"), "Yes"),
                  key(firstLine("source_page_hdr"), "Q")},
                 0,
                 {},
                 {}},
        // Back from the source page and forward again: the host name is
        // checked once only.
        ShortRow{"back_to_welcome_checks_the_host_name_once",
                 lostHost,
                 {key(firstLine("hello_page_hdr"), "N"), key(firstLine("hostname_check_failed"), "Yes"),
                  key(firstLine("source_page_hdr"), "P"), key(firstLine("hello_page_hdr"), "N"),
                  key(firstLine("source_page_hdr"), "Q")},
                 0,
                 {},
                 {},
                 {firstLine("hostname_check_failed")},
                 {"Hostname check failed: "}},
        // Ctrl+C at a typed question stops the run; it is no end of input,
        // and the report says so once.
        ShortRow{"interrupt_at_a_typed_question",
                 "",
                 {key(firstLine("hello_page_hdr"), "N"), key(firstLine("source_page_hdr"), "N"),
                  key(firstLine("proxy_page_hdr"), "S"), keys(text("proxy_enter_host"), "\x03")},
                 1,
                 {text("user_canceled")},
                 {text("err_user_lost")},
                 {text("user_canceled")}},
        ShortRow{"end_of_input_at_a_typed_question",
                 "",
                 {key(firstLine("hello_page_hdr"), "N"), key(firstLine("source_page_hdr"), "N"),
                  key(firstLine("proxy_page_hdr"), "S"), endOfInput(text("proxy_enter_host"))},
                 1,
                 {text("err_user_lost")},
                 {text("user_canceled")},
                 {text("err_user_lost")}},
        ShortRow{"end_of_input_at_hostname_question",
                 lostHost,
                 {key(firstLine("hello_page_hdr"), "N"), endOfInput(firstLine("hostname_check_failed"))},
                 1,
                 {text("err_user_lost")},
                 {}}),
    [](const ::testing::TestParamInfo<ShortRow>& info) { return std::string(info.param.name); });

} // namespace

namespace {

// The pager's own prompt line, and a terminal it can draw on.
const char* const pagerPrompt = "Use arrow keys for navigation and 'q' to return to installer";
const std::map<std::string, std::string> pagerTerminal = {{"TERM", "xterm"}};

// One whole installation of Torvi 10.1 through every page: a custom
// installation type, a refused dependency question on the components page,
// the disk-space page, the settings page with a refused e-mail address and
// mismatched passwords, the package page with the list in the pager, and
// the installation.
TEST(ConsoleWholeRun, InstallsTorviThroughEveryPage) {
    e2e::Options options;
    options.http = true;
    E2E_ROOT(options, [&](Root& root) {
        const std::string password = "secret1";
        const std::vector<Step> steps = {
            key(firstLine("hello_page_hdr"), "N"),
            key(firstLine("source_page_hdr"), "N"),
            key(firstLine("proxy_page_hdr"), "N"),
            key(firstLine("releases_page_hdr"), "1"),
            key("Torvi 10.0", "3"),
            key("(*) Torvi 10.1", "N"),
            key("Select the installation type for Torvi", "4"),
            key("(*) Custom", "N"),
            choose("desired action [N]: ", "Torvi"),
            choose("desired action [L]: ", "Torvi web interface"),
            key(firstLine("components_uncheck_also"), "n"),
            key("desired action [L]: ", "L"),
            key("desired action [N]: ", "N"),
            key(firstLine("diskspace_page_hdr"), "N"),
            key(firstLine("options_page_hdr"), "N"),
            key("[1]: ", "2"),
            key("[yes]: ", ""),
            key("e-mail address [", "bad-address"),
            key("e-mail address [", "ops@example.test"),
            key("administrator: ", password),
            key("Retype password: ", "other1"),
            key("administrator: ", password),
            key("Retype password: ", password),
            key("all required parameters were defined", "N"),
            // The package list in the real pager, left with its own key.
            key("S) Show a list of packages", "S"),
            onScreen("torvi-core"),
            keys(pagerPrompt, "q"),
            key("S) Show a list of packages", "N"),
        };
        const Session s = drive(root, wizardWords(root), steps, pagerTerminal);
        ASSERT_TRUE(s.driven) << s.failure << "\n" << s.shown;
        EXPECT_EQ(s.status, 0) << s.shown;
        EXPECT_TRUE(contains(s.shown, text("install_ok"))) << s.shown;
        // A new installation asks no upgrade question.
        EXPECT_FALSE(contains(s.shown, text("releases_upgrade_request1"))) << s.shown;
        // The password typed is never shown.
        EXPECT_FALSE(contains(s.shown, password)) << s.shown;
        EXPECT_FALSE(contains(root.log(), password));
        EXPECT_TRUE(contains(s.shown, "Type an e-mail address such as admin@example.test.")) << s.shown;
        for (const char* package : {"torvi-core", "torvi-web", "torvi-theme-classic"})
            EXPECT_EQ(testsupport::shell(std::string("dpkg-query -W -f '${Status}' ") + package + " 2>/dev/null"),
                      "install ok installed")
                << package;
        EXPECT_EQ(root.aptDiff(), "");
        EXPECT_FALSE(testsupport::present("/tmp/velocamp_system_packages.cache"));
    });
}

} // namespace

namespace {

// The answers on the settings page: the defaults, and a password.
std::vector<Step> settingsAnswers() {
    return {key(firstLine("options_page_hdr"), "N"), key("[1]: ", ""), key("[yes]: ", ""), key("e-mail address [", ""),
            key("administrator: ", "secret1"), key("Retype password: ", "secret1"),
            key("all required parameters were defined", "N")};
}

// The road of the whole run up to a page (11: the installation), as steps.
std::vector<Step> roadTo(int page) {
    const std::vector<std::vector<Step>> pages = {
        {key(firstLine("hello_page_hdr"), "N")},
        {key(firstLine("source_page_hdr"), "N")},
        {key(firstLine("proxy_page_hdr"), "N")},
        {key(firstLine("releases_page_hdr"), "1"), key("Torvi 10.0", "3"), key("(*) Torvi 10.1", "N")},
        {},
        {key("Select the installation type for Torvi", "4"), key("(*) Custom", "N")},
        {key("desired action [N]: ", "N")},
        {key(firstLine("diskspace_page_hdr"), "N")},
        settingsAnswers(),
        {key("S) Show a list of packages", "N")},
    };
    std::vector<Step> steps;
    for (int i = 0; i + 1 < page && i < static_cast<int>(pages.size()); ++i)
        steps.insert(steps.end(), pages[i].begin(), pages[i].end());
    return steps;
}

struct RoadRow {
    const char* name;
    int page;                 // the road runs up to this page
    std::vector<Step> there;  // what is done there
    int status;
    std::vector<std::string> shownHas;
};

class ConsoleRoads : public ::testing::TestWithParam<RoadRow> {};

TEST_P(ConsoleRoads, EndWithoutInstalling) {
    const RoadRow& row = GetParam();
    e2e::Options options;
    options.http = true;
    E2E_ROOT(options, [&](Root& root) {
        std::vector<Step> steps = roadTo(row.page);
        steps.insert(steps.end(), row.there.begin(), row.there.end());
        const Session s = drive(root, wizardWords(root), steps);
        ASSERT_TRUE(s.driven) << s.failure << "\n" << s.shown;
        EXPECT_EQ(s.status, row.status) << s.shown;
        for (const std::string& part : row.shownHas) EXPECT_TRUE(contains(s.shown, part)) << part << "\n" << s.shown;
        // Once apt was set up (page 5), a failure is reported only after
        // apt's files were put back and its index synchronized again.
        if (row.status != 0 && row.page > 5 && !row.shownHas.empty()) {
            EXPECT_LT(s.shown.rfind("Synchronizing the Debian APT package index files"), s.shown.rfind(row.shownHas[0]))
                << s.shown;
        }
        EXPECT_FALSE(contains(s.shown, text("install_ok")));
        EXPECT_FALSE(contains(s.shown, "secret1"));
        EXPECT_EQ(installedTorvi(), "");
        // The package manager's configuration is put back whatever the end.
        EXPECT_EQ(root.aptDiff(), "");
    });
}

INSTANTIATE_TEST_SUITE_P(
    Wizard, ConsoleRoads,
    ::testing::Values(
        RoadRow{"quit_on_source", 2, {key(firstLine("source_page_hdr"), "Q")}, 0, {}},
        RoadRow{"quit_on_proxy", 3, {key(firstLine("proxy_page_hdr"), "Q")}, 0, {}},
        RoadRow{"quit_on_releases", 4, {key(firstLine("releases_page_hdr"), "Q")}, 0, {}},
        RoadRow{"quit_on_installation_types", 6, {key("Select the installation type for Torvi", "Q")}, 0, {}},
        RoadRow{"quit_on_components", 7, {key("desired action [N]: ", "Q")}, 0, {}},
        RoadRow{"quit_on_disk_space", 8, {key(firstLine("diskspace_page_hdr"), "Q")}, 0, {}},
        RoadRow{"quit_on_settings", 9, {key(firstLine("options_page_hdr"), "Q")}, 0, {}},
        RoadRow{"quit_on_packages", 10, {key("S) Show a list of packages", "Q")}, 0, {}},
        // Back from the package page leads to the components page.
        RoadRow{"back_from_packages",
                10,
                {key("S) Show a list of packages", "L"), key("desired action [N]: ", "Q")},
                0,
                {}},
        // A termination request while the settings page waits: apt's
        // files are put back before the program ends with 1.
        RoadRow{"termination_request_on_settings",
                9,
                {signal(firstLine("options_page_hdr"), "TERM")},
                1,
                {"Terminated by signal SIGTERM"}},
        RoadRow{"end_of_input_at_a_command", 4, {endOfInput(firstLine("releases_page_hdr"))}, 1,
                {text("err_user_lost")}},
        RoadRow{"end_of_input_at_a_typed_prompt",
                9,
                {key(firstLine("options_page_hdr"), "N"), key("[1]: ", ""), key("[yes]: ", ""),
                 endOfInput("e-mail address [")},
                1,
                {text("err_user_lost")}},
        RoadRow{"end_of_input_at_a_password_prompt",
                9,
                {key(firstLine("options_page_hdr"), "N"), key("[1]: ", ""), key("[yes]: ", ""),
                 key("e-mail address [", ""), endOfInput("administrator: ")},
                1,
                {text("err_user_lost")}}),
    [](const ::testing::TestParamInfo<RoadRow>& info) { return std::string(info.param.name); });

} // namespace

namespace {

// A local source passes the proxy page forward and backward; going back to
// the welcome page runs no second host name check.
TEST(ConsoleSources, LocalSourceSkipsTheProxyPage) {
    E2E_ROOT(e2e::Options(), [&](Root& root) {
        const Session s = drive(root, wizardWords(root),
                                {key(firstLine("hello_page_hdr"), "N"), key(firstLine("source_page_hdr"), "N"),
                                 key(firstLine("releases_page_hdr"), "P"), key(firstLine("source_page_hdr"), "P"),
                                 key(firstLine("hello_page_hdr"), "N"), key(firstLine("source_page_hdr"), "N"),
                                 key(firstLine("releases_page_hdr"), "Q")});
        ASSERT_TRUE(s.driven) << s.failure << "\n" << s.shown;
        EXPECT_EQ(s.status, 0) << s.shown;
        EXPECT_FALSE(contains(s.shown, firstLine("proxy_page_hdr"))) << s.shown;
        EXPECT_EQ(root.aptDiff(), "");
    });
}

// An unreachable source: the report, then the source page again.
TEST(ConsoleSources, UnreachableSourceReturnsToTheSourcePage) {
    E2E_ROOT(e2e::Options(), [&](Root& root) {
        std::vector<std::string> words = root.args({"--no-clear"});
        words[1] = "http://127.0.0.1:9/nothing/";
        const Session s = drive(root, words,
                                {key(firstLine("hello_page_hdr"), "N"), key(firstLine("source_page_hdr"), "N"),
                                 key(firstLine("proxy_page_hdr"), "N"), key("Failed to connect to 127.0.0.1", ""),
                                 key(firstLine("source_page_hdr"), "Q")});
        ASSERT_TRUE(s.driven) << s.failure << "\n" << s.shown;
        EXPECT_EQ(s.status, 0) << s.shown;
        EXPECT_FALSE(contains(s.shown, firstLine("releases_page_hdr"))) << s.shown;
        EXPECT_EQ(root.aptDiff(), "");
    });
}

} // namespace

namespace {

// Back from the package page to an earlier page and a change there: the
// later pages up to the disk-space page redo their work, and the
// installation follows the new choice.
struct ChangeRow {
    const char* name;
    std::vector<Step> change;              // from the package page back, the change, on to the components page
    std::vector<std::string> loggedOnce;   // log lines of the commits that ran once
    std::vector<std::string> loggedTwice;  // and of those that ran again
    std::string torviCore;                 // the version installed in the end
};

class ConsoleChanges : public ::testing::TestWithParam<ChangeRow> {};

TEST_P(ConsoleChanges, RedoTheLaterPages) {
    const ChangeRow& row = GetParam();
    e2e::Options options;
    options.http = true;
    E2E_ROOT(options, [&](Root& root) {
        std::vector<Step> steps = roadTo(10);
        steps.push_back(key("S) Show a list of packages", "L"));
        steps.insert(steps.end(), row.change.begin(), row.change.end());
        steps.push_back(key(firstLine("diskspace_page_hdr"), "N"));
        const std::vector<Step> settings = settingsAnswers();
        steps.insert(steps.end(), settings.begin(), settings.end());
        steps.push_back(key("S) Show a list of packages", "N"));
        const Session s = drive(root, wizardWords(root), steps);
        ASSERT_TRUE(s.driven) << s.failure << "\n" << s.shown;
        EXPECT_EQ(s.status, 0) << s.shown;
        EXPECT_TRUE(contains(s.shown, text("install_ok"))) << s.shown;
        // Once passed, the disk-space page is shown again only after its
        // set-up was redone.
        EXPECT_EQ(occurrences(s.shown, firstLine("diskspace_page_hdr")), 2) << s.shown;
        const std::string log = root.log();
        for (const std::string& line : row.loggedOnce) EXPECT_EQ(occurrences(log, line), 1) << line;
        for (const std::string& line : row.loggedTwice) EXPECT_EQ(occurrences(log, line), 2) << line;
        EXPECT_EQ(dpkgState("torvi-core"), "install ok installed " + row.torviCore);
        EXPECT_EQ(root.aptDiff(), "");
    });
}

INSTANTIATE_TEST_SUITE_P(
    Wizard, ConsoleChanges,
    ::testing::Values(
        ChangeRow{"another_release",
                  {key("desired action [N]: ", "P"), key("Select the installation type for Torvi", "P"),
                   key(firstLine("releases_page_hdr"), "2"), key("(*) Torvi 10.0", "N"),
                   key("Select the installation type for Torvi", "4"), key("(*) Custom", "N"),
                   key("desired action [N]: ", "N")},
                  {"Product page: selected releases:  'torvi-10.1'", "Product page: selected releases:  'torvi-10.0'",
                   "get file (~empty)/torvi/10.0/debian-12-x86_64.inf3", "Proxy page: proxy host is "},
                  {"Installation types page: product: torvi, installation type: Custom",
                   "The following components were selected: "},
                  "10.0-1"},
        // A new target directory: the proxy page applies its settings
        // again and the catalogue is loaded anew into the new directory,
        // with nothing selected.
        ChangeRow{"another_target_directory",
                  {key("desired action [N]: ", "P"), key("Select the installation type for Torvi", "P"),
                   key(firstLine("releases_page_hdr"), "P"), key(firstLine("proxy_page_hdr"), "P"),
                   key(firstLine("source_page_hdr"), "T"), key(firstLine("source_enter_target"), "/root/qv-other"),
                   key(text("source_target_dir") + "/root/qv-other", "N"), key(firstLine("proxy_page_hdr"), "N"),
                   key("1. [ ] Torvi", "1"), key("Torvi 10.0", "3"), key("(*) Torvi 10.1", "N"),
                   key("Select the installation type for Torvi", "4"), key("(*) Custom", "N"),
                   key("desired action [N]: ", "N")},
                  {", target_dir=/root/qv-other\n"},
                  {"Proxy page: proxy host is ", "Product page: selected releases:  'torvi-10.1'",
                   "Installation types page: product: torvi, installation type: Custom",
                   "The following components were selected: "},
                  "10.1-1"}),
    [](const ::testing::TestParamInfo<ChangeRow>& info) { return std::string(info.param.name); });

// Torvi 10.0 installed from the command line, then the console upgrades
// it to 10.1: the upgrade question, refused once (the release page stays),
// then accepted.
TEST(ConsoleRuns, UpgradeToTheSecondReleaseAsksFirst) {
    e2e::Options options;
    options.http = true;
    E2E_ROOT(options, [&](Root& root) {
        const e2e::Run first =
            root.run(root.args({"--select-release-id", "torvi-10.0", "--install-component", "core", "--no-daemon"}));
        ASSERT_EQ(first.status, 0) << first.out << e2e::tail(first.err);
        ASSERT_EQ(dpkgState("torvi-core"), "install ok installed 10.0-1");
        const std::string question =
            text("releases_upgrade_request1") + "Torvi 10.0" + text("releases_upgrade_request2");
        const std::string asked = question.substr(question.rfind('\n') + 1);
        const Session s =
            drive(root, wizardWords(root),
                  {key(firstLine("hello_page_hdr"), "N"), key(firstLine("source_page_hdr"), "N"),
                   key(firstLine("proxy_page_hdr"), "N"), key("(currently installed)", "3"),
                   key("(*) Torvi 10.1", "N"), key(asked, "N"), key(firstLine("releases_page_hdr"), "N"),
                   key(asked, "Y"), key("desired action [N]: ", "N"), key(firstLine("diskspace_page_hdr"), "N"),
                   key(firstLine("options_page_hdr"), "N"), key("S) Show a list of packages", "N")});
        ASSERT_TRUE(s.driven) << s.failure << "\n" << s.shown;
        EXPECT_EQ(s.status, 0) << s.shown;
        EXPECT_EQ(occurrences(s.shown, question), 2) << s.shown;
        EXPECT_TRUE(contains(s.shown, text("install_ok"))) << s.shown;
        EXPECT_EQ(dpkgState("torvi-core"), "install ok installed 10.1-1");
        EXPECT_EQ(root.aptDiff(), "");
    });
}

// A second console run that chooses only what the first installed (the
// installed member of the theme group): the run ends after the components
// page, with nothing installed.
TEST(ConsoleRuns, EverythingInstalledEndsAfterTheComponentsPage) {
    e2e::Options options;
    options.http = true;
    E2E_ROOT(options, [&](Root& root) {
        const Session first = drive(root, wizardWords(root), roadTo(11));
        ASSERT_TRUE(first.driven) << first.failure << "\n" << first.shown;
        ASSERT_EQ(first.status, 0) << first.shown;
        const Session s = drive(root, wizardWords(root),
                                {key(firstLine("hello_page_hdr"), "N"), key(firstLine("source_page_hdr"), "N"),
                                 key(firstLine("proxy_page_hdr"), "N"),
                                 key("(*) Torvi 10.1 (currently installed)", "N"),
                                 onScreen("(=) Classic theme"), choose("desired action [N]: ", "Classic theme"),
                                 onScreen("(*) Classic theme"), key("desired action [N]: ", "N")});
        ASSERT_TRUE(s.driven) << s.failure << "\n" << s.shown;
        EXPECT_EQ(s.status, 0) << s.shown;
        EXPECT_TRUE(contains(s.shown, firstLine("components_allready_installed"))) << s.shown;
        for (const char* absent : {"diskspace_page_hdr", "options_page_hdr", "packages_page_hdr", "install_ok",
                                   "releases_upgrade_request1"})
            EXPECT_FALSE(contains(s.shown, firstLine(absent))) << absent << "\n" << s.shown;
        EXPECT_EQ(dpkgState("torvi-core"), "install ok installed 10.1-1");
        EXPECT_EQ(root.aptDiff(), "");
    });
}

namespace {

// The note of the installations whose last steps were not run, in the
// target directory.
const std::string stepsNote = "/root/quorvance/.unfinished-installation";

// The road of a new installation of Loomsmith 5.0 (every component) from
// a local source, up to the package page's N that starts the installation.
std::vector<Step> loomsmithRoad() {
    return {key(firstLine("hello_page_hdr"), "N"),
            key(firstLine("source_page_hdr"), "N"),
            choose(firstLine("releases_page_bottom"), "Loomsmith"),
            key("(*) Loomsmith 5.0", "N"),
            key(firstLine("insttypes_page_bottom"), "L"),
            key("desired action [N]: ", "A"),
            key("desired action [N]: ", "N"),
            key(firstLine("diskspace_page_hdr"), "N"),
            key("S) Show a list of packages", "N")};
}

} // namespace

// A stop (Ctrl+C) while dpkg runs the extra package's postinst: dpkg
// finishes the package, and the end says that the last steps (a "post"
// action, a patch) were not run, with no line broken inside a word. The
// wizard run again with the same choices says so on the release page and
// goes on past the components page, where nothing is left to choose: it runs
// those steps alone, once, and the note goes.
TEST(ConsoleRuns, StopDuringDpkgThenTheSameChoicesRunTheLastSteps) {
    const e2e::TracedLastStepsSample traced("qv-held", "", e2e::waitingPreinst());
    const std::string &configured = traced.configured, &patched = traced.patched;
    e2e::Options options = traced.options;
    E2E_ROOT(options, [&](Root& root) {
        std::vector<Step> steps = loomsmithRoad();
        steps.push_back(waitForFile(e2e::gateDir + "/started"));
        steps.push_back(signal("", "INT"));
        steps.push_back(makeFile(e2e::gateDir + "/open"));
        const Session stopped = drive(root, wizardWords(root), steps, {}, 80);
        ASSERT_TRUE(stopped.driven) << stopped.failure << "\n" << stopped.shown;
        EXPECT_NE(stopped.status, 0) << stopped.shown;
        EXPECT_EQ(dpkgState("qv-held"), "install ok installed 1.0-1");
        EXPECT_FALSE(testsupport::present(configured));
        EXPECT_FALSE(testsupport::present(patched));
        EXPECT_TRUE(testsupport::present(stepsNote));
        // The texts of the stop come in whole words on an 80-column
        // terminal: broken at blanks, every line of them within it.
        std::string flowing;
        for (char c : stopped.shown)
            if ((c != ' ' && c != '\n') || (!flowing.empty() && flowing.back() != ' ')) flowing += c == '\n' ? ' ' : c;
        for (const char* key : {"install_steps_not_run", "install_stopping"}) {
            const std::string said = text(key);
            EXPECT_TRUE(contains(flowing, said)) << key << "\n" << stopped.shown;
            std::istringstream lines(stopped.shown);
            for (std::string line; std::getline(lines, line);)
                if (contains(said, line.substr(0, 30)) && line.size() >= 30) {
                    EXPECT_LE(line.size(), 80u) << line;
                }
        }

        // The same choices: the release page tells, the components page
        // goes on, and the last steps run.
        root.clearRecord();
        const std::string told =
            (message_format("releases_steps_not_run") % "Loomsmith 5.0").str().substr(0, 43);
        const Session again =
            drive(root, wizardWords(root),
                  {key(firstLine("hello_page_hdr"), "N"), key(firstLine("source_page_hdr"), "N"),
                   onScreen("(*) Loomsmith 5.0 (currently installed)"),
                   key(told, "N"), key("desired action [N]: ", "N")});
        ASSERT_TRUE(again.driven) << again.failure << "\n" << again.shown;
        EXPECT_EQ(again.status, 0) << again.shown;
        EXPECT_TRUE(contains(again.shown, text("install_steps_run"))) << again.shown;
        EXPECT_FALSE(contains(again.shown, firstLine("components_atleast_one"))) << again.shown;
        EXPECT_EQ(testsupport::read_file(configured), "done\n");
        EXPECT_EQ(testsupport::read_file(patched), "done\n");
        EXPECT_FALSE(testsupport::present(stepsNote));
        EXPECT_FALSE(contains(root.record(), "apt-get install")) << root.record();

        // Once run, they are not offered again.
        const Session third = drive(root, wizardWords(root),
                                    {key(firstLine("hello_page_hdr"), "N"), key(firstLine("source_page_hdr"), "N"),
                                     endOfInput(firstLine("releases_page_bottom"))});
        ASSERT_TRUE(third.driven) << third.failure << "\n" << third.shown;
        EXPECT_TRUE(contains(third.shown, "(*) Loomsmith 5.0 (currently installed)")) << third.shown;
        EXPECT_FALSE(contains(third.shown, told)) << third.shown;
        EXPECT_EQ(testsupport::read_file(configured), "done\n");
        EXPECT_EQ(root.aptDiff(), "");
    });
}

// A stop (Ctrl+C) in the web interface's "post" action, the settings typed
// on the settings page: the wizard run again with the same choices asks
// the settings again (the components' last steps are left) and runs the
// action alone, which finds them exported, the password typed included;
// the file goes at the run's end.
TEST(ConsoleRuns, TheLastStepsAloneExportTheSettingsTypedAgain) {
    e2e::SettingsReadingPostAction sample;
    sample.options.http = true;
    E2E_ROOT(sample.options, [&](Root& root) {
        testsupport::shell("mkdir -p " + e2e::gateDir);
        std::vector<Step> steps = roadTo(11);
        steps.push_back(waitForFile(sample.started));
        steps.push_back(signal("", "INT"));
        const Session stopped = drive(root, wizardWords(root), steps);
        ASSERT_TRUE(stopped.driven) << stopped.failure << "\n" << stopped.shown;
        EXPECT_NE(stopped.status, 0) << stopped.shown;
        EXPECT_FALSE(testsupport::present(sample.seen));
        EXPECT_TRUE(testsupport::present(stepsNote));

        testsupport::write_file(sample.open, "");
        const std::string told = (message_format("releases_steps_not_run") % "Torvi 10.1").str().substr(0, 43);
        std::vector<Step> again = {key(firstLine("hello_page_hdr"), "N"), key(firstLine("source_page_hdr"), "N"),
                                   key(firstLine("proxy_page_hdr"), "N"), key(told, "N"),
                                   key("desired action [N]: ", "N")};
        for (const Step& step : settingsAnswers()) again.push_back(step);
        const Session ran = drive(root, wizardWords(root), again);
        ASSERT_TRUE(ran.driven) << ran.failure << "\n" << ran.shown;
        EXPECT_EQ(ran.status, 0) << ran.shown;
        EXPECT_TRUE(contains(ran.shown, text("install_steps_run"))) << ran.shown;
        const std::string seen = testsupport::read_file(sample.seen);
        EXPECT_TRUE(contains(seen, "web_admin_password=\"secret1\"\n")) << seen;
        EXPECT_FALSE(contains(seen, "none")) << seen;
        EXPECT_FALSE(testsupport::present(sample.settings));
        EXPECT_FALSE(testsupport::present(stepsNote));
        EXPECT_EQ(root.aptDiff(), "");
    });
}

// SIGTERM to the wizard while its installation works: the "post" action
// held, or dpkg's unpack held (its package's preinst). The run stops with
// it: the "post" action is sent the stop and ends, dpkg finishes its
// package; nothing of the last steps runs after the stop's line, apt's
// sources are put back, and the run ends as stopped, its status query
// telling the stop (no kill) and that the last steps were not run, which
// the note keeps.
TEST(ConsoleRuns, SigtermWhileTheInstallationWorksStopsIt) {
    for (const e2e::HeldWork& row : e2e::heldWorks()) {
        SCOPED_TRACE(row.name);
        const e2e::TracedLastStepsSample traced("qv-held", row.preinst, "", {row.postAction, ""});
        E2E_ROOT(traced.options, [&](Root& root) {
            std::vector<Step> steps = loomsmithRoad();
            steps.push_back(waitForFile(e2e::gateDir + "/started"));
            steps.push_back(signal("", "TERM"));
            // dpkg finishes its package whatever came.
            if (!row.preinst.empty()) steps.push_back(makeFile(e2e::gateDir + "/open"));
            const Session stopped = drive(root, wizardWords(root), steps);
            ASSERT_TRUE(stopped.driven) << stopped.failure << "\n" << stopped.shown;
            EXPECT_NE(stopped.status, 0) << stopped.shown;
            EXPECT_TRUE(contains(stopped.shown, "Terminated by signal SIGTERM")) << stopped.shown;
            e2e::expectStoppedBySigterm(root, traced, Messages::get("install_steps_not_run"));
        });
    }
}

// A postinst that failed leaves its package half-configured: the wizard
// run with the same choices tells it on the release page, whose N does not
// go on, giving the command line's refusal with the remedy before anything
// is asked of the update source or of apt. Nothing of the last steps runs
// over the package. The refusal is judged afresh each time: once the
// operator has mended the cause and run the remedy, N on the same page goes
// on and the last steps run.
TEST(ConsoleRuns, BlockedInstallationIsRefusedOnTheReleasePage) {
    const std::string mended = e2e::gateDir + "/mended";
    const e2e::TracedLastStepsSample traced("qv-failing", "", "[ -e " + mended + " ] || exit 3\n");
    const std::string &configured = traced.configured, &patched = traced.patched;
    E2E_ROOT(traced.options, [&](Root& root) {
        const e2e::FailingSource source(root, "", traced.sample.source());
        testsupport::shell("mkdir -p " + e2e::gateDir);
        std::vector<std::string> install =
            root.args({"--select-release-id", "loomsmith-5.0", "--install-everything", "--no-daemon"});
        install[1] = source.url();
        const e2e::Run failed = root.run(install);
        ASSERT_EQ(failed.status, 1) << failed.out;
        ASSERT_TRUE(testsupport::present(stepsNote));
        std::vector<std::string> words = wizardWords(root);
        words[1] = source.url();
        const std::string told = (message_format("releases_steps_blocked") % "Loomsmith 5.0").str().substr(0, 43);
        const std::string refused = text("err_deb_scripts_left").substr(0, 50);
        // What the source was asked for while the release page showed.
        const std::string asked = root.scratch() + "/asked-before-the-choice";
        Step choice = key("Select an action [N]: ", "N");
        choice.run = "cp " + shell_quote(source.requests()) + " " + shell_quote(asked);
        const std::vector<Step> toReleases = {key(firstLine("hello_page_hdr"), "N"),
                                              key(firstLine("source_page_hdr"), "N"),
                                              key(firstLine("proxy_page_hdr"), "N"), onScreen(told)};

        root.clearRecord();
        std::vector<Step> steps = toReleases;
        steps.insert(steps.end(), {choice, key(refused, ""), endOfInput("Select an action [N]: ")});
        const Session s = drive(root, words, steps);
        ASSERT_TRUE(s.driven) << s.failure << "\n" << s.shown;
        EXPECT_TRUE(contains(s.shown.substr(s.shown.find(refused)), "dpkg --configure -a")) << s.shown;
        EXPECT_EQ(testsupport::read_file(source.requests()), testsupport::read_file(asked));
        EXPECT_FALSE(contains(root.record(), "apt-get")) << root.record();
        for (const char* absent : {"install_ok", "install_steps_run", "process_patches_installed"})
            EXPECT_FALSE(contains(s.shown, firstLine(absent))) << absent << "\n" << s.shown;
        EXPECT_FALSE(testsupport::present(configured));
        EXPECT_FALSE(testsupport::present(patched));
        EXPECT_TRUE(testsupport::present(stepsNote));

        Step mend = choice;
        mend.run = "touch " + shell_quote(mended) + " && dpkg --configure -a >/dev/null 2>&1";
        steps = toReleases;
        steps.insert(steps.end(), {choice, key(refused, ""), mend, key("desired action [N]: ", "N"),
                                   onScreen(text("install_steps_run"))});
        const Session again = drive(root, words, steps);
        ASSERT_TRUE(again.driven) << again.failure << "\n" << again.shown;
        EXPECT_EQ(again.status, 0) << again.shown;
        // Refused, then judged afresh after the mend: the release page's N
        // went on.
        const std::string afterMend = again.shown.substr(again.shown.rfind("Select an action [N]: "));
        EXPECT_FALSE(contains(afterMend, refused)) << again.shown;
        EXPECT_TRUE(contains(afterMend, "desired action [N]: ")) << again.shown;
        EXPECT_EQ(testsupport::read_file(configured), "done\n");
        EXPECT_EQ(testsupport::read_file(patched), "done\n");
        EXPECT_FALSE(testsupport::present(stepsNote));
    });
}

// The summary after a job of the console answers from what the job learnt
// of its builds (no apt-get update), the same as a run without kept facts.
TEST(ConsoleRuns, SummaryAfterTheJobAnswersFromItsFacts) {
    E2E_ROOT(e2e::Options(), [&](Root& root) {
        // By the summary's own build: the facts kept are that build's.
        const std::string binary = QV_INSTALLER_WEB_LOOP;
        std::vector<Step> steps = loomsmithRoad();
        steps.push_back(onScreen(text("install_ok")));
        const Session s = drive(root, wizardWords(root), steps, {}, 200, binary);
        ASSERT_TRUE(s.driven) << s.failure << "\n" << s.shown;
        ASSERT_EQ(s.status, 0) << s.shown;
        // One run's summary, and whether it loaded the builds (apt-get
        // update).
        auto summary = [&](bool& loaded) {
            const size_t before = root.log().size();
            const pid_t pid = root.start(root.args({"--web-interface", "--disable-browser"}), {}, binary);
            const std::string answer = e2e::askLoop(e2e::command("get_releases_list"));
            e2e::exitLoop();
            const e2e::Run run = root.wait(pid);
            EXPECT_EQ(run.status, 0) << run.out << e2e::tail(run.err);
            loaded = contains(root.log().substr(before), text("process_apt_get_update"));
            return answer;
        };
        bool loaded = true;
        const std::string kept = summary(loaded);
        EXPECT_FALSE(loaded) << e2e::tail(root.log());
        EXPECT_TRUE(contains(kept, "id=\"loomsmith\" current_version=\"5.0\"")) << kept;
        // The truth: a run without kept facts.
        ASSERT_EQ(::unlink("/root/quorvance/.summary-facts"), 0);
        const std::string fresh = summary(loaded);
        EXPECT_TRUE(loaded) << e2e::tail(root.log());
        EXPECT_EQ(kept, fresh);
        EXPECT_EQ(root.aptDiff(), "");
    });
}

// A build description that requires 3.10.1: the 3.10.0 wizard fetches the
// newer build and restarts it with the choices made; the new process starts
// with the installation types, and back from there the release page shows
// the release chosen before, without loading the catalogue again.
TEST(ConsoleSelfUpgrade, RestartsAtTheBuildsWithTheSelections) {
    testsupport::TempDir dir;
    e2e::Options options;
    options.source = e2e::copySample(dir);
    const std::string build = options.source + "torvi/10.1/debian-12-x86_64.inf3";
    std::string description = testsupport::read_file(build);
    const size_t open = description.find("<build ");
    ASSERT_NE(open, std::string::npos);
    description.insert(description.find('>', open) + 1,
                       "\n  <required_installer version=\"3.10.1\" binary_name=\"qv-test-installer\"/>");
    testsupport::write_file(build, description);
    e2e::publishTestBuild(options.source);
    runs::signSource(options.source);
    options.http = true;
    E2E_ROOT(options, [&](Root& root) {
        const Session s =
            drive(root, wizardWords(root),
                  {key(firstLine("hello_page_hdr"), "N"), key(firstLine("source_page_hdr"), "N"),
                   key(firstLine("proxy_page_hdr"), "N"), key(firstLine("releases_page_hdr"), "1"),
                   key("Torvi 10.0", "3"), key("(*) Torvi 10.1", "N"),
                   key("Select the installation type for Torvi", "P"), key(firstLine("releases_page_hdr"), "Q")},
                  {{"TORVI_INSTALLER_DEBUG", "1"}});
        ASSERT_TRUE(s.driven) << s.failure << "\n" << s.shown;
        EXPECT_EQ(s.status, 0) << s.shown;
        const std::string log = root.log();
        EXPECT_LT(log.find(" 3.10.0 (built on "), log.find(" 3.10.1 (built on ")) << e2e::tail(log);
        // The new process is started in this mode with the release chosen.
        const size_t exec = log.find("DEBUG: try to do execv with following args: ");
        ASSERT_NE(exec, std::string::npos) << e2e::tail(log);
        const std::string restart = log.substr(exec, log.find('\n', exec) - exec);
        EXPECT_TRUE(contains(restart, " '--set-user-interaction-mode' 'textUI'")) << restart;
        EXPECT_TRUE(contains(restart, " '--select-release-id' 'torvi-10.1'")) << restart;
        // Neither the welcome page nor the release choice again; the
        // catalogue is loaded once by each process.
        EXPECT_EQ(occurrences(s.shown, firstLine("hello_page_hdr")), 1) << s.shown;
        EXPECT_EQ(occurrences(s.shown, "File downloading products.inf3"), 2) << s.shown;
        const std::string restarted = s.shown.substr(s.shown.find("Select the installation type for Torvi"));
        EXPECT_TRUE(contains(restarted, "(*) Torvi 10.1")) << restarted;
        EXPECT_EQ(installedTorvi(), "");
        EXPECT_EQ(root.aptDiff(), "");
    });
}

} // namespace

namespace {

// A root python3 script that holds dpkg's frontend lock (as a script of the
// package library does) from when the file `gate`.start exists (it notes
// `gate`.held then) until the file `gate` exists; killed with its group when
// the object goes. The script is the file `path` (in the root, where the
// wait names it); empty: given on the command line, and the wait names
// python3 alone.
class FrontendHolder {
public:
    FrontendHolder(const std::string& gate, const std::string& path) : name_("python3") {
        const std::string script = "import fcntl, os, sys, time\n"
                                   "while not os.path.exists(sys.argv[1] + '.start'): time.sleep(0.05)\n"
                                   "fd = os.open('/var/lib/dpkg/lock-frontend', os.O_RDWR | os.O_CREAT, 0o640)\n"
                                   "fcntl.lockf(fd, fcntl.LOCK_EX)\n"
                                   "open(sys.argv[1] + '.held', 'w').close()\n"
                                   "while not os.path.exists(sys.argv[1]): time.sleep(0.05)\n";
        if (!path.empty()) {
            testsupport::shell("mkdir -p " + shell_quote(path.substr(0, path.rfind('/'))));
            testsupport::write_file(path, script);
            name_ += " " + path;
        }
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setsid();
            const std::string interpreter = servers::python();
            const char* const python = interpreter.c_str();
            if (path.empty())
                ::execl(python, python, "-c", script.c_str(), gate.c_str(), static_cast<char*>(nullptr));
            else
                ::execl(python, python, path.c_str(), gate.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~FrontendHolder() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    FrontendHolder(const FrontendHolder&) = delete;
    FrontendHolder& operator=(const FrontendHolder&) = delete;
    pid_t pid() const { return pid_; }
    // The name the wait gives the holder.
    const std::string& name() const { return name_; }

private:
    std::string name_;
    pid_t pid_ = -1;
};

enum class WaitEnd { key, bound, interrupt };

struct WaitRow {
    const char* name;
    WaitEnd end;
    // The holder's script file, "" for one on its command line.
    const char* script;
    // The terminal's width; 0 when it does not tell it.
    int columns;
};

// A holder's script whose name makes the wait's line nearly two lines long.
const char* const longScript = "/opt/package-frontends/holds-the-frontend-lock-while-it-works";

// Whether `said` is on the terminal in whole words: broken at blanks only,
// and every line it is on within 80 columns.
bool shownInWholeWords(const std::string& shown, const std::string& said) {
    const size_t at = e2e::replaced(shown, "\n", " ").find(said);
    if (at == std::string::npos) return false;
    const size_t before = shown.rfind('\n', at), after = shown.find('\n', at + said.size());
    const size_t from = before == std::string::npos ? 0 : before + 1;
    std::istringstream lines(shown.substr(from, after == std::string::npos ? std::string::npos : after - from));
    for (std::string line; std::getline(lines, line);)
        if (line.size() > 80) return false;
    return true;
}

class ConsoleToolWait : public ::testing::TestWithParam<WaitRow> {};

// Another package tool at work when the wizard sets up apt: the wizard names
// it and the key that leaves the wait. The key goes back to the release page
// with the release still chosen, and once the tool has ended the same
// choices install; the bound goes back there too, with one line naming the
// tool and no stock advice. Ctrl+C while the installation itself waits stops
// the run without telling of a package manager that finishes its packages,
// since none of the run works. The lines that name the tool are longer than
// the terminal (80 columns, or one that does not tell its width, taken as
// 80): they come broken at blanks, no word cut.
TEST_P(ConsoleToolWait, LeftByItsKeyOrItsBound) {
    const WaitRow& row = GetParam();
    e2e::Options options;
    options.http = true;
    E2E_ROOT(options, [&](Root& root) {
        if (row.end == WaitEnd::bound) {
            testsupport::write_file("/root/.velocamprc", "PACKAGE_TOOLS_WAIT = 1\n");
            ::chmod("/root/.velocamprc", 0600);
        }
        const std::string gate = root.scratch() + "/gate";
        FrontendHolder holder(gate, row.script);
        if (row.end != WaitEnd::interrupt) {
            testsupport::write_file(gate + ".start", "");
            ASSERT_TRUE(e2e::waitFor([&gate] { return testsupport::present(gate + ".held"); }));
        }
        const std::string waiting =
            testsupport::formatted("package_tool_wait", holder.name(), std::to_string(holder.pid()));
        const std::string keyLine = text("tool_wait_key").substr(0, 30);
        std::vector<Step> steps = roadTo(5);
        const std::vector<Step> road = roadTo(11);
        // The pages after the release page, as far as the installation.
        const std::vector<Step> rest(road.begin() + static_cast<long>(steps.size()), road.end());
        switch (row.end) {
        case WaitEnd::key:
            steps.push_back(key(keyLine, ""));
            steps.push_back(onScreen(firstLine("releases_page_hdr")));
            steps.push_back(makeFile(gate));
            steps.push_back(key("(*) Torvi 10.1", "N"));
            steps.insert(steps.end(), rest.begin(), rest.end());
            break;
        case WaitEnd::bound:
            steps.push_back(onScreen(keyLine));
            steps.push_back(key(firstLine("releases_page_hdr"), "Q"));
            break;
        case WaitEnd::interrupt:
            // The tool starts on the package page, before the installation.
            steps = road;
            steps.pop_back();
            steps.push_back(makeFile(gate + ".start"));
            steps.push_back(waitForFile(gate + ".held"));
            steps.push_back(key("S) Show a list of packages", "N"));
            steps.push_back(signal(keyLine, "INT"));
            break;
        }
        const Session s = drive(root, wizardWords(root), steps, {}, row.columns);
        ASSERT_TRUE(s.driven) << s.failure << "\n" << s.shown;
        EXPECT_TRUE(shownInWholeWords(s.shown, waiting)) << s.shown;
        EXPECT_FALSE(contains(s.shown, text("install_stopping"))) << s.shown;
        EXPECT_FALSE(contains(s.shown, text("error_rep_again"))) << s.shown;
        EXPECT_FALSE(contains(s.shown, "contact product technical support")) << s.shown;
        const std::string flat = e2e::replaced(s.shown, "\n", " ");
        const std::string left = (message_format("tool_wait_left") % holder.name() % holder.pid()).str();
        const std::string busy = (message_format("tool_wait_bound") % holder.name() % holder.pid() % 1).str();
        const std::string stopped = (message_format("tool_wait_stopped") % holder.name() % holder.pid()).str();
        switch (row.end) {
        case WaitEnd::key:
            EXPECT_EQ(s.status, 0) << s.shown;
            EXPECT_TRUE(shownInWholeWords(s.shown, left)) << s.shown;
            EXPECT_TRUE(contains(s.shown, text("install_ok"))) << s.shown;
            break;
        case WaitEnd::bound:
            EXPECT_EQ(s.status, 0) << s.shown;
            // N on the release page goes on: no new run of the installer.
            EXPECT_EQ(occurrences(flat, busy), 1) << s.shown;
            EXPECT_TRUE(shownInWholeWords(s.shown, busy)) << s.shown;
            EXPECT_FALSE(contains(flat, "Run the installer again")) << s.shown;
            EXPECT_EQ(installedTorvi(), "");
            break;
        case WaitEnd::interrupt:
            // The run ends telling the wait as stopped, not as one that
            // goes on.
            EXPECT_NE(s.status, 0) << s.shown;
            EXPECT_TRUE(contains(flat, stopped)) << s.shown;
            EXPECT_EQ(occurrences(flat, waiting), 1) << s.shown;
            EXPECT_EQ(installedTorvi(), "");
            break;
        }
        EXPECT_EQ(root.aptDiff(), "");
    });
}

INSTANTIATE_TEST_SUITE_P(Wizard, ConsoleToolWait,
                         ::testing::Values(WaitRow{"key", WaitEnd::key, "", 80},
                                           WaitRow{"bound", WaitEnd::bound, longScript, 80},
                                           WaitRow{"interrupt", WaitEnd::interrupt, longScript, 0}),
                         [](const ::testing::TestParamInfo<WaitRow>& info) { return std::string(info.param.name); });

} // namespace

}  // namespace console_wizard_test
}  // namespace
