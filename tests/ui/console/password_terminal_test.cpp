// Passwords typed on a real terminal: a child reads a new password on a
// pseudo-terminal whose other end the test types into.
#include "ui/console/text_dialog.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "messages/messages.h"
#include "common/stop.h"
#include "system/progress.h"
#include "tests/support/patience.h"
#include "tests/support/test_support.h"

namespace {
namespace password_terminal_test {

namespace {

// Reads what the terminal shows until `want` appears at or after `from`;
// false when it does not within a long while or the terminal closes.
bool read_until(int master, std::string& shown, const std::string& want, size_t from = 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(testsupport::patience_seconds);
    while (shown.find(want, from) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        struct pollfd p = {master, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[512];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) return false;
        shown.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

bool echo_on(int terminal) {
    struct termios settings;
    return ::tcgetattr(terminal, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
}

void record_termination(int signo) {
    requestTermination(signo);
}

enum class Ending { end_of_input, interrupt_recorded, terminate_by_default };

// The child: reads a new password on the terminal `slave` and reports how
// the read ended and whether echo was on afterwards.
[[noreturn]] void read_password_on(int slave, Ending ending) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, STDIN_FILENO);
    ::dup2(slave, STDOUT_FILENO);
    if (ending == Ending::interrupt_recorded) {
        // As the program does: a signal records a termination request.
        struct sigaction action = {};
        action.sa_handler = record_termination;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, nullptr);
    } else {
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
    }
    std::string report;
    try {
        stop_answered([&] { report = "password " + TextDialog::readNewPassword("Password", ""); });
    } catch (const error& e) {
        report = "error " + e.message();
    }
    report += echo_on(STDIN_FILENO) ? "[echo on]" : "[echo off]";
    std::cout << "\nREPORT " << report << " END" << std::flush;
    ::_exit(0);
}

} // namespace

TEST(PasswordTerminal, TypedCharactersAreNotEchoed) {
    struct Case {
        const char* name;
        Ending ending;
        std::string report;  // empty: the signal ends the child
    } const cases[] = {
        {"Ctrl+D", Ending::end_of_input, "error " + Messages::get("err_user_lost") + "\n[echo on]"},
        {"Ctrl+C recorded", Ending::interrupt_recorded, "error " + Messages::get("user_canceled") + "\n[echo on]"},
        {"SIGTERM by default", Ending::terminate_by_default, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int master = -1;
        int slave = -1;
        ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        std::cout.flush();
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(master);
            read_password_on(slave, c.ending);
        }
        // The test keeps its own end of the terminal open so that its
        // settings can be read after the child ended.
        std::string shown;
        EXPECT_TRUE(read_until(master, shown, "Password: ")) << shown;
        EXPECT_FALSE(echo_on(slave));
        ASSERT_EQ(::write(master, "s3cret\n", 7), 7);
        EXPECT_TRUE(read_until(master, shown, Messages::get("retype_password"))) << shown;
        ASSERT_EQ(::write(master, "0ther\n", 6), 6);
        const std::string mismatch = Messages::get("err_passwds_missmatch");
        EXPECT_TRUE(read_until(master, shown, mismatch)) << shown;
        EXPECT_TRUE(read_until(master, shown, "Password: ", shown.find(mismatch))) << shown;
        switch (c.ending) {
        case Ending::end_of_input:
            ASSERT_EQ(::write(master, "\x04", 1), 1);
            break;
        case Ending::interrupt_recorded:
            ASSERT_EQ(::write(master, "\x03", 1), 1);
            break;
        case Ending::terminate_by_default:
            ::kill(pid, SIGTERM);
            break;
        }
        if (!c.report.empty()) {
            EXPECT_TRUE(read_until(master, shown, " END")) << shown;
            // The terminal shows "\r\n" for each line end.
            std::string report = shown.substr(shown.find("REPORT ") + 7);
            report = report.substr(0, report.find(" END"));
            std::string plain;
            for (char ch : report)
                if (ch != '\r') plain += ch;
            EXPECT_EQ(plain, c.report);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        if (c.report.empty()) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        EXPECT_TRUE(echo_on(slave));
        EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("0ther"), std::string::npos) << shown;
        ::close(master);
        ::close(slave);
    }
}

}  // namespace password_terminal_test
}  // namespace
