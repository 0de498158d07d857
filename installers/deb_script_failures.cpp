/*
 * Finds failed maintainer scripts in dpkg's output, keeps them in a note on disk and words the
 * refusals shown while packages are unfinished. The scan yields deb_script_failure records; a
 * failed_scripts_note holds such records with the names of the packages left, and goes through
 * text() and save() to the file and back through load() and parse(). The refusals compare the
 * packages now unfinished with the noted names to choose between failed scripts and an interrupted
 * run. The scan and parse() use the same checks on names, scripts, statuses and signals, so a
 * record the scan accepts is also accepted when read back.
 */
#include "installers/deb_script_failures.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <sstream>

#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "sources/source_sys_deb.h"
#include "system/fileops.h"
#include "system/utils.h"

namespace {

// The folder that save() creates before writing; failed_scripts_note::path repeats it in full, so
// the two must change together.
const char* const note_dir = "/var/cache/quorvance_installer";

// These are the spellings stored in deb_script_failure::script and in the note, and also keys in
// shown(); a new one must be added in both places to get the operator's wording.
bool is_script_word(const std::string& word) {
    return word == "pre-installation" || word == "post-installation" || word == "pre-removal" ||
           word == "post-removal";
}

bool is_version_word(const std::string& word) { return word == "new" || word == "old" || word == "installed"; }

// A package name as dpkg writes it (an architecture after ':' dropped), or
// empty when the word cannot be one.
std::string package_name(const std::string& word) {
    // Without a ':' the find gives npos and the whole word is kept; "libc6:amd64" becomes "libc6".
    // The characters allowed below include no tab or newline, so a name that passes cannot break
    // the note's fields or lines.
    const std::string name = word.substr(0, word.find(':'));
    if (name.empty() || name.size() > 200 || !std::isalnum(static_cast<unsigned char>(name[0]))) return std::string();
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
            return std::string();
    return name;
}

// "N" of "exit status N", 0 to 255; -1 when not such a number.
int exit_status(const std::string& word) {
    // Three digits at most keep std::stoi from overflowing: "1000" is refused here, "256" by the
    // range check below. An empty word is refused too, as stoi would throw on it.
    if (word.empty() || word.size() > 3) return -1;
    for (char c : word)
        if (c < '0' || c > '9') return -1;
    const int value = std::stoi(word);
    return value <= 255 ? value : -1;
}

// The package of "dpkg: error processing package X (--configure):" or of
// "dpkg: error processing archive /path/X_1.0-1_all.deb (--unpack):".
std::string processed_package(const std::string& line) {
    std::istringstream words(line);
    std::string dpkg, error, processing, kind, what;
    if (!(words >> dpkg >> error >> processing >> kind >> what)) return std::string();
    if (dpkg != "dpkg:" || error != "error" || processing != "processing") return std::string();
    if (kind == "package") return package_name(what);
    if (kind != "archive") return std::string();
    // Without a '/' rfind gives npos, and npos + 1 wraps to 0, so a bare file name is taken whole.
    // From "/path/X_1.0-1_all.deb" this leaves "X_1.0-1_all.deb", and the part before the first
    // '_' is the package.
    const std::string file = what.substr(what.rfind('/') + 1);
    return package_name(file.substr(0, file.find('_')));
}

// The signal of dpkg's words for it (the C library's description, which
// dpkg gives in the C locale under apt-get): its name where it has one
// here, else the words themselves when they are only letters, digits,
// blanks and "/-"; empty when they cannot be shown.
std::string signal_of(const std::string& words) {
    static const char* const names[][2] = {
        {"Hangup", "SIGHUP"},
        {"Interrupt", "SIGINT"},
        {"Quit", "SIGQUIT"},
        {"Illegal instruction", "SIGILL"},
        {"Trace/breakpoint trap", "SIGTRAP"},
        {"Aborted", "SIGABRT"},
        {"Bus error", "SIGBUS"},
        {"Floating point exception", "SIGFPE"},
        {"Killed", "SIGKILL"},
        {"User defined signal 1", "SIGUSR1"},
        {"Segmentation fault", "SIGSEGV"},
        {"User defined signal 2", "SIGUSR2"},
        {"Broken pipe", "SIGPIPE"},
        {"Alarm clock", "SIGALRM"},
        {"Terminated", "SIGTERM"},
        {"CPU time limit exceeded", "SIGXCPU"},
        {"File size limit exceeded", "SIGXFSZ"},
    };
    // The name itself is accepted beside the description, because the note stores "SIGKILL" and
    // parse() passes it through here again. Whatever this function returns comes back unchanged
    // when given to it once more.
    for (const auto& name : names)
        if (words == name[0] || words == name[1]) return name[1];
    // Words without a name in the table, such as "Real-time signal 3", go on to the note and the
    // messages as they are, hence the limits on length, outer blanks and characters.
    if (words.empty() || words.size() > 40 || words[0] == ' ' || words.back() == ' ') return std::string();
    for (char c : words)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != ' ' && c != '/' && c != '-') return std::string();
    return words;
}

