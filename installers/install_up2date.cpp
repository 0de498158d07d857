#include "installers/install_up2date.h"

#include <sstream>

#include "catalogue/products_progress.h"
#include "common/error.h"
#include "common/log.h"
#include "components/component_manager.h"
#include "installers/refused_file.h"
#include "messages/messages.h"
#include "packages/package.h"
#include "sources/source_trust.h"
#include "system/error_report.h"
#include "system/execute.h"
#include "system/progress.h"
#include "system/utils.h"

std::string InstallUp2date::command() {
    // up2date checks the packages' signatures against rpm's keyring when
    // the source's repositories are signed; others are trusted by the way
    // they are reached, or were accepted unauthenticated.
    const bool checked = SourceTrust::kind() == SourceTrust::signed_index;
    return std::string("up2date-nox ") + (checked ? "" : "--nosig ") + "-- ";
}

namespace {

bool isUpdatePackage(const std::string& name) {
    return name.compare(0, 11, "tvx-updates") == 0 || name.compare(0, 10, "tvx-hotfix") == 0;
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
    for (const Package* p : packages) {
        const std::string name = p->getName().str();
        if (isUpdatePackage(name) != (selection == update_packages)) continue;
        if (systemOnly && p->getType() == 'b') continue;
        if (name.empty() || name[0] == '-')
            throw error(class_repository, rep_none, sys_stable, supp_need)
                << "The package name '" << name << "' cannot be passed to up2date: it is empty or begins with '-'.";
        text += shell_quote(name) + " ";
    }
    return text;
}

void InstallUp2date::install(bool systemOnly) {
    SourceTrust::requireForCode(packagesFromSource);
    Progress().stage(4, 1);
    Progress().step("install", Messages::get("installling_pkgs"));
    if (!systemOnly) installPrep();
    installPackages(resolvedList, systemOnly);
    if (!systemOnly) installPost();
}

void InstallUp2date::installPackages(cpkgs_t& packages, bool systemOnly) {
    if (ProductsProgress* progress = ProductsProgress::get_instance()) progress->set_started();
    set_packages_touched(true);
    int code = 0;
    std::ostringstream output;
    std::string line;
    try {
        try {
            const std::string first = getPackageList(packages, other_packages, systemOnly);
            if (!first.empty()) {
                line = command() + first;
                code = executeCommand(line.c_str(), true, false, &output);
            }
            const std::string second = getPackageList(packages, update_packages, systemOnly);
            if (code == 0 && !second.empty()) {
                output.str("");
                line = command() + second;
                code = executeCommand(line.c_str(), true, false, &output);
            }
        } catch (error& e) {
            e.push_back(class_system, rep_none, sys_stable, supp_maybe) << Messages::get("err_pkginst_up2date_exec");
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
