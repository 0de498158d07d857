/*
 * Turns the settings file in the user's home and a few environment variables into the fields of an
 * Options object. The rc path runs one way: the file is found, opened, checked and read whole,
 * then split line by line into a key and a value, and each pair is applied before the next line is
 * parsed. Malformed lines and bad yes/no words throw, while an unknown key is only logged. The
 * line parser also serves the component settings, where a flag widens the allowed keys and turns
 * on hex escapes.
 */
#include "system/options.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <fstream>

#include "common/csv.h"
#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "system/fileops.h"
#include "system/mail.h"
#include "system/opsys.h"
#include "system/options_detail.h"
#include "system/progress.h"
#include "system/secrets.h"


namespace {

const char rc_file_name[] = ".velocamprc";

// The cast matters: std::isspace is undefined for negative values, which a plain char can have for
// bytes above 127, such as those of UTF-8 text.
bool is_space(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// The value 0 to 15, or -1 for any other character; callers test for >= 0 before they calculate
// with it. For 'f' the result is 5 + 10 = 15.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A setting of whole seconds, up to a day.
long daySeconds(const std::string& key, const std::string& value) {
    // The order of the tests is needed: std::stol throws its own exceptions on empty or
    // non-numeric text, so it runs only on one to five digits, which cannot overflow a long. "0"
    // and "86400" pass; "86401", "-1" and "" are refused.
    if (value.empty() || value.size() > 5 || value.find_first_not_of("0123456789") != std::string::npos ||
        std::stol(value) > 86400)
        throw error(class_user, rep_none, sys_stable, supp_maybe)
            << Messages::get("err_non_digit") << " " << key << " = '" << value << "'";
    return std::stol(value);
}

} // namespace

// The configuration folder wins over the home folder, and only one file is ever used: the two are
// not merged. An empty string means that neither place has one.
std::string Options::findRcFile() {
    std::string home = get_home_dir();
    std::string config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME")) {
        std::string dir(xdg);
        // A relative folder is taken below the home folder, not below the current one: with home
        // "/root", the value "cfg" gives "/root/cfg". An empty value gives "/root/", the home
        // folder itself.
        config = !dir.empty() && dir[0] == '/' ? dir : home + "/" + dir;
    } else {
        config = home + "/.config";
    }
    std::string path = config + "/" + rc_file_name;
    if (fileops::is_file(path)) return path;
    path = home + "/" + rc_file_name;
    if (fileops::is_file(path)) return path;
    return std::string();
}

