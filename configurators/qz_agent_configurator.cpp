/*
 * Turns the configurator's calls into calls on the process-wide agent client, passing along the
 * repository, component manager and source manager held here. The checks in isUsable fill the
 * client's node template list, which the marking step of doConfigure needs, so isUsable has to
 * succeed first.
 */
#include "configurators/qz_agent_configurator.h"

#include <memory>

#include "catalogue/source_manager.h"
#include "components/component_manager.h"
#include "configurators/qzagent/qz_agent_client.h"
#include "installers/install_qz_agent.h"

QZAgentConfigurator::QZAgentConfigurator(Repository* repository, ComponentManager* components,
                                         SourceManager* sources)
    : repository(repository), components(components), sources(sources) {}

bool QZAgentConfigurator::isUsable() {
    QZAgentClient& client = QZAgentClient::get();
    SourceManager* sourceManager = sources.operator->();
    if (!client.checkTemplates(repository.get(), components.get(), sourceManager)) return false;
    // Runs only after the check passed: marking throws an internal error when the node list is
    // empty.
    client.markAbsentComponents(components.get(), repository.get());
    return true;
}

Package* QZAgentConfigurator::queryPackage(const std::string& name) {
    QZAgentClient& client = QZAgentClient::get();
    std::string os = sources->getOsTemplateName();
    return client.getInfo(name, os);
}

void QZAgentConfigurator::doConfigure() {
    QZAgentClient::get().markAbsentComponents(components.get(), repository.get());
}

Installer* QZAgentConfigurator::createInstaller(checked_pointer<ComponentManager> tree) {
    return new InstallQZAgent(repository.operator->(), tree, this);
}
