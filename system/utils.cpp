#include "system/utils.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/log.h"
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
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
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

namespace {

// Starts "/bin/sh -c command" reading its input from a new pipe, as popen
// does, but with every signal at its default disposition and none blocked:
// the mail command must not inherit what the installer ignores or blocks.
// Returns the child's id and the pipe's writing end, or -1.
pid_t start_mail_command(const std::string& command, int& input) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, "/bin/sh", &actions, &attr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[0]);
    if (rc != 0) {
        ::close(fds[1]);
        return -1;
    }
    input = fds[1];
    return pid;
}

} // namespace

void send_mail(const std::string& recipient, const std::string& subject, const std::string& body) {
    // Subject and recipient come from outside: each is one quoted word, so
    // nothing in them reaches the shell as syntax.
    std::string command = "mail -s " + shell_quote(subject) + " " + shell_quote(recipient);

    int input = -1;
    pid_t pid = start_mail_command(command, input);
    if (pid < 0) {
        std::cerr << "Can't run mail command, mail not sent.\n"
                  << "Mail cmd failed: " << command << "\n"
                  << "The body of mail:\n"
                  << body << std::endl;
        return;
    }

    // A mail command that ends before reading its input must not kill the
    // installer with SIGPIPE: block it while writing and drop what arrived.
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending_before;
    sigemptyset(&pending_before);
    sigpending(&pending_before);
    bool blocked = ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set) == 0;

    // The body ends at its first NUL byte.
    const char* data = body.c_str();
    size_t left = std::strlen(data);
    while (left > 0) {
        ssize_t n = ::write(input, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data += n;
        left -= static_cast<size_t>(n);
    }
    ::close(input);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            status = -1;
            break;
        }
    }

    if (blocked) {
        sigset_t pending_now;
        sigemptyset(&pending_now);
        if (sigpending(&pending_now) == 0 && sigismember(&pending_now, SIGPIPE) &&
            !sigismember(&pending_before, SIGPIPE)) {
            const struct timespec zero = {0, 0};
            while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    }

    if (status != 0) Log(1) << Messages::get("err_send_mail") << std::endl;
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
