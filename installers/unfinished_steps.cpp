#include "installers/unfinished_steps.h"

#include <algorithm>
#include <sstream>

#include "catalogue/build_manager.h"
#include "common/error.h"
#include "common/log.h"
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

void write(const std::string& target, const std::vector<std::string>& ids) {
    if (target.empty()) return;
    try {
        if (ids.empty()) {
            fileops::remove(path_of(target));
            return;
        }
        std::string text;
        for (const std::string& id : ids) text += id + "\n";
        fileops::write_private_file(path_of(target), text);
    } catch (const error& e) {
        Log(1) << "The releases whose last installation steps were not run are not noted: " << e.message() << "\n";
    }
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
    if (target.empty()) return ids;
    try {
        for (const std::string& line : SourceTrust::root_only_lines(path_of(target), "the unfinished installation's note"))
            if (plain_word(line) && std::find(ids.begin(), ids.end(), line) == ids.end()) ids.push_back(line);
    } catch (const error& e) {
        Log(1) << e.message() << "\n";
    }
    return ids;
}

void note(const std::string& target, const std::vector<std::string>& ids) {
    std::vector<std::string> all = releases(target);
    for (const std::string& id : ids)
        if (plain_word(id) && std::find(all.begin(), all.end(), id) == all.end()) all.push_back(id);
    Log(2) << "The last steps of the installation were not run: noted in " << path_of(target) << "\n";
    write(target, all);
}

void clear(const std::string& target, const std::vector<std::string>& ids) {
    const std::vector<std::string> before = releases(target);
    std::vector<std::string> kept;
    for (const std::string& id : before)
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) kept.push_back(id);
    if (kept.size() != before.size()) write(target, kept);
}

std::vector<std::string> pending(const std::string& target, const std::vector<std::string>& ids) {
    std::vector<std::string> found;
    for (const std::string& id : releases(target))
        if (std::find(ids.begin(), ids.end(), id) != ids.end()) found.push_back(id);
    return found;
}

bool finish(const std::string& target, Installer& installer, MicroUpdateManager& microUpdates,
            const BuildManager& catalogue, const Repository& repository, bool systemOnly) {
    const std::vector<std::string> ids = pending(target, catalogue.getSelectedReleaseIds());
    if (ids.empty()) return false;
    Log(2) << "Every package is installed, but the last steps of the stopped installation were not run: "
              "running them now\n";
    microUpdates.requireTrustedSource();
    if (!systemOnly) installer.installPost();
    microUpdates.cleanInstalledMUDB(&catalogue);
    microUpdates.installPatches(&installer, &repository);
    clear(target, ids);
    return true;
}

} // namespace unfinished_steps
