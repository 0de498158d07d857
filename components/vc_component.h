#ifndef QV_COMPONENTS_VC_COMPONENT_H
#define QV_COMPONENTS_VC_COMPONENT_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "catalogue/component.h"
#include "common/checked_pointer"

class Build;
class Package;
class Repository;
class SystemSpecificConfigurator;
class VcRadioGroup;
namespace Bootstrapper {
class Action;
}

// A node of the component tree: a component, a sub-group or a radio group.
// Nodes are held by shared pointers.
class VcCompNode {
public:
    virtual ~VcCompNode();
    // The node's selection in the console's component list.
    virtual char getMarkChar() const = 0;
    virtual std::string getTitle() const = 0;
    // The id of the product the node belongs to.
    virtual std::string getProductName() const = 0;
};

// One selectable component of one build, as its build description declares
// it, with its install state and the operator's selection.
//
// Ownership: a component becomes one shared pointer when it is made
// (create), and every holder (tree slots, sub-groups, radio groups,
// settings) shares that one; shared_from_this gives it back from a plain
// pointer. A second shared pointer is never made from the raw pointer.
class VcComponent : public Component, public VcCompNode, public boost::enable_shared_from_this<VcComponent> {
public:
    // Install states. 0 until the install check has run.
    enum status_t {
        status_unknown = 0,
        status_install = 1,   // not installed, available
        status_upgrade = 2,   // installed, a newer build is available
        status_up2date = 3,   // installed at the newest build
        status_error = 4,     // not available
    };

    typedef std::map<std::string, std::map<std::string, std::string>> ports_options_t;

    // A null build is an internal error.
    VcComponent(const boost::shared_ptr<Build>& build, const std::string& name, const std::string& description,
                const std::string& environment, const keypackages_t& keypackages);
    ~VcComponent() override;
    VcComponent(const VcComponent&) = delete;
    VcComponent& operator=(const VcComponent&) = delete;

    // The one owning pointer of a new component.
    static boost::shared_ptr<VcComponent> create(const boost::shared_ptr<Build>& build, const std::string& name,
                                                 const std::string& description, const std::string& environment,
                                                 const keypackages_t& keypackages);

    // '*' checked; otherwise '=' up to date, '!' not available, ' ' else.
    char getMarkChar() const override;
    std::string getTitle() const override { return description; }
    std::string getProductName() const override;

    // product/name, or the name alone for an empty product id.
    std::string getFullName() const;

    // 1 to 4; an up-to-date component with a micro-update reads 2. State 0
    // is an internal error.
    int getStatus() const;
    // "install", "upgrade", "up2date" or "error".
    std::string getStatusName() const;
    // Set by the install check, and to 4 beforehand by the container agent
    // client for a component it does not offer.
    void setStatus(int value) { status = value; }

    // Whether the component is meant for the running system's hosting
    // environment.
    bool isEnvironmentCompatible() const;

    // Selects or deselects the component. Deselecting a required component
    // is refused; checking one that is not available is refused after the
    // members of its radio group have been unchecked.
    void setChecked(bool value);
    // Checks the component and makes it required; nothing else.
    void setRequired() {
        checked = true;
        required = true;
    }
    void setMicroUpdateAvailable();
    // The last steps of the component's installation are left to run: its
    // settings are the operator's to give for them, as for a component
    // being installed, though its packages are in place.
    void setStepsPending() { stepsPending = true; }
    bool hasStepsPending() const { return stepsPending; }

    // Whether this component needs the other one (the other must be checked
    // when this one is).
    bool requiresMatch(const VcComponent* other) const;

    // The package that would be installed for a key-package name (a FreeBSD
    // port origin is looked up by the part after its last '/', but passed
    // whole to the configurator), or null.
    Package* findPackage(const std::string& name, Repository& repository,
                         checked_pointer<SystemSpecificConfigurator> configurator) const;

    // Decides the install state from the key-package sections and the build
    // packages (see component_check.cpp).
    void checkInstalled(Repository* repository, SystemSpecificConfigurator* configurator);

    bool isChecked() const { return checked; }
    bool isRequired() const { return required; }
    bool isMicroUpdateAvailable() const { return microUpdateAvailable; }
    // The times and versions the install check found; refused before it ran.
    std::int32_t getInstTime() const;
    std::int32_t getAvblTime() const;
    const std::string& getInstVer() const;
    const std::string& getAvailVer() const;
    boost::shared_ptr<Build> getBuild() const { return build; }
    VcRadioGroup* getRadioGroup() const { return radioGroup; }
    // The radio group code keeps this link; it does not own the group.
    void setRadioGroup(VcRadioGroup* group) { radioGroup = group; }

    // Filled by the build loader.
    ports_options_t portsOptions;
    // The component's bootstrapper actions in document order (see
    // installers/bootstrapper.h), filled by the build loader.
    std::vector<boost::shared_ptr<const Bootstrapper::Action>> actions;
    boost::weak_ptr<Build> lazyAddonBuild;

private:
    void requireStatus(int line) const;
    void recordVersion(std::string& recorded, const Package* package) const;

    int status;
    bool checked;
    bool required;
    bool microUpdateAvailable;
    bool stepsPending = false;
    std::int32_t inst_time;
    std::int32_t avbl_time;
    std::string inst_ver;
    std::string avail_ver;
    boost::shared_ptr<Build> build;
    VcRadioGroup* radioGroup;  // not owned
};

#endif
