/*
 * Drives an installation over a resolved package list: the source is checked, the packages are
 * downloaded, preparatory actions run, the list is installed and closing actions follow. The
 * package work runs inside a wrapper that performs rollback actions on an error or a stop before
 * passing it on. A separate check holds the list against the hold patterns and the installed
 * packages. The remaining queries put the list, mostly filtered to what must end up installed, to
 * the back-end's package database. All of this reads the resolved list, so it has to be filled
 * first.
 */
#include "installers/installer.h"

#include "catalogue/products_progress.h"
#include "common/log.h"
#include "common/stop.h"
#include "components/component_manager.h"
#include "installers/bootstrapper.h"
#include "installers/installed_check.h"
#include "installers/package_database.h"
#include "messages/messages.h"
#include "packages/dependency.h"
#include "packages/package.h"
#include "packages/version.h"
#include "sources/source_trust.h"
#include "system/progress.h"
#include "system/regex.h"

const char* const packagesFromSource = "packages and their install scripts";

void showProgressStep(const std::string& id, const std::string& text) {
    Progress().step(id, text);
    Log(0) << text << "\n";
}

Installer::Installer(Repository* repository, checked_pointer<ComponentManager> components,
                     SystemSpecificConfigurator* configurator)
    : repository(repository), components(components), configurator(configurator), neededSpace(0),
      productsProgress(nullptr) {
    Log(3) << "Installer::Installer: create ProductsProgress \n";
    productsProgress = new ProductsProgress();
}

// Defined here because the header only forward-declares ProductsProgress, and delete needs the
// complete type to run its destructor.
Installer::~Installer() { delete productsProgress; }

void Installer::install(bool systemOnly) {
    SourceTrust::requireForCode(packagesFromSource);
    repository->downloadPackages(resolvedList);
    showProgressStep("install_start", Messages::get("install_start"));
    if (!systemOnly) installPrep();
    // Only this step is wrapped: an error from installPrep or installPost leaves install without
    // the package failure actions being called here. installPackages is virtual, so a back-end's
    // own version runs under the same wrapper.
    withFailureActions([&] { installPackages(resolvedList, systemOnly); });
    if (systemOnly) return;
    installPost();
}

// Only error and run_stop trigger the failure actions; another exception, such as std::bad_alloc,
// passes without them. The bare throw hands on the original object with its full type. Should the
// failure actions throw themselves, their exception replaces the original one.
void Installer::withFailureActions(const std::function<void()>& installation) {
    // A stopped installation undoes as a failed one does.
    const auto failed = [this] {
        Log(3) << "DEBUG: Bootstrapper::performPkgsFailureActions\n";
        Bootstrapper::performPkgsFailureActions(*components);
    };
    try {
        installation();
    } catch (const error&) {
        failed();
        throw;
    } catch (const run_stop&) {
        failed();
        throw;
    }
}

void Installer::installPrep() {
    // Passing false keeps build packages in; install calls this method only when systemOnly is not
    // set.
    if (!bootstrapperList.empty()) installPackages(bootstrapperList, false);
    Log(3) << "installPrep: Perform PREP actions";
    // The actions report failure by returning false. Turning that into an error here makes install
    // end before it touches the resolved list.
    if (!Bootstrapper::performStageActions(*components, Bootstrapper::seq_prep))
        throw error(class_system, not_given, sys_unsure, supp_maybe) << Messages::get("err_prep_actions_failed");
}

void Installer::installPost() {
    Log(3) << "installPost: Perform POST actions";
    // The packages are in place: the status query tells the last steps as
    // running until the run's next stage or end.
    Progress().lastSteps(true);
    if (Bootstrapper::performStageActions(*components, Bootstrapper::seq_post)) return;
    error failed(class_system, not_given, sys_unsure, supp_maybe);
    failed << Messages::get("err_post_actions_failed");
    // The action and its exit status, on a line of their own after it.
    if (!Bootstrapper::lastFailure().empty()) {
        failed.push_front();
        failed.lines.front() = Bootstrapper::lastFailure();
    }
    throw failed;
}

bool Installer::packagesInPlace(bool systemOnly) const {
    const package_database::Family* database = packageDatabase();
    // The filter reads the record types as they are at the time of the call, so a record that has
    // meanwhile become 's' is no longer asked about. The two queries below depend on the moment of
    // the call in the same way.
    return database && database->inPlace(installed_check::expected(resolvedList, systemOnly));
}

std::vector<package_database::package_t> Installer::packagesToNote(bool systemOnly) const {
    const package_database::Family* database = packageDatabase();
    if (!database) return {};
    return database->toNote(installed_check::expected(resolvedList, systemOnly));
}

std::vector<package_database::package_t> Installer::packagesListed(bool systemOnly) const {
    const package_database::Family* database = packageDatabase();
    if (!database) return {};
    std::vector<std::string> names;
    for (const Package* p : installed_check::expected(resolvedList, systemOnly)) names.push_back(p->getName().str());
    return database->installed(names);
}

bool Installer::isKernelInResolvedList() const {
    for (const Package* p : resolvedList)
        if (p->getType() != 's' && p->providesKernel()) return true;
    return false;
}

// Each record goes through three tests in order: what it obsoletes, whether it is older than the
// installed package, and whether it replaces a held one. The first violation throws, so later
// records are not looked at.
void Installer::checkPackageSet(const std::vector<std::string>& hold) {
    Log(1) << "Check package set before installation" << "\n";
    std::vector<Regexp> held;
    for (const std::string& pattern : hold) held.push_back(Regexp(pattern.c_str(), false));

    for (const Package* p : resolvedList) {
        if (p->getType() == 's') continue;
        // A null from getObsolete ends the loop. Installing a package removes what it obsoletes,
        // hence the match against the hold list; the name is refused even when no such package is
        // installed.
        for (unsigned i = 0; const Dependency* dep = p->getObsolete(i); ++i) {
            if (!dynamic_cast<const DependencyLogical*>(dep)) continue;
            std::string name = dep->getKey();
            if (matchAny(held, name)) {
                Log(1) << "Package " << name << " cannot be removed"
                       << " because its name matches with one from holded packages regexpr list" << "\n";
                throw error(class_dependencies, rep_none, sys_stable, supp_none)
                    << boost::format(Messages::get("err_rmhold")) % name;
            }
        }
        const Package* installed = repository->getInstalledPackage(p->getName());
        if (!installed) continue;
        // With 2.0 installed, a resolved 1.9 is refused here whether the name is held or not. As
        // this test comes first, a held package offered in an older version gets the downgrade
        // error rather than the hold error.
        if (*p->getVersion() < *installed->getVersion()) {
            Log(1) << "Package " << *p << " is within installation list\nbut newer package " << *installed
                   << " is already installed in system." << "\n";
            throw error(class_dependencies, rep_none, sys_stable, supp_maybe)
                << boost::format(Messages::get("err_downgrade")) % installed->getName().str();
        }
        // With a held 2.0 installed, a resolved 2.0 passes and a 2.1 is refused.
        if (matchAny(held, installed->getName().str()) && !(*p->getVersion() == *installed->getVersion())) {
            Log(1) << "Package " << *installed << " can't be upgraded"
                   << "  because installed package " << *p << " is holded (it's name matches with hold list regexpr)."
                   << "\n";
            std::ostringstream printed;
            installed->print(printed);
            throw error(class_dependencies, rep_none, sys_stable, supp_none)
                << boost::format(Messages::get("err_hold_replace")) % printed.str();
        }
    }
}
