// The status server of a run held by a waiting preinst: what a client gets
// with the right, a wrong and no cookie, what it gets on an address that is
// not loopback, and that the status query prints the same progress.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "messages/messages.h"
#include "tests/e2e/root.h"
#include "tests/e2e/sample.h"

namespace {
namespace status_server_test {

namespace {

using e2e::askStatus;
using e2e::contains;
using e2e::Root;
using e2e::tail;

// An address of the root that is not loopback (127.0.0.0/8): a second
// address on the root's own lo device.
const std::string otherAddress = "10.200.0.1";

const std::string wrongCookie = "<error text=\"secure cookie don't match\" />";
const std::string noCookie = "<error text=\"not specified secure cookie in request\" />";
const std::string unparsable = "<error text=\"error parse request\" />";

struct Row {
    const char* name;
    std::string cookie;  // VELOCAMP_STATUS_COOKIE of the run, or empty
};

// Names the case in test listings.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }


class StatusServer : public ::testing::TestWithParam<Row> {};

// The body of the XML status answer: its `progress` element.
std::string progressOf(const std::string& document) {
    const size_t from = document.find("<progress");
    const size_t to = document.rfind("</velocamp>");
    if (from == std::string::npos || to == std::string::npos || to < from) return "<none in " + document + ">";
    return document.substr(from, to - from);
}

} // namespace

TEST_P(StatusServer, AnswersDuringAWaitingInstallation) {
    const Row& row = GetParam();
    const e2e::ExtraPackageSample sample("qv-waiting", e2e::waitingPreinst());
    e2e::Options options;
    options.source = sample.source();
    options.system = sample.system();
    E2E_ROOT(options, [&](Root& root) {
        int status = 0;
        testsupport::shell("ip addr add " + otherAddress + "/32 dev lo 2>&1", &status);
        ASSERT_EQ(status, 0);
        std::map<std::string, std::string> env;
        if (!row.cookie.empty()) env["VELOCAMP_STATUS_COOKIE"] = row.cookie;
        const pid_t pid = root.start(
            root.args({"--select-release-id", "loomsmith-5.0", "--install-everything", "--no-daemon"}), env);
        ASSERT_TRUE(e2e::waitFor([] { return testsupport::present(e2e::gateDir + "/started"); }));

        const std::string right = row.cookie.empty() ? "<status/>" : "<status cookie=\"" + row.cookie + "\"/>";
        const std::string progress = askStatus(right);
        EXPECT_EQ(progress.compare(0, 24, "<progress><stage stage=\""), 0) << progress;
        EXPECT_TRUE(contains(progress, "</stage><step step=\"") || contains(progress, " /><step step=\""))
            << progress;
        EXPECT_FALSE(contains(progress, "finished=")) << progress;
        EXPECT_EQ(askStatus(""), unparsable);

        // The status query sees the same progress, and that the installer runs.
        const e2e::Run xml = root.run(root.args({"--query-status", "--enable-xml-output"}));
        EXPECT_TRUE(contains(xml.out, "status=\"query_busy\"")) << xml.out;
        EXPECT_EQ(progressOf(xml.out), progress);
        const e2e::Run text = root.run(root.args({"--query-status"}));
        const std::string busy = "\nBUSY: " + Messages::get("status_locked_by_another") + "\n";
        EXPECT_EQ(text.out.compare(0, busy.size(), busy), 0) << text.out;
        EXPECT_TRUE(contains(text.out, "\n\nOverall progress: ")) << text.out;
        EXPECT_TRUE(contains(text.out, "\nCurrent step: ")) << text.out;

        if (row.cookie.empty()) {
            // Without a cookie nothing is told beyond loopback.
            const std::string remote = askStatus("<status/>", otherAddress);
            EXPECT_TRUE(remote == "<refused>" || remote == "<silent>") << remote;
        } else {
            EXPECT_EQ(askStatus("<status cookie=\"not-" + row.cookie + "\"/>"), wrongCookie);
            EXPECT_EQ(askStatus("<status cookie=\"" + row.cookie + "x\"/>"), wrongCookie);
            EXPECT_EQ(askStatus("<status/>"), noCookie);
            // The cookie guards every address the server listens on.
            EXPECT_EQ(askStatus("<status cookie=\"wrong\"/>", otherAddress), wrongCookie);
            EXPECT_EQ(askStatus(right, otherAddress).compare(0, 10, "<progress>"), 0);
        }

        testsupport::write_file(e2e::gateDir + "/open", "");
        const e2e::Run r = root.wait(pid);
        EXPECT_EQ(r.status, 0) << r.out << tail(r.err);
        EXPECT_EQ(root.aptDiff(), "");

        // The finished run is told once; the server then stops.
        const std::string finished = askStatus(right);
        EXPECT_EQ(finished.compare(0, 27, "<progress finished=\"true\"><"), 0) << finished;
        EXPECT_TRUE(e2e::waitFor([] { Root::reap(); return askStatus("<status/>") == "<refused>"; }));
    });
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, StatusServer,
                         ::testing::Values(Row{"WithACookie", "e2e-Cookie_7f3a"}, Row{"WithoutACookie", ""}),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace status_server_test
}  // namespace
