#include "installers/unfinished_steps.h"

#include <algorithm>
#include <sstream>

#include "catalogue/build_manager.h"
#include "catalogue/release.h"
#include "common/error.h"
#include "common/error_flags.h"
#include "common/log.h"
#include "components/component_manager.h"
#include "components/vc_component.h"
#include "installers/deb_script_failures.h"
#include "installers/install_deb.h"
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
#include "sources/source_sys_deb.h"
#include "sources/source_trust.h"
#include "system/execute.h"
#include "system/fileops.h"
#include "system/progress.h"
#include "system/utils.h"

namespace unfinished_steps {

const char* const file_name = ".unfinished-installation";
const char* const post_ran_word = "!post-ran";
const char* const rpm_word = "!rpm";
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

std::vector<noted_t> read(const std::string& target) {
    if (target.empty()) return {};
    try {
        std::string text;
        for (const std::string& line : SourceTrust::root_only_lines(path_of(target), "the unfinished installation's note"))
            text += line + "\n";
        return parse(text);
    } catch (const error& e) {
        if (isTerminated()) throw;
        Log(1) << e.message() << "\n";
    }
    return {};
}

void write(const std::string& target, const std::vector<noted_t>& lines) {
    if (target.empty()) return;
    try {
        if (lines.empty()) {
            fileops::remove(path_of(target));
            return;
        }
        fileops::write_private_file(path_of(target), format(lines));
    } catch (const error& e) {
        Log(1) << "The releases whose last installation steps were not run are not noted: " << e.message() << "\n";
    }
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

// A last step failed with every package in place: the report says that the
// packages were installed and how to run the steps left (the same choices
// again), never that packages are missing.
void tell_steps_left(error& e) {
    if (isTerminated()) return;
    e.e_sys = not_given;
    e.flags.insert(error_flags::own_remedy);
    // A line of its own, told after the failure.
    e.push_front().lines.front() = Messages::get("install_steps_not_run");
}

} // namespace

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
        if (line.rpm) text += std::string(" ") + rpm_word;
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

bool rpmListsInstalled(const std::string& output, const std::vector<package_t>& wanted) {
    if (wanted.empty()) return false;
    const std::vector<package_t> listed = rpmListed(output);
    for (const package_t& p : wanted) {
        if (std::find(listed.begin(), listed.end(), p) != listed.end()) continue;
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

bool dpkgListsInstalled(const std::string& output, const std::vector<const Package*>& wanted) {
    return dpkgListsInstalled(output, named(wanted));
}

bool dpkgInPlace(const cpkgs_t& packages, bool systemOnly) {
    return dpkg_lists_installed(named(installed_check::expected(packages, systemOnly)));
}

bool packagesInPlace(Installer& installer, bool systemOnly) {
    const cpkgs_t& resolved = installer.getResolvedList();
    if (dynamic_cast<InstallDeb*>(&installer)) return dpkgInPlace(resolved, systemOnly);
    if (!dynamic_cast<InstallRPM*>(&installer) && !dynamic_cast<InstallYum*>(&installer) &&
        !dynamic_cast<InstallZypper*>(&installer) && !dynamic_cast<InstallUp2date*>(&installer))
        return false;
    const std::vector<const Package*> wanted = installed_check::expected(resolved, systemOnly);
    if (wanted.empty()) return false;
    try {
        installed_check::require(wanted);
        return true;
    } catch (const error& e) {
        if (isTerminated()) throw;
        Log(2) << e.message() << "\n";
        return false;
    }
}

state_t state(const std::string& target, const BuildManager* offered, bool dpkgSystem) {
    state_t found;
    const std::vector<noted_t> lines = read(target);
    const bool dpkg = dpkgSystem || std::any_of(lines.begin(), lines.end(), [](const noted_t& n) {
                          return !n.packages.empty() && !n.rpm;
                      });
    const std::vector<std::pair<std::string, std::string>> unfinished =
        dpkg ? dpkg_unfinished() : std::vector<std::pair<std::string, std::string>>();
    for (const noted_t& line : lines) {
        if (line.packages.empty() || (offered && !offered_by(*offered, line.release))) {
            // Nothing proves that its last steps are still to do: the
            // product may have been removed or upgraded past since.
            Log(2) << "The noted installation of " << line.release << " cannot be proved: it is not told\n";
            found.stale.push_back(line.release);
        } else if (line.rpm ? rpm_lists_installed(line.packages)
                            : unfinished.empty() && dpkg_lists_installed(line.packages)) {
            found.pending.push_back(line.release);
        } else if (!line.rpm && !unfinished.empty()) {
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

std::string blockedRefusal(const std::string& target, const std::vector<std::string>& ids) {
    const state_t found = state(target);
    for (const std::string& id : found.blocked)
        if (listed(ids, id)) return found.remedy;
    return std::string();
}

void refuseBlocked(const std::string& target, const std::vector<std::string>& ids) {
    const std::string refusal = blockedRefusal(target, ids);
    if (!refusal.empty()) throw error(class_packages, rep_none, sys_broken, supp_none) << refusal;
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
          const std::vector<package_t>& packages, bool rpm) {
    std::vector<noted_t> lines;
    for (const noted_t& line : read(target))
        if (!listed(ids, line.release)) lines.push_back(line);
    for (const std::string& id : ids) {
        if (!plain_word(id) || id[0] == '+' || id[0] == '!') continue;
        noted_t line;
        line.release = id;
        for (const std::string& name : components)
            if (plain_word(name) && name[0] != '+' && !listed(line.components, name)) line.components.push_back(name);
        line.packages = packages;
        line.rpm = rpm && !packages.empty();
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

void dropStale(const std::string& target, const BuildManager& catalogue) {
    const std::vector<noted_t> before = read(target);
    std::vector<noted_t> kept;
    for (const noted_t& line : before)
        if (!line.packages.empty() && offered_by(catalogue, line.release)) kept.push_back(line);
    if (kept.size() != before.size()) write(target, kept);
}

void notePostRan(const std::string& target, const std::vector<std::string>& ids) {
    std::vector<noted_t> lines = read(target);
    bool changed = false;
    for (noted_t& line : lines)
        if (listed(ids, line.release) && !line.postRan) line.postRan = changed = true;
    if (changed) write(target, lines);
}

void clear(const std::string& target, const std::vector<std::string>& ids) {
    const std::vector<noted_t> before = read(target);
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

bool finish(const std::string& target, Installer& installer, MicroUpdateManager& microUpdates,
            const BuildManager& catalogue, ComponentManager& tree, const Repository& repository, bool systemOnly) {
    dropStale(target, catalogue);
    refuseBlocked(target, catalogue.getSelectedReleaseIds());
    const std::vector<std::string> ids = pending(target, catalogue.getSelectedReleaseIds());
    if (ids.empty()) return false;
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
    // Installed, they are not checked for this run: their actions are the
    // earlier run's, so they alone are checked now.
    check_only(tree, components(target, unposted));
    microUpdates.requireTrustedSource();
    try {
        if (!systemOnly && !unposted.empty()) {
            installer.installPost();
            notePostRan(target, unposted);
        }
        check_only(tree, components(target, ids));
        microUpdates.cleanInstalledMUDB(&catalogue);
        microUpdates.installPatches(&installer, &repository);
    } catch (error& e) {
        tell_steps_left(e);
        throw;
    }
    clear(target, ids);
    return true;
}

void install(const std::string& target, Installer& installer, MicroUpdateManager& microUpdates,
             const BuildManager& catalogue, ComponentManager& tree, const Repository& repository, bool systemOnly,
             bool& stepsNotRun) {
    stepsNotRun = false;
    const std::vector<std::string> ids = catalogue.getSelectedReleaseIds();
    dropStale(target, catalogue);
    refuseBlocked(target, ids);
    const std::vector<std::string> selection = tree.getSelection();
    std::vector<noted_t> before;
    for (const noted_t& line : read(target))
        if (listed(ids, line.release)) before.push_back(line);
    // An earlier run of these releases whose last steps are pending: its
    // components' "post" actions, where they have not run, run after this
    // run's.
    std::vector<std::string> unposted;
    for (const std::string& id : pending(target, ids))
        for (const noted_t& line : before)
            if (line.release == id && !line.postRan) unposted.push_back(id);
    std::vector<std::string> earlier;
    for (const std::string& name : components(target, unposted))
        if (!listed(selection, name)) earlier.push_back(name);
    std::vector<std::string> noted = selection;
    noted.insert(noted.end(), earlier.begin(), earlier.end());
    const bool dpkg = dynamic_cast<InstallDeb*>(&installer) != nullptr;
    // Where dpkg installs the packages, the note goes first: a run killed
    // once dpkg has finished leaves it, and the packages in place tell.
    if (dpkg) note(target, ids, noted, named(installed_check::expected(installer.getResolvedList(), systemOnly)));
    bool postRan = false;
    try {
        installer.install(systemOnly);
        if (!earlier.empty() && !systemOnly) {
            check_only(tree, earlier);
            installer.installPost();
            check_only(tree, selection);
        }
        // The "post" actions have run to their end: a patch that fails or
        // is stopped from here on leaves only the patches to do.
        postRan = true;
        if (dpkg) notePostRan(target, ids);
        microUpdates.cleanInstalledMUDB(&catalogue);
        microUpdates.installPatches(&installer, &repository);
    } catch (...) {
        // A failure or a stop: what it left for the last steps is noted.
        bool inPlace = false;
        try {
            if (postRan || (packages_touched() && packagesInPlace(installer, systemOnly))) {
                // The packages are in place (dpkg finishes every package it
                // has): a step after them was stopped or failed, and stays.
                if (!dpkg) {
                    // As rpm lists them now: the note is pending while
                    // they stay so.
                    std::vector<std::string> names;
                    for (const Package* p : installed_check::expected(installer.getResolvedList(), systemOnly))
                        names.push_back(p->getName().str());
                    note(target, ids, noted, rpmInstalled(names), true);
                    if (postRan) notePostRan(target, ids);
                }
                stepsNotRun = isTerminated();
                inPlace = true;
            } else if (!dpkg || dpkg_unfinished().empty()) {
                // Nothing of this run is left for the last steps: what was
                // noted before stands.
                std::vector<noted_t> lines;
                for (const noted_t& line : read(target))
                    if (!listed(ids, line.release)) lines.push_back(line);
                lines.insert(lines.end(), before.begin(), before.end());
                write(target, lines);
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
            } catch (...) {
                // A stop tells its own end.
            }
        }
        throw;
    }
    clear(target, ids);
}

} // namespace unfinished_steps
