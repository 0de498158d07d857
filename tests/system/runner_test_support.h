#ifndef QV_TESTS_SYSTEM_RUNNER_TEST_SUPPORT_H
#define QV_TESTS_SYSTEM_RUNNER_TEST_SUPPORT_H

#include <chrono>
#include <csignal>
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

// A command printing the blocked and ignored signal sets the shell started
// with (the shell hands them on through exec; read in the shell's own place,
// while it waits for a child, they would show its own blocking), and what it
// prints when the child started with an empty mask and no signal ignored.
const char* const signal_state_command = "exec grep -E '^Sig(Blk|Ign)' /proc/self/status";
const char* const default_signal_state = "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n";

// Runs `body` in a forked child that blocks and ignores signals as an
// installer might (blocked SIGUSR1 and SIGCHLD, ignored SIGPIPE, SIGINT,
// SIGHUP, SIGTERM and SIGQUIT).
inline int run_with_installer_signals(const std::function<void()>& body) {
    return testsupport::run_in_child([&] {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR1);
        sigaddset(&blocked, SIGCHLD);
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        for (int sig : {SIGPIPE, SIGINT, SIGHUP, SIGTERM, SIGQUIT}) std::signal(sig, SIG_IGN);
        body();
    });
}

} // namespace runner_test

#endif
