// The status query's answer: the progress of the current or last run from
// the status record, as text and as XML, and the stop of the status server
// when the run is over. Each case runs in private mount and IPC namespaces,
// so the lock file and the status segment are the case's own.

#include "app/status_reporter.h"

#include <csignal>
#include <cstdio>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "messages/messages.h"
#include "system/lock.h"
#include "system/progress.h"
#include "tests/app/answer_fixture.h"
#include "tests/support/test_support.h"

namespace {
namespace status_reporter_test {

namespace {

// Each expected XML answer starts with this declaration, and the root element follows it with no
// line break between.
const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>";
// The cases pass this message and the next one to the reporter themselves and expect them back
// word for word, in the text and in the error_message attribute.
const std::string not_running = "Quorvance Products Installer is not running.";
const std::string locked = "Update operation was locked by another update process.";

// The states make_record can leave behind. Failure messages print the value as a number counted
// from fresh = 0, so in_stage shows as "record 1" and stopped_waiting as "record 7".
enum class Record { fresh, in_stage, finished, failed, last_steps_only, begun, waiting, stopped_waiting };

// The stage text of a run that waits for another package tool before its
// first stage.
const std::string waiting_text = "dpkg (process 42) is working on the system's packages: waiting for it to finish.";
// The same sentence as the XML answer must carry it: the apostrophe is its only character that
// needs escaping. Change both strings together.
const std::string waiting_xml = "dpkg (process 42) is working on the system&apos;s packages: waiting for it to finish.";

// Overwrites the title in the shared record directly, so it has to come after progress.stage(),
// which puts the stage's own title there. A title longer than the field is cut to fit and still
// ends with a null byte, and the "%s" keeps a percent sign in it from being read as a format.
void set_stage_title(const std::string& title) {
    StatusShm shm;
    std::snprintf(shm.record()->stage_title, sizeof shm.record()->stage_title, "%s", title.c_str());
}

// Writes the record as the run would have left it.
void make_record(Record run) {
    Progress progress;
    switch (run) {
    case Record::fresh:
        { StatusShm shm; }  // a new segment, as the first reader finds it
        break;
    case Record::in_stage:
        // Stage 2 with 3 steps, of which the step() below starts the first: the answers then count
        // 2/4 and 1/3. The step's title holds markup characters, which the text answer shows as
        // they are and the XML answer must escape.
        progress.stage(2, 3);
        progress.step("pkg", "Installing <a> & b");
        break;
    case Record::finished:
        progress.stage(4, 1);
        progress.step("done", "Last step");
        progress.finish();
        break;
    case Record::failed:
        // A stage without steps, so the step element stays at 0 of 0 with an empty id and title.
        // The quotes and the ampersand in the error check its escaping.
        progress.stage(1, 0);
        progress.fail("Disk \"full\" & more");
        break;
    case Record::last_steps_only:
        // Resolved nothing to install, ran the last steps of an earlier run.
        progress.stage(2, 3);
        // With no step() before it, the step count stays at 0 of 3. The XML answer still reports
        // that, while the text answer tells only that the run finished.
        progress.finish();
        break;
    case Record::begun:
        progress.stage(0, 0);
        break;
    case Record::waiting:
        progress.stage(0, 0);
        set_stage_title(waiting_text);
        break;
    case Record::stopped_waiting:
        progress.stage(0, 0);
        set_stage_title(waiting_text);
        // The failure leaves the waiting title in the record, which is why the text answer can
        // tell both the signal and the wait.
        progress.fail("Terminated by signal SIGTERM");
        break;
    }
}

// Sets the reporter's output mode and status prefix, which are static and so shared by all
// reporters in the process, for the length of a scope. The destructor puts back fixed defaults,
// not the earlier values, so one Settings must not be nested inside another that is still needed.
struct Settings {
    Settings(bool xml, const std::string& prefix) {
        Reporter::xml_output = xml;
        Reporter::statusPrefix = prefix;
    }
    ~Settings() {
        Reporter::xml_output = false;
        Reporter::statusPrefix.clear();
    }
};

class StatusReporterTest : public ::testing::Test {
protected:
    // A skip here keeps the test body from running, so without the namespaces no case touches the
    // machine's real lock file or status segment.
    void SetUp() override {
        if (!testsupport::can_isolate()) GTEST_SKIP() << "needs root to make namespaces";
    }
};

// One row: the record to make, the two arguments for the reporter, and the complete output
// expected in each mode.
struct ReportCase {
    Record run;
    // Handed to the reporter, not worked out from the record. With the prefix "query_", 0 must
    // come out as "query_ok" and 2 as "query_busy".
    int status;
    std::string message;
    std::string text;
    std::string xml;
};

TEST_F(StatusReporterTest, TextAndXmlForEachRecord) {
    // The stage titles come from the message table, so a change of their wording does not break
    // the expected answers.
    const std::string resolv = Messages::get("progress_stage_resolv");
    const std::string prep = Messages::get("progress_stage_prep");
    const std::string inst = Messages::get("install_start");
    const ReportCase cases[] = {
        {Record::fresh, 0, not_running, "\n" + not_running + "\n\n",
         decl + "<velocamp status=\"query_ok\" error_message=\"" + not_running +
             "\"><progress><stage stage=\"0\" stage_n=\"0\" id=\"\" title=\"\" />"
             "<step step=\"0\" step_n=\"0\" id=\"\" title=\"\" /></progress></velocamp>\n"},
        {Record::in_stage, 2, locked,
         "\nBUSY: " + locked + "\n\nOverall progress: 2/4: - " + resolv +
             "\nCurrent step: 1/3: - Installing <a> & b\n",
         decl + "<velocamp status=\"query_busy\" error_message=\"" + locked +
             "\"><progress><stage stage=\"2\" stage_n=\"4\" id=\"resolv\" title=\"" + resolv +
             "\" /><step step=\"1\" step_n=\"3\" id=\"pkg\" title=\"Installing &lt;a&gt; &amp; b\" /></progress>"
             "</velocamp>\n"},
        {Record::finished, 0, not_running,
         "\n" + not_running + "\n\nVelocamp finished. \n\n",
         decl + "<velocamp status=\"query_ok\" error_message=\"" + not_running +
             "\"><progress finished=\"true\"><stage stage=\"4\" stage_n=\"4\" id=\"inst\" title=\"" + inst +
             "\" /><step step=\"1\" step_n=\"1\" id=\"done\" title=\"Last step\" /></progress></velocamp>\n"},
        {Record::failed, 0, not_running,
         "\n" + not_running + "\n\nVelocamp failed: Disk \"full\" & more\n\n",
         decl + "<velocamp status=\"query_ok\" error_message=\"" + not_running +
             "\"><progress finished=\"true\" failed=\"true\"><error>Disk &quot;full&quot; &amp; more</error>"
             "<stage stage=\"1\" stage_n=\"4\" id=\"prep\" title=\"" + prep +
             "\" /><step step=\"0\" step_n=\"0\" id=\"\" title=\"\" /></progress></velocamp>\n"},
        // Only the last steps ran: the end, not the stage it stopped at.
        {Record::last_steps_only, 0, not_running, "\n" + not_running + "\n\nVelocamp finished. \n\n",
         decl + "<velocamp status=\"query_ok\" error_message=\"" + not_running +
             "\"><progress finished=\"true\"><stage stage=\"2\" stage_n=\"4\" id=\"resolv\" title=\"" + resolv +
             "\" /><step step=\"0\" step_n=\"3\" id=\"\" title=\"\" /></progress></velocamp>\n"},
    };
    const std::string init = Messages::get("progress_stage_init");
    const ReportCase before_first_stage[] = {
        // A run at its first stage: no progress to tell yet.
        {Record::begun, 2, locked, "\nBUSY: " + locked + "\n\n",
         decl + "<velocamp status=\"query_busy\" error_message=\"" + locked +
             "\"><progress><stage stage=\"0\" stage_n=\"4\" id=\"init\" title=\"" + init +
             "\" /><step step=\"0\" step_n=\"0\" id=\"\" title=\"\" /></progress></velocamp>\n"},
        // A run that waits for another tool before it: the wait is told.
        {Record::waiting, 2, locked, "\nBUSY: " + locked + "\n\nOverall progress: 0/4: - " + waiting_text + "\n",
         decl + "<velocamp status=\"query_busy\" error_message=\"" + locked +
             "\"><progress><stage stage=\"0\" stage_n=\"4\" id=\"init\" title=\"" + waiting_xml +
             "\" /><step step=\"0\" step_n=\"0\" id=\"\" title=\"\" /></progress></velocamp>\n"},
        // A run stopped during that wait: the stop and what it waited for.
        {Record::stopped_waiting, 0, not_running,
         "\n" + not_running + "\n\nVelocamp failed: Terminated by signal SIGTERM\n\nOverall progress: 0/4: - " +
             waiting_text + "\n",
         decl + "<velocamp status=\"query_ok\" error_message=\"" + not_running +
             "\"><progress finished=\"true\" failed=\"true\"><error>Terminated by signal SIGTERM</error>"
             "<stage stage=\"0\" stage_n=\"4\" id=\"init\" title=\"" + waiting_xml +
             "\" /><step step=\"0\" step_n=\"0\" id=\"\" title=\"\" /></progress></velocamp>\n"},
    };
    // The titles are pasted unescaped into the expected XML. One with a markup character would
    // make the comparison fail for a reason that has nothing to do with the reporter, so the test
    // stops here and names the title.
    for (const std::string* title : {&resolv, &prep, &inst, &init})
        ASSERT_EQ(title->find_first_of("&<>\"'"), std::string::npos) << *title;

    std::vector<ReportCase> all(std::begin(cases), std::end(cases));
    all.insert(all.end(), std::begin(before_first_stage), std::end(before_first_stage));
    for (const ReportCase& c : all) {
        // Every row gets its own namespaces, so the fresh record really is a new segment and not
        // what the row before left.
        EXPECT_EQ(0, testsupport::run_isolated([&] {
            make_record(c.run);
            {
                // The inner block ends the text settings before the XML ones are made. Both
                // answers come from the same record, so the text answer must leave it unchanged.
                Settings settings(false, "");
                const answers::Answer text = answers::capture(StatusReporter(c.status, c.message));
                EXPECT_EQ(text.out, c.text);
                EXPECT_EQ(text.err, "");
            }
            Settings settings(true, "query_");
            const answers::Answer xml = answers::capture(StatusReporter(c.status, c.message));
            EXPECT_EQ(xml.out, c.xml);
            EXPECT_EQ(xml.err, "");
        })) << "record " << static_cast<int>(c.run);
    }
}

// A last run refused for packages that dpkg listed unfinished is told only
// while dpkg lists packages unfinished: once they are finished the text
// answer tells the state of now alone. Any other failure stays told, and
// the XML record keeps the run's outcome either way.
TEST_F(StatusReporterTest, ARefusalForUnfinishedPackagesGoesOnceDpkgHasFinishedThem) {
    // A refusal of two lines: the formatted message and, below it, the cause. Both have to vanish
    // from the text answer together.
    const std::string refusal = testsupport::formatted("err_deb_scripts_left", "qv-failing (half-configured)") +
                                "\nThe post-installation script of the package qv-failing failed with exit status 3.";
    const std::string interrupted = "dpkg lists packages that an interrupted installation left unfinished: x (unpacked).";
    // The refusal appears with dpkgFinished true and false to show that the flag decides. The last
    // two rows show that the flag alone is not enough: another failure stays told, even one that
    // speaks of a package's script.
    const struct {
        std::string failure;
        bool dpkgFinished;
        bool told;
    } rows[] = {
        {refusal, true, false},
        {interrupted, true, false},
        {refusal, false, true},
        {"Disk full", true, true},
        {"An error occurred on attempt to install packages.\nThe pre-removal script of the package x failed.", true,
         true},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(0, testsupport::run_isolated([&] {
            Progress progress;
            progress.stage(1, 0);
            progress.fail(row.failure);
            StatusReporter reporter(0, not_running);
            reporter.dpkgFinished(row.dpkgFinished);
            {
                Settings settings(false, "");
                const answers::Answer text = answers::capture(reporter);
                // When the failure is not told, nothing may follow the message, neither an empty
                // "Velocamp failed" line nor a stage.
                CHILD_ASSERT(text.out == "\n" + not_running + "\n\n" +
                                             (row.told ? "Velocamp failed: " + row.failure + "\n\n" : std::string()));
            }
            Settings settings(true, "query_");
            const answers::Answer xml = answers::capture(reporter);
            // Checked for each row, also for those whose text answer leaves the failure out.
            CHILD_ASSERT(xml.out.find("<progress finished=\"true\" failed=\"true\"><error>") != std::string::npos);
        })) << row.failure << " " << row.dpkgFinished;
    }
}

// A stand-in for the status server: a process that holds lock 1.
pid_t lock_one_holder() {
    // The pipe carries one byte from the child once it has the lock. Without that wait the
    // reporter could look for the lock's holder before there is one.
    int ready[2];
    CHILD_ASSERT(::pipe(ready) == 0);
    const pid_t pid = ::fork();
    CHILD_ASSERT(pid >= 0);
    if (pid == 0) {
        Lock lock(1, false);
        (void)!::write(ready[1], "x", 1);
        // The loop never leaves the scope of the lock, so the process holds it until a signal ends
        // it.
        for (;;) ::pause();
    }
    char c;
    CHILD_ASSERT(::read(ready[0], &c, 1) == 1);
    ::close(ready[0]);
    ::close(ready[1]);
    // The caller has to end this process and reap it.
    return pid;
}

// True while the child has not ended. A child that has ended is reaped by this call, so its status
// cannot be asked for again afterwards.
bool still_running(pid_t pid) {
    int status;
    return ::waitpid(pid, &status, WNOHANG) == 0;
}

TEST_F(StatusReporterTest, SigtermReachesTheServerOnlyWhenTheRunIsOver) {
    struct StopCase {
        Record run;
        bool xml;
        bool stopped;
    };
    // A run still in a stage and a segment no run has written to must both leave the server alone;
    // a finished and a failed run must both stop it.
    const StopCase cases[] = {
        {Record::in_stage, false, false}, {Record::fresh, true, false}, {Record::finished, false, true},
        {Record::finished, true, true},   {Record::failed, false, true},
    };
    for (const StopCase& c : cases) {
        EXPECT_EQ(0, testsupport::run_isolated([&] {
            make_record(c.run);
            const pid_t server = lock_one_holder();
            Settings settings(c.xml, "query_");
            // The status is 0 in every row, even for the run in a stage, so what differs between
            // the rows is the record and the output mode. The output itself is not checked here.
            answers::capture(StatusReporter(0, not_running));
            if (c.stopped) {
                int status = 0;
                CHILD_ASSERT(::waitpid(server, &status, 0) == server);
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
            } else {
                EXPECT_TRUE(still_running(server));
                ::kill(server, SIGKILL);
                ::waitpid(server, nullptr, 0);
            }
        })) << "record " << static_cast<int>(c.run) << (c.xml ? " xml" : " text");
    }
}

// No process holds lock 1 here: the reporter finds nothing to stop and must still give its answer.
TEST_F(StatusReporterTest, FinishedRunWithoutServerAnswersAlone) {
    EXPECT_EQ(0, testsupport::run_isolated([] {
        make_record(Record::finished);
        Settings settings(false, "");
        const answers::Answer text = answers::capture(StatusReporter(0, not_running));
        EXPECT_NE(text.out.find("Velocamp finished. \n"), std::string::npos);
    }));
}

} // namespace

}  // namespace status_reporter_test
}  // namespace
