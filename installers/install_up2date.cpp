#include "installers/install_up2date.h"

#include <algorithm>
#include <sstream>

#include "catalogue/products_progress.h"
#include "common/error.h"
#include "common/log.h"
#include "components/component_manager.h"
#include "installers/installed_check.h"
#include "installers/package_database.h"
#include "installers/refused_file.h"
#include "messages/messages.h"
#include "packages/package.h"
#include "sources/source_config.h"
#include "sources/source_trust.h"
#include "system/error_report.h"
#include "system/execute.h"
#include "system/progress.h"
#include "system/tool_wait.h"
#include "system/utils.h"

std::string InstallUp2date::command() { return "up2date-nox -- "; }

namespace {

bool isUpdatePackage(const std::string& name) {
    return name.compare(0, 11, "tvx-updates") == 0 || name.compare(0, 10, "tvx-hotfix") == 0;
}

// The packages of one part of the run, in the list's order.
cpkgs_t selected(const cpkgs_t& packages, InstallUp2date::selection_t selection, bool systemOnly) {
    cpkgs_t part;
    for (const Package* p : packages) {
        if (isUpdatePackage(p->getName().str()) != (selection == InstallUp2date::update_packages)) continue;
        if (systemOnly && p->getType() == 'b') continue;
        part.push_back(p);
    }
    return part;
}

// A record of the build description alone, which names a package but has
// no file to fetch.
bool fromDescription(const Package* p) { return dynamic_cast<const SourceConfig*>(p->getSource()) != nullptr; }

bool holds(const cpkgs_t& list, const Package* package) {
    for (const Package* p : list)
        if (p == package || p->getName() == package->getName()) return true;
    return false;
}

// The installation stage and its step.
void announceInstallation() {
    Progress().stage(4, 1);
    Progress().step("install", Messages::get("installling_pkgs"));
}

// A word up2date would not take for an option, nor split at a comma; one
// word, of printable bytes only (no blank, no control byte, no DEL).
void checkWord(const std::string& word, const char* what) {
    bool printable = true;
    for (unsigned char c : word) printable = printable && c > 0x20 && c != 0x7f;
    if (word.empty() || word[0] == '-' || word.find(',') != std::string::npos || !printable)
        throw error(class_repository, rep_none, sys_stable, supp_need)
            << "The " << what << " " << quote_value(word)
            << " cannot be passed to up2date: it is empty, begins with '-', holds a comma, a blank or a control "
               "byte.";
}

}  // namespace

InstallUp2date::InstallUp2date(Repository* repository, checked_pointer<ComponentManager> components,
                               SystemSpecificConfigurator* configurator)
    : Installer(repository, components, configurator) {}

cpkgs_t& InstallUp2date::resolveAll() {
    Repository* repo = repository.operator->();
    components->getBootstrapperPackagesToInstall(bootstrapperList, repo);
    if (!resolvedList.empty()) throw internal_error("InstallUp2date", 29);
    resolvedList.insert(resolvedList.end(), bootstrapperList.begin(), bootstrapperList.end());
    components->getPackagesToInstall(resolvedList, repo, configurator);
    return resolvedList;
}

std::string InstallUp2date::getPackageList(const cpkgs_t& packages, selection_t selection, bool systemOnly) {
    std::string text;
    for (const Package* p : selected(packages, selection, systemOnly)) {
        const std::string name = p->getName().str();
        if (name.empty() || name[0] == '-')
            throw error(class_repository, rep_none, sys_stable, supp_need)
                << "The package name '" << name << "' cannot be passed to up2date: it is empty or begins with '-'.";
        text += shell_quote(name) + " ";
    }
    return text;
}

std::vector<std::string> InstallUp2date::missingCapabilities(const std::string& rpmOutput) {
    static const std::string needed = " is needed by ";
    static const char* const blanks = " \t";
    std::vector<std::string> found;
    std::istringstream in(rpmOutput);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] != '\t') continue;
        const std::size_t at = line.find(needed);
        if (at == std::string::npos) continue;
        // The capability is the first word, whatever blanks follow it (a
        // version comparison may be set off by tabs as well as spaces).
        const std::string what = line.substr(0, at);
        const std::size_t from = what.find_first_not_of(blanks);
        if (from == std::string::npos) continue;
        const std::string capability = what.substr(from, what.find_first_of(blanks, from) - from);
        if (std::find(found.begin(), found.end(), capability) == found.end()) found.push_back(capability);
    }
    return found;
}

std::string InstallUp2date::solvedepsArgument(const std::vector<std::string>& capabilities) {
    std::string list;
    for (const std::string& capability : capabilities) {
        checkWord(capability, "capability");
        list += (list.empty() ? "" : ",") + capability;
    }
    return "--solvedeps=" + shell_quote(list);
}

void InstallUp2date::install(bool systemOnly) {
    SourceTrust::requireForCode(packagesFromSource);
    // The product's files are fetched before the installation starts.
    if (SourceTrust::kind() != SourceTrust::signed_index) fetch(fileRecords(resolvedList));
    announceInstallation();
    if (!systemOnly) installPrep();
    installPackages(resolvedList, systemOnly);
    if (!systemOnly) installPost();
}

