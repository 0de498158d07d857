#ifndef QV_SOURCES_SOURCE_SYS_DEB_H
#define QV_SOURCES_SOURCE_SYS_DEB_H

#include <string>
#include <utility>
#include <vector>

#include "sources/source.h"

// The Debian packages installed in the running system, learnt from one
// dpkg-query pipeline that prints package-cache records. There is only the
// brief level: the full level adds nothing, and there is no reload.
class SourceSysDeb : public Source {
public:
    explicit SourceSysDeb(Repository* repository);
    ~SourceSysDeb() override;

    bool readsSystemPackageDatabase() const override { return true; }
    // The installed version of a package without its Debian revision (the
    // epoch stays), or "" when dpkg does not have it installed.
    std::string getPkgVersionFromSystemDirectly(const std::string& name) const override;

    // The packages that dpkg lists as left unfinished by an interrupted
    // run (half-installed, unpacked, half-configured, or marked for
    // reinstallation), as "name (state)" separated by ", "; empty when
    // there are none. The brief list has such a package installed (but for
    // one marked for reinstallation); no installation goes on over it.
    static std::string unfinishedPackages();
    // The same packages as (name, state) pairs.
    static std::vector<std::pair<std::string, std::string>> unfinishedList();
    // Such pairs as unfinishedPackages() words them.
    static std::string describeUnfinished(const std::vector<std::pair<std::string, std::string>>& unfinished);

protected:
    void doGetBrief() override;
    void doGetFull() override;
};

#endif
