#include "installers/unfinished_steps.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/join.hpp>

#include "catalogue/build_manager.h"
#include "catalogue/product.h"
#include "catalogue/release.h"
#include "common/error.h"
#include "common/error_flags.h"
#include "common/log.h"
#include "common/stop.h"
#include "components/component_manager.h"
#include "components/param_manager.h"
#include "components/vc_component.h"
#include "installers/bootstrapper.h"
#include "installers/deb_script_failures.h"
#include "installers/install_deb.h"
#include "installers/install_pkg.h"
#include "installers/install_rpm.h"
#include "installers/install_up2date.h"
#include "installers/install_yum.h"
#include "installers/install_zypper.h"
#include "installers/installed_check.h"
#include "installers/installer.h"
#include "installers/micro_update_manager.h"
#include "messages/messages.h"
#include "packages/deb_version.h"
#include "packages/package.h"
#include "packages/version.h"
#include "sources/source_sys_deb.h"
#include "sources/source_trust.h"
#include "system/execute.h"
#include "system/fileops.h"
#include "system/options.h"
#include "system/progress.h"
#include "system/utils.h"

namespace unfinished_steps {

const char* const file_name = ".unfinished-installation";
const char* const post_ran_word = "!post-ran";
const char* const rpm_word = "!rpm";
const char* const pkg_word = "!pkg";
const char* const source_word = "!source=";
const char* const type_word = "!type=";
const char* const patched_word = "!patched=";
const char* const rpm_query = "rpm -q --qf '%{NAME} %{EPOCHNUM}:%{VERSION}-%{RELEASE}.%{ARCH}\\n' --";

namespace {

std::string path_of(const std::string& target) { return target + "/" + file_name; }

// A word of the note: printable, no blank of any kind.
bool plain_word(const std::string& word) {
    if (word.empty()) return false;
    for (char c : word) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (b <= ' ' || b == 0x7f) return false;
    }
    return true;
}

bool listed(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Whether the line is one the installer writes (this version or an
// earlier one): it reads back as one line that is written again word for
// word, the "!" words this version does not write (steps a later version
// notes) aside. A line made by hand in another form (doubled blanks, words
// out of their order, a package word without its version, a component
// twice) is not.
bool as_written(const std::string& line) {
    const std::vector<noted_t> parsed = parse(line + "\n");
    if (parsed.size() != 1) return false;
    const std::string written = format(parsed);
    std::vector<std::string> known;
    for (std::string::size_type at = 0; at <= line.size();) {
        std::string::size_type blank = line.find(' ', at);
        if (blank == std::string::npos) blank = line.size();
        const std::string word = line.substr(at, blank - at);
        at = blank + 1;
        if (!known.empty() && !word.empty() && word[0] == '!' &&
            written.find(" " + word + " ") == std::string::npos && written.find(" " + word + "\n") == std::string::npos)
            continue;
        known.push_back(word);
    }
    return written == boost::algorithm::join(known, " ") + "\n";
}

// Why the note cannot be read, with what to do; empty when it can (or
// is not there).
std::string unreadable_note(const std::string& path, const std::string& fault) {
    return (message_format("err_steps_note_unreadable") % path % fault % shell_quote(path)).str();
}

// The note as read, and why it cannot be read (empty when it can). A
// missing note holds nothing; the installer never leaves one empty or
// with a line cut short, nor writes a line that does not read back.
std::vector<noted_t> read(const std::string& target, std::string* fault = nullptr) {
    if (target.empty()) return {};
    const std::string path = path_of(target);
    // How the file is named where its folders or itself are unsafe.
    const std::string what = "The note of unfinished installations";
    std::string why;
    try {
        bool read_through = false;
        const std::optional<std::string> text = SourceTrust::root_only_text(path, what, &read_through);
        if (!text) return {};
        if (!read_through)
            why = Messages::get("err_steps_note_not_read_through");
        else if (text->empty())
            why = Messages::get("err_steps_note_empty");
        else if (text->back() != '\n')
            why = Messages::get("err_steps_note_cut_short");
        std::istringstream lines(*text);
        std::string line;
        for (size_t number = 1; why.empty() && std::getline(lines, line); ++number)
            if (!line.empty() && !as_written(line))
                why = (message_format("err_steps_note_bad_line") % std::to_string(number)).str();
        if (why.empty()) return parse(*text);
    } catch (const error& e) {
        if (isTerminated()) throw;
        why = trim(e.message());
        // The refusal names the file itself.
        const std::string named = what + " " + path + " cannot be used: ";
        if (starts_with(why, named)) why = why.substr(named.size());
        while (!why.empty() && why.back() == '.') why.pop_back();
    }
    Log(1) << unreadable_note(path, why) << "\n";
    if (fault) *fault = unreadable_note(path, why);
    return {};
}

// The note's lines, where it can be read: a note that cannot be read is
// never written over.
bool readable(const std::string& target, std::vector<noted_t>& lines) {
    std::string fault;
    lines = read(target, &fault);
    return fault.empty();
}

// The installation types of the run's releases (lower case), by release,
// as the command line chose them: the note keeps them with the releases.
std::map<std::string, std::string>& run_types() {
    static std::map<std::string, std::string> types;
    return types;
}

// Why the last write of the note failed; empty once one succeeded.
std::string& unnoted() {
    static std::string why;
    return why;
}

// Makes the target directory for the note where it is missing: root's,
// 0700, its parents made as any directory of the installer. The note's
// reader then takes it: every folder above the note root's and writable by
// no one else.
void make_target(const std::string& target) {
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0 && errno == ENOENT) {
        const std::string parent = fileops::dirname(target);
        if (!parent.empty() && parent != target && !fileops::is_directory(parent)) fileops::create_directory(parent);
        if (::mkdir(target.c_str(), 0700) != 0 && errno != EEXIST) {
            const int saved = errno;
            throw error(class_system, rep_none, sys_stable, supp_maybe)
                << (message_format("err_steps_note_folder") % target % std::strerror(saved)).str();
        }
    }
    const std::string unsafe = fileops::unsafe_above(path_of(target));
    if (!unsafe.empty())
        throw error(class_system, rep_none, sys_stable, supp_maybe)
            << (message_format("err_steps_note_folder_unsafe") % unsafe).str();
}

// Writes the note (removes it with its last line). A failure is logged and
// kept for the run's end, which then says that the steps are not noted.
void write(const std::string& target, const std::vector<noted_t>& lines) {
    if (target.empty()) return;
    try {
        if (lines.empty()) {
            fileops::remove(path_of(target));
            unnoted().clear();
            return;
        }
        make_target(target);
        fileops::write_private_file(path_of(target), format(lines));
        unnoted().clear();
    } catch (const error& e) {
        if (isTerminated()) throw;
        unnoted() = path_of(target) + ": " + trim(e.message());
        Log(1) << "The releases whose last installation steps were not run are not noted in " << unnoted() << "\n";
    }
}

// The run's update source as a note line names it: its normalised address.
std::string run_source() {
    return SourceTrust::root().empty() ? std::string() : SourceTrust::normalisedSource(SourceTrust::root());
}

// Whether the run's source judges the line: the line was noted from it, or
// from a source an earlier version did not name.
bool from_run_source(const noted_t& line) {
    return line.source.empty() || line.source == run_source();
}

// Whether the run's catalogue may change the note: its source is
// authenticated, or the operator accepted one that is not.
bool trusted_source() {
    return SourceTrust::authenticated() || Options::instance().allowUnauthenticated;
}

// The source's address as one word of the note: blanks, control
// characters and '%' as %-escapes.
std::string source_escaped(const std::string& source) {
    static const char hex[] = "0123456789ABCDEF";
    std::string word;
    for (char c : source) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (b <= ' ' || b == 0x7f || c == '%') {
            word += '%';
            word += hex[b >> 4];
            word += hex[b & 15];
        } else {
            word += c;
        }
    }
    return word;
}

// The packages dpkg lists as unfinished; none where dpkg cannot be asked.
std::vector<std::pair<std::string, std::string>> dpkg_unfinished() {
    try {
        return SourceSysDeb::unfinishedList();
    } catch (const error& e) {
        // A stop while dpkg is asked is the stop, not an answer.
        if (isTerminated()) throw;
        Log(1) << "Cannot ask dpkg what is unfinished: " << e.message() << "\n";
    }
    return {};
}

// Asks the package tool `what` which of the packages are installed: its
// output, or false (logged) when it could not answer. A stop while it is
// asked is the stop, not "not installed": it passes this catch of failures.
bool asked(const std::string& command, const char* what, std::string& output) {
    std::ostringstream out;
    try {
        executeCommand(command.c_str(), false, false, &out);
    } catch (const error& e) {
        Log(1) << "Cannot ask " << what << " what is installed: " << e.message() << "\n";
        return false;
    }
    output = out.str();
    return true;
}

// The packages' names as the words of a command line.
std::string name_words(const std::vector<package_t>& packages) {
    std::string words;
    for (const package_t& p : packages) words += " " + shell_quote(p.first);
    return words;
}

bool dpkg_lists_installed(const std::vector<package_t>& wanted) {
    if (wanted.empty()) return false;
    std::string output;
    if (!asked("dpkg-query -W -f '${Package} ${Version} ${db:Status-Abbrev}\\n' --" + name_words(wanted), "dpkg",
               output))
        return false;
    return dpkgListsInstalled(output, wanted);
}

bool rpm_lists_installed(const std::vector<package_t>& wanted) {
    if (wanted.empty()) return false;
    std::string output;
    if (!asked(rpm_query + name_words(wanted), "rpm", output)) return false;
    return rpmListsInstalled(output, wanted);
}

// The builds of the packages the run resolved, as the note keeps rpm's:
// "<epoch>:<version>-<release>.<arch>", the release or the architecture
// left empty where the resolved record names none (any then matches).
std::vector<package_t> rpm_builds(const std::vector<const Package*>& packages) {
    std::vector<package_t> builds;
    for (const Package* p : packages) {
        const Version* v = p->getVersion();
        if (!v || v->version.empty()) continue;
        builds.emplace_back(p->getName().str(), std::to_string(v->hasEpoch ? v->epoch : 0) + ":" + v->version + "-" +
                                                    v->release + "." + p->getArch().str());
    }
    return builds;
}

// The FreeBSD packages installed now, as pkg_info names them; none (logged)
// where it cannot be asked.
std::vector<package_t> pkg_installed() {
    std::string output;
    if (!asked("pkg_info", "pkg_info", output)) return {};
    return pkgListed(output);
}

bool pkg_lists_installed(const std::vector<package_t>& wanted) {
    if (wanted.empty()) return false;
    const std::vector<package_t> listed = pkg_installed();
    for (const package_t& p : wanted) {
        // Noted before pkg_add ran, a package has no version yet (the
        // ports name their own): its name listed is enough.
        if (std::any_of(listed.begin(), listed.end(), [&](const package_t& l) {
                return l.first == p.first && (p.second.empty() || l.second == p.second);
            }))
            continue;
        Log(2) << "pkg_info does not list " << p.first << "-" << p.second << "\n";
        return false;
    }
    return true;
}

// Whether the line's packages are installed at their noted builds, as the
// package tool that installed them tells.
bool in_place(const noted_t& line) {
    if (line.rpm) return rpm_lists_installed(line.packages);
    if (line.pkg) return pkg_lists_installed(line.packages);
    return dpkg_lists_installed(line.packages);
}

// Whether the catalogue lists the release (kept or set aside).
bool offered_by(const BuildManager& catalogue, const std::string& id) {
    if (catalogue.findRelease(id)) return true;
    for (const boost::shared_ptr<Release>& release : catalogue.droppedReleases())
        if (release->id == id) return true;
    return false;
}

std::vector<package_t> named(const std::vector<const Package*>& packages) {
    std::vector<package_t> names;
    for (const Package* p : packages) {
        const Version* version = p->getVersion();
        names.emplace_back(p->getName().str(),
                           !version || version->version.empty() ? std::string() : version->toString());
    }
    return names;
}

// The components of the tree checked as `names` says: the others
// unchecked first (a required one stays checked), then the named ones
// checked (a member of a group unchecks the group's others).
void check_only(ComponentManager& tree, const std::vector<std::string>& names) {
    struct Checker : ComponentManager::Visitor {
        const std::vector<std::string>* names = nullptr;
        bool value = false;
        void visit(VcComponent* component) override {
            if (listed(*names, component->getFullName()) != value || component->isChecked() == value) return;
            if (!value && component->isRequired()) return;
            try {
                component->setChecked(value);
            } catch (const error& e) {
                if (isTerminated()) throw;
                Log(1) << e.message() << "\n";
            }
        }
    } checker;
    checker.names = &names;
    tree.accept(checker);
    checker.value = true;
    tree.accept(checker);
}

// The sentence of last steps that were not run and could not be noted.
std::string steps_not_noted() {
    return (message_format("install_steps_not_noted") % unnoted()).str();
}

// A last step failed with every package in place: the report says that the
// packages were installed and how to run the steps left (the same choices
// again, where they are noted), never that packages are missing. The
// sentence is a line of its own after the failure's.
void tell_steps_left(error& e) {
    if (isTerminated()) return;
    e.e_sys = not_given;
    e.flags.insert(error_flags::own_remedy);
    e.push_front();
    e.lines.front() = unnoted().empty() ? Messages::get("install_steps_not_run") : steps_not_noted();
}

// A stop that came once the packages were in place: after the stop's line
// (and what the package tool had done by then), the answer says that the
// last steps were not run and how to run them, as the status query says it;
// where they could not be noted, that instead.
void tell_stop_left(run_stop& stop) {
    stop.answer() << "\n" << (unnoted().empty() ? stepsLeft(way_command_line) : steps_not_noted());
}

// The back-ends whose packages rpm's database keeps.
bool rpm_back_end(Installer& installer) {
    return dynamic_cast<InstallRPM*>(&installer) || dynamic_cast<InstallYum*>(&installer) ||
           dynamic_cast<InstallZypper*>(&installer) || dynamic_cast<InstallUp2date*>(&installer);
}

// The packages by name alone, as the note keeps FreeBSD's before pkg_add
// has named their versions.
std::vector<package_t> pkg_names(const std::vector<const Package*>& packages) {
    std::vector<package_t> names;
    for (const Package* p : packages) names.emplace_back(p->getName().str(), std::string());
    return names;
}

} // namespace

