#ifndef QV_INSTALLERS_LAZY_ADDON_PROCESSOR_H
#define QV_INSTALLERS_LAZY_ADDON_PROCESSOR_H

#include <map>

#include <boost/smart_ptr/owner_less.hpp>
#include <boost/weak_ptr.hpp>

#include "common/checked_pointer"
#include "components/component_manager.h"

class Build;
class FileFetcher;
class Repository;
class SourceManager;
class SystemSpecificConfigurator;

// Brings the package sources of the lazy add-ons in line with the
// selection: walked once over the component tree, it notes which lazy
// add-on builds have a checked component; finish() then registers the
// sources of the wanted builds that lack them, drops those of the builds
// no longer wanted, and reconfigures the package manager once when
// anything changed. Drivers call finish() right after the walk, so its
// failures reach them; a processor ended without it finishes in its
// destructor unless an exception is in flight, and logs a failure there.
class LazyAddonProcessor : public ComponentManager::Visitor {
public:
    LazyAddonProcessor(Repository* repository, FileFetcher* fileFetcher, SourceManager* sourceManager,
                       SystemSpecificConfigurator* configurator);
    ~LazyAddonProcessor() override;
    LazyAddonProcessor(const LazyAddonProcessor&) = delete;
    LazyAddonProcessor& operator=(const LazyAddonProcessor&) = delete;

    void visit(VcComponent* component) override;
    void finish();

private:
    typedef std::map<boost::weak_ptr<Build>, bool, boost::owner_less<boost::weak_ptr<Build>>> builds_t;

    [[maybe_unused]] Repository* repository;                   // not owned, not consulted
    FileFetcher* fileFetcher;                                  // not owned
    SourceManager* sourceManager;                              // not owned
    checked_pointer<SystemSpecificConfigurator> configurator;  // not owned; may be null
    builds_t lazyBuilds;
    bool finished;
    int exceptionsAtStart;
};

#endif