// The signal of the rest of dpkg's line after "was killed by signal":
// "(Killed)", or "(Segmentation fault), core dumped"; empty when it is not
// of that shape.
std::string killed_by(const std::string& rest) {
    std::string text = rest;
    static const std::string core = ", core dumped";
    // The suffix goes first, so that the closing parenthesis is last: "(Segmentation fault), core
    // dumped" loses 13 characters, then its parentheses, and signal_of gives "SIGSEGV". Fewer than
    // three characters would leave nothing between the parentheses.
    if (text.size() > core.size() && text.compare(text.size() - core.size(), core.size(), core) == 0)
        text.resize(text.size() - core.size());
    if (text.size() < 3 || text.front() != '(' || text.back() != ')') return std::string();
    return signal_of(text.substr(1, text.size() - 2));
}

// The operator's words for dpkg's name of a script or of a package's state
// ("post-installation", "half-configured"): the message table's, dpkg's own
// for a word the table has none for.
std::string shown(const std::string& word) {
    static const char* const keys[][2] = {
        {"pre-installation", "err_deb_script_preinst"},   {"post-installation", "err_deb_script_postinst"},
        {"pre-removal", "err_deb_script_prerm"},          {"post-removal", "err_deb_script_postrm"},
        {"half-installed", "err_deb_state_half_installed"}, {"unpacked", "err_deb_state_unpacked"},
        {"half-configured", "err_deb_state_half_configured"},
    };
    for (const auto& key : keys)
        if (word == key[0]) return Messages::get(key[1]);
    return word;
}

// Keeps the order of first report. The search is linear, which suits the few failures of one run.
void add_once(std::vector<deb_script_failure>& found, const deb_script_failure& failure) {
    if (std::find(found.begin(), found.end(), failure) == found.end()) found.push_back(failure);
}

} // namespace

// Equality takes in how the script ended, so add_once keeps both records when the same script
// exits with 1 and later with 2.
bool operator==(const deb_script_failure& a, const deb_script_failure& b) {
    return a.package == b.package && a.script == b.script && a.status == b.status && a.signal == b.signal;
}