std::string stepsLeft(way_t way, bool patchesOnly) {
    if (patchesOnly)
        return Messages::get(way == way_pages ? "install_steps_patches_not_run_pages" : "install_steps_patches_not_run");
    return Messages::get(way == way_pages ? "install_steps_not_run_pages" : "install_steps_not_run");
}

std::string stepsRunning() { return Messages::get("install_steps_running"); }

std::vector<noted_t> parse(const std::string& text) {
    std::vector<noted_t> lines;
    std::string::size_type at = 0;
    while (at < text.size()) {
        std::string::size_type end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        std::vector<std::string> words;
        bool plain = true;
        for (std::string::size_type from = 0; from <= line.size();) {
            std::string::size_type blank = line.find(' ', from);
            if (blank == std::string::npos) blank = line.size();
            const std::string word = line.substr(from, blank - from);
            from = blank + 1;
            if (word.empty()) continue;
            if (!plain_word(word)) {
                plain = false;
                break;
            }
            words.push_back(word);
        }
        if (!plain || words.empty() || words[0][0] == '+' || words[0][0] == '!') continue;
        if (std::any_of(lines.begin(), lines.end(), [&](const noted_t& n) { return n.release == words[0]; })) continue;
        noted_t noted;
        noted.release = words[0];
        for (size_t i = 1; i < words.size(); ++i) {
            if (words[i][0] == '!') {
                // A step noted as run; one this version does not know is
                // skipped.
                if (words[i] == post_ran_word) noted.postRan = true;
                if (words[i] == rpm_word) noted.rpm = true;
                if (words[i] == pkg_word) noted.pkg = true;
                if (starts_with(words[i], patched_word)) {
                    const std::string name = percent_decode(words[i].substr(std::strlen(patched_word)));
                    if (!name.empty() && !listed(noted.patched, name)) noted.patched.push_back(name);
                }
                if (starts_with(words[i], type_word) && noted.type.empty())
                    noted.type = percent_decode(words[i].substr(std::strlen(type_word)));
                if (starts_with(words[i], source_word) && noted.source.empty())
                    noted.source = percent_decode(words[i].substr(std::strlen(source_word)));
                continue;
            }
            if (words[i][0] != '+') {
                if (!listed(noted.components, words[i])) noted.components.push_back(words[i]);
                continue;
            }
            const std::string::size_type equals = words[i].find('=');
            if (equals == std::string::npos || equals == 1) continue;
            noted.packages.emplace_back(words[i].substr(1, equals - 1), words[i].substr(equals + 1));
        }
        lines.push_back(noted);
    }
    return lines;
}

