#ifndef QV_CONFIGURATORS_AUTO_CONFIGURATOR_H
#define QV_CONFIGURATORS_AUTO_CONFIGURATOR_H

#include "components/system_specific_configurator.h"

// The drivers' holder of the current configurator. It owns the
// configurator (never null: a do-nothing one stands in for none) and, when
// told so, restores the system through it when the driver's run ends.
class auto_configurator {
public:
    // The configurator for any system none of the others serves: it changes
    // nothing and makes no installer.
    class DummyConfigurator : public SystemSpecificConfigurator {
    public:
        void reconfigure() override {}
        Installer* createInstaller(checked_pointer<ComponentManager>) override { return nullptr; }

    protected:
        Package* queryPackage(const std::string&) override { return nullptr; }
        void doConfigure() override {}
        void doRestore() override {}
    };

    // Takes ownership of `configurator` (null: a new do-nothing one).
    auto_configurator(SystemSpecificConfigurator* configurator, bool restoreOnExit);
    // Restores the held configurator when restore on exit is set (a failure
    // is logged, never thrown), then deletes it.
    ~auto_configurator();
    auto_configurator(const auto_configurator&) = delete;
    auto_configurator& operator=(const auto_configurator&) = delete;

    // Holds `configurator` (null: a new do-nothing one) in place of the
    // current one. The replaced configurator is restored first when restore
    // on exit is set, so that no change of the system outlives it, then
    // deleted. Handing in the held one changes nothing.
    void reset(SystemSpecificConfigurator* configurator);

    SystemSpecificConfigurator* get() const { return configurator; }
    SystemSpecificConfigurator* operator->() const { return configurator; }

private:
    void restoreHeld() noexcept;

    SystemSpecificConfigurator* configurator;  // owned
    bool restoreOnExit;
};

#endif