// Goes through the output line by line, trying the signal forms before the exit status forms. The
// older wording leaves out the package, which is then taken from the line directly before; a
// record without a valid package is dropped.
std::vector<deb_script_failure> deb_script_failures(const std::string& output) {
    std::vector<deb_script_failure> found;
    std::istringstream lines(output);
    // The package of the line before, when it began dpkg's report of one.
    std::string processed;
    for (std::string line; std::getline(lines, line);) {
        const std::string named = processed_package(line);
        // The name is good for one line: it is replaced on every pass, so even a blank line
        // between dpkg's error line and the script's line clears it.
        const std::string before = processed;
        processed = named;
        if (!named.empty()) continue;
        std::istringstream in(line);
        std::vector<std::string> words;
        // Fourteen words are enough to recognize the forms: the longest exit status line has 11,
        // or 13 with "dpkg: warning:" before it. The signal's own words may lie beyond that and
        // are read from the line instead.
        for (std::string word; words.size() < 14 && in >> word;) words.push_back(word);
        // dpkg reports a failed script of the version being replaced as a
        // warning ("dpkg: warning: old X package pre-removal script ...")
        // before it tries the other version's: the failure is read all the
        // same.
        size_t prefix = 0;
        // Once these two words are gone, the positions tested below are the same with and without
        // them; prefix remembers them for counting words in the untouched line.
        if (words.size() > 2 && words[0] == "dpkg:" && (words[1] == "warning:" || words[1] == "error:")) {
            words.erase(words.begin(), words.begin() + 2);
            prefix = 2;
        }
        // A script ended by a signal: the words that begin the line, then
        // dpkg's words for the signal.
        deb_script_failure killed;
        size_t begin = 0;
        // begin becomes the index of the word after "was": 7 in the newer form, 5 in the older
        // one. Zero means that the line tells of no signal.
        if (words.size() >= 8 && is_version_word(words[0]) && words[2] == "package" && is_script_word(words[3]) &&
            words[4] == "script" && words[5] == "subprocess" && words[6] == "was") {
            killed.package = package_name(words[1]);
            killed.script = words[3];
            begin = 7;
        } else if (words.size() >= 6 && words[0] == "subprocess" && is_version_word(words[1]) &&
                   is_script_word(words[2]) && words[3] == "script" && words[4] == "was") {
            killed.package = before;
            killed.script = words[2];
            begin = 5;
        }
        if (begin != 0) {
            // dpkg words SIGINT as "was interrupted" with nothing after it, so the line must end
            // there.
            if (words.size() == begin + 1 && words[begin] == "interrupted") {
                killed.signal = "SIGINT";
            } else if (words.size() > begin + 3 && words[begin] == "killed" && words[begin + 1] == "by" &&
                       words[begin + 2] == "signal") {
                // The rest of the line from the word after "signal".
                const std::string text = trim(line);
                size_t at = 0;
                // Each pass steps over one word. In the newer form without a prefix, 0 + 7 + 3 =
                // 10 words are passed, up to and including "signal"; with "dpkg: warning:" it is
                // 12. Once the text runs out, at stays npos.
                for (size_t word = 0; word < prefix + begin + 3; ++word) {
                    at = text.find_first_not_of(" \t", at);
                    at = text.find_first_of(" \t", at);
                }
                at = text.find_first_not_of(" \t", at);
                if (at != std::string::npos) killed.signal = killed_by(text.substr(at));
            }
            if (!killed.package.empty() && !killed.signal.empty()) add_once(found, killed);
            // A line of this shape is done with, even when its signal could not be read, and is
            // not tried as an exit status.
            continue;
        }
        std::string rest;
        // Passes over lines too long for an exit status report. This must follow the signal forms,
        // whose tail may be longer.
        if (words.size() > 12 || in >> rest) continue;
        deb_script_failure failure;
        // "installed X package post-installation script subprocess returned error exit status N"
        if (words.size() == 11 && is_version_word(words[0]) && words[2] == "package" && is_script_word(words[3]) &&
            words[4] == "script" && words[5] == "subprocess" && words[6] == "returned" && words[7] == "error" &&
            words[8] == "exit" && words[9] == "status") {
            failure.package = package_name(words[1]);
            failure.script = words[3];
            failure.status = exit_status(words[10]);
        } else if (words.size() == 9 && words[0] == "subprocess" && is_version_word(words[1]) &&
                   is_script_word(words[2]) && words[3] == "script" && words[4] == "returned" &&
                   words[5] == "error" && words[6] == "exit" && words[7] == "status") {
            // "subprocess installed post-installation script returned error exit status N"
            failure.package = before;
            failure.script = words[2];
            failure.status = exit_status(words[8]);
        } else {
            continue;
        }
        // A status of -1 marks a number that could not be read; 0 is accepted as reported.
        if (!failure.package.empty() && failure.status >= 0) add_once(found, failure);
    }
    return found;
}

// A signal, when present, decides the wording, and the status is then not shown.
std::string describe_script_failure(const deb_script_failure& failure) {
    const std::string script = shown(failure.script);
    if (!failure.signal.empty())
        return (message_format("err_deb_script_killed") % script % failure.package % failure.signal).str();
    return (message_format("err_deb_script_failed") % script % failure.package % std::to_string(failure.status)).str();
}

const char* const failed_scripts_note::path = "/var/cache/quorvance_installer/failed-package-scripts";

// Fields are joined by tabs without escaping, so names and signal words must hold no tab or
// newline; those that passed package_name and signal_of hold none.
std::string failed_scripts_note::text() const {
    std::string text;
    for (const deb_script_failure& failure : failures)
        text += (failure.signal.empty() ? "failed\t" : "killed\t") + failure.package + "\t" + failure.script + "\t" +
                (failure.signal.empty() ? std::to_string(failure.status) : failure.signal) + "\n";
    for (const std::string& name : left) text += "left\t" + name + "\n";
    return text;
}

// Checks the fields anew instead of relying on what text() wrote, and drops repeated entries. A
// line that fails a check is passed over and the rest still count.
failed_scripts_note failed_scripts_note::parse(const std::string& text) {
    failed_scripts_note note;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream in(line);
        // Reading up to five fields, one more than the longest line has, lets the size tests below
        // tell a line with too many fields from a proper one.
        for (std::string field; fields.size() < 5 && std::getline(in, field, '\t');) fields.push_back(field);
        if (fields.size() == 4 && fields[0] == "failed") {
            deb_script_failure failure;
            failure.package = package_name(fields[1]);
            failure.script = is_script_word(fields[2]) ? fields[2] : std::string();
            failure.status = exit_status(fields[3]);
            if (!failure.package.empty() && !failure.script.empty() && failure.status >= 0)
                add_once(note.failures, failure);
        } else if (fields.size() == 4 && fields[0] == "killed") {
            deb_script_failure failure;
            failure.package = package_name(fields[1]);
            failure.script = is_script_word(fields[2]) ? fields[2] : std::string();
            failure.signal = signal_of(fields[3]);
            if (!failure.package.empty() && !failure.script.empty() && !failure.signal.empty())
                add_once(note.failures, failure);
        } else if (fields.size() == 2 && fields[0] == "left") {
            const std::string name = package_name(fields[1]);
            if (!name.empty() && std::find(note.left.begin(), note.left.end(), name) == note.left.end())
                note.left.push_back(name);
        }
    }
    return note;
}