std::string format(const std::vector<noted_t>& lines) {
    std::string text;
    for (const noted_t& line : lines) {
        if (!plain_word(line.release) || line.release[0] == '+') continue;
        text += line.release;
        for (const std::string& name : line.components)
            if (plain_word(name) && name[0] != '+' && name[0] != '!') text += " " + name;
        for (const package_t& p : line.packages)
            if (plain_word(p.first) && p.first.find('=') == std::string::npos &&
                (p.second.empty() || plain_word(p.second)))
                text += " +" + p.first + "=" + p.second;
        if (line.postRan) text += std::string(" ") + post_ran_word;
        for (const std::string& name : line.patched)
            if (!name.empty()) text += " " + (patched_word + source_escaped(name));
        if (line.rpm) text += std::string(" ") + rpm_word;
        if (line.pkg && !line.rpm) text += std::string(" ") + pkg_word;
        if (!line.type.empty()) text += " " + (type_word + source_escaped(line.type));
        if (!line.source.empty()) text += " " + (source_word + source_escaped(line.source));
        text += "\n";
    }
    return text;
}

bool dpkgListsInstalled(const std::string& output, const std::vector<package_t>& wanted) {
    for (const package_t& p : wanted) {
        bool found = false, short_of = false;
        std::istringstream lines(output);
        for (std::string line; !short_of && std::getline(lines, line);) {
            std::istringstream words(line);
            std::string listed, version, status, more;
            if (!(words >> listed >> version >> status) || (words >> more)) continue;
            if (listed != p.first) continue;
            // Every entry dpkg lists under the name (one an architecture)
            // must be installed at the version.
            bool installed = status == "ii";
            if (installed && !p.second.empty()) {
                try {
                    const DebVersion want(p.second);
                    installed = DebVersion(version).compare(&want) == 0;
                } catch (const error&) {
                    // A version dpkg-query would not write: not the package's.
                    installed = false;
                }
            }
            if (installed)
                found = true;
            else
                short_of = true;
        }
        if (!found || short_of) {
            Log(2) << "dpkg does not list " << p.first << " installed at its resolved version\n";
            return false;
        }
    }
    return true;
}

