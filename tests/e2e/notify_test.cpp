// The --notify-email mail of a successful and of a failed run, sent
// through a stand-in `mail` that records its arguments and input: neither
// it nor the log nor the answers hold a password given on the command line.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "messages/messages.h"
#include "tests/e2e/root.h"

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
