#ifndef QV_INSTALLERS_INSTALL_UP2DATE_H
#define QV_INSTALLERS_INSTALL_UP2DATE_H

#include <string>

#include "installers/installer.h"

// The back-end of Red Hat systems that install through up2date: nothing is
// resolved here, the packages of the selection go to up2date-nox, the
// product's update packages ("tvx-updates*", "tvx-hotfix*") in a second run
// after all others.
class InstallUp2date : public Installer {
public:
    enum selection_t { other_packages = 0, update_packages = 1 };

    InstallUp2date(Repository* repository, checked_pointer<ComponentManager> components,
                   SystemSpecificConfigurator* configurator);

    // The bootstrapper packages, then those of the components; once.
    cpkgs_t& resolveAll() override;
    // Refuses an update source that is not authenticated (unless one was
    // accepted) before anything changes. Unless systemOnly, the "prep"
    // actions first and the "post" actions last.
    void install(bool systemOnly) override;
    // Two up2date-nox runs: the other packages, then the update packages;
    // an empty part runs nothing, a failed first run stops. With systemOnly
    // the build packages are left out.
    void installPackages(cpkgs_t& packages, bool systemOnly) override;
    // Never reached: up2date installs the whole list.
    void installPackageGroup(cpkgs_t&) override {}

    // The names of the selected packages, each one shell word followed by a
    // blank. A name that up2date would take for an option is refused.
    static std::string getPackageList(const cpkgs_t& packages, selection_t selection, bool systemOnly = false);

    // "up2date-nox -- ", with "--nosig " before "--" unless the source's
    // repositories are signed.
    static std::string command();
};

#endif
