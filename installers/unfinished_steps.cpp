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
#include "installers/installer.h"
#include "installers/micro_update_manager.h"
#include "installers/package_database.h"
#include "messages/messages.h"
#include "sources/source_trust.h"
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

namespace {

std::string path_of(const std::string& target) { return target + "/" + file_name; }

// A word of the note: printable, no blank of any kind.
using package_database::plain_word;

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

// Whether the line's packages are installed at their noted builds, as the
// package database of the tool that installed them tells.
bool in_place(const noted_t& line) {
    return package_database::family(line.rpm   ? package_database::rpm_kind
                                    : line.pkg ? package_database::pkg_kind
                                               : package_database::dpkg_kind)
        .listsInstalled(line.packages);
}

// Whether the catalogue lists the release (kept or set aside).
bool offered_by(const BuildManager& catalogue, const std::string& id) {
    if (catalogue.findRelease(id)) return true;
    for (const boost::shared_ptr<Release>& release : catalogue.droppedReleases())
        if (release->id == id) return true;
    return false;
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

// Whether the back-end's package tool leaves packages unfinished that the
// note of the failed scripts tells.
bool keeps_failed_scripts_note(const Installer& installer) {
    const package_database::Family* database = installer.packageDatabase();
    return database && database->keepsFailedScriptsNote();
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

state_t state(const std::string& target, const BuildManager* offered, bool dpkgSystem) {
    state_t found;
    const std::vector<noted_t> lines = read(target, &found.unreadable);
    const bool dpkg = dpkgSystem || std::any_of(lines.begin(), lines.end(), [](const noted_t& n) {
                          return !n.packages.empty() && !n.rpm && !n.pkg;
                      });
    const std::vector<std::pair<std::string, std::string>> unfinished =
        dpkg ? package_database::dpkg().unfinished() : std::vector<std::pair<std::string, std::string>>();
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

// What both ways of an installation's end do first: forget what an earlier
// run could not note, drop the stale lines (a catalogue the run cannot
// trust changes nothing of the note), and refuse releases whose last steps
// wait for dpkg. Whether the catalogue is trusted.
bool opened(const std::string& target, const BuildManager& catalogue) {
    unnoted().clear();
    const bool trusted = trusted_source();
    if (trusted) dropStale(target, catalogue);
    refuseBlocked(target, catalogue.getSelectedReleaseIds());
    return trusted;
}

// The last steps of the catalogue's selected releases, when they are
// pending (see end).
ended_t finish(const std::string& target, const run_t& run, bool& stepsNotRun) {
    Installer& installer = run.installer;
    MicroUpdateManager& microUpdates = run.microUpdates;
    const BuildManager& catalogue = run.catalogue;
    ComponentManager& tree = run.tree;
    const bool systemOnly = run.systemOnly;
    const bool trusted = opened(target, catalogue);
    const std::vector<std::string> ids = pending(target, catalogue.getSelectedReleaseIds());
    if (ids.empty()) return nothing_to_do;
    if (!trusted) require_trust_for(ids);
    // Pending where dpkg keeps them, dpkg lists nothing unfinished: what a
    // failed script left is finished (the operator mended it), and the note
    // of that script tells nothing more.
    if (keeps_failed_scripts_note(installer)) failed_scripts_note::forget();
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
    const std::vector<std::string> ids = catalogue.getSelectedReleaseIds();
    const bool trusted = opened(target, catalogue);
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
    const package_database::Family* database = installer.packageDatabase();
    const bool rpm = database && database->kind() == package_database::rpm_kind;
    const bool pkg = database && database->kind() == package_database::pkg_kind;
    // The note goes first, before any package tool starts: a run that ends
    // however it ends (killed outright too) once the tool has finished
    // leaves it, and the packages in place, as the package database lists
    // them, tell that the last steps are pending.
    if (trusted && database) {
        const std::vector<package_t> packages = installer.packagesToNote(systemOnly);
        if (database->notesExactBuilds() || !packages.empty()) note(target, ids, noted, packages, rpm, pkg);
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
            if (postRan || (packages_touched() && installer.packagesInPlace(systemOnly))) {
                // The packages are in place (dpkg finishes every package it
                // has): a step after them was stopped or failed, and stays.
                if (!trusted) {
                    unnoted() = Messages::get("err_steps_note_unauthenticated");
                } else if (!database || !database->notesExactBuilds()) {
                    // As the package tool lists them now: the note is
                    // pending while they stay so.
                    note(target, ids, noted, installer.packagesListed(systemOnly), rpm, pkg);
                    if (postRan) notePostRan(target, posted);
                }
                // The patches it applied are not applied again.
                if (trusted && postRan) note_patched(target, ids, microUpdates);
                stepsNotRun = isTerminated() && unnoted().empty();
                inPlace = true;
            } else if (trusted && (!database || database->unfinished().empty())) {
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
