#include "configurators/restore_steps.h"

#include <exception>

#include "common/error.h"
#include "common/log.h"
#include "common/stop.h"
#include "configurators/rpm_keyring.h"
#include "configurators/zypper_configurator.h"
#include "system/progress.h"

namespace restore_steps {

Held::Held() {
    if (takeTerminationRequest()) Log(2) << "A stop of the run waits until the system is restored.\n";
}

void run(const std::function<void()>& step) {
    try {
        step();
    } catch (const error& e) {
        Log(1) << "Warning: a step of the restore failed: " << e.message() << "\n";
    } catch (const run_stop& stop) {
        // The restore goes on to its end whatever stopped one of its steps,
        // and the run then ends with the stop.
        Log(1) << "Warning: a step of the restore was stopped: " << stop.answer().message();
        keepStopPending();
        takeTerminationRequest();
    } catch (const std::exception& e) {
        Log(1) << "Warning: a step of the restore failed: " << e.what() << "\n";
    }
}

void left(const std::string& what, const std::string& command) {
    Log(0) << "Warning: " << what << " is still there; remove it with: " << command << "\n";
}

void removeLeftovers() {
    if (ZypperConfigurator::removeLeftovers()) RpmKeyring::removeLeftovers();
}

} // namespace restore_steps