std::vector<package_t> rpmListed(const std::string& output) {
    std::vector<package_t> found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string name, build, more;
        if (!(words >> name >> build) || (words >> more)) continue;
        // "<epoch>:<version>-<release>.<arch>", as the query writes it.
        const std::string::size_type colon = build.find(':'), dash = build.rfind('-');
        if (colon == std::string::npos || colon == 0 || dash == std::string::npos || dash < colon ||
            build.find('.', dash) == std::string::npos || !plain_word(name) || name.find('=') != std::string::npos)
            continue;
        found.emplace_back(name, build);
    }
    return found;
}

namespace {

// A build as the note keeps rpm's, in its parts: "<epoch>:<version>-<release>.<arch>".
struct rpm_build {
    std::string epoch, version, release, arch;
};

bool split_build(const std::string& build, rpm_build& parts) {
    const std::string::size_type colon = build.find(':'), dash = build.rfind('-');
    if (colon == std::string::npos || colon == 0 || dash == std::string::npos || dash < colon) return false;
    const std::string::size_type dot = build.rfind('.');
    if (dot == std::string::npos || dot < dash) return false;
    parts.epoch = build.substr(0, colon);
    parts.version = build.substr(colon + 1, dash - colon - 1);
    parts.release = build.substr(dash + 1, dot - dash - 1);
    parts.arch = build.substr(dot + 1);
    return !parts.version.empty();
}

// Whether rpm's build is the noted one: the same epoch and version, and the
// same release and architecture where the note names them, as rpm compares
// versions.
bool same_rpm_build(const std::string& noted, const std::string& listed) {
    if (noted == listed) return true;
    rpm_build want, have;
    if (!split_build(noted, want) || !split_build(listed, have)) return false;
    return want.epoch == have.epoch && Version::rpmCompare(want.version.c_str(), have.version.c_str()) == 0 &&
           (want.release.empty() || Version::rpmCompare(want.release.c_str(), have.release.c_str()) == 0) &&
           (want.arch.empty() || want.arch == have.arch);
}

} // namespace

bool rpmListsInstalled(const std::string& output, const std::vector<package_t>& wanted) {
    if (wanted.empty()) return false;
    const std::vector<package_t> listed = rpmListed(output);
    for (const package_t& p : wanted) {
        if (std::any_of(listed.begin(), listed.end(), [&](const package_t& l) {
                return l.first == p.first && same_rpm_build(p.second, l.second);
            }))
            continue;
        Log(2) << "rpm does not list " << p.first << " installed at its noted build " << p.second << "\n";
        return false;
    }
    return true;
}

std::vector<package_t> rpmInstalled(const std::vector<std::string>& names) {
    if (names.empty()) return {};
    std::string words;
    for (const std::string& name : names) words += " " + shell_quote(name);
    std::string output;
    if (!asked(rpm_query + words, "rpm", output)) return {};
    std::vector<package_t> found;
    for (const package_t& p : rpmListed(output))
        if (listed(names, p.first) && std::find(found.begin(), found.end(), p) == found.end()) found.push_back(p);
    return found;
}

std::vector<package_t> pkgListed(const std::string& output) {
    std::vector<package_t> found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        // "<name>-<version>", then blanks and the comment.
        const std::string word = line.substr(0, line.find_first_of(" \t\r"));
        const std::string::size_type dash = word.rfind('-');
        if (!plain_word(word) || dash == std::string::npos || dash == 0 || dash + 1 == word.size() ||
            word.find('=') != std::string::npos || word[0] == '+' || word[0] == '!')
            continue;
        const package_t p(word.substr(0, dash), word.substr(dash + 1));
        if (std::find(found.begin(), found.end(), p) == found.end()) found.push_back(p);
    }
    return found;
}

std::vector<package_t> pkgInstalled(const std::vector<std::string>& names) {
    std::vector<package_t> found;
    if (names.empty()) return found;
    for (const package_t& p : pkg_installed())
        if (listed(names, p.first)) found.push_back(p);
    return found;
}

bool dpkgListsInstalled(const std::string& output, const std::vector<const Package*>& wanted) {
    return dpkgListsInstalled(output, named(wanted));
}