void Options::readRcFile() {
    Log(1) << "Try to find rcfile..." << std::endl;
    std::string path = findRcFile();
    if (path.empty()) {
        Log(1) << "Velocamp rcfile not found." << std::endl;
        return;
    }
    Log(1) << "Velocamp found rcfile at " << path << std::endl;

    // The file sets the sources and commands of a run as root: it is taken
    // only when nobody but root or the effective user could have written it.
    // The checks are made on the descriptor that is then read.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    // A file that was found but cannot be opened stops the run, unlike a missing one, which is
    // only logged.
    if (fd < 0) {
        throw error(class_system, rep_none, sys_stable, supp_maybe) << message_format("err_rcfile_open") % path;
    }
    // Stays empty when every check passes; otherwise it holds the reason of the first check that
    // failed.
    std::string why;
    struct stat st;
    if (::fstat(fd, &st) != 0)
        why = std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        why = "not a regular file";
    else if (st.st_uid != 0 && st.st_uid != ::geteuid())
        why = "owned by another user";
    else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        why = "writable by group or others";
    if (!why.empty()) {
        ::close(fd);
        // A refused file is not an error: none of its lines is applied and the settings keep the
        // values they had.
        Log(1) << "Warning: the rc file " << path << " is ignored: " << why << std::endl;
        return;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal may interrupt the read before any byte arrives; that is no failure, so the read
        // is repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            throw error(class_system, rep_none, sys_stable, supp_maybe) << message_format("err_rcfile_open") % path;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    // Parsing starts only once the whole file is in memory, so a read error cannot leave half of
    // the file applied. A malformed line still can: the settings above it are already in place
    // when the parser throws.
    std::istringstream in(text);
    std::string key, value;
    while (parseRcLine(in, key, value)) {
        // Logged before it is applied, so a value that is then refused can be seen in the log.
        Log(2) << "Option from rc file:: '" << key << "' = '" << options_detail::loggable_rc_value(key, value)
               << "'" << std::endl;
        applyRcSetting(key, value);
    }
}

// When a key is repeated, a plain field keeps the last value, while HOLD_PACKAGES adds to its list
// and ADDITIONAL_SOURCE replaces only an entry with the same URL.
void Options::applyRcSetting(const std::string& key, const std::string& value) {
    if (key == "SOURCE_TYPE") {
        // accepted, no effect
    } else if (key == "SOURCE") {
        source = SourceUrl(value);
    } else if (key == "USE_TORVI_UPDATES") {
        useTorviUpdates = parseBool(key, value);
    } else if (key == "ADDITIONAL_SOURCE") {
        // With false, the fifth field is taken as the password itself and not as the name of an
        // environment variable.
        addSource(value, false);
    } else if (key == "FREEBSD_PORTS_URL") {
        freebsdPortsUrl = value;
    } else if (key == "FREEBSD_PORTS_INDEX_URL") {
        freebsdPortsIndexUrl = value;
    } else if (key == "FREEBSD_MASTER_SITE") {
        freebsdMasterSite = value;
    } else if (key == "FREEBSD_PKG_SITES") {
        freebsdPkgSites = value;
    } else if (key == "PORTUPGRADE_ARGS") {
        portupgradeArgs = value;
    } else if (key == "TARGET") {
        target = value;
    } else if (key == "PROXY_HOST") {
        proxy.host = value;
    } else if (key == "PROXY_PORT") {
        proxy.port = static_cast<int>(std::strtol(value.c_str(), nullptr, 10));
    } else if (key == "PROXY_USER") {
        proxy.user = value;
    } else if (key == "PROXY_PASSWORD") {
        proxy.password = value;
    } else if (key == "ALLOW_UNAUTHENTICATED") {
        allowUnauthenticated = parseBool(key, value);
    } else if (key == "ALLOW_KERNEL_INSTALL") {
        allowKernelInstall = parseBool(key, value);
    } else if (key == "UPGRADE_SYSTEM_PACKAGES") {
        upgradeSystemPackages = parseBool(key, value);
    } else if (key == "DO_CVSUP" || key == "SUPFILE_OR_URL") {
        const std::string warning = (message_format("warn_deprecated_option") % key).str();
        Log(1) << warning << std::endl;
    } else if (key == "CVSUP_HOST") {
        cvsupHost = value;
    } else if (key == "NOTIFY_EMAIL") {
        notifyEmail = value;
    } else if (key == "NOTIFY_EMAIL_SECONDS") {
        // Whole seconds, from 1 to a day; any other value keeps the default.
        const bool digits = !value.empty() && value.size() <= 5 &&
                            value.find_first_not_of("0123456789") == std::string::npos;
        // Five digits at most cannot overflow, and anything else becomes 0, which fails the range
        // test below. So "0", "86401" and "5m" all end in the warning, where the other waits
        // throw.
        const long seconds = digits ? std::strtol(value.c_str(), nullptr, 10) : 0;
        if (seconds >= 1 && seconds <= 86400)
            mail::bound_seconds = static_cast<int>(seconds);
        else
            Log(1) << "Warning: NOTIFY_EMAIL_SECONDS = '" << value << "' is not a number of seconds from 1 to 86400; "
                   << "the mail command keeps " << mail::bound_seconds << " s." << std::endl;
    } else if (key == "HOLD_PACKAGES") {
        try {
            CommaSeparatedValues items(value);
            holdPackages.insert(holdPackages.end(), items.begin(), items.end());
        } catch (error& e) {
            // Adds the context to the error already in flight; the bare throw then passes on that
            // same object with both messages.
            e.push_back(class_user, rep_none, sys_stable, supp_maybe) << Messages::get("err_holdpkgs_list");
            throw;
        }
    } else if (key == "CLEAR_SCREEN") {
        // The field has the opposite sense of the key: "yes" stores false.
        noClear = !parseBool(key, value);
    } else if (key == "TRUNCATE_LOG") {
        truncateLog = parseBool(key, value);
    } else if (key == "SEPARATE_LOGS") {
        separateLogs = parseBool(key, value);
    } else if (key == "SEND_EXECUTION_SUMMARY") {
        // accepted, no effect
    } else if (key == "ALLOW_TO_USE_UP2DATE") {
        allowToUseUp2date = parseBool(key, value);
    } else if (key == "ALLOW_TO_USE_QZAGENT") {
        allowToUseQzAgent = parseBool(key, value);
    } else if (key == "USE_EXISTING_PORTS") {
        // The result is not stored, but a value other than yes or no still throws.
        parseBool(key, value);
    } else if (key == "DEBUG") {
        debug = parseBool(key, value);
    } else if (key == "USE_YUM") {
        useYum = parseBool(key, value);
    } else if (key == "CHECK_DISK_SPACE") {
        checkDiskSpace = parseBool(key, value);
    } else if (key == "PACKAGE_TOOLS_WAIT") {
        packageToolsWait = daySeconds(key, value);
    } else if (key == "POST_ACTION_WAIT") {
        postActionWait = daySeconds(key, value);
    } else if (key == "OVERRIDE_OS_NAME") {
        // This and the four overrides below are stored in Opsys, not in a field of this object.
        Opsys::override_os_name = value;
    } else if (key == "OVERRIDE_OS_VENDOR") {
        Opsys::override_os_vendor = value;
    } else if (key == "OVERRIDE_OS_VERSION") {
        Opsys::override_os_version = value;
    } else if (key == "OVERRIDE_OS_ARCH") {
        Opsys::override_os_arch = value;
    } else if (key == "OVERRIDE_ENVIRONMENT") {
        Opsys::override_environment = value;
    } else {
        // An unknown key does not stop the run. The value is masked here too, as a mistyped key
        // may still carry a secret.
        const std::string& warning = Messages::get("err_rc_param");
        Log(0) << warning << "'" << key << "' = '"
               << options_detail::loggable_rc_value(key, value) << "'" << std::endl;
    }
}

void Options::readEnvironment() {
    // Set with any value, the empty one included.
    if (std::getenv("TORVI_INSTALLER_DEBUG")) debug = true;
    if (const char* page = std::getenv("VC_WEB_UI_DEFAULT_PAGE_OVERRIDE")) webUiDefaultPage = page;
    if (const char* cookie = std::getenv("VELOCAMP_STATUS_COOKIE")) {
        // The status record keeps the cookie whole or not at all: a cut one
        // would refuse every status request that presents the real one.
        const size_t room = sizeof(status_record_t::secure_cookie) - 1;
        // The room leaves one byte for the closing null, so a cookie of exactly that length is
        // accepted and one byte more is refused.
        if (std::strlen(cookie) > room) {
            throw error(class_user, rep_none, sys_stable, supp_maybe)
                << "The status cookie in VELOCAMP_STATUS_COOKIE is longer than the status record holds ("
                << room << " bytes).";
        }
        statusCookie = cookie;
    }
}

// Just these four spellings count: "Yes", "true", "1" and an empty value throw.
bool Options::parseBool(const std::string& key, const std::string& value) {
    if (value == "yes" || value == "YES") return true;
    if (value == "no" || value == "NO") return false;
    throw error(class_user, rep_none, sys_stable, supp_maybe) << message_format("err_bool_val") % value % key;
}

bool Options::parseRcLine(std::istream& in, std::string& key, std::string& value) {
    return parseSettingLine(in, key, value, false);
}

// Reads the next setting, skipping blank and comment lines; false means the input has ended, and a
// malformed line throws. Each setting must fit on one line. For example, KEY = "a b"c  d # note
// gives the value a bc  d, with both inner spaces kept.
bool Options::parseSettingLine(std::istream& in, std::string& key, std::string& value, bool decodeHex) {
    key.clear();
    value.clear();

    std::string line;
    size_t pos = 0;
    for (;;) {
        if (!in) return false;
        if (!std::getline(in, line)) return false;
        pos = 0;
        while (pos < line.size() && is_space(line[pos])) ++pos;
        // From here on, pos stands on a real character of the line, which the tests below rely on.
        if (pos < line.size() && line[pos] != '#') break;
    }

    // The settings file also holds the ids of component settings, which may
    // begin with a digit or "_" and hold "-".
    const unsigned char first = static_cast<unsigned char>(line[pos]);
    if (!std::isalpha(first) && !(decodeHex && (std::isdigit(first) || first == '_'))) {
        throw error(class_user, rep_none, sys_stable, supp_maybe) << Messages::get("err_rc_param");
    }
    size_t start = pos;
    while (pos < line.size() && (std::isalnum(static_cast<unsigned char>(line[pos])) || line[pos] == '_' ||
                                 (decodeHex && line[pos] == '-'))) {
        ++pos;
    }
    // The key stops at the first character not allowed in it: "A.B = 1" gives the key "A", and the
    // "." then fails the test for the equals sign.
    key = line.substr(start, pos - start);

    while (pos < line.size() && is_space(line[pos])) ++pos;
    if (pos == line.size() || line[pos] == '#') {
        // The message quotes the line, which may hold a password, so it is masked first.
        throw error(class_user, rep_none, sys_stable, supp_maybe)
            << message_format("err_rc_line") % secrets::mask_setting_line(line);
    }
    if (line[pos] != '=') {
        throw error(class_user, rep_none, sys_stable, supp_maybe)
            << message_format("err_rc_eqsign") % secrets::mask_setting_line(line);
    }
    ++pos;
    while (pos < line.size() && is_space(line[pos])) ++pos;
    // A bare "KEY =" is an error; an empty value has to be written as KEY = "".
    if (pos == line.size() || line[pos] == '#') {
        throw error(class_user, rep_none, sys_stable, supp_maybe)
            << message_format("err_rc_value") % secrets::mask_setting_line(line);
    }

    // Words separated by runs of white space; the runs between words stay,
    // a trailing run and a comment go.
    for (;;) {
        // One word, possibly made of several quoted and bare pieces.
        bool quotedPiece = line[pos] == '"';
        for (;;) {
            if (quotedPiece) {
                ++pos;  // the opening quote
                for (;;) {
                    // Quotes must close on the line they open on; a value cannot run on to the
                    // next line.
                    if (pos >= line.size()) {
                        throw error(not_given, rep_none, sys_stable, not_given)
                            << Messages::get("err_noquote_closed");
                    }
                    char c = line[pos];
                    if (c == '"') {
                        ++pos;
                        break;
                    }
                    // A backslash is special only inside quotes; a bare piece keeps it as it is.
                    if (c == '\\') {
                        if (pos + 1 >= line.size()) {
                            throw error(not_given, rep_none, sys_stable, not_given)
                                << Messages::get("err_noquote_closed");
                        }
                        // The bound keeps both digits inside the line. "\x41" gives 4 * 16 + 1 =
                        // 65, the letter A; without two hex digits, or with decodeHex off, the
                        // backslash is just dropped and the "x" stays.
                        if (decodeHex && line[pos + 1] == 'x' && pos + 3 < line.size() &&
                            hex_digit(line[pos + 2]) >= 0 && hex_digit(line[pos + 3]) >= 0) {
                            value += static_cast<char>(hex_digit(line[pos + 2]) * 16 + hex_digit(line[pos + 3]));
                            pos += 4;
                            continue;
                        }
                        // The escaped character stands for itself: \" gives a quote, and \n gives
                        // the letter n, not a line end.
                        value += line[pos + 1];
                        pos += 2;
                        continue;
                    }
                    value += c;
                    ++pos;
                }
            } else {
                while (pos < line.size() && !is_space(line[pos]) && line[pos] != '#') value += line[pos++];
                // A "#" ends a bare piece even in the middle of a word: a#b gives "a", so a URL
                // with a fragment has to be quoted.
                if (pos < line.size() && line[pos] == '#') return true;  // comment ends the value
            }
            // A piece that directly follows a closing quote continues the word.
            if (pos >= line.size() || is_space(line[pos]) || line[pos] == '#') break;
            // Quotes open only at the start of a word or right after a closing quote: "a""b" gives
            // ab, while in a"b" the bare piece takes the quotes as ordinary characters.
            quotedPiece = line[pos] == '"';
        }

        // Remembers where the white space starts, since whether it belongs to the value is known
        // only once something other than a comment follows.
        size_t gap = pos;
        while (pos < line.size() && is_space(line[pos])) ++pos;
        if (pos >= line.size() || line[pos] == '#') return true;
        value.append(line, gap, pos - gap);
    }
}
