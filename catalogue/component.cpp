/*
 * Builds component records and tells a component's package format from the runtime type of its
 * first package, which all four queries obtain through firstPackage.
 */
#include "catalogue/component.h"

#include "common/error.h"
#include "messages/messages.h"
#include "packages/package.h"

Component::Component(const std::string& name_, const std::string& description_, const std::string& environment_,
                     const keypackages_t& keypackages_)
    : component_1(false),
      legacy(false),
      name(name_),
      description(description_),
      environment(environment_),
      keypackages(keypackages_) {}

Component::~Component() = default;

const Package* Component::firstPackage() const {
    // Calling front() on an empty vector is undefined, so an empty list becomes an error that
    // names the component.
    if (packages.empty())
        throw error(class_repository, rep_none, sys_stable, supp_need) << (message_format("err_empty_comp") % name);
    return packages.front();
}

bool Component::isStdBased() const {
    // A dynamic_cast also matches classes derived from StdPackage, and a null pointer yields null.
    return dynamic_cast<const StdPackage*>(firstPackage()) != nullptr;
}

bool Component::isPkgBased() const {
    return dynamic_cast<const PkgPackage*>(firstPackage()) != nullptr;
}

bool Component::isDebBased() const {
    return dynamic_cast<const DebPackage*>(firstPackage()) != nullptr;
}

bool Component::isRpmBased() const {
    return dynamic_cast<const RPMPackage*>(firstPackage()) != nullptr;
}
