/*
 * Hands the whole installation to the container agent's client. resolveAll() lets the client fill
 * the resolved list, and install() sends the client the repository and component tree, not that
 * list.
 */
#include "installers/install_qz_agent.h"

#include "catalogue/products_progress.h"
#include "common/error.h"
#include "components/component_manager.h"
#include "configurators/qzagent/qz_agent_client.h"
#include "system/progress.h"

InstallQZAgent::InstallQZAgent(Repository* repository, checked_pointer<ComponentManager> components,
                               SystemSpecificConfigurator* configurator)
    : Installer(repository, components, configurator) {}

cpkgs_t& InstallQZAgent::resolveAll() {
    QZAgentClient& client = QZAgentClient::get();
    ComponentManager* tree = components.operator->();
    Repository* repo = repository.operator->();
    client.getTemplatePackages(resolvedList, repo, tree);
    return resolvedList;
}

void InstallQZAgent::install(bool) {
    Progress().stage(4, 2);
    QZAgentClient& client = QZAgentClient::get();
    // Progress tracking is optional, so a run without an instance goes on.
    if (ProductsProgress* progress = ProductsProgress::get_instance()) progress->set_started();
    // Set before the request, so packages count as touched even if it fails.
    set_packages_touched(true);
    ComponentManager* tree = components.operator->();
    Repository* repo = repository.operator->();
    client.install(repo, tree);
}
