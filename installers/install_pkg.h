#ifndef QV_INSTALLERS_INSTALL_PKG_H
#define QV_INSTALLERS_INSTALL_PKG_H

#include <istream>
#include <string>

#include "common/checked_pointer"
#include "installers/installer.h"
#include "installers/ports_system.h"

class SourceManager;

// The back-end of FreeBSD systems, which install the product from the ports
// tree: the selection is resolved over the ports INDEX with the program's
// own resolver, and every port of the selection is built in turn, with the
// product's "ks-install" target when the main port offers it, else with
// portupgrade. The ports system builds a port's dependencies itself.
class InstallPkg : public Installer {
public:
    // The configurator must be the ports configurator (a PortsSystem);
    // otherwise every use of it fails with the null-pointer error.
    InstallPkg(Repository* repository, checked_pointer<ComponentManager> components,
               SystemSpecificConfigurator* configurator, SourceManager* sourceManager);
    ~InstallPkg() override;

    // The bootstrapper and component packages, extended by the resolver over
    // the ports INDEX. A resolver failure is only logged. Called once.
    cpkgs_t& resolveAll() override;
    // FreeBSD runs have no hold-list check.
    void checkPackageSet(const std::vector<std::string>&) override {}
    // Builds the ports of the checked components, bracketed by the
    // components' actions unless systemOnly.
    void install(bool systemOnly) override;
    // Builds every port of the list in order; stops at the first failure.
    void installPackages(cpkgs_t& packages, bool systemOnly) override;
    // Never reached: the ports are built one by one.
    void installPackageGroup(cpkgs_t&) override {}
    const package_database::Family* packageDatabase() const override;

    // Whether the main component's port offers the "ks-install-check" target.
    bool checkInstallTarget();
    // Reads the ports INDEX into the repository (see readIndex).
    void getPackagesFromIndex();
    // The origin with every '/' replaced by '_'.
    static std::string flattenOrigin(const std::string& origin);

    // The INDEX reader proper: every line of `in` with at least 13 '|'
    // fields whose port directory lies in `portsdir` gives the name and
    // version of field 1 a record (a build package under "kestro/", else an
    // update-source package) when the repository knows no package of that
    // name, and the newest package of each name its self-provide and one
    // requirement per word of field 12. Malformed lines and words are
    // skipped with a warning; an empty version or `portsdir` stops it.
    static void readIndex(std::istream& in, const std::string& portsdir, Repository& repository);

private:
    // The portupgrade command line of one port.
    std::string portupgradeCommand(const std::string& origin, bool installed, bool systemOnly);
    // The run's directory for portupgrade's log and results files.
    const std::string& portupgradeDir();

    checked_pointer<PortsSystem> portsConfigurator;
    SourceManager* sourceManager;  // not owned
    std::string portupgradeDir_;
};

#endif
