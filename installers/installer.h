#ifndef QV_INSTALLERS_INSTALLER_H
#define QV_INSTALLERS_INSTALLER_H

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/checked_pointer"
#include "packages/repository.h"

class ComponentManager;
class ProductsProgress;
class SystemSpecificConfigurator;
namespace package_database {
class Family;
}

// Announces one step of the run: publishes it in the status record and
// writes its text as one line of the log at level 0 (shown on the console).
void showProgressStep(const std::string& id, const std::string& text);

// What a back-end names when it refuses the packages of an update source
// that is not authenticated: a package's scripts run as root.
extern const char* const packagesFromSource;

// Writes one piece of a failed package tool's report onto the console and
// into the transcript that the error report sends; not into the log.
void showFailureReport(const std::string& text);

// The installation back-end of one run: resolves the packages, checks them
// against the hold list and installs them, bracketed by the components'
// bootstrapper actions. Made by the configurator's createInstaller or by
// the installer factory; lives for one run, one installer at a time.
class Installer {
public:
    // The repository and the component manager are not owned and are checked
    // at each use; the configurator may be null.
    Installer(Repository* repository, checked_pointer<ComponentManager> components,
              SystemSpecificConfigurator* configurator);
    virtual ~Installer();
    Installer(const Installer&) = delete;
    Installer& operator=(const Installer&) = delete;

    // Fills the resolved list (and, where it applies, the bootstrapper
    // package list and the needed space). Called once.
    virtual cpkgs_t& resolveAll() = 0;
    // Refuses, with the first violation, a resolved list that removes a held
    // package, replaces a held installed package by another version, or
    // installs an older version than the installed one. `hold` holds
    // extended regular expressions matched anywhere in a name.
    virtual void checkPackageSet(const std::vector<std::string>& hold);
    // Refuses an update source that is not authenticated (unless one was
    // accepted) before anything changes, then downloads and installs the
    // resolved list: the bootstrapper packages
    // and "prep" actions first and the "post" actions last unless
    // systemOnly. A failure of the package work runs the "pkgs" rollback
    // actions and passes on unchanged.
    virtual void install(bool systemOnly);
    // Installs one group formed by prepareInstallStep: with "rpm -U" (or
    // "rpm -i" for kernels, "rpm -e" for a single removal), each after a
    // trial run with "--test"; a group that removes and installs at once in
    // one librpm transaction; a shell-script package with "sh". A failed
    // command is reported with its command line, status and output.
    virtual void installPackageGroup(cpkgs_t& group);
    // The bootstrapper package list, then the "prep" actions.
    virtual void installPrep();
    // Installs a package list in dependency-closed groups, one group
    // installation each; after each group the repository's picture of the
    // installed system is brought up to date. Build packages (type 'b')
    // start no group when systemOnly is set. Back-ends driven by a package
    // tool install the whole list their own way.
    virtual void installPackages(cpkgs_t& packages, bool systemOnly);
    // The "post" actions.
    virtual void installPost();

    // The family of the package database that keeps the back-end's
    // packages (dpkg's, rpm's, FreeBSD's pkg_info): what the note of the
    // last steps keeps of a run and asks. None where no such database
    // keeps them (shell-script packages, the container agent's templates).
    virtual const package_database::Family* packageDatabase() const { return nullptr; }
    // Whether the package database lists every package the installer
    // resolved (installed_check::expected) installed at its resolved build.
    // False where it cannot tell (no database, a tool that fails), and for
    // an empty list.
    bool packagesInPlace(bool systemOnly) const;
    // Those packages as the note keeps them before the package tool starts
    // (Family::toNote), and as the database lists them now
    // (Family::installed); none without a database.
    std::vector<std::pair<std::string, std::string>> packagesToNote(bool systemOnly) const;
    std::vector<std::pair<std::string, std::string>> packagesListed(bool systemOnly) const;
    // Whether a patch goes only onto the product version it was made for,
    // as the system's package database lists the product installed (the
    // container agent's: its templates are of one product version).
    virtual bool patchesOwnVersionOnly() const { return false; }

    cpkgs_t& getResolvedList() { return resolvedList; }
    // Whether a package to install (not of type 's') provides the kernel.
    bool isKernelInResolvedList() const;
    std::int32_t getNeededSpace() const { return neededSpace; }

    // Forms the next install group from the first package of `installList`
    // that is not installed: that package alone (with its twin of the same
    // name and version) when it needs nothing that is not installed, else a
    // set of packages that need each other, found with the resolver over
    // `tiny` (the resolved list and the installed packages). `installList`
    // must hold a package whose type is not 's'.
    void prepareInstallStep(cpkgs_t& installGroup, const cpkgs_t& installList, Repository& tiny);
    // Records an installed group in the repository: what it obsoletes and
    // the older installed versions of its packages leave the package list,
    // its own packages become installed ('s').
    void updateSystemRepository(const cpkgs_t& group);
    // Whether a package of the list provides the kernel.
    static bool groupHasKernel(const cpkgs_t& packages);
    // Whether the group is one that "rpm -U" cannot take and "rpm -i" must
    // install: xml-commons-apis 1.3.03 first in it, on FedoraCore 7.
    static bool needsRpmInstallFlag(const cpkgs_t& group);
    // Installs and removes the group in one librpm transaction run by a
    // forked child whose output is relayed to the log and the console.
    void installWithRpmTransaction(const cpkgs_t& group);

protected:
    // Runs the installation of the resolved list; when it fails, the
    // bootstrapper's failure actions run before the error goes on.
    void withFailureActions(const std::function<void()>& installation);

    checked_pointer<Repository> repository;
    checked_pointer<ComponentManager> components;
    SystemSpecificConfigurator* configurator;  // not owned; may be null
    cpkgs_t bootstrapperList;
    cpkgs_t resolvedList;
    std::int32_t neededSpace;
    ProductsProgress* productsProgress;  // owned
};

#endif
