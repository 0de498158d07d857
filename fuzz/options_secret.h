#ifndef QV_FUZZ_OPTIONS_SECRET_H
#define QV_FUZZ_OPTIONS_SECRET_H

// The secret oracle of the settings-file targets. A password read from a
// settings file must never reach the log or an error text. The settings
// are built twice, once from the input and once with the password changed
// into another text of the same length and kind; the password may show
// in the first run's text only as often as in the second's (where it can
// only come from the system's own wording).
//
// A password is checked when it is at least 6 letters and digits and
// occurs in the input exactly once, so its one place is the secret field.

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "common/csv.h"
#include "common/error.h"
#include "fuzz/fuzz_support.h"
#include "system/options.h"
#include "system/options_detail.h"
#include "system/secrets.h"

namespace fuzz {

inline size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The secret values of the settings text, by the rc grammar: the proxy
// password, secret-looking keys and the fifth field of an additional source.
inline std::set<std::string> secret_values(const std::string& text) {
    std::set<std::string> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        size_t first = line.find_first_not_of(" \t");
        if (first != std::string::npos && line[first] == '[') continue;  // a section header
        std::istringstream in(line);
        std::string key, value;
        try {
            if (!Options::parseRcLine(in, key, value)) continue;
        } catch (const error&) {
            continue;
        }
        if (key == "PROXY_PASSWORD" || secrets::looks_secret(key)) {
            out.insert(value);
        } else if (key == "ADDITIONAL_SOURCE") {
            try {
                CommaSeparatedValues fields(value);
                if (fields.size() == 5) out.insert(fields[4]);
            } catch (const error&) {
            }
        }
    }
    return out;
}

inline bool checkable(const std::string& secret, const std::string& input) {
    if (secret.size() < 6) return false;
    for (char c : secret)
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return occurrences(input, secret) == 1;
}

// Every letter and digit moved on by one within its kind.
inline std::string changed(const std::string& secret) {
    std::string out = secret;
    for (char& c : out) {
        if (c == 'z') c = 'a';
        else if (c == 'Z') c = 'A';
        else if (c == '9') c = '0';
        else ++c;
    }
    return out;
}

// `run` builds the settings from a text and returns everything shown: the
// log and the text of any error.
inline void check_secrets(const std::string& input, const std::function<std::string(const std::string&)>& run) {
    const std::string shown = run(input);
    for (const std::string& secret : secret_values(input)) {
        if (!checkable(secret, input)) continue;
        if (occurrences(shown, secret) == 0) continue;
        std::string other = input;
        other.replace(other.find(secret), secret.size(), changed(secret));
        const std::string shown_other = run(other);
        FUZZ_CHECK(occurrences(shown, secret) <= occurrences(shown_other, secret),
                   "the password '" + secret + "' is shown:\n" + shown);
    }
}

// Enters a private mount namespace whose password database names `home`
// as the home directory of this user; false when that cannot be made.
inline bool private_home(const std::string& home) {
    const std::string passwd = fuzz::scratch_dir() + "/passwd";
    const std::string uid = std::to_string(::geteuid());
    fuzz::write_file(passwd, "fuzz:x:" + uid + ":" + uid + ":fuzz:" + home + ":/bin/sh\n");
    if (::unshare(CLONE_NEWNS) != 0) return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    return ::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0;
}

// Everything a failed construction shows.
inline std::string error_text(const error& e) {
    return e.message() + "\n" + e.report();
}

// Writes the text to the settings file at `path`, builds the options from a
// bare command line, and returns what was logged followed by the text of the
// error that refused the options, if any.
inline std::string options_output(const std::string& path, const std::string& text) {
    write_file(path, text);
    clear_log();
    char prog[] = "qvinstaller";
    char* argv[] = {prog, nullptr};
    std::string shown;
    try {
        Options options(1, argv);
    } catch (const error& e) {
        shown = error_text(e);
    }
    return logged_text() + shown;
}

} // namespace fuzz

#endif