void failed_scripts_note::save() const {
    try {
        // The folder has to be there before the file can be written; a failure of either step ends
        // in the log line below.
        fileops::create_directory(note_dir);
        fileops::write_private_file(path, text());
    } catch (const error& e) {
        Log(1) << "Cannot note the failed package scripts in " << path << ": " << e.message();
    }
}

failed_scripts_note failed_scripts_note::load() {
    if (!fileops::present(path)) return failed_scripts_note();
    // Only the installer's own note counts: root's, and no one else's to
    // write, in folders no one else may change.
    const std::string fault = fileops::unsafe_for_root(path, false) + fileops::unsafe_above(path);
    if (!fault.empty()) {
        Log(1) << "The note of failed package scripts " << path << " is not used: " << fault << "\n";
        return failed_scripts_note();
    }
    // With O_NOFOLLOW the open fails when the path itself is a symbolic link, which counts as
    // having no note.
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return failed_scripts_note();
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read broken off by a signal is tried again; another error ends the loop, and what was
        // read until then is parsed.
        if (n < 0 && errno == EINTR) continue;
        // The size is tested before appending, so the text can pass 65536 by at most one buffer:
        // 69632 bytes in all.
        if (n <= 0 || text.size() > 65536) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return parse(text);
}

// A failed removal is logged and not thrown, so the caller goes on with the old note still in
// place.
void failed_scripts_note::forget() {
    try {
        fileops::remove(path);
    } catch (const error& e) {
        Log(1) << "Cannot remove " << path << ": " << e.message();
    }
}

std::string describe_unfinished(const std::vector<std::pair<std::string, std::string>>& unfinished) {
    std::vector<std::pair<std::string, std::string>> told;
    // Only the state is translated; a state without an entry in shown() keeps dpkg's own word.
    for (const auto& package : unfinished) told.emplace_back(package.first, shown(package.second));
    return SourceSysDeb::describeUnfinished(told);
}

// The early returns matter to unfinished_packages_refusal, which takes an empty text as "not
// explained by the note" and falls back to the interrupted wording.
std::string failed_scripts_refusal(const std::vector<std::pair<std::string, std::string>>& unfinished) {
    if (unfinished.empty()) return std::string();
    const failed_scripts_note note = failed_scripts_note::load();
    if (note.failures.empty()) return std::string();
    // One unfinished package outside the note is enough to give up the explanation; noted packages
    // that are finished by now do no harm. With "a" and "b" noted, "a" alone is explained, while
    // "a" and "c" are not.
    for (const auto& package : unfinished)
        if (std::find(note.left.begin(), note.left.end(), package.first) == note.left.end()) return std::string();
    std::string text = (message_format("err_deb_scripts_left") % describe_unfinished(unfinished)).str();
    for (const deb_script_failure& failure : note.failures) text += "\n" + describe_script_failure(failure);
    return text + "\n" + Messages::get("err_deb_scripts_remedy");
}

// Empty input gives an empty text, so a caller can take any other result as the reason to stop.
std::string unfinished_packages_refusal(const std::vector<std::pair<std::string, std::string>>& unfinished) {
    if (unfinished.empty()) return std::string();
    const std::string failed = failed_scripts_refusal(unfinished);
    if (!failed.empty()) return failed;
    return (message_format("err_deb_interrupted_left") % describe_unfinished(unfinished)).str() + "\n" +
           Messages::get("err_deb_interrupted_remedy");
}

// Recognizes a refusal by the fixed words before the "%s" of its first message. Both messages
// therefore need some words ahead of that placeholder, and the text must come from the same
// message table, in the same language.
bool tells_unfinished_packages(const std::string& text) {
    const std::string failed = Messages::get("err_deb_scripts_left");
    const std::string interrupted = Messages::get("err_deb_interrupted_left");
    const std::string openings[] = {failed.substr(0, failed.find("%s")), interrupted.substr(0, interrupted.find("%s"))};
    for (const std::string& opening : openings) {
        // An empty opening would be found at the start of every text, so it is left out.
        if (opening.empty()) continue;
        // An occurrence in the middle of a line does not count; the search goes on from the next
        // character until one stands at the start of the text or after a newline.
        for (size_t at = text.find(opening); at != std::string::npos; at = text.find(opening, at + 1))
            if (at == 0 || text[at - 1] == '\n') return true;
    }
    return false;
}
