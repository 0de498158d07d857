/*
 * Keeps one owned configurator for a driver and, when restoreOnExit is set, restores the system
 * through it before deleting it. The destructor and reset() both go through restoreHeld(), which
 * turns failures into log lines.
 */
#include "configurators/auto_configurator.h"

#include <exception>

#include "common/error.h"
#include "common/log.h"
#include "common/stop.h"
#include "system/progress.h"

auto_configurator::auto_configurator(SystemSpecificConfigurator* configurator, bool restoreOnExit)
    : configurator(configurator ? configurator : new DummyConfigurator()), restoreOnExit(restoreOnExit) {}

auto_configurator::~auto_configurator() {
    if (restoreOnExit) restoreHeld();
    delete configurator;
}

void auto_configurator::reset(SystemSpecificConfigurator* next) {
    if (!next) next = new DummyConfigurator();
    // Going on with the held pointer would delete the object and then keep using it.
    if (next == configurator) return;
    if (restoreOnExit) restoreHeld();
    delete configurator;
    configurator = next;
}

// This runs inside the destructor, where an escaping exception would end the program, hence the
// final catch-all.
void auto_configurator::restoreHeld() noexcept {
    try {
        configurator->restore();
    } catch (const error& e) {
        Log(1) << "Restoring the system's configuration failed: " << e.message();
    } catch (const std::exception& e) {
        Log(1) << "Restoring the system's configuration failed: " << e.what() << "\n";
    } catch (const run_stop&) {
        // Never raised inside a restore (the configurator holds the stop);
        // were it, it is the run's to answer, not a failure of the restore.
        keepStopPending();
    } catch (...) {
        Log(1) << "Restoring the system's configuration failed.\n";
    }
}
