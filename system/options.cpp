/*
 * Gathers the installer's settings and masks secrets in the texts made from them. The record
 * starts from defaults, then takes in the rc file, the environment, the component settings and the
 * command line, in that order, before a final check; instance builds it once from the saved
 * arguments and shares it. For a restarted copy, words that carry secrets travel hex-coded in one
 * environment variable, which the copy removes and puts back among its arguments.
 * getQuotedArguments writes that variable without reading it, while passSecretArguments adds to
 * it, so a caller of both needs getQuotedArguments first.
 */
#include "system/options.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "system/saved_args.h"
#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "system/fileops.h"
#include "system/options_detail.h"
#include "system/secrets.h"
#include "system/utils.h"

const char* const Options::default_product_id = "torvi";
const char* const Options::default_source_url = "https://autoinstall.quorvance.example/";

Options* Options::instance_ = nullptr;

namespace options_detail {

std::string loggable_rc_value(const std::string& key, const std::string& value) {
    if (key == "ADDITIONAL_SOURCE") return secrets::mask_source_spec(value);
    if (secrets::looks_secret(key)) return secrets::mask;
    return secrets::mask_url_credentials(value);
}

} // namespace options_detail


Options::release_selection_t::release_selection_t(const std::string& productId, int kind)
    : productId(productId), kind(kind) {
    if (kind == release_by_id) throw QV_INTERNAL_ERROR();
}

Options::release_selection_t::release_selection_t(const std::string& productId, int kind,
                                                  const std::string& releaseId)
    : productId(productId), kind(kind), releaseId(releaseId) {}

// Defaults alone, with no outside input: instance falls back on this after a failed start.
Options::Options() : source(default_source_url) {
    setDefaults();
}

Options::Options(int argc, char** argv) : source(default_source_url) {
    setDefaults();
    try {
        readRcFile();
    } catch (error& e) {
        // The message joins the caught error itself, and the bare throw passes on that same object
        // with both.
        e.push_back(class_user, rep_none, sys_stable, supp_maybe) << Messages::get("err_rc_syntax");
        throw;
    }
    readEnvironment();
    readComponentSettings();
    // Secrets a parent installer passed through the environment instead of
    // its command line count as words of this command line, right after the
    // program name.
    std::vector<std::string> inherited = takeSecretArguments();
    if (inherited.empty() || argc <= 0 || !argv) {
        parseCommandLine(argc, argv);
    } else {
        std::vector<char*> words(argv, argv + argc);
        // Inherited words keep their order: prog -x with a and b becomes prog a b -x. The pointers
        // lead into `inherited`, which must stay unchanged until parsing is done.
        for (size_t i = 0; i < inherited.size(); ++i) words.insert(words.begin() + 1 + i, &inherited[i][0]);
        words.push_back(nullptr);
        parseCommandLine(static_cast<int>(words.size() - 1), words.data(), false, &inherited);
    }
    validate();
}

void Options::setDefaults() {
    workMode = wm_console;
    command = cmd_none;
    useTorviUpdates = true;
    checkDiskSpace = true;
    packageToolsWait = 600;
    postActionWait = 3600;
    allowSelfUpgrade = true;
    allowUnauthenticated = false;
    allowToUseUp2date = true;
    allowToUseQzAgent = true;
    openBrowser = true;
    truncateLog = false;
    separateLogs = false;
    debug = false;
    noDaemon = false;
    noClear = false;
    skipCleanup = false;
    allowKernelInstall = false;
    disableMajorUpdates = false;
    installSystemOnly = false;
    upgradeSystemPackages = false;
    showOptions = false;
    useYum = false;
    withoutSsl = false;
    reinstallPatch = false;
    userInteractionModeSet = false;
    proxy = proxy_t();
    target = get_home_dir();
    add_trailing(target, '/');
    target += "quorvance";
}

Options& Options::instance() {
    if (instance_) return *instance_;
    Options* built = nullptr;
    try {
        // saved_argc and saved_argv must be filled before the first call. instance_ is set to this
        // record only once construction has succeeded.
        built = new Options(saved_argc, saved_argv);
    } catch (...) {
        // The half-built record is gone with the failed constructor; later
        // calls get the defaults and never try again.
        instance_ = new Options();
        throw;
    }
    instance_ = built;
    return *instance_;
}

