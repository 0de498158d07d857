#ifndef QV_INSTALLERS_INSTALL_ZYPPER_H
#define QV_INSTALLERS_INSTALL_ZYPPER_H

#include <string>

#include "common/tinybind.h"
#include "installers/installer.h"

// The back-end of SUSE systems: zypper refreshes the product's repositories
// the zypper configurator registered, resolves (a dry run with XML output
// whose installation summary becomes the resolved list) and installs (one
// run over the resolved list) from them; rpm then has to list every package
// of the list installed at its version. A stop of the run reaches zypper,
// and the run ends with the stop once zypper has ended.
class InstallZypper : public Installer {
public:
    InstallZypper(Repository* repository, checked_pointer<ComponentManager> components,
                  SystemSpecificConfigurator* configurator);

    // The bootstrapper and component packages, then what zypper's dry run
    // adds: packages to install, upgrade, downgrade or reinstall as new
    // records, packages to remove as removal requests.
    cpkgs_t& resolveAll() override;
    // Refuses an update source that is not authenticated (unless one was
    // accepted) before anything changes. Unless systemOnly, the "prep" actions first and the "post" actions
    // last; one zypper run with the components' removals between them.
    void install(bool systemOnly) override;
    // One zypper run over the list, without the components' removals.
    void installPackages(cpkgs_t& packages, bool systemOnly) override;
    // Never reached: zypper installs the whole list in one run.
    void installPackageGroup(cpkgs_t&) override {}
    const package_database::Family* packageDatabase() const override;

    // One zypper installation run. With systemOnly the build packages are
    // left out; nothing runs when no package argument remains. After a
    // successful run every package of the list to install must be
    // installed at its version (installed_check::require).
    void installWithZypper(cpkgs_t& packages, bool withRemovals, bool systemOnly = false);
    // The package arguments, each one shell word followed by a blank: a
    // remover as "-" and the name it removes, any other package by name
    // (build packages not with systemOnly), then with withRemovals "-" and
    // each name the checked components want removed. A name that zypper
    // would take for an option is refused before anything runs.
    std::string getPackageList(const cpkgs_t& packages, bool withRemovals, bool systemOnly = false);
    // Adds the `solvable` entries of type "package" of one group of the
    // installation summary to the resolved list.
    void readSummaryGroup(const tinybind::Element& summary, const std::string& group, bool removal);
    // Reads zypper's XML answer of a dry run that ended with `status`: a
    // failed run shows zypper's messages and throws, a successful one adds
    // its installation summary to the resolved list. An answer that is not
    // a whole "stream" document throws tinybind::err.
    void readDryRunOutput(const std::string& xml, int status, const std::string& command);
    // Refreshes each of the product's repositories (those of a configurator
    // that is ZypperRepositories) on its own: zypper would skip one it
    // cannot refresh and still end with success, so a failure ends the run
    // naming the repository.
    void refreshProductRepositories();

    // "zypper ", with "--verbose " under --debug.
    static std::string commandStart();

    static const char* const dryRunOptions;
    static const char* const installOptions;
    // Followed by one repository alias.
    static const char* const refreshOptions;
};

#endif
