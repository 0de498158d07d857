#ifndef QV_CONFIGURATORS_QZ_AGENT_CONFIGURATOR_H
#define QV_CONFIGURATORS_QZ_AGENT_CONFIGURATOR_H

#include "common/checked_pointer"
#include "components/system_specific_configurator.h"

class ComponentManager;
class Repository;
class SourceManager;

// The configurator of a run inside an Orbiscale container: the container
// management agent installs the product, so nothing on disk is prepared or
// restored. It decides whether the agent can be used, marks the components
// the node offers no template for, and answers package queries through the
// process's agent client.
class QZAgentConfigurator : public SystemSpecificConfigurator {
public:
    // The three objects are not owned. The agent is not contacted here.
    QZAgentConfigurator(Repository* repository, ComponentManager* components, SourceManager* sources);

    // Whether installation through the agent is possible; when it is, the
    // components without a template on the node become not available.
    bool isUsable();

    void reconfigure() override {}
    Installer* createInstaller(checked_pointer<ComponentManager> components) override;

protected:
    Package* queryPackage(const std::string& name) override;
    void doConfigure() override;
    void doRestore() override {}

private:
    checked_pointer<Repository> repository;
    checked_pointer<ComponentManager> components;
    checked_pointer<SourceManager> sources;
};

#endif
