#include "components/system_specific_configurator.h"

#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "system/progress.h"
#include "system/runner.h"
#include "system/stop_hold.h"

SystemSpecificConfigurator::SystemSpecificConfigurator() : configured(false), prepared(false) {}

SystemSpecificConfigurator::~SystemSpecificConfigurator() {}

void SystemSpecificConfigurator::configure() {
    if (configured) throw internal_error("SystemSpecificConfigurator", 25);
    try {
        doConfigure();
    } catch (...) {
        // Leave the system's files as they were before the failed attempt.
        try {
            restoreHeld();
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
    if (configured) restoreHeld();
}

void SystemSpecificConfigurator::restoreHeld() {
    // The restore runs to its end whatever comes: its commands are never
    // sent the run's stop and each has a bound of its own, and no stop is
    // raised inside it. A stop asked before or meanwhile stays pending, and
    // the run's next check point answers it once the system is restored.
    const runner::Shield shield;
    const StopHeld held;
    if (terminationAsked() && !isTerminated()) Log(2) << "A stop of the run waits until the system is restored.\n";
    doRestore();
}

void SystemSpecificConfigurator::doPrepareSystem() {}

Package* SystemSpecificConfigurator::findSystemPackage(const std::string& name) {
    if (!configured) throw error(class_internal, rep_none, sys_stable, supp_need) << Messages::get("err_sysconf_init");
    return queryPackage(name);
}
