// The modes that only answer and exit, the status query with and without a
// running installer, and the answers of every mode while another installer
// holds the installer's lock.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"

#include "messages/messages.h"
#include "system/lock.h"
#include "system/progress.h"
#include "tests/e2e/root.h"
#include "tests/support/tree_paths.h"
#include "ui/web/session/web_ui_transport.h"

namespace {
namespace utility_modes_test {

namespace {

using e2e::Root;

const std::string xmlDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>";
const std::string emptyProgress =
    "<progress><stage stage=\"0\" stage_n=\"0\" id=\"\" title=\"\" /><step step=\"0\" step_n=\"0\" id=\"\" "
    "title=\"\" /></progress>";

std::string text(const char* key) { return Messages::get(key); }

// The answer of --version: the build's own date and time, not a fixed one.
const std::string versionAnswer = "(the version line)";
bool isVersionLine(const std::string& out) {
    static const std::regex line(std::regex_replace(text("Velocamp"), std::regex(R"([.^$|()\[\]{}*+?\\])"), "\\$&") +
                                 R"( 3\.10\.0 \(built on (\d{4})-(\d\d)-(\d\d) \d\d:\d\d\)\n)");
    std::smatch m;
    if (!std::regex_match(out, m, line)) return false;
    // Not the date a copy of an old banner would give.
    return m[1].str() + "-" + m[2].str() + "-" + m[3].str() != "2011-05-31" && m[1].str() >= "2020";
}

struct Row {
    const char* what;
    std::vector<std::string> words;  // after --source
    bool lockHeld;                   // another process holds lock 0
    int status;                      // exit status
    std::string out;                 // standard output, exactly; empty: see golden
    const char* golden;              // golden file of standard output, or null
    std::string errHas;              // a part of standard error, or empty
};

void check(Root& root, const Row& row) {
    SCOPED_TRACE(row.what);
    std::unique_ptr<Lock> held;
    if (row.lockHeld) held.reset(new Lock(0, false));
    const e2e::Run r = root.run(root.args(row.words));
    EXPECT_EQ(r.status, row.status) << r.out << e2e::tail(r.err);
    if (row.golden) {
        e2e::expectGolden(row.golden, r.out);
    } else if (row.out == versionAnswer) {
        EXPECT_TRUE(isVersionLine(r.out)) << r.out;
    } else {
        EXPECT_EQ(r.out, row.out);
    }
    if (!row.errHas.empty()) {
        EXPECT_TRUE(e2e::contains(r.err, row.errHas)) << r.err;
    }
    // None of these modes touches apt.
    EXPECT_EQ(root.record(), "");
    EXPECT_EQ(root.aptDiff(), "");
}

} // namespace

TEST(UtilityModes, AnswerAndExit) {
    const std::string usage = text("usage10") + text("usage20") + text("usage30");
    const std::string version = versionAnswer;
    const std::vector<Row> rows = {
        {"version of this binary", {"--print-version-of-this-binary"}, false, 0, "3.10.0\n", nullptr, ""},
        {"version of this binary, even with --debug", {"--debug", "--print-version-of-this-binary"}, false, 0,
         "3.10.0\n", nullptr, ""},
        {"version", {"--version"}, false, 0, version, nullptr, ""},
        {"version, short", {"-v"}, false, 0, version, nullptr, ""},
        {"usage", {"--usage"}, false, 0, usage, nullptr, ""},
        {"help", {"--help"}, false, 0, usage, nullptr, ""},
        {"help, short", {"-h"}, false, 0, usage, nullptr, ""},
        {"additional source types", {"--show-additional-source-types"}, false, 0, "", "source_types.txt", ""},
        {"additional source types, XML", {"--show-additional-source-types", "--enable-xml-output"}, false, 0, "",
         "source_types.xml", ""},
        {"additional sources",
         {"--add-source", "directory,500,/mnt/updates", "--add-source",
          "repomd,300,http://127.0.0.1:9/updates,qvuser,QV_E2E_PASSWORD", "--show-additional-sources"},
         false, 0, "", "sources.txt", ""},
        {"additional sources, XML",
         {"--add-source", "directory,500,/mnt/updates", "--add-source",
          "repomd,300,http://127.0.0.1:9/updates,qvuser,QV_E2E_PASSWORD", "--show-additional-sources",
          "--enable-xml-output"},
         false, 0, "", "sources.xml", ""},
        {"status, nothing running", {"--query-status"}, false, 0, "\n" + text("status_not_locked") + "\n\n",
         nullptr, ""},
        {"status, nothing running, XML", {"--query-status", "--enable-xml-output"}, false, 0,
         xmlDecl + "<velocamp status=\"query_ok\" error_message=\"" + text("status_not_locked") + "\">" +
             emptyProgress + "</velocamp>\n",
         nullptr, ""},
        // While another installer holds the lock: the status query tells
        // the lock (and exits 0), --show-releases answers the error
        // "Installer is busy." (as text and as XML), the service mode that
        // an instance runs, every other work mode the lock; each exits 1 as
        // text and 0 as XML.
        {"status while an installer runs", {"--query-status"}, true, 0,
         "\nBUSY: " + text("status_locked_by_another") + "\n\n", nullptr, ""},
        {"status while an installer runs, XML", {"--query-status", "--enable-xml-output"}, true, 0,
         xmlDecl + "<velocamp status=\"query_busy\" error_message=\"" + text("status_locked_by_another") + "\">" +
             emptyProgress + "</velocamp>\n",
         nullptr, ""},
        {"version while an installer runs", {"--version"}, true, 0, version, nullptr, ""},
        {"service mode while an installer runs", {"--service-mode"}, true, 1,
         "\nBUSY: " + text("status_busy") + "\n\n", nullptr, ""},
        {"service mode while an installer runs, XML", {"--service-mode", "--enable-xml-output"}, true, 0,
         xmlDecl + "<velocamp status=\"busy\" error_message=\"" + text("status_busy") + "\">" + emptyProgress +
             "</velocamp>\n",
         nullptr, ""},
        {"releases while an installer runs", {"--show-releases"}, true, 1, "\nERROR: Installer is busy.\n", nullptr,
         ""},
        {"releases while an installer runs, XML", {"--show-releases", "--enable-xml-output"}, true, 0,
         xmlDecl + "<velocamp status=\"error\" error_message=\"Installer is busy.\" />\n", nullptr,
         "ERROR: Installer is busy.\n"},
        {"components while an installer runs",
         {"--select-release-id", "torvi-10.1", "--show-components"}, true, 1,
         "\nBUSY: " + text("status_locked_by_another") + "\n", nullptr, ""},
        {"all releases while an installer runs, XML", {"--show-all-releases", "--enable-xml-output"}, true, 0,
         xmlDecl + "<velocamp status=\"busy\" error_message=\"" + text("status_locked_by_another") + "\" />\n",
         nullptr, ""},
        // Mirroring writes the source's index date as an installation does.
        {"mirror while an installer runs",
         {"--target", "/root/mirror", "--select-release-id", "torvi-10.1", "--mirror-os", "debian-12-x86_64"}, true,
         1, "\nBUSY: " + text("status_locked_by_another") + "\n", nullptr, ""},
        {"installation while an installer runs",
         {"--select-release-id", "loomsmith-5.0", "--install-everything", "--no-daemon"}, true, 1,
         "\nBUSY: " + text("status_locked_by_another") + "\n", nullptr, ""},
        // Refused before it would detach: no "Installation started".
        {"installation while an installer runs, XML",
         {"--select-release-id", "loomsmith-5.0", "--install-everything", "--enable-xml-output"}, true, 0,
         xmlDecl + "<velocamp status=\"install_busy\" error_message=\"" + text("status_locked_by_another") +
             "\" />\n",
         nullptr, ""},
    };
    E2E_ROOT(e2e::Options(), [&](Root& root) {
        // The password of the user of an additional source, never shown.
        ::setenv("QV_E2E_PASSWORD", "Src-Pw-991", 1);
        for (const Row& row : rows) check(root, row);
    });
}

// The service holds the installer lock while it waits for the operator's
// next job: once a job has ended the status query tells it idle with the
// job's outcome, not busy at the stage the job was in; while a job runs it
// stays busy with the job's progress.
TEST(UtilityModes, StatusOfTheServiceBetweenJobs) {
    enum class Job { running, ended, failed };
    struct Case {
        Job job;
        int status;
        std::string out;
    };
    const std::string resolv = text("progress_stage_resolv");
    const Case cases[] = {
        {Job::running, 0,
         "\nBUSY: " + text("status_locked_by_another") + "\n\nOverall progress: 2/4: - " + resolv +
             "\nCurrent step: 1/3: - Resolving b\n"},
        {Job::ended, 0, "\n" + text("status_idle_after_job") + "\n\nVelocamp finished. \n\n"},
        {Job::failed, 0, "\n" + text("status_idle_after_job") + "\n\nVelocamp failed: No space left\n\n"},
    };
    E2E_ROOT(e2e::Options(), [&](Root& root) {
        const Lock service(0, false);
        for (const Case& c : cases) {
            SCOPED_TRACE(static_cast<int>(c.job));
            Progress().beginRun();
            Progress().stage(2, 3);
            Progress().step("b", "Resolving b");
            if (c.job == Job::ended) Progress().jobEnded(std::string());
            if (c.job == Job::failed) Progress().jobEnded("No space left");
            const e2e::Run r = root.run(root.args({"--query-status"}));
            EXPECT_EQ(r.status, c.status) << e2e::tail(r.err);
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(root.aptDiff(), "");
        }
    });
}

// While apt-get that a killed run left still works on the packages (here a
// stand-in holding dpkg's frontend lock, with the status record of a run
// that began and never recorded its outcome), every mode answers busy
// naming it and its process, in its own form, and touches nothing: the
// killed run's working folder and its record stay, no package tool runs.
TEST(UtilityModes, BusyWhileAKilledRunsToolWorks) {
    struct Case {
        const char* what;
        std::vector<std::string> words;
        int status;          // exit status
        std::string answer;  // the answer's beginning, `%` standing for the busy text
    };
    const std::string killedRun = "%";
    const std::vector<Case> cases = {
        {"status", {"--query-status"}, 0, "\nBUSY: %\n\n"},
        {"status, XML", {"--query-status", "--enable-xml-output"}, 0,
         xmlDecl + "<velocamp status=\"query_busy\" error_message=\"%\"><progress>"},
        {"service mode", {"--service-mode"}, 1, "\nBUSY: %\n\n"},
        {"service mode, XML", {"--service-mode", "--enable-xml-output"}, 0,
         xmlDecl + "<velocamp status=\"busy\" error_message=\"%\"><progress>"},
        // The list of releases keeps its error "Installer is busy."; its log
        // names the tool.
        {"releases", {"--show-releases"}, 1, "\nERROR: Installer is busy.\n"},
        {"releases, XML", {"--show-releases", "--enable-xml-output"}, 0,
         xmlDecl + "<velocamp status=\"error\" error_message=\"Installer is busy.\" />\n"},
        {"installation", {"--select-release-id", "loomsmith-5.0", "--install-everything", "--no-daemon"}, 1,
         "\nBUSY: %\n"},
        {"installation, XML", {"--select-release-id", "loomsmith-5.0", "--install-everything", "--enable-xml-output"},
         0, xmlDecl + "<velocamp status=\"install_busy\" error_message=\"%\" />\n"},
        {"web interface", {"--web-interface", "--disable-browser"}, 1, "\nBUSY: %\n"},
        {"mirror", {"--target", "/root/mirror", "--select-release-id", "torvi-10.1", "--mirror-os", "debian-12-x86_64"},
         1, "\nBUSY: %\n"},
    };
    E2E_ROOT(e2e::Options(), [&](Root& root) {
        ::setenv("TMPDIR", "/tmp", 1);
        const std::string leftover = "/tmp/qv-dpkg-Kil1ed";
        ASSERT_EQ(::mkdir(leftover.c_str(), 0700), 0);
        testsupport::write_file(leftover + "/dpkg", "#!/bin/sh\n");
        Progress().beginRun();
        testsupport::ToolStandIn aptGet("apt-get", "/var/lib/dpkg/lock-frontend");
        ASSERT_GT(aptGet.pid(), 0);
        const std::string busy =
            testsupport::formatted("status_tool_of_killed_run", "apt-get", std::to_string(aptGet.pid()));
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const e2e::Run r = root.run(root.args(c.words));
            EXPECT_EQ(r.status, c.status) << r.out << e2e::tail(r.err);
            const bool xml = c.answer.compare(0, xmlDecl.size(), xmlDecl) == 0;
            const std::string answer = e2e::replaced(c.answer, killedRun, xml ? e2e::xmlEscaped(busy) : busy);
            EXPECT_EQ(r.out.substr(0, answer.size()), answer);
            EXPECT_FALSE(Progress().outcomeRecorded());
            EXPECT_TRUE(testsupport::present(leftover + "/dpkg"));
            EXPECT_FALSE(testsupport::present("/root/mirror"));
            EXPECT_EQ(root.record(), "");
            EXPECT_EQ(root.aptDiff(), "");
            if (c.words.front() == "--show-releases") {
                EXPECT_TRUE(e2e::contains(r.err, busy)) << r.err;
            }
        }
        // Once it has ended the record tells the killed run. The
        // administrator's dpkg started afterwards (without the run's mark)
        // is another tool at work: named as such, never as the killed run's.
        aptGet.end();
        const std::string mark = ::getenv(run_record::environment_name);
        ::unsetenv(run_record::environment_name);
        testsupport::ToolStandIn dpkg("dpkg", "/var/lib/dpkg/lock");
        ::setenv(run_record::environment_name, mark.c_str(), 1);
        const e2e::Run other = root.run(root.args({"--query-status"}));
        EXPECT_EQ(other.status, 0);
        EXPECT_EQ(other.out.compare(0, 8, "\n" + text("status_not_locked").substr(0, 7)), 0) << other.out;
        EXPECT_TRUE(e2e::contains(other.out, "it was killed before it could record its outcome. " +
                                                 testsupport::formatted("status_another_tool_at_work", "dpkg",
                                                                        std::to_string(dpkg.pid()))))
            << other.out;
        EXPECT_FALSE(e2e::contains(other.out, "BUSY")) << other.out;
        dpkg.end();
        // Then the next start takes the leftover away.
        const e2e::Run status = root.run(root.args({"--query-status"}));
        EXPECT_EQ(status.status, 0);
        EXPECT_EQ(status.out.compare(0, 8, "\n" + text("status_not_locked").substr(0, 7)), 0) << status.out;
        EXPECT_TRUE(e2e::contains(status.out, "it was killed before it could record its outcome.")) << status.out;
        const e2e::Run releases = root.run(root.args({"--show-releases"}));
        EXPECT_EQ(releases.status, 0) << releases.out << e2e::tail(releases.err);
        EXPECT_FALSE(testsupport::present(leftover));
    });
}

// A refused command line gets the error answer and nothing runs.
TEST(UtilityModes, OptionErrorsAreAnsweredBeforeAnythingRuns) {
    const std::vector<Row> rows = {
        {"an unknown option", {"--no-such-option"}, false, 1, "", nullptr, ""},
        {"an unknown option, XML", {"--enable-xml-output", "--no-such-option"}, false, 0, "", nullptr, "ERROR: "},
        {"mirror without a release", {"--mirror-os", "debian-12-x86_64"}, false, 1, "", nullptr, ""},
        {"a proxy port that is no number", {"--proxy-port", "abc", "--show-all-releases"}, false, 1, "", nullptr,
         "give --proxy-port a number from 1 to 65535"},
        {"a proxy port out of range", {"--proxy-port", "99999", "--show-all-releases"}, false, 1, "", nullptr,
         "give --proxy-port a number from 1 to 65535"},
    };
    E2E_ROOT(e2e::Options(), [&](Root& root) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.what);
            const e2e::Run r = root.run(root.args(row.words));
            EXPECT_EQ(r.status, row.status) << r.out << e2e::tail(r.err);
            if (row.status == 1) {
                EXPECT_EQ(r.out.compare(0, 8, "\nERROR: "), 0) << r.out;
                if (!row.errHas.empty()) {
                    EXPECT_TRUE(e2e::contains(r.out, row.errHas)) << r.out;
                }
                if (row.words.front() == "--no-such-option") {
                    // The answer names the option and where the options are listed.
                    EXPECT_TRUE(e2e::contains(r.out, "--no-such-option is not an option")) << r.out;
                    EXPECT_TRUE(e2e::contains(r.out, "--help lists the options")) << r.out;
                }
            } else {
                const std::string head = xmlDecl + "<velocamp status=\"error\" error_message=\"";
                EXPECT_EQ(r.out.compare(0, head.size(), head), 0) << r.out;
                EXPECT_TRUE(e2e::contains(r.err, row.errHas)) << r.err;
            }
            EXPECT_EQ(root.record(), "");
        }
    });
}

