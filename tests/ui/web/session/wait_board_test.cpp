// The board the installer shares with its web server child: the update
// source as the pages name it, and the pages' cancels.
#include <chrono>

#include <gtest/gtest.h>

#include "system/package_locks.h"
#include "system/progress.h"
#include "system/secrets.h"
#include "tests/support/patience.h"
#include "ui/web/session/wait_board.h"

namespace {
namespace wait_board_test {

// What a page shows of the update source holds no password, token or query
// value, whatever characters they hold.
TEST(ShownSource, HidesTheSecretsOfTheSourcesAddress) {
    const struct {
        const char* url;
        const char* shown;
    } rows[] = {
        {"https://updates.example/files/", "https://updates.example/files/"},
        {"https://updates.example:8443/files/", "https://updates.example:8443/files/"},
        {"/srv/source/", "/srv/source/"},
        {"https://user:secret@updates.example/files/", "https://user:********@updates.example/files/"},
        {"https://token@updates.example/files/", "https://********@updates.example/files/"},
        // Raw characters that end an address's parts elsewhere.
        {"https://user:pa/ss@updates.example/files/", "https://user:********@updates.example/files/"},
        {"https://user:pa#ss@updates.example/files/", "https://user:********@updates.example/files/"},
        {"https://user:pa?ss@updates.example/files/", "https://user:********@updates.example/files/"},
        {"https://user:pa ss@updates.example/files/", "https://user:********@updates.example/files/"},
        {"https://user:p@ss@updates.example/files/", "https://user:********@updates.example/files/"},
        {"https://us/er:pass@updates.example/", "https://********@updates.example/"},
        // The query's values, and a fragment.
        {"https://updates.example/files/?token=abc123", "https://updates.example/files/?token=********"},
        {"https://updates.example/files/?a=1&token=abc&b", "https://updates.example/files/?a=********&token=********&********"},
        {"https://updates.example/files/?token=abc#part", "https://updates.example/files/?token=********"},
        {"https://updates.example/files/#token=abc", "https://updates.example/files/"},
        {"https://u:p@updates.example/f/?token=a@b", "https://u:********@b"},
        // Without a scheme: the same parts hidden.
        {"user:secret@updates.example/files/", "user:********@updates.example/files/"},
        {"token@updates.example/files/", "********@updates.example/files/"},
        {"updates.example/files/?token=abc123", "updates.example/files/?token=********"},
        {"/srv/source/?key=abc#part", "/srv/source/?key=********"},
    };
    for (const auto& row : rows) EXPECT_EQ(secrets::mask_source_url(row.url), row.shown) << row.url;
}

namespace {

// Whether a wait for dpkg of the request served now stops at its look:
// the run's stop is asked, and the stop is forgotten again.
bool waitStops(long pid) {
    package_locks::tool dpkg;
    dpkg.name = "dpkg";
    dpkg.pid = pid;
    resetTermination();
    wait_board::tool_waited(dpkg);
    const bool stops = terminationAsked();
    wait_board::tool_waited(package_locks::tool());
    wait_board::stopped_waiting();
    resetTermination();
    return stops;
}

} // namespace

// A cancel belongs to the page that sent it: the requests of another page
// (another tab loading the summary, or starting its own installation)
// neither take its mark nor stop their waits for it, and the page's own
// request does both, once. The marks of several pages are held at once, and
// a page's second cancel is still one mark.
TEST(CancelMark, TakenByItsOwnPageAlone) {
    wait_board::make();
    const std::string left = "0123456789abcdef0123456789abcdef", other = "fedcba9876543210";
    wait_board::serving("");
    while (wait_board::cancel_taken()) {
    }
    wait_board::ask_cancel(left);
    wait_board::ask_cancel(left);
    const struct {
        const char* what;
        std::string page;
        bool stops;
        bool taken;
    } rows[] = {
        {"another tab's request", other, false, false},
        {"a request of no page", "", false, false},
        {"the left page's request", left, true, true},
        {"the same page again: taken once", left, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        wait_board::serving(row.page);
        EXPECT_EQ(waitStops(4242), row.stops);
        EXPECT_EQ(wait_board::cancel_taken(), row.taken);
    }

    // Two tabs left with their requests pending: each mark waits for its own
    // page, whichever request comes first.
    wait_board::ask_cancel(left);
    wait_board::ask_cancel(other);
    for (const std::string& page : {other, left}) {
        wait_board::serving(page);
        EXPECT_TRUE(wait_board::cancel_taken()) << page;
        EXPECT_FALSE(wait_board::cancel_taken()) << page;
    }

    // Only a ticket's form is marked.
    for (const std::string& bad : {std::string("ABCDEF"), std::string("12 34"), std::string(33, 'a')}) {
        EXPECT_FALSE(wait_board::page_ticket(bad)) << bad;
        wait_board::ask_cancel(bad);
        wait_board::serving(bad);
        EXPECT_FALSE(wait_board::cancel_taken()) << bad;
    }
    wait_board::serving("");
}

namespace {

long long steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// The time of a wait for the source is that of its pending requests without
// a break: a request that overlaps an earlier one goes on with its time,
// one after every request was answered starts anew. Measured against the
// test's own reading of the same clock before and after each step.
TEST(SourceWait, TimedFromTheFirstPendingRequest) {
    wait_board::make();
    ASSERT_EQ(wait_board::current().kind, wait_board::wait::nothing);
    const long long beforeFirst = steadyMs();
    wait_board::source_asked(true);
    const long long afterFirst = steadyMs();
    ASSERT_TRUE(testsupport::wait_until([] { return wait_board::current().pending_ms >= 100; }));
    wait_board::source_asked(true);
    const long long beforeLook = steadyMs();
    wait_board::wait now = wait_board::current();
    const long long afterLook = steadyMs();
    EXPECT_EQ(now.kind, wait_board::wait::source);
    EXPECT_GE(now.pending_ms, beforeLook - afterFirst - 1);
    EXPECT_LE(now.pending_ms, afterLook - beforeFirst + 1);
    wait_board::source_asked(false);
    EXPECT_GE(wait_board::current().pending_ms, 100);
    wait_board::source_asked(false);
    EXPECT_EQ(wait_board::current().kind, wait_board::wait::nothing);

    const long long beforeAgain = steadyMs();
    wait_board::source_asked(true);
    now = wait_board::current();
    const long long afterAgain = steadyMs();
    EXPECT_EQ(now.kind, wait_board::wait::source);
    EXPECT_LE(now.pending_ms, afterAgain - beforeAgain + 1);
    wait_board::source_asked(false);
}

}  // namespace wait_board_test
}  // namespace