bool dpkgInPlace(const cpkgs_t& packages, bool systemOnly) {
    return dpkg_lists_installed(named(installed_check::expected(packages, systemOnly)));
}

bool packagesInPlace(Installer& installer, bool systemOnly) {
    const cpkgs_t& resolved = installer.getResolvedList();
    if (dynamic_cast<InstallDeb*>(&installer)) return dpkgInPlace(resolved, systemOnly);
    if (dynamic_cast<InstallPkg*>(&installer)) {
        // pkg_info names the packages with the ports' own versions: every
        // package the run installs must be listed by its name.
        std::vector<std::string> names;
        for (const Package* p : installed_check::expected(resolved, systemOnly)) names.push_back(p->getName().str());
        const std::vector<package_t> found = pkgInstalled(names);
        for (const std::string& name : names)
            if (std::none_of(found.begin(), found.end(), [&](const package_t& p) { return p.first == name; })) {
                Log(2) << "pkg_info does not list " << name << "\n";
                return false;
            }
        return !names.empty();
    }
    if (!rpm_back_end(installer)) return false;
    const std::vector<const Package*> wanted = installed_check::expected(resolved, systemOnly);
    if (wanted.empty()) return false;
    // A stop while rpm is asked passes as the stop; rpm's answer that a
    // package is missing is "no", also after a stop (never the run's answer).
    try {
        installed_check::require(wanted);
        return true;
    } catch (const error& e) {
        Log(2) << e.message() << "\n";
        return false;
    }
}

state_t state(const std::string& target, const BuildManager* offered, bool dpkgSystem) {
    state_t found;
    const std::vector<noted_t> lines = read(target, &found.unreadable);
    const bool dpkg = dpkgSystem || std::any_of(lines.begin(), lines.end(), [](const noted_t& n) {
                          return !n.packages.empty() && !n.rpm && !n.pkg;
                      });
    const std::vector<std::pair<std::string, std::string>> unfinished =
        dpkg ? dpkg_unfinished() : std::vector<std::pair<std::string, std::string>>();
    for (const noted_t& line : lines) {
        if (line.packages.empty() || (offered && from_run_source(line) && !offered_by(*offered, line.release))) {
            // Nothing proves that its last steps are still to do: the
            // product may have been removed or upgraded past since.
            Log(2) << "The noted installation of " << line.release << " cannot be proved: it is not told\n";
            found.stale.push_back(line.release);
        } else if ((line.rpm || line.pkg || unfinished.empty()) && in_place(line)) {
            found.patchesOnly = (found.pending.empty() || found.patchesOnly) && line.postRan;
            found.pending.push_back(line.release);
        } else if (!line.rpm && !line.pkg && !unfinished.empty()) {
            found.blocked.push_back(line.release);
        } else {
            // The run ended before its package tool finished, or the
            // product was removed or upgraded since: the same installation
            // installs its packages anew.
            Log(2) << "The noted installation of " << line.release << " does not have its packages in place\n";
        }
    }
    if (!found.blocked.empty() || (dpkgSystem && !unfinished.empty()))
        found.remedy = unfinished_packages_refusal(unfinished);
    return found;
}

std::vector<std::string> pendingReleases(const std::string& target) { return state(target).pending; }

std::string installationType(const std::string& target, const std::string& id) {
    for (const noted_t& line : read(target))
        if (line.release == id) return line.type;
    return std::string();
}

std::string blockedRefusal(const std::string& target, const std::vector<std::string>& ids) {
    const state_t found = state(target);
    if (!found.unreadable.empty()) return found.unreadable;
    for (const std::string& id : found.blocked)
        if (listed(ids, id)) return found.remedy;
    return std::string();
}

void refuseBlocked(const std::string& target, const std::vector<std::string>& ids) {
    const state_t found = state(target);
    if (!found.unreadable.empty()) {
        // The refusal tells what to do.
        error refused(class_system, rep_none, sys_stable, supp_none);
        refused.flags.insert(error_flags::own_remedy);
        throw refused << found.unreadable;
    }
    for (const std::string& id : found.blocked)
        if (listed(ids, id)) throw error(class_packages, rep_none, sys_broken, supp_none) << found.remedy;
}

std::vector<std::string> releases(const std::string& target) {
    std::vector<std::string> ids;
    for (const noted_t& line : read(target)) ids.push_back(line.release);
    return ids;
}

std::vector<std::string> components(const std::string& target, const std::vector<std::string>& ids) {
    std::vector<std::string> names;
    for (const noted_t& line : read(target))
        if (listed(ids, line.release))
            for (const std::string& name : line.components)
                if (!listed(names, name)) names.push_back(name);
    return names;
}

void note(const std::string& target, const std::vector<std::string>& ids, const std::vector<std::string>& components,
          const std::vector<package_t>& packages, bool rpm, bool pkg) {
    std::vector<noted_t> lines;
    if (!readable(target, lines)) return;
    lines.erase(std::remove_if(lines.begin(), lines.end(), [&](const noted_t& line) { return listed(ids, line.release); }),
                lines.end());
    for (const std::string& id : ids) {
        if (!plain_word(id) || id[0] == '+' || id[0] == '!') continue;
        noted_t line;
        line.release = id;
        for (const std::string& name : components)
            if (plain_word(name) && name[0] != '+' && !listed(line.components, name)) line.components.push_back(name);
        line.packages = packages;
        line.rpm = rpm && !packages.empty();
        line.pkg = pkg && !rpm && !packages.empty();
        line.source = run_source();
        const auto type = run_types().find(id);
        if (type != run_types().end()) line.type = type->second;
        lines.push_back(line);
    }
    {
        // The installer's own book-keeping: the log file keeps it, the web
        // interface's view of the job's log leaves it out.
        const Log::OffPage internals;
        Log(2) << "The last steps of the installation are noted as not run in " << path_of(target) << "\n";
    }
    write(target, lines);
}