// Mirroring needs a remote server: a directory source is refused before
// anything is fetched.
TEST(UtilityModes, MirrorOfADirectorySourceIsRefused) {
    E2E_ROOT(e2e::Options(), [&](Root& root) {
        const e2e::Run r = root.run(root.args({"--target", "/root/mirror", "--select-release-id", "torvi-10.1",
                                               "--mirror-os", "debian-12-x86_64"}));
        EXPECT_EQ(r.status, 1) << r.out << e2e::tail(r.err);
        EXPECT_EQ(r.out.compare(0, 8, "\nERROR: "), 0) << r.out;
        EXPECT_TRUE(e2e::contains(r.out, text("err_mirr_src"))) << r.out;
        EXPECT_FALSE(testsupport::present("/root/mirror/products.inf3"));
    });
}

// The built binary serves the web interface: its command loop answers over
// the link to its web server child and ends on "exit" with status 0.
TEST(UtilityModes, WebInterfaceServesUntilExit) {
    E2E_ROOT(e2e::Options(), [&](Root& root) {
        const pid_t pid = root.start(root.args({"--web-interface", "--disable-browser"}));
        std::string answer;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(testsupport::patience_seconds);
        while (answer.empty() && std::chrono::steady_clock::now() < until) {
            try {
                WebUiTransport link(0);
                answer = link.request("<request><command value='get_current_page'/></request>");
            } catch (const error&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        EXPECT_TRUE(e2e::contains(answer, "status=\"ok\"")) << answer;
        EXPECT_TRUE(e2e::contains(answer, "<page id=\"releases\"")) << answer;
        try {
            WebUiTransport link(0);
            link.request("<request><command value='exit'/></request>");
        } catch (const error&) {
        }
        const e2e::Run r = root.wait(pid);
        EXPECT_EQ(r.status, 0) << r.out << e2e::tail(r.err);
        EXPECT_FALSE(e2e::contains(r.out, "The web interface is not available")) << r.out;
        EXPECT_EQ(root.record(), "");
    });
}

// Another user than root gets the help text and the versions; every other
// mode ends with one line before anything is read or written.
TEST(UtilityModes, OtherUsersGetHelpAndVersionsOnly) {
    E2E_ROOT(e2e::Options(), [&](Root& root) {
        // A copy of the binary and a home that the other user can reach,
        // wherever the build tree lies.
        const std::string dir = "/tmp/qv-nobody";
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((dir + "/home").c_str(), 0755), 0);
        ASSERT_EQ(::chown((dir + "/home").c_str(), 65534, 65534), 0);
        testsupport::shell("cp " + shell_quote(QV_INSTALLER_BINARY) + " " + dir + "/installer && chmod 755 " + dir +
                           "/installer");
        const auto as_nobody = [&](const std::vector<std::string>& words) {
            std::vector<std::string> all = {"--reuid=65534", "--regid=65534", "--clear-groups", dir + "/installer"};
            all.insert(all.end(), words.begin(), words.end());
            return root.wait(root.start(all, {{"HOME", dir + "/home"}}, "/usr/bin/setpriv"));
        };
        const std::string usage = text("usage10") + text("usage20") + text("usage30");
        const std::string version = versionAnswer;
        const struct {
            std::vector<std::string> words;
            std::string out;
        } answered[] = {
            {{"--help"}, usage},
            {{"-h"}, usage},
            {{"--usage", "--debug"}, usage},
            {{"--version"}, version},
            {{"-v"}, version},
            {{"--print-version-of-this-binary"}, "3.10.0\n"},
        };
        for (const auto& c : answered) {
            SCOPED_TRACE(c.words.front());
            const e2e::Run r = as_nobody(c.words);
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            if (c.out == versionAnswer) {
                EXPECT_TRUE(isVersionLine(r.out)) << r.out;
            } else {
                EXPECT_EQ(r.out, c.out);
            }
            EXPECT_EQ(r.err, "");
        }
        const std::vector<std::vector<std::string>> refused = {
            {},
            {"--show-releases"},
            {"--query-status"},
            {"--show-additional-source-types"},
            {"--select-release-latest", "--install-everything", "--no-daemon"},
            {"--web-interface"},
            {"--service-mode"},
            {"--help", "--no-such-option"},
            {"--source", "--help"},
            {"--no-cvsup", "--show-releases", "--enable-xml-output"},
            {"--query-status", "--enable-xml"},
        };
        for (const std::vector<std::string>& words : refused) {
            SCOPED_TRACE(words.empty() ? std::string("(no options)") : words.back());
            const e2e::Run r = as_nobody(root.args(words));
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            // Asked for XML, the refusal is the answer document as well.
            const std::string xmlAsked = words.empty() ? "" : words.back();
            if (xmlAsked.compare(0, 12, "--enable-xml") == 0) {
                const std::string head = xmlDecl + "<velocamp status=\"";
                const std::string tail = "error\" error_message=\"The installer must run as root.\" />\n";
                EXPECT_EQ(r.out.compare(0, head.size(), head), 0) << r.out;
                EXPECT_TRUE(r.out.size() > tail.size() && r.out.compare(r.out.size() - tail.size(), tail.size(), tail) == 0)
                    << r.out;
            } else {
                EXPECT_EQ(r.out, "");
            }
            EXPECT_EQ(r.err, "ERROR: The installer must run as root.\n");
        }
        // Nothing was written: no log, no lock, nothing in the home.
        EXPECT_FALSE(testsupport::present(e2e::logPath));
        EXPECT_FALSE(testsupport::present("/tmp/tvx-installer.lock"));
        EXPECT_EQ(testsupport::shell("ls -A " + dir + "/home"), "");
        EXPECT_EQ(root.record(), "");
    });
}

}  // namespace utility_modes_test
}  // namespace
