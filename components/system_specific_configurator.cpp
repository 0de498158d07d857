#include "components/system_specific_configurator.h"

#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"

SystemSpecificConfigurator::SystemSpecificConfigurator() : configured(false), prepared(false) {}

SystemSpecificConfigurator::~SystemSpecificConfigurator() {}

void SystemSpecificConfigurator::configure() {
    if (configured) throw internal_error("SystemSpecificConfigurator", 25);
    try {
        doConfigure();
    } catch (...) {
        // Leave the system's files as they were before the failed attempt.
        try {
            doRestore();
        } catch (const error& e) {
            Log(1) << "Restoring the system after a failed configuration failed: " << e.message();
        } catch (const std::exception& e) {
            Log(1) << "Restoring the system after a failed configuration failed: " << e.what() << "\n";
        }
        throw;
    }
    configured = true;
}

void SystemSpecificConfigurator::prepareSystem() {
    if (prepared) throw internal_error("SystemSpecificConfigurator", 32);
    doPrepareSystem();
    prepared = true;
}

void SystemSpecificConfigurator::restore() {
    if (configured) doRestore();
}

void SystemSpecificConfigurator::doPrepareSystem() {}

Package* SystemSpecificConfigurator::findSystemPackage(const std::string& name) {
    if (!configured) throw error(class_internal, rep_none, sys_stable, supp_need) << Messages::get("err_sysconf_init");
    return queryPackage(name);
}
