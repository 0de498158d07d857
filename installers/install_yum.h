#ifndef QV_INSTALLERS_INSTALL_YUM_H
#define QV_INSTALLERS_INSTALL_YUM_H

#include <set>
#include <string>

#include "installers/installer.h"

// The back-end of the systems whose package manager is yum. The yum helper
// script (written by the yum configurator) resolves the selection in its
// dry-run mode and installs it in one yum transaction; yum fetches the
// packages itself. The configurator must be a yum configurator (one that
// implements YumRepositories).
class InstallYum : public Installer {
public:
    InstallYum(Repository* repository, checked_pointer<ComponentManager> components,
               SystemSpecificConfigurator* configurator);

    // The bootstrapper packages and the components' packages, then one
    // remover per package that the dry run would remove, in name order. A
    // failed dry run prints the resolution report and throws
    // "err_pkginst_yum".
    cpkgs_t& resolveAll() override;
    // The "prep" actions, one perform run over the resolved list, the
    // "post" actions. With systemOnly, no "prep" and "post" and no build
    // packages. A failed run has run the "pkgs" rollback actions first.
    void install(bool systemOnly) override;
    // One script run in perform mode over the list (build packages left out
    // with systemOnly). A failure prints the install report and throws.
    void installPackages(cpkgs_t& packages, bool systemOnly) override;
    const package_database::Family* packageDatabase() const override;

    // The names to remove (those the removers in the list stand for) and the
    // names to install (every other package), each once. With systemOnly,
    // build packages (type 'b') are left out.
    static void splitPackageList(const cpkgs_t& packages, std::set<std::string>& install,
                                 std::set<std::string>& remove, bool systemOnly = false);
    // The script's command line for the mode ("-s" or "-p"): the
    // configurator's repositories, the mode, the log file and the names, every
    // word but the script's path quoted for the shell.
    std::string getCommand(const std::string& mode, const std::set<std::string>& install,
                           const std::set<std::string>& remove) const;
};

#endif
