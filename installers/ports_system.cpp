/*
 * Holds the out-of-line virtual destructor that anchors PortsSystem's type information.
 */
#include "installers/ports_system.h"

PortsSystem::~PortsSystem() {}
