// The web interface's one-time secret.

#include <cstdlib>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "ui/web/session/web_ui.h"
#include "tests/support/test_support.h"

namespace {
namespace web_ui_test {

namespace {

// Fifty secrets are generated in a child process, each read back from the environment and checked
// for form, then all compared for repeats.
TEST(WebSecret, TwentyLowerCaseLettersNewEachTime) {
    const int status = testsupport::run_in_child([] {
        std::set<std::string> seen;
        std::set<char> letters;
        for (int i = 0; i < 50; ++i) {
            generate_web_secret();
            const char* value = std::getenv("WEB_SECRET");
            ASSERT_NE(nullptr, value);
            // Copied at once, since the next round's change to the variable may invalidate the
            // pointer from getenv.
            const std::string secret = value;
            ASSERT_EQ(20u, secret.size());
            for (char c : secret) {
                ASSERT_TRUE(c >= 'a' && c <= 'z') << secret;
                letters.insert(c);
            }
            seen.insert(secret);
        }
        // The set drops duplicates, so one repeated secret would leave 49.
        EXPECT_EQ(50u, seen.size());
        // 1000 letters drawn: every one of the 26 turns up.
        EXPECT_EQ(26u, letters.size());
    });
    // Failures inside the child reach this process only through its status.
    EXPECT_EQ(0, status);
}

} // namespace

}  // namespace web_ui_test
}  // namespace
