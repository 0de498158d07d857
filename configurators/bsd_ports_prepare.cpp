// The system preparation just before the ports are installed.
#include "common/error.h"
#include "common/log.h"
#include "components/component_manager.h"
#include "components/vc_component.h"
#include "configurators/bsd_ports_configurator.h"
#include "packages/package.h"

// Clears the product's ports, then runs "all-conflicts" and after it "product-pre-cmd" on the port
// of the main component's first package. That package supplies the origin for both, so an empty
// main component is refused before anything is removed.
void BSDPortsConfigurator::doPrepareSystem() {
    if (component_manager->getMainComponent(std::string())->packages.empty())
        throw error() << "Main component is empty!";
    cleanProductPorts();
    const std::string origin = component_manager->getMainComponent(std::string())->packages.front()->getFileName();
    Log(0) << "Removing conflicting packages..." << std::endl;
    executeTarget(origin, "all-conflicts");
    Log(0) << "Update system packages (it can take a long time)..." << std::endl;
    executeTarget(origin, "product-pre-cmd");
}
