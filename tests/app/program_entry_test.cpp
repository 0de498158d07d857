// The program entry's own operations: the proxy handed to children, the web
// interface's failure record, the mirror mode's refusal of a local source
// and the status record cleared for a new run.

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/mirror_mode.h"
#include "app/program_entry.h"
#include "common/error.h"
#include "common/error_flags.h"
#include "messages/messages.h"
#include "sources/downloader.h"
#include "system/options.h"
#include "system/progress.h"
#include "system/saved_args.h"
#include "tests/support/test_support.h"

namespace {
namespace program_entry_test {

namespace {

struct ProxyCase {
    const char* name;
    const char* ftpBefore;   // null: not set
    const char* httpBefore;  // null: not set
    std::string host;
    int port;
    std::string user;
    std::string password;
    // A null in an After field expects the variable to be absent; the test turns it into the same
    // "<unset>" mark that env() returns.
    const char* ftpAfter;
    const char* httpAfter;
    const char* authAfter;
};

// A std::string cannot be built from the null that getenv returns for a missing variable, so a
// mark takes its place. It also keeps a missing variable apart from one set to an empty text.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "<unset>";
}

TEST(ProgramEntry, ProxyEnvironment) {
    // A variable that is set already keeps its value, and the auth variable is written only when a
    // user is given and at least one of the other two was filled. In the fourth row FTP_PROXY
    // stays ftp.example:21, HTTP_PROXY becomes proxy.example:3128 and the auth variable u:p; in
    // the fifth nothing was filled, so there is no auth variable.
    const ProxyCase cases[] = {
        {"no host: nothing", nullptr, nullptr, "", 8080, "u", "p", nullptr, nullptr, nullptr},
        {"host only", nullptr, nullptr, "proxy.example", 3128, "", "", "proxy.example:3128", "proxy.example:3128",
         nullptr},
        {"host and user", nullptr, nullptr, "proxy.example", 3128, "u", "p w", "proxy.example:3128",
         "proxy.example:3128", "u:p w"},
        {"one variable set already", "ftp.example:21", nullptr, "proxy.example", 3128, "u", "p",
         "ftp.example:21", "proxy.example:3128", "u:p"},
        {"both set already: no auth variable", "ftp.example:21", "http.example:80", "proxy.example", 3128, "u", "p",
         "ftp.example:21", "http.example:80", nullptr},
    };
    for (const ProxyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The environment and the downloader's proxy belong to the whole process, so each row gets
        // a child and leaves nothing behind for the next row or test.
        const int status = testsupport::run_in_child([&] {
            // The child inherits the environment of whoever runs the tests; a proxy set there
            // would count as "set already" and change the outcome of the first three rows.
            for (const char* name : {"FTP_PROXY", "HTTP_PROXY", "HTTP_PROXY_AUTH"}) ::unsetenv(name);
            if (c.ftpBefore) ::setenv("FTP_PROXY", c.ftpBefore, 1);
            if (c.httpBefore) ::setenv("HTTP_PROXY", c.httpBefore, 1);
            setup_proxy_environment(c.host, c.port, c.user, c.password);
            // env() returns a std::string, so this compares the texts and not two pointers.
            EXPECT_EQ(c.ftpAfter ? c.ftpAfter : "<unset>", env("FTP_PROXY"));
            EXPECT_EQ(c.httpAfter ? c.httpAfter : "<unset>", env("HTTP_PROXY"));
            EXPECT_EQ(c.authAfter ? c.authAfter : "<unset>", env("HTTP_PROXY_AUTH"));
            // The downloader gets the whole proxy whatever the environment
            // held.
            const Downloader::Proxy& proxy = Downloader::getProxy();
            EXPECT_EQ(c.host, proxy.host);
            // With an empty host only the host is checked: the port 8080 and user "u" of the first
            // row are left open.
            if (!c.host.empty()) {
                EXPECT_EQ(c.port, proxy.port);
                EXPECT_EQ(c.user, proxy.user);
                EXPECT_EQ(c.user.empty() ? "" : c.password, proxy.password);
            }
        });
        // Expectations that fail in the child are counted in the child's own copy of gtest, so the
        // parent has to judge by the exit status.
        EXPECT_EQ(0, status);
    }
}

TEST(ProgramEntry, WebFailureRecord) {
    web_failure_record<std::string> record;
    // A fresh record holds no failure and the call simply returns, so a caller need not ask first
    // whether something was saved.
    EXPECT_NO_THROW(rethrow_saved_failure(record));
    save_failure(record, std::vector<std::string>{"welcome", "components"}, "the download failed");
    EXPECT_EQ((std::vector<std::string>{"welcome", "components"}), record.pages);
    try {
        rethrow_saved_failure(record);
        // FAIL() records the failure and returns from the test, so the catch below cannot mistake
        // it for the expected error.
        FAIL() << "a saved failure must be thrown";
    } catch (const error& e) {
        EXPECT_EQ(class_internal, e.e_class);
        EXPECT_EQ(rep_none, e.e_rep);
        EXPECT_EQ(sys_stable, e.e_sys);
        EXPECT_EQ(supp_need, e.e_supp);
        // front() is undefined on an empty vector, hence an assertion here and not an expectation.
        ASSERT_EQ(1u, e.lines.size());
        EXPECT_EQ("the download failed", e.lines.front());
        EXPECT_FALSE(e.flags.count(error_flags::source_refused));
    }
    // A refused source stays a refusal, with its own remedy and no advice
    // to contact support.
    save_failure(record, std::vector<std::string>{"welcome"}, "The update source was refused.", true);
    try {
        rethrow_saved_failure(record);
        FAIL() << "a saved failure must be thrown";
    } catch (const error& e) {
        EXPECT_EQ(class_repository, e.e_class);
        EXPECT_TRUE(e.flags.count(error_flags::source_refused));
        // The whole report is compared, one line with its newline; a search for the text would not
        // notice advice appended to it.
        EXPECT_EQ(e.report(), "The update source was refused.\n");
    }
}

// A local source is refused before the target directory is made or
// anything is read.
TEST(ProgramEntry, MirrorModeRefusesALocalSource) {
    testsupport::TempDir dir;
    const std::string target = dir.file("mirror");
    const int status = testsupport::run_in_child([&] {
        // argv points into the strings of words, so words must not change once the loop has run.
        // Both are static so that the pointers stay valid after the lambda returns.
        static std::vector<std::string> words = {"quorvance_installer", "--source",        dir.file("nowhere/"),
                                                 "--target",            target,            "--select-release-id",
                                                 "torvi-10.0",          "--mirror-os",     "debian-12",
                                                 "--disable-self-upgrade"};
        static std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(&w[0]);
        // As for main(), a null ends the array and is not part of the count passed on.
        argv.push_back(nullptr);
        save_arguments(static_cast<int>(words.size()), argv.data());
        ASSERT_EQ(Options::wm_mirror, Options::instance().workMode);
        try {
            mirror_mode();
            ADD_FAILURE() << "a local source must be refused";
        } catch (const error& e) {
            EXPECT_EQ(class_user, e.e_class);
            EXPECT_EQ(supp_maybe, e.e_supp);
            ASSERT_EQ(1u, e.lines.size());
            EXPECT_EQ(Messages::get("err_mirr_src"), e.lines.front());
        }
    });
    EXPECT_EQ(0, status);
    // The target lies in the parent's temporary directory, so a directory made by the child would
    // still be seen here.
    EXPECT_FALSE(testsupport::present(target));
}

// What an earlier run left in the status record gives way to a new run,
// which holds it at its first stage until it records its outcome: a run
// killed before that is told as killed. The status cookie stays.
TEST(ProgramEntry, NewRunHoldsTheStatusRecordUntilItsOutcome) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    const int status = testsupport::run_isolated([] {
        Progress progress;
        CHILD_ASSERT(progress.outcomeRecorded());  // no run began
        progress.setSecureCookie("cookie");
        // Leaves a stage, a step title and an error text behind, so that the checks after
        // beginRun() have something to find if a field is not reset.
        progress.stage(4, 3);
        progress.step("pkg", "Installing");
        progress.fail("the last run failed");
        CHILD_ASSERT(progress.outcomeRecorded());
        progress.beginRun();
        {
            // Reads the shared record directly, so that the checks do not rest on what Progress
            // says of itself. The braces end this view before Progress is used again.
            StatusShm shm;
            const status_record_t& r = *shm.record();
            CHILD_ASSERT(r.finished == 0 && r.failed == 0);
            CHILD_ASSERT(r.stage == 0 && r.step == 0 && r.step_n == 0);
            CHILD_ASSERT(std::string(r.stage_id) == "init");
            CHILD_ASSERT(r.error_text[0] == '\0' && r.step_title[0] == '\0');
            CHILD_ASSERT(std::string(r.secure_cookie) == "cookie");
        }
        CHILD_ASSERT(!progress.outcomeRecorded());
        progress.finish();
        CHILD_ASSERT(progress.outcomeRecorded());
        progress.beginRun();
        // Clearing in the middle of a run brings back the state of the first check: no run is
        // under way, so no outcome is awaited.
        progress.clear();
        CHILD_ASSERT(progress.outcomeRecorded());
    });
    EXPECT_EQ(0, status);
}

} // namespace

}  // namespace program_entry_test
}  // namespace