void InstallUp2date::installPackages(cpkgs_t& packages, bool systemOnly) {
    // Taken before the installation, which may mark what it installed.
    const std::vector<const Package*> wanted = installed_check::expected(packages, systemOnly);
    if (ProductsProgress* progress = ProductsProgress::get_instance()) progress->set_started();
    set_packages_touched(true);
    const bool signedRepositories = SourceTrust::kind() == SourceTrust::signed_index;
    for (selection_t part : {other_packages, update_packages}) {
        if (!signedRepositories) {
            // The bootstrapper packages come again with the whole list.
            cpkgs_t group;
            for (const Package* p : selected(packages, part, systemOnly))
                if (!holds(installedFiles, p)) group.push_back(p);
            if (!group.empty()) installFiles(group);
            continue;
        }
        const std::string names = getPackageList(packages, part, systemOnly);
        if (!names.empty()) runUp2date(command() + names);
    }
    installed_check::require(wanted);
}

void InstallUp2date::runUp2date(const std::string& line) {
    // up2date waits for rpm's lock without a word: the run waits first for
    // another tool at work, naming it.
    package_locks::wait_while_busy();
    int code = 0;
    std::ostringstream output;
    try {
        try {
            code = executeCommand(line.c_str(), true, false, &output);
            // A stop that came while up2date ran ends the run here,
            // whatever up2date's status.
            checkTermination();
        } catch (error& e) {
            if (!isTerminated())
                e.push_back(class_system, rep_none, sys_stable, supp_maybe)
                    << Messages::get("err_pkginst_up2date_exec");
            throw;
        }
        refused_file::check(Messages::get("err_pkginst_up2date"));
        if (code != 0)
            throw error(class_packages, rep_none, sys_broken, supp_need) << Messages::get("err_pkginst_up2date");
    } catch (const error& e) {
        if (isTerminated()) throw;
        std::ostringstream report;
        report << "Up2data failed to install packages:" << "\n"
               << "Error: " << e.message() << "\n"
               << "Command line: " << line << "\n"
               << "Return code: " << code << "\n"
               << "Output:\n"
               << output.str() << "\n";
        ConsoleLog(-1) << report.str();
        throw;
    }
}

std::vector<std::string> InstallUp2date::missingFor(const cpkgs_t& group) {
    std::string files;
    for (const Package* p : group) files += " " + shell_quote(p->getFileName());
    std::ostringstream output;
    const std::string line = "rpm -U --test --" + files;
    // A failure of another kind (a conflict, a broken file) is for the
    // installation to report; only what is missing is read here.
    if (executeCommand(line.c_str(), false, false, &output) == 0) return {};
    return missingCapabilities(output.str());
}

cpkgs_t InstallUp2date::fileRecords(cpkgs_t packages) {
    bool loaded = false;
    for (const Package*& p : packages) {
        if (!fromDescription(p)) continue;
        if (!loaded) repository->getFull();
        loaded = true;
        const Package* found = nullptr;
        for (const Package* q : repository->findByName(p->getName()))
            if (!fromDescription(q) && q->getType() != 's' && *q->getVersion() == *p->getVersion() &&
                q->getArch() == p->getArch())
                found = q;
        if (!found) {
            Log(1) << "Package " << *p << " from inf3 file not found in build headers (hdr.gz) file." << std::endl;
            throw error(class_repository, rep_none, sys_stable, supp_need)
                << (message_format("err_misheaders") % ".inf3" % ".hdr.gz");
        }
        p = found;
    }
    return packages;
}

bool InstallUp2date::fetch(const cpkgs_t& packages) {
    cpkgs_t missing;
    for (const Package* p : packages)
        if (fetched.insert(p).second) missing.push_back(p);
    if (missing.empty()) return false;
    repository->downloadPackages(missing);
    return true;
}

void InstallUp2date::installFiles(cpkgs_t group) {
    group = fileRecords(group);
    fetch(group);
    std::vector<std::string> missing = missingFor(group);
    // What the product's repository itself offers comes from there, as
    // checked as the rest of the group; each round adds a package, so the
    // rounds end.
    for (bool added = true; added && !missing.empty();) {
        added = false;
        for (const std::string& capability : missing) {
            Package* provider = repository->findNewestProvider(capability);
            if (!provider || provider->getType() == 's' || provider->getType() == 'd' || fromDescription(provider) ||
                holds(group, provider))
                continue;
            Log(1) << "The package " << *provider << " of the update source provides " << capability
                   << ", which the product's packages need." << std::endl;
            // The download's progress is a stage of its own: the
            // installation is announced again after it.
            if (fetch(cpkgs_t{provider})) announceInstallation();
            group.push_back(provider);
            added = true;
        }
        if (added) missing = missingFor(group);
    }
    // The machine's channels, under up2date's own checks.
    if (!missing.empty()) runUp2date("up2date-nox " + solvedepsArgument(missing));
    Installer::installPackageGroup(group);
    installedFiles.insert(installedFiles.end(), group.begin(), group.end());
}

const package_database::Family* InstallUp2date::packageDatabase() const { return &package_database::rpm(); }
