#ifndef QV_SOURCES_SOURCE_SYS_RPM_H
#define QV_SOURCES_SOURCE_SYS_RPM_H

#include <string>

#include "sources/source.h"

// The RPM packages installed in the running system, learnt from `rpm -qa`
// with query formats that print package-cache records. The brief list is
// streamed from the command; the full list (dependencies and files of every
// package) is written by the shell to a fixed cache file and read from there,
// each full record taking the place of the brief record of its package.
class SourceSysRPM : public Source {
public:
    explicit SourceSysRPM(Repository* repository);
    ~SourceSysRPM() override;

    // Drops this source's packages and reads the brief list again; the
    // source is then in the brief state, whatever it was before.
    void reload();

    bool readsSystemPackageDatabase() const override { return true; }
    // The installed version of a package from the RPM database, or "" when
    // it is not installed, installed more than once, or cannot be asked.
    std::string getPkgVersionFromSystemDirectly(const std::string& name) const override;

    // Where the shell writes the full list.
    static const char* const cacheFileName;

protected:
    void doGetBrief() override;
    void doGetFull() override;
};

#endif
