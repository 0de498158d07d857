/*
 * Runs restore steps one by one, turning their failures into logged warnings, and clears what an
 * earlier run left in the package tools.
 */
#include "configurators/restore_steps.h"

#include <exception>

#include "common/error.h"
#include "common/log.h"
#include "configurators/rpm_keyring.h"
#include "configurators/zypper_configurator.h"

namespace restore_steps {

void run(const std::function<void()>& step) {
    try {
        step();
    } catch (const error& e) {
        Log(1) << "Warning: a step of the restore failed: " << e.message() << "\n";
    } catch (const std::exception& e) {
        Log(1) << "Warning: a step of the restore failed: " << e.what() << "\n";
    }
}

void left(const std::string& what, const std::string& command) {
    Log(0) << "Warning: " << what << " is still there; remove it with: " << command << "\n";
}

void removeLeftovers() {
    // The repositories go first, and a false result skips the keyring, so no key is erased before
    // them.
    if (ZypperConfigurator::removeLeftovers()) RpmKeyring::removeLeftovers();
}

} // namespace restore_steps
