#ifndef QV_SOURCES_SOURCE_CONFIG_H
#define QV_SOURCES_SOURCE_CONFIG_H

#include "sources/source.h"

// The packages that the loaded build descriptions list for their
// components. They serve the brief phase only: asking for the full
// information takes them out of the repository.
class SourceConfig : public Source {
public:
    explicit SourceConfig(Repository* repository) : Source(repository) {}

    // Hands the package to the repository with this source as its source;
    // the package stays its owner's (the build description that read it).
    void addPackage(Package* package);

protected:
    void doGetBrief() override {}
    void doGetFull() override { dropPackages(); }
};

#endif
