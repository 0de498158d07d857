#ifndef QV_COMPONENTS_SYSTEM_SPECIFIC_CONFIGURATOR_H
#define QV_COMPONENTS_SYSTEM_SPECIFIC_CONFIGURATOR_H

#include <string>

#include "common/checked_pointer"

class ComponentManager;
class Installer;
class Package;

// The adapter of one kind of system package manager to an installation run.
// The component tree asks it whether the package manager offers a package;
// the concrete configurators of each system derive from it. The interface
// lives with the component tree, which the installers and configurators
// build on, so that the libraries never link each other in a circle: the
// installers keep a plain pointer to a configurator, and a configurator
// hands out a new installer through createInstaller.
class SystemSpecificConfigurator {
public:
    SystemSpecificConfigurator();
    virtual ~SystemSpecificConfigurator();
    SystemSpecificConfigurator(const SystemSpecificConfigurator&) = delete;
    SystemSpecificConfigurator& operator=(const SystemSpecificConfigurator&) = delete;

    // Applies the package-source configuration again after the set of
    // active sources has changed.
    virtual void reconfigure() = 0;
    // A new installation back-end for this configurator, owned by the
    // caller, or null when the configurator has none.
    virtual Installer* createInstaller(checked_pointer<ComponentManager> components) = 0;

    // Prepares the package manager for the run through doConfigure, once: a
    // second call is an internal error and runs nothing. When doConfigure
    // throws, what it had changed is undone through doRestore and the error
    // passes on; the configurator stays unconfigured.
    void configure();
    bool isConfigured() const { return configured; }
    // Set before configure: the package manager's index is refreshed for
    // the product's sources only, and the machine's own sources are read as
    // the package manager last fetched them (where it can tell them apart).
    // What only looks at the product (the summary) needs no more.
    bool ownSourcesAsFound = false;
    // Runs doPrepareSystem once; a second call is an internal error.
    void prepareSystem();
    bool isPrepared() const { return prepared; }
    // Puts the system's files back through doRestore, each time it is
    // called, when the configurator was configured; otherwise nothing.
    // Every restore (this one and the one after a failed configure) runs
    // to its end under a stop of the run: its commands are never sent the
    // stop, each is bounded, and no stop is raised inside it; the stop
    // stays pending for the run to answer once the restore has ended.
    void restore();

    // The package of that exact name (a FreeBSD port origin included) that
    // the package manager offers, or null. Before configure has succeeded
    // it refuses with the "err_sysconf_init" internal error and asks
    // nothing. The answer stays the configurator's.
    Package* findSystemPackage(const std::string& name);

protected:
    // Asks the package manager for an available package of that name; null
    // when it has none. The caller never deletes the result.
    virtual Package* queryPackage(const std::string& name) = 0;
    // Prepares the package manager (source configuration, tools); may throw.
    virtual void doConfigure() = 0;
    // System preparation just before packages are installed; nothing here.
    virtual void doPrepareSystem();
    // Undoes what doConfigure changed, and only that: it also runs after a
    // doConfigure that failed half-way.
    virtual void doRestore() = 0;

private:
    void restoreHeld();

    bool configured;
    bool prepared;
};

#endif
