/*
 * Collects, during the component walk, one wanted flag per lazy build, then compares these flags
 * with the builds whose Torvi sources are registered and adds or drops only the difference. Builds
 * are held by weak pointers throughout, so one that has gone by the time finish() runs is passed
 * over. The destructor is a second way into finish(), and the finished flag keeps the two from
 * both doing the work.
 */
#include "installers/lazy_addon_processor.h"

#include <exception>
#include <set>

#include <boost/shared_ptr.hpp>

#include "catalogue/build.h"
#include "catalogue/source_manager.h"
#include "catalogue/source_torvi.h"
#include "common/log.h"
#include "common/stop.h"
#include "components/system_specific_configurator.h"
#include "components/vc_component.h"
#include "system/progress.h"

LazyAddonProcessor::LazyAddonProcessor(Repository* r, FileFetcher* f, SourceManager* s,
                                       SystemSpecificConfigurator* c)
    : repository(r),
      fileFetcher(f),
      sourceManager(s),
      configurator(c),
      finished(false),
      exceptionsAtStart(std::uncaught_exceptions()) {
    Log(3) << "DEBUG: Determining components that need to be obtained from additional repositories...\n";
}

LazyAddonProcessor::~LazyAddonProcessor() {
    // The count is compared with the one at construction, not with zero: a processor created
    // during unwinding at count 1 still finishes at 1 and holds back only at 2.
    if (finished || std::uncaught_exceptions() > exceptionsAtStart) return;
    try {
        finish();
    } catch (const run_stop&) {
        // A destructor cannot pass the stop on: the run's next check point
        // raises it again.
        keepStopPending();
    } catch (const error& e) {
        Log(0) << "ERROR: the sources of the chosen add-ons could not be brought up to date: " << e.message();
    } catch (...) {
        Log(0) << "ERROR: the sources of the chosen add-ons could not be brought up to date" << std::endl;
    }
}

void LazyAddonProcessor::visit(VcComponent* component) {
    const boost::shared_ptr<Build> build = component->lazyAddonBuild.lock();
    if (!build) return;
    // An entry that stays false matters too: it makes the build a candidate for dropping. Several
    // components may share a build, so unchecked ones must not reset the flag.
    bool& wanted = lazyBuilds[build];  // a new entry starts false
    if (component->isChecked()) wanted = true;
}

void LazyAddonProcessor::finish() {
    // Set before the work, so that a throw below does not make the destructor try again.
    finished = true;
    builds_t work;
    work.swap(lazyBuilds);

    std::set<boost::weak_ptr<Build>, boost::owner_less<boost::weak_ptr<Build>>> active;
    for (const boost::shared_ptr<Source>& source : sourceManager->getSources())
        if (const SourceDistTorvi* dist = dynamic_cast<const SourceDistTorvi*>(source.get()))
            active.insert(dist->build);

    bool changed = false;
    for (const auto& entry : work) {
        const boost::shared_ptr<Build> build = entry.first.lock();
        if (!build) continue;
        // Wanted and active, or unwanted and inactive, needs no change.
        const bool isActive = active.count(entry.first) != 0;
        if (entry.second && !isActive) {
            Log(3) << "DEBUG: activating repositories from " << *build << ".\n";
            sourceManager->addBuildSources(*fileFetcher, build);
            changed = true;
        } else if (!entry.second && isActive) {
            Log(3) << "DEBUG: deactivating repositories from " << *build << ".\n";
            sourceManager->dropBuildSources(build);
            changed = true;
        }
    }
    if (changed && configurator.get()) {
        Log(2) << "Info: dynamic components selection was changed, reconfiguring sources.\n";
        configurator->reconfigure();
    }
}
