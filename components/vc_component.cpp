/*
 * Keeps one component's install state and selection, and answers what it requires and which
 * package serves it. The state starts as unknown, and the getters for status, times and versions
 * throw until it has been set. Selection, marks and requirement matching build on getStatus, which
 * folds a micro-update into the stored state. Members of a radio group also act on each other:
 * checking one clears the rest, and a requirement may name the group instead of a member.
 */
#include "components/vc_component.h"

#include <algorithm>

#include <boost/format.hpp>

#include "catalogue/build.h"
#include "catalogue/product.h"
#include "catalogue/release.h"
#include "common/error.h"
#include "common/log.h"
#include "components/system_specific_configurator.h"
#include "components/vc_group.h"
#include "messages/messages.h"
#include "packages/package.h"
#include "packages/repository.h"
#include "system/fileops.h"
#include "system/opsys.h"

namespace {

// The product of the build's release. A build outside any release, or a
// release without a product, has no place in the tree.
const Product& productOf(const Build& build) {
    const boost::shared_ptr<Release>& release = build.parent;
    if (!release || !release->prod()) throw internal_error("VcComponent", __LINE__);
    return *release->prod();
}

} // namespace

VcCompNode::~VcCompNode() {}

VcComponent::VcComponent(const boost::shared_ptr<Build>& build_, const std::string& name,
                         const std::string& description, const std::string& environment,
                         const keypackages_t& keypackages)
    : Component(name, description, environment, keypackages),
      status(status_unknown),
      checked(false),
      required(false),
      microUpdateAvailable(false),
      inst_time(0),
      avbl_time(0),
      build(build_),
      radioGroup(nullptr) {
    // Other methods dereference build without testing it, so a null one is stopped here.
    if (!build) throw internal_error("VcComponent", __LINE__);
}

VcComponent::~VcComponent() {}

boost::shared_ptr<VcComponent> VcComponent::create(const boost::shared_ptr<Build>& build, const std::string& name,
                                                   const std::string& description, const std::string& environment,
                                                   const keypackages_t& keypackages) {
    // Handing the new object to a shared pointer at once is what makes shared_from_this usable
    // later, as the tree edits need.
    return boost::shared_ptr<VcComponent>(new VcComponent(build, name, description, environment, keypackages));
}

char VcComponent::getMarkChar() const {
    // The selection is tested first, so a checked component gets its mark even before its status
    // is known; an unchecked one then throws in getStatus.
    if (checked) return '*';
    switch (getStatus()) {
    case status_up2date: return '=';
    case status_error: return '!';
    default: return ' ';
    }
}

std::string VcComponent::getProductName() const {
    return productOf(*build).id;
}

std::string VcComponent::getFullName() const {
    const std::string product = getProductName();
    return product.empty() ? name : product + "/" + name;
}

// The line is the caller's, so the internal error points to the getter that was called too early.
void VcComponent::requireStatus(int line) const {
    if (status == status_unknown) throw internal_error("VcComponent", line);
}

int VcComponent::getStatus() const {
    requireStatus(__LINE__);
    // Only the up-to-date state is raised: a component in state 1 with a micro-update still reads
    // 1, and the stored status stays as it was.
    if (status == status_up2date && microUpdateAvailable) return status_upgrade;
    return status;
}

std::string VcComponent::getStatusName() const {
    switch (getStatus()) {
    case status_install: return "install";
    case status_upgrade: return "upgrade";
    case status_up2date: return "up2date";
    case status_error: return "error";
    default:
        // State 0 has already thrown in getStatus, so this is reached only for a value outside 0
        // to 4 given to setStatus.
        throw error(class_internal, rep_none, sys_stable, supp_need) << Messages::get("err_unkn_comp_status");
    }
}

bool VcComponent::isEnvironmentCompatible() const {
    const std::string& e = environment;
    if (e.empty()) return true;
    const std::string& s = Opsys()->environment;
    // A system without an environment name takes "dedicated" components, while "qz" and "pelko"
    // each take their own. Other pairs do not match, so a "dedicated" component is refused on
    // "qz".
    return (s.empty() && e == "dedicated") || (s == "qz" && e == "qz") || (s == "pelko" && e == "pelko");
}

void VcComponent::setChecked(bool value) {
    // This refusal comes before the group is touched, so the other members keep their selection.
    if (required && !value)
        throw error(class_user, rep_none, sys_stable, supp_none) << message_format("err_comp_required") % getFullName();
    if (radioGroup) {
        // The flags are written directly because setChecked on a member would come back into this
        // loop. Deselecting one member also clears the whole group.
        for (const boost::shared_ptr<VcComponent>& member : radioGroup->members) member->checked = false;
    }
    if (getStatus() == status_error)
        throw error(class_repository, rep_none, sys_stable, supp_maybe)
            << message_format("err_comp_notavail") % getFullName();
    checked = value;
}

void VcComponent::setMicroUpdateAvailable() {
    Log(3) << "DEBUG: VcComponent::setMicroUpdateAvailable: " << name << " have microupdate" << std::endl;
    microUpdateAvailable = true;
    build->getRelease()->set_microupdate_available();
}

// Within one product, a match comes from a required name that is still to be installed, from the
// other's hardwired_with naming this component while the other is due for upgrade, or from a
// required radio group.
bool VcComponent::requiresMatch(const VcComponent* other) const {
    if (productOf(*build).id != productOf(*other->build).id) return false;
    for (const std::string& r : requires) {
        if (r == other->name && other->getStatus() == status_install) return true;
    }
    for (const std::string& h : other->hardwired_with) {
        if (h == name && other->getStatus() == status_upgrade) return true;
    }
    const VcRadioGroup* g = other->radioGroup;
    if (g && std::find(requires.begin(), requires.end(), g->name) != requires.end() &&
        g->getStatus() == status_install) {
        // With members a and b and default a, a matches while nothing is checked; once b is
        // checked, b matches and a no longer does.
        if (!g->hasChecked() && g->defaultName == other->name) {
            Log(3) << "DEBUG: requires '" << g->name << "' from component " << name << " was matched to component "
                   << other->name << std::endl;
            return true;
        }
        if (other->checked) return true;
    }
    return false;
}

// The component's own packages win over the repository's newest, and the configurator is asked
// last. For "www/foo" the first two look for "foo".
Package* VcComponent::findPackage(const std::string& packageName, Repository& repository,
                                  checked_pointer<SystemSpecificConfigurator> configurator) const {
    const std::string key = fileops::file_part(packageName);
    for (Package* p : packages) {
        if (p && key == p->getName().c_str()) return p;
    }
    if (Package* newest = repository.findNewestByName(key)) return newest;
    if (configurator.get()) return configurator->findSystemPackage(packageName);
    return nullptr;
}

std::int32_t VcComponent::getInstTime() const {
    // Any state but 0 passes, so after setStatus(4) without an install check this returns the
    // initial 0.
    requireStatus(__LINE__);
    return inst_time;
}

std::int32_t VcComponent::getAvblTime() const {
    requireStatus(__LINE__);
    return avbl_time;
}

const std::string& VcComponent::getInstVer() const {
    requireStatus(__LINE__);
    return inst_ver;
}

const std::string& VcComponent::getAvailVer() const {
    requireStatus(__LINE__);
    return avail_ver;
}
