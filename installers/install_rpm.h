#ifndef QV_INSTALLERS_INSTALL_RPM_H
#define QV_INSTALLERS_INSTALL_RPM_H

#include <set>

#include "components/component_manager.h"
#include "installers/installer.h"

// The back-ends that choose the packages with the installer's own resolver
// and install them group by group with the base installer (rpm commands,
// librpm transactions, shell-script packages).

// For RPM-based systems whose configurator makes no back-end of its own.
// The bootstrapper packages come first in the resolved list; the build
// packages that only unchecked components list lose the preference the
// resolver gives to build packages; a resolver failure is reported on the
// console with the dependency report.
class InstallRPM : public Installer {
public:
    InstallRPM(Repository* repository, checked_pointer<ComponentManager> components,
               SystemSpecificConfigurator* configurator);

    // Once per installer: a second call is an internal error. With
    // --disable-major-updates only the checked components' install list,
    // without resolving.
    cpkgs_t& resolveAll() override;
    // Installs group by group as the base installer does; then rpm has to
    // list every package of the list installed at its version
    // (installed_check::require).
    void installPackages(cpkgs_t& packages, bool systemOnly) override;
    const package_database::Family* packageDatabase() const override;

    // Walks the component tree collecting the package records of every
    // component and of the checked ones; when it goes, every build package
    // ('b') of the repository that unchecked components list and no checked
    // component lists becomes a thirdparty package ('t').
    class NotCheckedToUpdates : public ComponentManager::Visitor {
    public:
        explicit NotCheckedToUpdates(Repository* repository);
        ~NotCheckedToUpdates() override;
        void visit(VcComponent* component) override;

    private:
        checked_pointer<Repository> repository;
        // The components' own records, compared by identity.
        std::set<const Package*> checkedPackages;
        std::set<const Package*> allPackages;
    };
};

// For products of shell-script packages.
class InstallStd : public Installer {
public:
    InstallStd(Repository* repository, checked_pointer<ComponentManager> components,
               SystemSpecificConfigurator* configurator);

    // Appends the checked components' install list and what it needs; an
    // empty install list resolves nothing. A resolver failure passes on
    // unchanged.
    cpkgs_t& resolveAll() override;
};

#endif
