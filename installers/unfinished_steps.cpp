#include "installers/unfinished_steps.h"

#include <algorithm>
#include <sstream>

#include "catalogue/build_manager.h"
#include "common/error.h"
#include "common/log.h"
#include "components/component_manager.h"
#include "components/vc_component.h"
#include "installers/install_deb.h"
#include "installers/install_rpm.h"
#include "installers/install_up2date.h"
#include "installers/install_yum.h"
#include "installers/install_zypper.h"
#include "installers/installed_check.h"
#include "installers/installer.h"
#include "installers/micro_update_manager.h"
#include "packages/deb_version.h"
#include "packages/package.h"
#include "sources/source_trust.h"
#include "system/execute.h"
#include "system/fileops.h"
#include "system/utils.h"

namespace unfinished_steps {

const char* const file_name = ".unfinished-installation";

namespace {

std::string path_of(const std::string& target) { return target + "/" + file_name; }

// A release id as the file holds it: one word.
bool plain_word(const std::string& word) {
    return !word.empty() && word.find_first_of(" \t\r\n") == std::string::npos;
}

// The note: a line a release, its id followed by the full names of the
// components the stopped run had checked.
typedef std::vector<std::vector<std::string>> lines_t;

lines_t read(const std::string& target) {
    lines_t lines;
    if (target.empty()) return lines;
    try {
        for (const std::string& text : SourceTrust::root_only_lines(path_of(target), "the unfinished installation's note")) {
            std::istringstream in(text);
            std::vector<std::string> words;
            for (std::string word; in >> word;) words.push_back(word);
            if (words.empty()) continue;
            const auto same = std::find_if(lines.begin(), lines.end(),
                                           [&](const std::vector<std::string>& line) { return line[0] == words[0]; });
            if (same == lines.end()) lines.push_back(words);
        }
    } catch (const error& e) {
        Log(1) << e.message() << "\n";
    }
    return lines;
}

void write(const std::string& target, const lines_t& lines) {
    if (target.empty()) return;
    try {
        if (lines.empty()) {
            fileops::remove(path_of(target));
            return;
        }
        std::string text;
        for (const std::vector<std::string>& line : lines) {
            for (size_t i = 0; i < line.size(); ++i) text += (i ? " " : "") + line[i];
            text += "\n";
        }
        fileops::write_private_file(path_of(target), text);
    } catch (const error& e) {
        Log(1) << "The releases whose last installation steps were not run are not noted: " << e.message() << "\n";
    }
}

bool listed(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

} // namespace

bool dpkgListsInstalled(const std::string& output, const std::vector<const Package*>& wanted) {
    for (const Package* p : wanted) {
        const std::string name = p->getName().str();
        const Version* want = p->getVersion();
        bool found = false;
        std::istringstream lines(output);
        for (std::string line; !found && std::getline(lines, line);) {
            std::istringstream words(line);
            std::string listed, version, status, more;
            if (!(words >> listed >> version >> status) || (words >> more)) continue;
            if (listed != name || status != "ii") continue;
            try {
                found = !want || want->version.empty() || DebVersion(version).compare(want) == 0;
            } catch (const error&) {
                // A version dpkg-query would not write: not the package's.
            }
        }
        if (!found) {
            Log(2) << "dpkg does not list " << name << " installed at its resolved version\n";
            return false;
        }
    }
    return true;
}

bool dpkgInPlace(const cpkgs_t& packages, bool systemOnly) {
    const std::vector<const Package*> wanted = installed_check::expected(packages, systemOnly);
    if (wanted.empty()) return false;
    std::string names;
    for (const Package* p : wanted) names += " " + shell_quote(p->getName().str());
    std::ostringstream output;
    try {
        executeCommand(("dpkg-query -W -f '${Package} ${Version} ${db:Status-Abbrev}\\n' --" + names).c_str(),
                       false, false, &output);
    } catch (const error& e) {
        Log(1) << "Cannot ask dpkg what is installed: " << e.message() << "\n";
        return false;
    }
    return dpkgListsInstalled(output.str(), wanted);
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
        Log(2) << e.message() << "\n";
        return false;
    }
}

std::vector<std::string> releases(const std::string& target) {
    std::vector<std::string> ids;
    for (const std::vector<std::string>& line : read(target)) ids.push_back(line[0]);
    return ids;
}

std::vector<std::string> components(const std::string& target, const std::vector<std::string>& ids) {
    std::vector<std::string> names;
    for (const std::vector<std::string>& line : read(target))
        if (listed(ids, line[0]))
            for (size_t i = 1; i < line.size(); ++i)
                if (!listed(names, line[i])) names.push_back(line[i]);
    return names;
}

void note(const std::string& target, const std::vector<std::string>& ids, const std::vector<std::string>& components) {
    lines_t lines;
    for (const std::vector<std::string>& line : read(target))
        if (!listed(ids, line[0])) lines.push_back(line);
    for (const std::string& id : ids) {
        if (!plain_word(id)) continue;
        std::vector<std::string> line(1, id);
        for (const std::string& name : components)
            if (plain_word(name)) line.push_back(name);
        lines.push_back(line);
    }
    Log(2) << "The last steps of the installation were not run: noted in " << path_of(target) << "\n";
    write(target, lines);
}

void clear(const std::string& target, const std::vector<std::string>& ids) {
    const lines_t before = read(target);
    lines_t kept;
    for (const std::vector<std::string>& line : before)
        if (!listed(ids, line[0])) kept.push_back(line);
    if (kept.size() != before.size()) write(target, kept);
}

std::vector<std::string> pending(const std::string& target, const std::vector<std::string>& ids) {
    std::vector<std::string> found;
    for (const std::string& id : releases(target))
        if (listed(ids, id)) found.push_back(id);
    return found;
}

bool finish(const std::string& target, Installer& installer, MicroUpdateManager& microUpdates,
            const BuildManager& catalogue, ComponentManager& tree, const Repository& repository, bool systemOnly) {
    const std::vector<std::string> ids = pending(target, catalogue.getSelectedReleaseIds());
    if (ids.empty()) return false;
    Log(2) << "Every package is installed, but the last steps of the stopped installation were not run: "
              "running them now\n";
    // Installed, they are not checked for this run: their actions are the
    // stopped run's, so they are checked again.
    struct Checker : ComponentManager::Visitor {
        std::vector<std::string> names;
        void visit(VcComponent* component) override {
            if (listed(names, component->getFullName())) component->setChecked(true);
        }
    } checker;
    checker.names = components(target, ids);
    tree.accept(checker);
    microUpdates.requireTrustedSource();
    if (!systemOnly) installer.installPost();
    microUpdates.cleanInstalledMUDB(&catalogue);
    microUpdates.installPatches(&installer, &repository);
    clear(target, ids);
    return true;
}

} // namespace unfinished_steps