namespace {

// Whether `word` names the long option `name` (given with its leading
// dashes), in full or by a prefix that only it has, with or without an
// attached "=value". `value_pos` gets the position after "=" or npos.
bool names_option(const std::string& word, const char* name, size_t min_prefix, size_t& value_pos) {
    size_t eq = word.find('=');
    std::string head = word.substr(0, eq);
    std::string full(name);
    // For --proxy-password with a minimum of 10, "--proxy-pass=x" has a head of 12 characters and
    // value_pos 13, while "--proxy-po" is long enough but differs. value_pos is left unset when
    // the answer is false.
    if (head.size() < min_prefix || head.size() > full.size()) return false;
    if (full.compare(0, head.size(), head) != 0) return false;
    value_pos = eq == std::string::npos ? std::string::npos : eq + 1;
    return true;
}

// secret_words compares the result with its input to learn whether the text held a secret, so text
// without one must come back unchanged.
std::string masked_set_option(const std::string& text) {
    size_t eq = text.find('=');
    if (eq != std::string::npos && secrets::looks_secret(text.substr(0, eq)))
        return text.substr(0, eq + 1) + secrets::mask;
    return secrets::mask_setting_line(text);
}

// Whether the word at `i` carries a secret, and how many words (1 or 2,
// the option and its value) belong to it.
size_t secret_words(int argc, char** argv, int i) {
    const std::string word = argv[i];
    const bool has_next = i + 1 < argc && argv[i + 1];
    size_t value_pos;
    if (names_option(word, "--proxy-password", 10, value_pos))
        return value_pos != std::string::npos || !has_next ? 1 : 2;
    if (names_option(word, "--set-option", 7, value_pos)) {
        if (value_pos != std::string::npos) return masked_set_option(word.substr(value_pos)) != word.substr(value_pos);
        return has_next && masked_set_option(argv[i + 1]) != argv[i + 1] ? 2 : 0;
    }
    // An option whose separate value is a URL with credentials.
    if (starts_with(word, "--") && word.find('=') == std::string::npos && has_next &&
        secrets::mask_url_credentials(argv[i + 1]) != argv[i + 1])
        return 2;
    return secrets::mask_url_credentials(word) != word ? 1 : 0;
}

// Hex leaves no blanks in a word, so a single blank can separate words: "a b" becomes 612062. The
// unsigned char keeps bytes above 127 from giving a negative index.
std::string hex_encode(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Expects the lower-case digits of hex_encode: 61 gives 6 * 16 + 1 = 97, the letter a. An odd last
// digit is dropped.
std::string hex_decode(const std::string& text) {
    auto value = [](char c) { return c >= 'a' ? c - 'a' + 10 : c - '0'; };
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(value(text[i]) * 16 + value(text[i + 1]));
    return out;
}

// The words taken from the environment at construction; a copy started
// again from this one gets them the same way.
std::vector<std::string> inherited_secrets;

} // namespace

const char* const Options::secret_arguments_variable = "VELOCAMP_SECRET_ARGS";

std::vector<std::string> Options::takeSecretArguments() {
    std::vector<std::string> words;
    const char* value = std::getenv(secret_arguments_variable);
    if (!value) return words;
    // Copied first, because unsetenv may invalidate the pointer from getenv. Removing the variable
    // keeps the secrets from programs started before it is set again.
    std::string text(value);
    ::unsetenv(secret_arguments_variable);
    size_t start = 0;
    while (start < text.size()) {
        size_t blank = text.find(' ', start);
        if (blank == std::string::npos) blank = text.size();
        words.push_back(hex_decode(text.substr(start, blank - start)));
        start = blank + 1;
    }
    // Kept for a further restart, since the variable itself is gone by now.
    inherited_secrets = words;
    return words;
}

// Starts from the variable when it is already set, otherwise from the inherited words, so that
// these are not lost.
void Options::passSecretArguments(const std::vector<std::string>& words) {
    const char* current = std::getenv(secret_arguments_variable);
    std::string hidden;
    if (current) {
        hidden = current;
    } else {
        for (const std::string& word : inherited_secrets) hidden += hex_encode(word) + ' ';
        if (!hidden.empty()) hidden.pop_back();
    }
    for (const std::string& word : words) {
        if (!hidden.empty()) hidden += ' ';
        hidden += hex_encode(word);
    }
    if (!hidden.empty()) set_env(secret_arguments_variable, hidden);
}

// Returns the words without secrets, each quoted and followed by a blank, and sets the variable as
// a side effect. From prog --proxy-password x --debug it returns prog and --debug, while the
// option and x go into the variable.
std::string Options::getQuotedArguments() const {
    std::string result;
    std::string hidden;
    for (const std::string& word : inherited_secrets) hidden += hex_encode(word) + ' ';
    if (saved_argv) {
        for (int i = 0; i < saved_argc && saved_argv[i]; ++i) {
            size_t n = i == 0 ? 0 : secret_words(saved_argc, saved_argv, i);
            if (n == 0) {
                result += shell_quote(saved_argv[i]);
                result += ' ';
                continue;
            }
            // A secret never goes on a command line that every user can
            // read in /proc: it travels in the environment of the copy.
            for (size_t k = 0; k < n; ++k) hidden += hex_encode(saved_argv[i + k]) + ' ';
            i += static_cast<int>(n) - 1;
        }
    }
    if (!hidden.empty()) {
        hidden.pop_back();
        set_env(secret_arguments_variable, hidden);
    }
    return result;
}

std::string Options::maskedArguments(int argc, char** argv) {
    // The shortest unambiguous prefixes: "--proxy-pa" (not --proxy-port),
    // "--set-o" (not --set-user-interaction-mode), "--add-" (the only one).
    struct Secret {
        const char* name;
        size_t min_prefix;
        std::string (*mask_value)(const std::string&);
    };
    // The namespace stays reachable despite the array's name: before :: only namespaces and types
    // are looked up.
    static const Secret secrets[] = {
        {"--proxy-password", 10, [](const std::string&) { return std::string(secrets::mask); }},
        {"--set-option", 7, masked_set_option},
    };
    std::string result;
    if (!argv) return result;
    for (int i = 0; i < argc && argv[i]; ++i) {
        std::string word = argv[i];
        if (word == "--") {
            for (; i < argc && argv[i]; ++i) result += shell_quote(argv[i]) + ' ';
            break;
        }
        for (const Secret& s : secrets) {
            size_t value_pos;
            if (!names_option(word, s.name, s.min_prefix, value_pos)) continue;
            if (value_pos != std::string::npos) {
                word = word.substr(0, value_pos) + s.mask_value(word.substr(value_pos));
            } else if (i + 1 < argc && argv[i + 1]) {
                // The option goes out readable, and its masked value takes its place as the word
                // written below.
                result += shell_quote(word) + ' ';
                word = s.mask_value(argv[++i]);
            }
            break;
        }
        result += shell_quote(secrets::mask_url_credentials(word)) + ' ';
    }
    return result;
}

// Ignores the kind of selection. A selection made with an empty product id, other than by release
// id, is stored as torvi and found under that name.
bool Options::isProdIDSelected(const std::string& productId) const {
    bool selected = false;
    for (const release_selection_t& s : releaseSelections) {
        if (s.productId == productId) {
            selected = true;
            break;
        }
    }
    Log(3) << "Options::isProdIDSelected: " << productId << " " << (selected ? "true" : "false") << std::endl;
    return selected;
}

// Adds to the list without replacing earlier selections. Only release_by_id keeps `releaseId`; the
// other kinds drop it.
void Options::setReleaseSelection(int kind, const std::string& productId, const std::string& releaseId) {
    if (kind == release_by_id) {
        if (releaseId.empty()) throw QV_INTERNAL_ERROR();
        releaseSelections.push_back(release_selection_t(productId, kind, releaseId));
    } else {
        releaseSelections.push_back(
            release_selection_t(productId.empty() ? std::string(default_product_id) : productId, kind));
    }
}

void Options::setComponentSelection(const std::string& productId, int kind) {
    // operator[] creates the entry on first use. components_all is final: a later call for that
    // product throws, even with the same kind, while other kinds are replaced by the newest.
    component_selection_t& selection = componentSelections[productId];
    if (selection.kind == components_all) {
        throw error(class_user, rep_none, sys_stable, supp_maybe) << Messages::get("err_comp_sel");
    }
    selection.kind = kind;
}
