#ifndef QV_APP_RELEASES_REPORTER_H
#define QV_APP_RELEASES_REPORTER_H

#include "app/reporter.h"
#include "common/checked_pointer"

class BuildManager;

// The release list (--show-releases, --show-all-releases) and the updates
// check (--check-updates) of the loaded catalogue.
class ReleasesReporter : public Reporter {
public:
    enum mode_t { mode_list = 0, mode_updates = 1 };

    ReleasesReporter(BuildManager* catalogue, int mode);
    std::ostream& put(std::ostream& out) const override;

private:
    checked_pointer<BuildManager> catalogue;
    int mode;
};

// The operating systems the selected releases have builds for
// (--show-os-list); text only.
class OSListReporter : public Reporter {
public:
    explicit OSListReporter(BuildManager* catalogue);
    std::ostream& put(std::ostream& out) const override;

private:
    checked_pointer<BuildManager> catalogue;
};

#endif
