#ifndef QV_APP_INST_TYPES_REPORTER_H
#define QV_APP_INST_TYPES_REPORTER_H

#include "app/reporter.h"
#include "common/checked_pointer"

class ComponentManager;

// The installation types of the products being newly installed
// (--show-installation-types).
class InstallationTypesReporter : public Reporter {
public:
    explicit InstallationTypesReporter(ComponentManager* components);
    std::ostream& put(std::ostream& out) const override;

private:
    checked_pointer<ComponentManager> components;
};

#endif
