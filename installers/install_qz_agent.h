#ifndef QV_INSTALLERS_INSTALL_QZ_AGENT_H
#define QV_INSTALLERS_INSTALL_QZ_AGENT_H

#include "installers/installer.h"

// The back-end of a run inside an Orbiscale container: the container
// management agent installs the JX templates of the selection. Nothing is
// resolved here and no package tool runs; the resolved list holds one
// build package per template.
class InstallQZAgent : public Installer {
public:
    InstallQZAgent(Repository* repository, checked_pointer<ComponentManager> components,
                   SystemSpecificConfigurator* configurator);

    // Appends one record per template of the selected components (version
    // "1.0", type 'b', sorted by name); asks the agent nothing.
    cpkgs_t& resolveAll() override;
    // One install request to the agent; the flag is not consulted.
    void install(bool systemOnly) override;
    // Never reached: the agent installs everything in one request.
    void installPackages(cpkgs_t&, bool) override {}
    void installPackageGroup(cpkgs_t&) override {}
    bool patchesOwnVersionOnly() const override { return true; }
};

#endif
