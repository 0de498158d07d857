// The --notify-email mail of a successful and of a failed run, sent
// through a stand-in `mail` that records its arguments and input: neither
// it nor the log nor the answers hold a password given on the command line.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "messages/messages.h"
#include "tests/e2e/root.h"

namespace {
namespace notify_test {

namespace {

using e2e::contains;
using e2e::Root;
using e2e::tail;

const std::string mailFile = "/run/qv-mail";
const std::string password = "Pw-S3cr3t!x";

struct Row {
    const char* what;
    std::vector<std::string> words;
    int status;
    std::string subject;
    std::string bodyHas;
};

} // namespace

TEST(Notify, MailHoldsNoPassword) {
    const std::vector<std::string> secret = {"--notify-email", "ops@example.invalid", "--proxy-host", "127.0.0.1",
                                             "--proxy-port", "9", "--proxy-user", "qvuser", "--proxy-password",
                                             password};
    const std::vector<Row> rows = {
        {"an installation", {"--select-release-id", "loomsmith-5.0", "--install-everything"}, 0,
         "The Panel was successfully updated.", ""},
        {"a query", {"--select-release-id", "torvi-10.1", "--show-installation-types"}, 0,
         "The Panel was successfully updated.", ""},
        {"a failed run", {"--install-everything"}, 1, "Failed to update the Panel.",
         Messages::get("releases_no_selected")},
        {"the password in the joined form", {"--proxy-password=" + password, "--install-everything"}, 1,
         "Failed to update the Panel.", ""},
    };
    e2e::Options options;
    options.tools["mail"] = "{ printf '%s|' \"$@\"; echo; cat; echo '<end>'; } >> " + mailFile + "\n";
    E2E_ROOT(options, [&](Root& root) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.what);
            testsupport::write_file(mailFile, "");
            std::vector<std::string> words = secret;
            words.insert(words.end(), row.words.begin(), row.words.end());
            const e2e::Run r = root.run(root.args(words));
            EXPECT_EQ(r.status, row.status) << r.out << tail(r.err);
            const std::string mail = testsupport::read_file(mailFile);
            EXPECT_EQ(mail.substr(0, mail.find('\n')), "-s|" + row.subject + "|ops@example.invalid|") << mail;
            EXPECT_TRUE(contains(mail, "\n\n---\n" + Messages::get("Velocamp") + ".")) << mail;
            if (!row.bodyHas.empty()) {
                EXPECT_TRUE(contains(mail, row.bodyHas)) << mail;
            }
            // The banner's command line is in the mail and the log, masked.
            EXPECT_TRUE(contains(mail, "'--proxy-user' 'qvuser' '--proxy-")) << mail;
            for (const std::string& where : {mail, root.log(), r.out, r.err})
                EXPECT_FALSE(contains(where, password)) << where;
            EXPECT_TRUE(contains(root.log(), "A message was sent to ops@example.invalid")) << tail(root.log());
        }
    });
}

namespace {

// The processes of the root (not ended) whose command line holds `text`;
// the root's first process collects what ended.
std::string runningWith(const std::string& text) {
    Root::reap();
    std::string found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string pid = entry->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(::getpid())) continue;
        const std::string command = testsupport::read_file("/proc/" + pid + "/cmdline");
        if (contains(command, text) && !contains(testsupport::read_file("/proc/" + pid + "/stat"), ") Z "))
            found += pid + " ";
    }
    ::closedir(proc);
    return found;
}

struct HangRow {
    const char* what;
    std::string rc;     // the rc file's text
    bool stop;          // SIGTERM to the installer while the mail hangs
    std::string logs;   // why the mail did not go
};

} // namespace

// A mail command that never ends (its relay never answers; it ignores
// SIGTERM and keeps a child in its group): the run's answer and exit status
// are its own, the mail is stopped at its bound or by a stop of the run,
// the log says that it did not go, and no process of it is left.
TEST(Notify, AMailThatNeverEndsHoldsTheRunNoLongerThanItsBound) {
    const std::string pids = "/run/qv-mail-pids";
    const std::vector<HangRow> rows = {
        {"at its bound", "NOTIFY_EMAIL_SECONDS = 2\n", false, "The mail command did not end within 2 s"},
        {"by a stop", "", true, "The mail command was stopped with the run."},
    };
    e2e::Options options;
    options.tools["mail"] = "trap '' TERM\nsleep infinity &\necho $$ $! > " + pids + ".new && mv " + pids + ".new " +
                            pids + "\nwhile :; do sleep 1; done\n";
    const std::vector<std::string> query = {"--select-release-id", "torvi-10.1", "--show-installation-types"};
    E2E_ROOT(options, [&](Root& root) {
        // The answer of the same query without a mail.
        const e2e::Run plain = root.run(root.args(query));
        ASSERT_EQ(plain.status, 0) << plain.out << tail(plain.err);
        for (const HangRow& row : rows) {
            SCOPED_TRACE(row.what);
            ::unlink(pids.c_str());
            testsupport::write_file("/root/.velocamprc", row.rc);
            std::vector<std::string> words = {"--notify-email", "ops@example.invalid"};
            words.insert(words.end(), query.begin(), query.end());
            const pid_t pid = root.start(root.args(words));
            if (row.stop) {
                ASSERT_TRUE(e2e::waitFor([&] { return testsupport::present(pids); })) << tail(root.log());
                ::kill(pid, SIGTERM);
            }
            const e2e::Run r = root.wait(pid);
            EXPECT_EQ(r.status, 0) << r.out << tail(r.err);
            EXPECT_EQ(r.out, plain.out);
            const std::string log = root.log();
            EXPECT_TRUE(contains(log, Messages::get("err_send_mail"))) << tail(log);
            EXPECT_TRUE(contains(log, row.logs)) << tail(log);
            EXPECT_FALSE(contains(log, "A message was sent to")) << tail(log);
            // Neither the mail command nor its child.
            for (const std::string& text : {std::string("ops@example.invalid"), std::string("infinity")})
                EXPECT_TRUE(e2e::waitFor([&] { return runningWith(text).empty(); }))
                    << "left running: " << runningWith(text);
        }
    });
}

}  // namespace notify_test
}  // namespace
