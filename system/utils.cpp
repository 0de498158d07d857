#include "system/utils.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <vector>

#include "common/log.h"
#include "system/child_process.h"
#include "system/mail.h"
#include "system/runner.h"
#include "messages/messages.h"

namespace {

bool is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

const char* const space_set = " \f\n\r\t\v";

} // namespace

void sleep_ms(int milliseconds) {
    ::usleep(static_cast<useconds_t>(milliseconds) * 1000);
}

void sleep_seconds(int seconds) {
    sleep_ms(seconds * 1000);
}

void set_env(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
}

std::string get_env(const std::string& name) {
    const char* value = ::getenv(name.c_str());
    return value ? std::string(value) : std::string();
}

std::string working_directory() {
    std::vector<char> buf(4096);
    while (!::getcwd(buf.data(), buf.size())) {
        if (errno != ERANGE) return std::string();
        buf.resize(buf.size() * 2);
    }
    return buf.data();
}

void trim_inplace(char* text) {
    if (!text) return;
    char* start = text;
    while (*start && is_space(static_cast<unsigned char>(*start))) ++start;
    size_t len = std::strlen(start);
    while (len > 0 && is_space(static_cast<unsigned char>(start[len - 1]))) --len;
    if (start != text) std::memmove(text, start, len);
    // Everything after the kept characters becomes NUL bytes.
    char* end = text + len;
    while (*end) *end++ = '\0';
}

std::string trim(const std::string& text) {
    size_t first = text.find_first_not_of(space_set);
    if (first == std::string::npos) return std::string();
    size_t last = text.find_last_not_of(space_set);
    return text.substr(first, last - first + 1);
}

void to_lower(std::string& text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
}

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(const std::string& text, const std::string& suffix) {
    if (suffix.size() > text.size()) return false;
    return text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string major_minor(const std::string& version) {
    size_t first = version.find('.');
    if (first == std::string::npos) return version;
    size_t second = version.find('.', first + 1);
    if (second == std::string::npos) return version;
    return version.substr(0, second);
}

std::string text_to_html(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        switch (c) {
        case '\n': out += "<br />\n"; break;
        case '\r': break;
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c; break;
        }
    }
    return out;
}

std::string to_js_html_string(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '\n': out += "<br>\\n"; break;
        case '\r': break;
        case ' ': out += "&nbsp;"; break;
        case '"': out += "\\\""; break;
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\\': out += "\\\\"; break;
        default: out += c; break;
        }
    }
    out += '"';
    return out;
}

std::string quote_value(const std::string& text) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == '\\' || c == '"' || c == '$' || c == '`') {
            // Also what a shell would expand between double quotes.
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c <= 0x7e) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0x0f];
        }
    }
    out += '"';
    return out;
}

std::string quote_string(const std::string& text) {
    return quote_value(text);
}

std::string url_path_encode(const std::string& path) {
    static const char digits[] = "0123456789ABCDEF";
    static const std::string kept = "/-._~!$&'()*+,;=:@";
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
            kept.find(c) != std::string::npos) {
            out += c;
        } else {
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 0x0f];
        }
    }
    return out;
}

std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

namespace mail {

int bound_seconds = 60;

namespace {

// Reads the pipe `fd` to its end in a process of its own that outlives the
// caller: it holds that pipe alone, in a session of its own.
void drain_behind(int fd) {
    std::fflush(nullptr);
    const pid_t first = ::fork();
    if (first == 0) {
        ::setsid();
        if (::fork() != 0) ::_exit(0);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        for (int other = 0; other < 1024; ++other)
            if (other != fd) ::close(other);
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n == 0 || (n < 0 && errno != EINTR)) ::_exit(0);
        }
    }
    if (first > 0) {
        int status = 0;
        child_process::wait_for(first, &status, 0);
    }
}

} // namespace