void makeTargetFolder(const std::string& target) {
    if (target.empty()) return;
    try {
        make_target(target);
    } catch (const error& e) {
        if (isTerminated()) throw;
        Log(1) << e.message() << "\n";
    }
}

void dropStale(const std::string& target, const BuildManager& catalogue) {
    std::vector<noted_t> before;
    if (!readable(target, before)) return;
    std::vector<noted_t> kept;
    for (const noted_t& line : before) {
        if (line.packages.empty()) {
            // An earlier version's line: nothing tells whether its steps ran.
            Log(0) << (message_format("install_steps_dropped") % line.release).str() << "\n";
            continue;
        }
        if (!from_run_source(line) || offered_by(catalogue, line.release)) kept.push_back(line);
    }
    if (kept.size() != before.size()) write(target, kept);
}

void notePostRan(const std::string& target, const std::vector<std::string>& ids) {
    std::vector<noted_t> lines;
    if (!readable(target, lines)) return;
    bool changed = false;
    for (noted_t& line : lines)
        if (listed(ids, line.release) && !line.postRan) line.postRan = changed = true;
    if (changed) write(target, lines);
}

void clear(const std::string& target, const std::vector<std::string>& ids) {
    std::vector<noted_t> before;
    if (!readable(target, before)) return;
    std::vector<noted_t> kept;
    for (const noted_t& line : before)
        if (!listed(ids, line.release)) kept.push_back(line);
    if (kept.size() != before.size()) write(target, kept);
}

std::vector<std::string> pending(const std::string& target, const std::vector<std::string>& ids) {
    std::vector<std::string> found;
    for (const std::string& id : pendingReleases(target))
        if (listed(ids, id)) found.push_back(id);
    return found;
}

namespace {

// The components of the tree (full names) with a "post" action of the
// installation.
std::vector<std::string> with_post_actions(const ComponentManager& tree) {
    struct Finder : ComponentManager::Visitor {
        std::vector<std::string> names;
        void visit(VcComponent* component) override {
            for (const auto& action : component->actions)
                if (action->sequence == Bootstrapper::seq_post && action->operation == Bootstrapper::op_install) {
                    names.push_back(component->getFullName());
                    return;
                }
        }
    } finder;
    tree.accept(finder);
    return finder.names;
}

} // namespace

to_do_t toDo(const std::string& target, const std::vector<std::string>& ids, const BuildManager* offered,
             bool dpkgSystem, const ComponentManager* tree) {
    to_do_t found;
    const state_t now = state(target, offered, dpkgSystem);
    if (!now.unreadable.empty()) {
        found.refusal = now.unreadable;
        return found;
    }
    // Where dpkg keeps the packages, any it lists unfinished refuses the
    // installation; elsewhere a noted release it blocks does.
    if (!now.remedy.empty() && (dpkgSystem || std::any_of(now.blocked.begin(), now.blocked.end(),
                                                          [&](const std::string& id) { return listed(ids, id); }))) {
        found.refusal = now.remedy;
        return found;
    }
    const std::vector<noted_t> lines = read(target);
    const std::vector<std::string> having = tree ? with_post_actions(*tree) : std::vector<std::string>();
    std::vector<std::string> parts;
    for (const std::string& id : now.pending) {
        if (!listed(ids, id)) continue;
        found.releases.push_back(id);
        for (const noted_t& line : lines) {
            if (line.release != id) continue;
            std::vector<std::string> posted = line.components;
            if (tree) {
                posted.erase(std::remove_if(posted.begin(), posted.end(),
                                            [&](const std::string& name) { return !listed(having, name); }),
                             posted.end());
            }
            if (line.postRan || posted.empty())
                parts.push_back((message_format("install_steps_patches_of") % id).str());
            else
                parts.push_back((message_format("install_steps_post_then_patches") %
                                 boost::algorithm::join(posted, ", ") % id)
                                    .str());
        }
    }
    if (!parts.empty())
        found.steps = (message_format("install_steps_to_run") % boost::algorithm::join(parts, "; ")).str();
    if (!parts.empty() && !trusted_source()) found.steps += " " + Messages::get("install_steps_unauthenticated");
    return found;
}

std::string pendingAdvice(const std::string& target, const std::vector<std::string>& ids) {
    const std::vector<std::string> left = pending(target, ids);
    if (left.empty()) return std::string();
    std::string command;
    for (const std::string& id : left) command += (command.empty() ? "" : " ") + ("--select-release-id " + id);
    return (message_format("install_steps_pending_advice") % boost::algorithm::join(left, ", ") % command).str();
}

std::string postActionsLeft(const std::string& target, const std::vector<std::string>& ids) {
    std::vector<std::string> left;
    const std::vector<std::string> now = pending(target, ids);
    for (const noted_t& line : read(target))
        if (listed(now, line.release) && !line.postRan) left.push_back(line.release);
    if (left.empty()) return std::string();
    return (message_format("install_steps_post_left") % boost::algorithm::join(left, ", ")).str();
}

namespace {

// The run's catalogue may change nothing of the note: with steps of the
// selected releases pending, the run is refused (unless an unauthenticated
// source was accepted, which is then warned about).
void require_trust_for(const std::vector<std::string>& ids) {
    if (ids.empty()) return;
    const std::string named = boost::algorithm::join(ids, ", ");
    SourceTrust::requireAuthenticated(
        "the last steps of " + named + " noted in the installer's note are neither run nor taken off it",
        "the last steps of " + named + " it describes will run and be taken off the installer's note");
}

// Tells the pending last steps that another source's installation left:
// this run's catalogue does not judge them.
void tell_other_sources(const std::string& target) {
    std::vector<noted_t> others;
    for (const noted_t& line : read(target))
        if (!from_run_source(line)) others.push_back(line);
    if (others.empty()) return;
    const std::vector<std::string> now = pendingReleases(target);
    for (const noted_t& line : others)
        if (listed(now, line.release))
            Log(0) << (message_format("install_steps_other_source") % line.release % line.source).str() << "\n";
}

} // namespace

