// Runs of the console wizard through a pseudo-terminal (python3-pexpect),
// each in a fresh throw-away root: the operator's keys page by page, the
// end of input, and what each run leaves behind (exit status, apt's files,
// the installed packages).
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "messages/messages.h"
#include "system/utils.h"
#include "tests/e2e/root.h"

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
// line end (with `eof`: the end of input instead).
struct Step {
    std::string expect;
    std::string send;
    bool eof = false;
};

Step key(const std::string& expect, const std::string& send) { return Step{expect, send, false}; }
Step endOfInput(const std::string& expect) { return Step{expect, std::string(), true}; }

// What the wizard showed and how it ended.
struct Session {
    bool driven = false;   // every step was met and the program ended
    int status = -1;       // its exit status
    std::string shown;     // everything it wrote to the terminal
    std::string failure;   // why the session could not be driven
};

// Drives the installer (`binary`) with `words` through the steps.
Session drive(Root& root, const std::vector<std::string>& words, const std::vector<Step>& steps,
              const std::string& binary = QV_INSTALLER_BINARY) {
    static int count = 0;
    const std::string base = root.scratch() + "/console" + std::to_string(++count);
    std::ostringstream json;
    json << "{\"binary\": " << jsonText(binary) << ", \"args\": [";
    for (size_t i = 0; i < words.size(); ++i) json << (i ? ", " : "") << jsonText(words[i]);
    json << "], \"transcript\": " << jsonText(base + ".out") << ", \"status\": " << jsonText(base + ".status")
         << ", \"timeout\": 120, \"steps\": [";
    for (size_t i = 0; i < steps.size(); ++i) {
        json << (i ? ", " : "") << "{\"expect\": " << jsonText(steps[i].expect);
        if (steps[i].eof)
            json << ", \"eof\": true";
        else
            json << ", \"send\": " << jsonText(steps[i].send);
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
    session.shown = testsupport::read_file(base + ".out");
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
        ShortRow{"end_of_input_at_hostname_question",
                 lostHost,
                 {key(firstLine("hello_page_hdr"), "N"), endOfInput(firstLine("hostname_check_failed"))},
                 1,
                 {text("err_user_lost")},
                 {}}),
    [](const ::testing::TestParamInfo<ShortRow>& info) { return std::string(info.param.name); });

} // namespace

namespace {

// One whole installation of Torvi 10.1 through every page: a custom
// installation type, a refused dependency question on the components page,
// the disk-space page, the settings page with a refused e-mail address and
// mismatched passwords, the package page and the installation.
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
            key("desired action [N]: ", "3"),
            key("desired action [L]: ", "1"),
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
            key("S) Show a list of packages", "N"),
        };
        const Session s = drive(root, wizardWords(root), steps);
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

// The road of the whole run up to a page, as steps; `last` is the answer
// given where the road stops.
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
        {key(firstLine("options_page_hdr"), "N"), key("[1]: ", ""), key("[yes]: ", ""), key("e-mail address [", ""),
         key("administrator: ", "secret1"), key("Retype password: ", "secret1"),
         key("all required parameters were defined", "N")},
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