bool send(const std::string& recipient, const std::string& subject, const std::string& body, int seconds) {
    // Subject and recipient come from outside: each is one quoted word, so
    // nothing in them reaches the shell as syntax.
    std::string command = "mail -s " + shell_quote(subject) + " " + shell_quote(recipient);

    // Started as every command is (default signal actions, no descriptor
    // of the installer, a process group of its own), with the environment
    // as it is; its input is the body, which ends at its first NUL byte.
    // What it prints goes to the log, never to the installer's standard
    // output or error: a process it leaves behind (a relay it started in
    // the background) holds nothing of the installer's, whose output ends
    // when the installer does.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fds[0] = fds[1] = -1;
    // Only the installer's end reads without blocking: the command's end
    // blocks as any output does, however much it writes.
    int said[2] = {-1, -1};
    if (::pipe2(said, O_CLOEXEC) != 0 || ::fcntl(said[0], F_SETFL, ::fcntl(said[0], F_GETFL) | O_NONBLOCK) != 0) {
        for (int& fd : said)
            if (fd >= 0) ::close(fd);
        said[0] = said[1] = -1;
    }
    runner::Setup setup;
    setup.line = command;
    setup.c_locale = false;
    setup.in = fds[0];
    setup.out = setup.err = said[1];
    std::unique_ptr<runner::Child> child;
    if (fds[0] >= 0 && said[1] >= 0) child.reset(new runner::Child(setup));
    for (int fd : {fds[0], said[1]})
        if (fd >= 0) ::close(fd);
    // Copies what the command printed so far into the log (a bounded
    // amount: a command that prints without end does not fill the log).
    size_t logged = 0;
    const auto take = [&said, &logged] {
        char buffer[4096];
        while (said[0] >= 0) {
            const ssize_t n = ::read(said[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return;
            if (n == 0) {
                ::close(said[0]);
                said[0] = -1;
                return;
            }
            if (logged < 65536) {
                Log log(2);
                if (logged == 0) log << "The mail command says:\n";
                log.write_raw(buffer, static_cast<int>(std::min<size_t>(static_cast<size_t>(n), 65536 - logged)));
            }
            logged += static_cast<size_t>(n);
        }
    };
    struct Closer {
        int& fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closeSaid{said[0]};
    if (!child || child->start_error() != 0) {
        if (fds[1] >= 0) ::close(fds[1]);
        std::cerr << "Can't run mail command, mail not sent.\n"
                  << "Mail cmd failed: " << command << "\n"
                  << "The body of mail:\n"
                  << body << std::endl;
        return false;
    }
    // The command hears a stop of the run, and has its bound: when it is
    // near, it gets SIGTERM, and what is left of its group SIGKILL at the
    // bound (after the runner's grace time, or half the bound when that is
    // shorter).
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const auto end = start + std::chrono::seconds(seconds > 0 ? seconds : 1);
    const auto grace =
        std::min(std::chrono::duration_cast<clock::duration>(std::chrono::milliseconds(runner::stop_grace_ms)),
                 (end - start) / 2);
    bool bound = false;
    const auto heed = [&] {
        take();
        child->heed_stop(true);
        if (!child->stopping() && clock::now() >= end - grace) {
            bound = true;
            child->stop_by(end);
        }
        return !child->stopping();
    };
    // A mail command that ends before reading its input does not end the
    // installer with SIGPIPE.
    child_process::feed(fds[1], body.c_str(), heed);
    ::close(fds[1]);
    int status = 0;
    while (!child->collect(status, false)) {
        struct pollfd ended[2] = {{child->exit_fd(), POLLIN, 0}, {said[0], POLLIN, 0}};
        ::poll(ended, 2, 10);
        heed();
    }
    // What it printed before it ended. A process it left behind (a relay
    // sending in the background) may go on writing: it is not waited for,
    // and what it writes is read on by a process of its own to the end, so
    // that it never meets a closed pipe.
    take();
    if (logged > 65536) Log(2) << "\n(" << logged - 65536 << " more bytes of the mail command's output left out)";
    if (logged != 0) Log(2) << "\n";
    if (said[0] >= 0) drain_behind(said[0]);

    if (child->stopping()) {
        Log(1) << Messages::get("err_send_mail") << std::endl;
        if (bound)
            Log(1) << "The mail command did not end within " << seconds << " s; it was stopped." << std::endl;
        else
            Log(1) << "The mail command was stopped with the run." << std::endl;
        return false;
    }
    if (status != 0) {
        Log(1) << Messages::get("err_send_mail") << std::endl;
        return false;
    }
    return true;
}

} // namespace mail

void send_mail(const std::string& recipient, const std::string& subject, const std::string& body) {
    mail::send(recipient, subject, body);
}

std::string percent_decode(const std::string& text) {
    std::string decoded;
    for (size_t i = 0; i < text.size(); ++i) {
        const int high = text[i] == '%' && i + 2 < text.size() ? hex_digit_value(text[i + 1]) : -1;
        const int low = high >= 0 ? hex_digit_value(text[i + 2]) : -1;
        if (low >= 0) {
            decoded += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