void markStepsPending(const std::string& target, const BuildManager& catalogue, ComponentManager& tree,
                      bool check) {
    struct Marker : ComponentManager::Visitor {
        std::vector<std::string> names;
        void visit(VcComponent* component) override {
            if (listed(names, component->getFullName())) component->setStepsPending();
        }
    } marker;
    marker.names = components(target, pending(target, catalogue.getSelectedReleaseIds()));
    if (marker.names.empty()) return;
    tree.accept(marker);
    if (check) check_only(tree, marker.names);
}

namespace {

// Each noted line of `ids` judges the patches of its release by what its
// installation applied.
void judge_patches(const std::string& target, const std::vector<std::string>& ids, MicroUpdateManager& microUpdates) {
    for (const noted_t& line : read(target))
        if (listed(ids, line.release)) microUpdates.judgeByInstallation(line.release, line.patched);
}

// Notes on the lines of `ids` the patches the run applied of their
// releases: they are not applied again.
void note_patched(const std::string& target, const std::vector<std::string>& ids,
                  const MicroUpdateManager& microUpdates) {
    std::vector<noted_t> lines;
    if (!readable(target, lines)) return;
    bool changed = false;
    for (noted_t& line : lines) {
        if (!listed(ids, line.release)) continue;
        for (const std::string& name : microUpdates.appliedOf(line.release))
            if (!listed(line.patched, name)) {
                line.patched.push_back(name);
                changed = true;
            }
    }
    if (changed) write(target, lines);
}

// The last steps of the catalogue's selected releases, when they are
// pending (see end).
ended_t finish(const std::string& target, const run_t& run, bool& stepsNotRun) {
    Installer& installer = run.installer;
    MicroUpdateManager& microUpdates = run.microUpdates;
    const BuildManager& catalogue = run.catalogue;
    ComponentManager& tree = run.tree;
    const bool systemOnly = run.systemOnly;
    unnoted().clear();
    const bool trusted = trusted_source();
    if (trusted) dropStale(target, catalogue);
    refuseBlocked(target, catalogue.getSelectedReleaseIds());
    const std::vector<std::string> ids = pending(target, catalogue.getSelectedReleaseIds());
    if (ids.empty()) return nothing_to_do;
    if (!trusted) require_trust_for(ids);
    // Pending where dpkg keeps them, dpkg lists nothing unfinished: what a
    // failed script left is finished (the operator mended it), and the note
    // of that script tells nothing more.
    if (dynamic_cast<InstallDeb*>(&installer)) failed_scripts_note::forget();
    Log(2) << "Every package is installed, but the last steps of an earlier installation were not run: "
              "running them now\n";
    // The releases whose "post" actions have not run to their end.
    std::vector<std::string> unposted;
    for (const noted_t& line : read(target))
        if (listed(ids, line.release) && !line.postRan) unposted.push_back(line.release);
    // Installed, they are not checked for this run: the steps are the
    // earlier run's, so its components alone are checked now. Their
    // settings go first, as for an installation with packages.
    check_only(tree, components(target, ids));
    microUpdates.requireTrustedSource();
    if (run.settings) run.settings->exportToFiles();
    // This installation's own record decides its patches.
    judge_patches(target, ids, microUpdates);
    check_only(tree, components(target, unposted));
    Progress().lastSteps(true);
    try {
        if (!systemOnly && !unposted.empty()) {
            installer.installPost();
            notePostRan(target, unposted);
        }
        check_only(tree, components(target, ids));
        microUpdates.cleanInstalledMUDB(&catalogue);
        microUpdates.installPatches(&installer, &run.repository);
        note_patched(target, ids, microUpdates);
        // A patch of the steps left that did not apply leaves them to do.
        std::vector<std::string> left;
        for (const std::string& id : ids)
            for (const std::string& name : microUpdates.chosenOf(id))
                if (!listed(microUpdates.appliedOf(id), name)) left.push_back(name);
        if (!left.empty()) {
            error skipped(class_system, rep_none, sys_unsure, supp_maybe);
            skipped << Messages::get("err_mu_patches_left");
            for (const std::string& name : left) skipped << "\n  " << name;
            throw skipped;
        }
    } catch (error& e) {
        Progress().lastSteps(false);
        note_patched(target, ids, microUpdates);
        tell_steps_left(e);
        throw;
    } catch (run_stop& stop) {
        Progress().lastSteps(false);
        note_patched(target, ids, microUpdates);
        stepsNotRun = unnoted().empty();
        tell_stop_left(stop);
        throw;
    }
    Progress().lastSteps(false);
    if (systemOnly && !unposted.empty()) {
        // The "post" actions a system-only run skips stay to do.
        std::vector<std::string> done;
        for (const std::string& id : ids)
            if (!listed(unposted, id)) done.push_back(id);
        clear(target, done);
        return post_actions_left;
    }
    clear(target, ids);
    return steps_run;
}

// The installation of the resolved packages with its last steps (see end).
void install(const std::string& target, const run_t& run, bool& stepsNotRun) {
    Installer& installer = run.installer;
    MicroUpdateManager& microUpdates = run.microUpdates;
    const BuildManager& catalogue = run.catalogue;
    ComponentManager& tree = run.tree;
    const bool systemOnly = run.systemOnly;
    unnoted().clear();
    const std::vector<std::string> ids = catalogue.getSelectedReleaseIds();
    // A catalogue the run cannot trust changes nothing of the note.
    const bool trusted = trusted_source();
    if (trusted) dropStale(target, catalogue);
    refuseBlocked(target, ids);
    if (!trusted) require_trust_for(pending(target, ids));
    const std::vector<std::string> selection = tree.getSelection();
    // The installation type the command line chose for a release's product
    // is noted with it: only that type's command line runs its last steps.
    run_types().clear();
    for (const std::string& id : ids) {
        const boost::shared_ptr<Release> release = catalogue.findRelease(id);
        if (!release || !release->prod()) continue;
        const auto chosen = Options::instance().componentSelections.find(release->prod()->id);
        if (chosen == Options::instance().componentSelections.end() ||
            chosen->second.kind != Options::components_by_type || chosen->second.installationType.empty())
            continue;
        run_types()[id] = boost::algorithm::to_lower_copy(chosen->second.installationType);
    }
    std::vector<noted_t> before;
    for (const noted_t& line : read(target))
        if (listed(ids, line.release)) before.push_back(line);
    // An earlier run of these releases whose last steps are pending: its
    // components' "post" actions, where they have not run, run after this
    // run's (a system-only run leaves them noted).
    std::vector<std::string> unposted;
    for (const std::string& id : pending(target, ids))
        for (const noted_t& line : before)
            if (line.release == id && !line.postRan) unposted.push_back(id);
    std::vector<std::string> earlier;
    for (const std::string& name : components(target, unposted))
        if (!listed(selection, name)) earlier.push_back(name);
    std::vector<std::string> noted = selection;
    noted.insert(noted.end(), earlier.begin(), earlier.end());
    std::vector<std::string> posted;
    for (const std::string& id : ids)
        if (!systemOnly || !listed(unposted, id)) posted.push_back(id);
    const bool dpkg = dynamic_cast<InstallDeb*>(&installer) != nullptr;
    const bool pkg = dynamic_cast<InstallPkg*>(&installer) != nullptr;
    const bool rpm = rpm_back_end(installer);
    // The note goes first, before any package tool starts: a run that ends
    // however it ends (killed outright too) once the tool has finished
    // leaves it, and the packages in place, as the package database lists
    // them, tell that the last steps are pending.
    if (trusted) {
        const std::vector<const Package*> expected = installed_check::expected(installer.getResolvedList(), systemOnly);
        if (dpkg) {
            note(target, ids, noted, named(expected));
        } else if (rpm || pkg) {
            const std::vector<package_t> packages = rpm ? rpm_builds(expected) : pkg_names(expected);
            if (!packages.empty()) note(target, ids, noted, packages, rpm, pkg);
        }
    }
    // The packages are installed anew: the installation has applied none of
    // its patches yet, whatever an earlier one of the same releases did.
    for (const std::string& id : ids) microUpdates.judgeByInstallation(id, std::vector<std::string>());
    bool postRan = false;
    try {
        installer.install(systemOnly);
        Progress().lastSteps(true);
        if (!earlier.empty() && !systemOnly) {
            check_only(tree, earlier);
            installer.installPost();
            check_only(tree, selection);
        }
        // The "post" actions have run to their end: a patch that fails or
        // is stopped from here on leaves only the patches to do.
        postRan = true;
        if (trusted) notePostRan(target, posted);
        microUpdates.cleanInstalledMUDB(&catalogue);
        microUpdates.installPatches(&installer, &run.repository);
        Progress().lastSteps(false);
    } catch (...) {
        Progress().lastSteps(false);
        // A failure or a stop: what it left for the last steps is noted.
        bool inPlace = false;
        try {
            if (postRan || (packages_touched() && packagesInPlace(installer, systemOnly))) {
                // The packages are in place (dpkg finishes every package it
                // has): a step after them was stopped or failed, and stays.
                if (!trusted) {
                    unnoted() = Messages::get("err_steps_note_unauthenticated");
                } else if (!dpkg) {
                    // As the package tool lists them now: the note is
                    // pending while they stay so.
                    std::vector<std::string> names;
                    for (const Package* p : installed_check::expected(installer.getResolvedList(), systemOnly))
                        names.push_back(p->getName().str());
                    if (pkg)
                        note(target, ids, noted, pkgInstalled(names), false, true);
                    else
                        note(target, ids, noted, rpmInstalled(names), true);
                    if (postRan) notePostRan(target, posted);
                }
                // The patches it applied are not applied again.
                if (trusted && postRan) note_patched(target, ids, microUpdates);
                stepsNotRun = isTerminated() && unnoted().empty();
                inPlace = true;
            } else if (trusted && (!dpkg || dpkg_unfinished().empty())) {
                // Nothing of this run is left for the last steps: what was
                // noted before stands.
                std::vector<noted_t> lines;
                if (readable(target, lines)) {
                    lines.erase(std::remove_if(lines.begin(), lines.end(),
                                               [&](const noted_t& line) { return listed(ids, line.release); }),
                                lines.end());
                    lines.insert(lines.end(), before.begin(), before.end());
                    write(target, lines);
                }
            }
            // Else a failed script left packages for dpkg to finish: once
            // it has, the last steps are pending.
        } catch (const error&) {
            // A stop that came meanwhile is the stop; any other failure of
            // the note leaves the installation's own failure to report.
            if (isTerminated()) throw;
        }
        if (inPlace) {
            try {
                throw;
            } catch (error& e) {
                tell_steps_left(e);
            } catch (run_stop& stop) {
                tell_stop_left(stop);
            } catch (...) {
            }
        }
        throw;
    }
    if (trusted) clear(target, posted);
    tell_other_sources(target);
}

} // namespace

ended_t end(const std::string& target, const run_t& run, bool& stepsNotRun) {
    stepsNotRun = false;
    if (run.installer.getResolvedList().empty()) {
        const ended_t ended = finish(target, run, stepsNotRun);
        if (ended != nothing_to_do) return ended;
        return run.microUpdates.installPatches(&run.installer, &run.repository) ? patches_applied : nothing_to_do;
    }
    // Patches that will follow the packages are refused before them, and
    // the settings are there before any package's script and "post" action.
    run.microUpdates.requireTrustedSource();
    if (run.settings) run.settings->exportToFiles();
    install(target, run, stepsNotRun);
    return packages_installed;
}

} // namespace unfinished_steps
