/*
 * Passes packages on to the repository and keeps none itself.
 */
#include "sources/source_config.h"

void SourceConfig::addPackage(Package* package) {
    repository->addPackage(package, this);
}
