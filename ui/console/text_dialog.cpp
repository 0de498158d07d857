#include "ui/console/text_dialog.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "common/log.h"
#include "messages/messages.h"
#include "system/digest.h"
#include "system/fileops.h"
#include "system/options.h"
#include "system/progress.h"
#include "system/regex.h"
#include "ui/console/console_text.h"
#include "ui/console/dialog.h"

namespace {

std::istream* console_in = &std::cin;
std::ostream* console_out = &std::cout;

// The terminal's settings from before a password read switched echo off,
// for the signal handler that puts them back before the run goes on or
// ends.
struct termios saved_terminal;
volatile sig_atomic_t terminal_saved = 0;
const int echo_signals[] = {SIGINT, SIGHUP, SIGTERM, SIGQUIT};
const int echo_signal_count = sizeof echo_signals / sizeof echo_signals[0];
struct sigaction previous_actions[echo_signal_count];

void restore_terminal_on_signal(int signo) {
    const int saved_errno = errno;
    if (terminal_saved) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
    for (int i = 0; i < echo_signal_count; ++i) {
        if (echo_signals[i] != signo) continue;
        const struct sigaction& previous = previous_actions[i];
        if (previous.sa_flags & SA_SIGINFO) {
            if (previous.sa_sigaction) previous.sa_sigaction(signo, nullptr, nullptr);
        } else if (previous.sa_handler == SIG_DFL) {
            // The signal's own action, once this handler returns.
            ::sigaction(signo, &previous, nullptr);
            ::raise(signo);
        } else if (previous.sa_handler != SIG_IGN) {
            previous.sa_handler(signo);
        }
    }
    errno = saved_errno;
}

// Echo switched off on the terminal of the standard input for the object's
// lifetime; a termination signal meanwhile switches it on again before its
// own action. Without a terminal nothing changes.
class EchoOff {
public:
    EchoOff() {
        if (::tcgetattr(STDIN_FILENO, &saved_terminal) != 0) return;
        terminal_saved = 1;
        active = true;
        struct sigaction action;
        action.sa_handler = restore_terminal_on_signal;
        sigemptyset(&action.sa_mask);
        // No SA_RESTART: the read ends, so the reader sees a termination
        // request at once.
        action.sa_flags = 0;
        for (int i = 0; i < echo_signal_count; ++i) {
            ::sigaction(echo_signals[i], nullptr, &previous_actions[i]);
            installed[i] = (previous_actions[i].sa_flags & SA_SIGINFO) || previous_actions[i].sa_handler != SIG_IGN;
            if (installed[i]) ::sigaction(echo_signals[i], &action, nullptr);
        }
        struct termios quiet = saved_terminal;
        quiet.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    ~EchoOff() {
        if (!active) return;
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
        for (int i = 0; i < echo_signal_count; ++i)
            if (installed[i]) ::sigaction(echo_signals[i], &previous_actions[i], nullptr);
        terminal_saved = 0;
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

    bool active = false;

private:
    bool installed[echo_signal_count] = {};
};

// Waits until the terminal has a whole line (or its end) for the standard
// input, with the signal mask `while_waiting`; false when a signal came
// first. Input the standard input buffered already needs no wait.
bool wait_for_terminal_line(const sigset_t& while_waiting) {
    if (stdin->_IO_read_ptr < stdin->_IO_read_end) return true;
    struct pollfd ready = {STDIN_FILENO, POLLIN, 0};
    for (;;) {
        if (::ppoll(&ready, 1, nullptr, &while_waiting) >= 0) return true;
        if (errno == EINTR) return false;
        // Any other failure shows in the read that follows.
        if (errno != EAGAIN) return true;
    }
}

std::ostream& out() {
    return *console_out;
}

const std::string& text(const char* key) {
    return Messages::get(key);
}

// One line of input, the output flushed first; false when the input ended
// or failed.
bool read_line(std::string& line) {
    out().flush();
    std::getline(*console_in, line);
    return !console_in->fail();
}

// A termination request recorded while the reader waited ends the run.
void check_termination_request() {
    if (!takeTerminationRequest()) return;
    console_in->clear();
    if (console_in == &std::cin) ::clearerr(stdin);
    checkTermination();
}

// A read that a termination signal broke off ends the run as stopped, not
// as an operator who left.
std::string read_answer_line() {
    std::string line;
    const bool read = read_line(line);
    check_termination_request();
    if (!read) throw TextDialog::userLost();
    return line;
}

// Writes the prompt, with the default in brackets when `shown_default` is
// not empty, and ": ".
void write_prompt(const std::string& prompt, const std::string& shown_default) {
    out() << prompt;
    if (!shown_default.empty()) out() << " [" << shown_default << "]";
    out() << ": ";
}

// The common loop of the typed prompts: an empty line gives the default,
// any other line is the answer when `accepted`, else the refusal text is
// written and the prompt asked again.
template <typename Accept>
std::string ask_checked(const std::string& prompt, const std::string& default_value, const char* refusal,
                        Accept accepted) {
    for (;;) {
        write_prompt(prompt, default_value);
        const std::string line = read_answer_line();
        if (line.empty()) return default_value;
        if (accepted(line)) return line;
        out() << text(refusal) << "\n";
    }
}

bool matches(const char* pattern, const std::string& line) {
    return Regexp(pattern, false).match(line.c_str());
}

// Whether a line of the answer holds a dot with something before and after
// it on the same line. One pass, however many dots the name has.
bool is_domain(const std::string& line) {
    std::string::size_type start = 0;
    for (;;) {
        std::string::size_type end = line.find('\n', start);
        if (end == std::string::npos) end = line.size();
        for (std::string::size_type dot = line.find('.', start); dot != std::string::npos && dot < end;
             dot = line.find('.', dot + 1))
            if (dot > start && dot + 1 < end) return true;
        if (end == line.size()) return false;
        start = end + 1;
    }
}

// Whether the line holds a control character (NUL, tab, escape, DEL...):
// none belongs in a host name or a domain, and a NUL would cut the name
// where it is used as a C string.
bool has_control(const std::string& line) {
    for (const char c : line) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return true;
    }
    return false;
}

} // namespace

std::istream& TextDialog::input() {
    return *console_in;
}

std::ostream& TextDialog::output() {
    return *console_out;
}

TextDialog::Redirect::Redirect(std::istream& in, std::ostream& out) : saved_in(console_in), saved_out(console_out) {
    console_in = &in;
    console_out = &out;
}

TextDialog::Redirect::~Redirect() {
    console_in = saved_in;
    console_out = saved_out;
}

error TextDialog::userLost() {
    error e(class_system, rep_again, sys_stable, supp_none);
    // Ctrl+D ends a terminal's input; any other standard input (a file,
    // /dev/null, a pipe) simply ran out, and the wizard had no operator.
    if (console_in == &std::cin && !::isatty(STDIN_FILENO))
        e << text("err_input_not_terminal");
    else
        e << text("err_user_lost");
    return e;
}

void TextDialog::showHeader(const std::string& title) {
    if (Options::instance().noClear) {
        out() << "\n\n\n\n\n";
    } else {
        out().flush();
        // Whether the screen could be cleared does not matter.
        const int status = std::system("clear");
        (void)status;
    }
    out() << title << "\n" << std::string(79, '=') << "\n\n";
}

TextDialog::command_t TextDialog::readCommand(char default_key) {
    for (;;) {
        std::string line;
        const bool read = read_line(line);
        check_termination_request();
        if (!read) throw userLost();
        if (line.empty()) return command_t{command_t::letter_kind, 0, default_key};
        const unsigned char first = static_cast<unsigned char>(line[0]);
        if (std::isalpha(first)) {
            if (line.size() == 1) return command_t{command_t::letter_kind, 0, static_cast<char>(std::toupper(first))};
        } else {
            errno = 0;
            const long number = std::strtol(line.c_str(), nullptr, 10);
            if (errno == 0 && number >= INT32_MIN && number <= INT32_MAX)
                return command_t{command_t::number_kind, static_cast<std::int32_t>(number), 0};
        }
        out() << text("wizard_invalid_input") << "\n";
    }
}

int TextDialog::showMessage(const std::string& message) {
    out() << "\n\n" << console_text::wrapped(message) << "\n";
    Log(1) << message << "\n";
    out() << text("message_press_enter") << " ";
    out().flush();
    const int c = console_in->get();
    const bool lost = console_in->fail();
    check_termination_request();
    if (lost) throw userLost();
    return c;
}

int TextDialog::pageMove(const command_t& command, char back, const std::function<bool()>& mayGoOn) {
    if (command.is('N')) return mayGoOn() ? Dialog::result_next : page_stays;
    if (command.is(back)) return Dialog::result_back;
    if (command.is('Q')) return Dialog::result_quit;
    showMessage(text("wizard_listed_only"));
    return page_stays;
}

std::string TextDialog::readPassword() {
    std::string line;
    bool read;
    if (console_in == &std::cin && ::isatty(STDIN_FILENO)) {
        // The termination signals wait until the reader waits for the
        // line, so one that comes before still ends the wait.
        sigset_t blocked;
        sigset_t previous;
        sigemptyset(&blocked);
        for (int signo : echo_signals) sigaddset(&blocked, signo);
        ::sigprocmask(SIG_BLOCK, &blocked, &previous);
        {
            // Echo goes off before the prompt shows, so nothing typed after
            // it reaches the screen.
            EchoOff quiet;
            out().flush();
            const bool line_ready = wait_for_terminal_line(previous);
            ::sigprocmask(SIG_SETMASK, &previous, nullptr);
            read = line_ready && read_line(line);
            // The Enter that ended the line was not echoed either.
            if (quiet.active) out() << "\n";
        }
    } else {
        read = read_line(line);
    }
    check_termination_request();
    if (!read) throw userLost();
    return line;
}

std::string TextDialog::readNewPassword(const std::string& prompt, const std::string& default_value) {
    for (;;) {
        out() << prompt;
        if (!default_value.empty()) out() << " [" << std::string(default_value.size(), '*') << "]";
        out() << ": ";
        const std::string password = readPassword();
        if (password.empty()) {
            if (!default_value.empty()) return default_value;
            continue;
        }
        out() << text("retype_password");
        if (readPassword() == password) return password;
        out() << text("err_passwds_missmatch") << "\n";
    }
}

std::string TextDialog::askString(const std::string& prompt, const std::string& default_value) {
    return ask_checked(prompt, default_value, nullptr, [](const std::string&) { return true; });
}

std::string TextDialog::askUrl(const std::string& prompt, const std::string& default_value) {
    return ask_checked(prompt, default_value, "err_not_url",
                       [](const std::string& line) { return matches("\\w+://.+/.*", line); });
}

std::string TextDialog::askFile(const std::string& prompt, const std::string& default_value, bool must_exist) {
    return ask_checked(prompt, default_value, "wizard_no_such_file",
                       [must_exist](const std::string& line) { return !must_exist || fileops::exists(line); });
}

std::string TextDialog::askHostname(const std::string& prompt, const std::string& default_value) {
    return ask_checked(prompt, default_value, "err_not_hostname", [](const std::string& line) {
        return !has_control(line) && (is_domain(line) || matches("\\d+\\.\\d+\\.\\d+\\.\\d+", line));
    });
}

std::string TextDialog::askDomain(const std::string& prompt, const std::string& default_value) {
    return ask_checked(prompt, default_value, "err_not_domain",
                       [](const std::string& line) { return !has_control(line) && is_domain(line); });
}

std::string TextDialog::askEmail(const std::string& prompt, const std::string& default_value) {
    return ask_checked(prompt, default_value, "err_not_email",
                       [](const std::string& line) { return matches(".+@.+", line); });
}

std::int32_t TextDialog::askInteger(const std::string& prompt, std::int32_t default_value) {
    const bool has_default = default_value != no_integer_default;
    for (;;) {
        write_prompt(prompt, has_default ? std::to_string(default_value) : std::string());
        const std::string line = read_answer_line();
        if (line.empty() && has_default) return default_value;
        try {
            return static_cast<std::int32_t>(str_to_int(line));
        } catch (const error&) {
            out() << text("wizard_invalid_input") << "\n";
        }
    }
}

float TextDialog::askFloat(const std::string& prompt, float default_value) {
    std::ostringstream shown;
    shown << static_cast<double>(default_value);
    for (;;) {
        write_prompt(prompt, shown.str());
        const std::string line = read_answer_line();
        if (line.empty()) return default_value;
        std::istringstream reader(line);
        float value;
        if (reader >> value) return value;
        out() << text("err_not_float_number") << "\n";
    }
}

std::int32_t TextDialog::askItem(const std::string& title, const std::vector<std::string>& items,
                                 std::int32_t default_index) {
    if (items.size() < 2) return 0;
    for (;;) {
        out() << title << "\n";
        for (size_t i = 0; i < items.size(); ++i) out() << i + 1 << ") " << items[i] << "\n";
        out() << text("select_item_number");
        const std::string line = read_answer_line();
        if (line.empty() && default_index != no_item_default) return default_index;
        try {
            const long index = str_to_int(line) - 1;
            if (index >= 0 && index < static_cast<long>(items.size())) return static_cast<std::int32_t>(index);
            out() << text("wizard_no_item_num") << "\n";
        } catch (...) {
            out() << text("err_non_digit") << "\n";
        }
    }
}
