/*
 * Resolves the selected packages for RPM systems and estimates the disk space they need. Two
 * back-ends share the resolver settings and the size calculation. InstallRPM also puts
 * bootstrapper packages first, retypes build packages of unselected components and turns a
 * resolver failure into a dependency report, and it checks after installing that the expected
 * packages are there. InstallStd goes straight from the component tree to the resolver and lets
 * errors pass to the caller.
 */
#include "installers/install_rpm.h"

#include <string>

#include "common/error.h"
#include "common/log.h"
#include "components/vc_component.h"
#include "installers/installed_check.h"
#include "installers/package_database.h"
#include "messages/messages.h"
#include "packages/package.h"
#include "packages/pkg_manager.h"
#include "system/opsys.h"
#include "system/options.h"

namespace {

PkgManager::Settings resolverSettings() {
    PkgManager::Settings settings;
    settings.mode = 1;
    settings.upgradeSystemPackages = Options::instance().upgradeSystemPackages;
    return settings;
}

// Kilobytes of the update and build packages of the result, each sum
// truncated on its own.
std::int32_t neededKilobytes(const PkgManager& resolver) {
    PkgManager::Statistics statistics;
    resolver.countStatistics(statistics);
    // Whole kilobytes are added, not bytes: 1536 bytes in each group give 1 + 1 = 2, although
    // together they make 3.
    return static_cast<std::int32_t>(statistics.os.size / 1024 + statistics.build.size / 1024);
}

} // namespace

// ------------------------------------------------------------- InstallRPM

InstallRPM::InstallRPM(Repository* repository, checked_pointer<ComponentManager> components,
                       SystemSpecificConfigurator* configurator)
    : Installer(repository, components, configurator) {}

cpkgs_t& InstallRPM::resolveAll() {
    Repository& repo = *repository;
    // With major updates disabled the component packages are taken as they are: no resolver runs,
    // no bootstrapper package is added and neededSpace is not set here.
    if (Options::instance().disableMajorUpdates) {
        components->getPackagesToInstall(resolvedList, &repo, configurator);
        return resolvedList;
    }

    repo.getFull();
    showProgressStep("searching_need_pkgs", Messages::get("searching_need_pkgs"));
    components->getBootstrapperPackagesToInstall(bootstrapperList, &repo);
    // The list must be empty on entry, or packages of an earlier call would be mixed with the
    // bootstrapper packages that have to come first.
    if (!resolvedList.empty()) throw internal_error("InstallRPM", 104);
    resolvedList.insert(resolvedList.end(), bootstrapperList.begin(), bootstrapperList.end());
    components->getPackagesToInstall(resolvedList, &repo, configurator);
    if (resolvedList.empty()) return resolvedList;

    {
        // The visitor only collects during accept(); its destructor does the retyping. The
        // enclosing block makes that happen before the requirements are resolved, so the resolver
        // already sees the new types.
        NotCheckedToUpdates retype(&repo);
        components->accept(retype);
    }

    repo.resolveRequires();
    PkgManager resolver(repo, resolvedList, resolverSettings());
    resolver.os_arch = Opsys()->arch;
    try {
        resolver.addUnresolvedToBlackList();
        resolver.findNecessaryPackages(false);
    } catch (error& e) {
        // The report is fetched here because the resolver is local and is gone once the error
        // leaves this method. Without explanations there is no report, and "(N/A)" is shown in its
        // place.
        const bool problems = !resolver.explanations.empty();
        const std::string dependencyReport = problems ? resolver.getDependencyReport() : std::string();
        if (problems) {
            // The report becomes the oldest line, so it is printed last.
            e.push_front(class_dependencies, rep_none, sys_stable, supp_need);
            // push_front() makes a new first line with the right classification, and its text is
            // then replaced by the report. As the error is caught by reference, the rethrow
            // carries these changes.
            e.lines.front() = dependencyReport;
            e.flags.insert(error::flag_no_log);
        }
        showFailureReport("Rpm failed to resolve packages:\n");
        showFailureReport("Dependency report:\n");
        showFailureReport(problems ? dependencyReport : std::string("(N/A)"));
        showFailureReport("\n");
        throw;
    }
    neededSpace = neededKilobytes(resolver);
    return resolvedList;
}

InstallRPM::NotCheckedToUpdates::NotCheckedToUpdates(Repository* repository) : repository(repository) {}

void InstallRPM::NotCheckedToUpdates::visit(VcComponent* component) {
    for (const Package* p : component->packages) {
        if (!p) continue;
        // A record listed by both a checked and an unchecked component ends up in both sets; the
        // destructor then lets the checked one win.
        allPackages.insert(p);
        if (component->isChecked()) checkedPackages.insert(p);
    }
}

InstallRPM::NotCheckedToUpdates::~NotCheckedToUpdates() {
    try {
        Repository& repo = *repository;
        // Components hold their own records, so the repository's package is found by name, version
        // and architecture. Different records can lead to the same package, which is why the kept
        // set holds the packages found and not the records.
        auto lookup = [&repo](const Package* record) {
            return repo.findPackage(record->getName(), *record->getVersion(), record->getArch().str());
        };
        // A build package that a checked component lists stays one, even
        // when an unchecked component lists it too.
        std::set<const Package*> kept;
        for (const Package* record : checkedPackages)
            if (const Package* p = lookup(record)) kept.insert(p);
        for (const Package* record : allPackages) {
            if (checkedPackages.count(record)) continue;
            Package* p = lookup(record);
            // Skips records the repository does not know, packages that are not of type 'b', and
            // packages a checked component needs through another record.
            if (!p || p->getType() != 'b' || kept.count(p)) continue;
            Log(3) << "Package " << *p << " of an unselected component becomes a thirdparty package" << "\n";
            p->setType('t');
        }
    } catch (const error& e) {
        // A destructor lets nothing out; the packages keep their types.
        Log(1) << "Warning: build packages of unselected components keep their type: " << e.message();
    }
}

void InstallRPM::installPackages(cpkgs_t& packages, bool systemOnly) {
    // Taken before the installation, which marks what it installed.
    const std::vector<const Package*> wanted = installed_check::expected(packages, systemOnly);
    Installer::installPackages(packages, systemOnly);
    // Compares with the list taken beforehand, so a base installation that returns without an
    // error is not yet taken as success.
    installed_check::require(wanted);
}

// ------------------------------------------------------------- InstallStd

InstallStd::InstallStd(Repository* repository, checked_pointer<ComponentManager> components,
                       SystemSpecificConfigurator* configurator)
    : Installer(repository, components, configurator) {}

// Unlike InstallRPM, nothing is put on the blacklist before resolving, and a resolver error leaves
// this method unchanged, with neededSpace not updated. An empty selection returns before the
// resolver is set up.
cpkgs_t& InstallStd::resolveAll() {
    Repository& repo = *repository;
    repo.getFull();
    components->getPackagesToInstall(resolvedList, &repo, configurator);
    if (resolvedList.empty()) return resolvedList;

    showProgressStep("searching_need_pkgs", Messages::get("searching_need_pkgs"));
    repo.resolveRequires();
    PkgManager resolver(repo, resolvedList, resolverSettings());
    resolver.os_arch = Opsys()->arch;
    resolver.findNecessaryPackages(false);
    neededSpace = neededKilobytes(resolver);
    return resolvedList;
}

const package_database::Family* InstallRPM::packageDatabase() const { return &package_database::rpm(); }
