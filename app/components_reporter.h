#ifndef QV_APP_COMPONENTS_REPORTER_H
#define QV_APP_COMPONENTS_REPORTER_H

#include <string>

#include <boost/shared_ptr.hpp>

#include "app/reporter.h"
#include "common/checked_pointer"
#include "components/param_manager.h"

class BuildManager;
class ComponentManager;
class TiXmlElement;
class Param;
class Repository;
class SubParams;
class VcComponent;

// Sets the attributes that describe one component's state, as the XML
// answers give them: "id", "action", the build times and versions on the
// server and here, and "kernelupdate".
void setComponentStateAttributes(TiXmlElement& element, const VcComponent& component);

// The components of the loaded tree with their status and description
// (--show-components); with --show-options the text answer also lists each
// component's settings.
class ComponentsReporter : public Reporter {
public:
    // Prints the settings a component owns, with their choices and their
    // current or default values, indented under the component's line.
    class OptionsPrinter : public ParamManager::Visitor {
    public:
        OptionsPrinter(VcComponent* component, std::ostream& output, int indent = 4);

        void visit(boost::shared_ptr<Param> param) override;
        void beginBranch(boost::shared_ptr<SubParams> owner, const std::string& key) override;
        void endBranch(boost::shared_ptr<SubParams> owner, const std::string& key) override;
        void printValue(const boost::shared_ptr<Param>& param);

        checked_pointer<VcComponent> component;
        std::ostream& output;
        int indent;
        // The last setting visited belongs to the component.
        bool printing;
    };

    ComponentsReporter(Repository* repository, BuildManager* catalogue, ComponentManager* components,
                       ParamManager* settings);
    std::ostream& put(std::ostream& out) const override;

private:
    [[maybe_unused]] Repository* repository;  // held for the caller
    checked_pointer<BuildManager> catalogue;
    checked_pointer<ComponentManager> components;
    checked_pointer<ParamManager> settings;
};

#endif
