#ifndef QV_TESTS_SYSTEM_RUNNER_TEST_SUPPORT_H
#define QV_TESTS_SYSTEM_RUNNER_TEST_SUPPORT_H

#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common/log.h"
#include "tests/support/test_support.h"

namespace runner_test {

// Runs `body` in a forked child whose log file (every level) is a fresh
// temporary file, and returns what the child logged there.
inline std::string log_of(const std::function<void()>& body) {
    testsupport::TempDir dir;
    const std::string log = dir.file("log");
    int status = testsupport::run_in_child([&] {
        // Only what the body logs: drop text the test process kept back.
        Log::pending.str("");
        Log::file_level = 3;
        Log::open_file(log, true);
        body();
    });
    EXPECT_EQ(0, status);
    return testsupport::read_file(log);
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The numbers 1..n, one a line, as `seq` prints them.
inline std::string numbers(int n) {
    std::string text;
    for (int i = 1; i <= n; ++i) text += std::to_string(i) + "\n";
    return text;
}

} // namespace runner_test

#endif
