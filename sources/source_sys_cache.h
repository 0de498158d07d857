#ifndef QV_SOURCES_SOURCE_SYS_CACHE_H
#define QV_SOURCES_SOURCE_SYS_CACHE_H

#include <string>

#include "sources/source.h"

// The installed packages read from a package-cache file instead of the
// system's package database.
class SourceSysCache : public Source {
public:
    SourceSysCache(Repository* repository, const std::string& path) : Source(repository), path(path) {}

protected:
    void doGetBrief() override;
    void doGetFull() override {}

private:
    std::string path;
};

#endif
