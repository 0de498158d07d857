#include "messages/messages.h"
#include "sources/download_url.h"
#include "tests/sources/fixture.h"

namespace {
namespace download_url_test {

namespace {

using testsupport::expect_error;
using testsupport::formatted;

class DownloadUrlTest : public NetTest {};

TEST_F(DownloadUrlTest, BodyUpToTheLimitArrivesWhole) {
    const DownloadUrl body(http().base() + "gen/1048576");
    ASSERT_EQ(body.size(), 1048576u);
    for (size_t i = 0; i < body.size(); i += 4099) ASSERT_EQ(static_cast<unsigned char>(body[i]), (i % 16384) % 251);
}

TEST_F(DownloadUrlTest, LongerBodyFails) {
    expect_error([&] { DownloadUrl body(http().base() + "gen/3000000"); }, Messages::get("err_no_space2"), 4, 1, 1, 2);
}

// The status speaks first: an error page is a body whatever its size (cut
// at the limit), and the caller judges the status.
TEST_F(DownloadUrlTest, ErrorPageIsABody) {
    const DownloadUrl body(http().base() + "status/404");
    EXPECT_EQ(body.status, 404);
    EXPECT_EQ(std::string(body.begin(), body.end()), "status 404\n");
    const DownloadUrl large(http().base() + "status/410?size=" + std::to_string(DownloadUrl::limit + 4096));
    EXPECT_EQ(large.status, 410);
    EXPECT_EQ(large.size(), DownloadUrl::limit);
}

TEST_F(DownloadUrlTest, FailuresNameTheUrl) {
    const servers::ClosedPort port;
    const std::string closed = "http://127.0.0.1:" + std::to_string(port.port()) + "/icon.png";
    testsupport::TempDir dir;
    testsupport::write_file(dir.file("icon.png"), "local");
    const std::string local = "file://" + dir.file("icon.png");
    for (const std::string& url : {closed, local}) {
        try {
            DownloadUrl body(url);
            ADD_FAILURE() << "no error for " << url;
        } catch (const error& e) {
            EXPECT_EQ(e.message().find(formatted("err_pkg_dwnld", url, "")), 0u) << e.message();
            EXPECT_GT(e.message().size(), formatted("err_pkg_dwnld", url, "").size() + 1) << "no libcurl text";
            EXPECT_EQ(std::make_tuple(e.e_class, e.e_rep, e.e_sys, e.e_supp), std::make_tuple(4, 1, 1, 2));
        }
    }
}

TEST_F(DownloadUrlTest, StalledServerTimesOut) {
    const long saved = DownloadUrl::timeout_s;
    DownloadUrl::timeout_s = 1;
    EXPECT_THROW(DownloadUrl body(http().base() + "stall"), error);
    DownloadUrl::timeout_s = saved;
}

TEST_F(DownloadUrlTest, EmptyUrlIsAnInternalError) {
    try {
        DownloadUrl body("");
        ADD_FAILURE() << "no error";
    } catch (const error& e) {
        EXPECT_EQ(std::make_tuple(e.e_class, e.e_rep, e.e_sys, e.e_supp), std::make_tuple(3, 1, 1, 3));
        EXPECT_NE(e.message().find("download_url"), std::string::npos) << e.message();
    }
}

} // namespace

}  // namespace download_url_test
}  // namespace
