#include "components/system_specific_configurator.h"

#include "common/error.h"
#include "messages/messages.h"

SystemSpecificConfigurator::SystemSpecificConfigurator() : configured(false) {}

SystemSpecificConfigurator::~SystemSpecificConfigurator() {}

void SystemSpecificConfigurator::configure() {
    if (configured) throw internal_error("SystemSpecificConfigurator", 25);
    doConfigure();
    configured = true;
}

Package* SystemSpecificConfigurator::findSystemPackage(const std::string& name) {
    if (!configured) throw error(class_internal, rep_none, sys_stable, supp_need) << Messages::get("err_sysconf_init");
    return queryPackage(name);
}
