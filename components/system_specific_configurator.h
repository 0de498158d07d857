#ifndef QV_COMPONENTS_SYSTEM_SPECIFIC_CONFIGURATOR_H
#define QV_COMPONENTS_SYSTEM_SPECIFIC_CONFIGURATOR_H

#include <string>

class Package;

// The adapter of one kind of system package manager to an installation run.
// The component tree asks it whether the package manager offers a package;
// the concrete configurators of each system derive from it. The interface
// lives with the component tree, which the configurators build on, so that
// the libraries never link each other in a circle.
class SystemSpecificConfigurator {
public:
    SystemSpecificConfigurator();
    virtual ~SystemSpecificConfigurator();
    SystemSpecificConfigurator(const SystemSpecificConfigurator&) = delete;
    SystemSpecificConfigurator& operator=(const SystemSpecificConfigurator&) = delete;

    // Prepares the package manager for the run through doConfigure, once: a
    // second call is an internal error and runs nothing. When doConfigure
    // throws, the configurator stays unconfigured.
    void configure();
    bool isConfigured() const { return configured; }

    // The package of that exact name (a FreeBSD port origin included) that
    // the package manager offers, or null. Before configure has succeeded
    // it refuses with the "err_sysconf_init" internal error and asks
    // nothing. The configurator keeps no reference to the answer.
    Package* findSystemPackage(const std::string& name);

protected:
    // Asks the package manager for an available package of that name; null
    // when it has none. The caller never deletes the result.
    virtual Package* queryPackage(const std::string& name) = 0;
    // Prepares the package manager (source configuration, tools); may throw.
    virtual void doConfigure() = 0;

private:
    bool configured;
};

#endif
