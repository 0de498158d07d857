#ifndef QV_CATALOGUE_ADDON_H
#define QV_CATALOGUE_ADDON_H

#include <ostream>
#include <string>
#include <vector>

#include "catalogue/build.h"
#include "packages/version.h"

class Release;

// A module installed together with a release of another product whose
// version lies in one of the add-on's compatibility windows.
class Addon {
public:
    // A version range of one product, both bounds inclusive.
    struct compatible_t {
        std::string product_id;
        Version from_version;
        Version to_version;
    };

    std::string id;
    std::string name;
    std::string version;  // as the add-on file gives it
    bool lazy;
    BuildList builds;

    Addon(const std::string& id, const std::string& name, const std::string& version, bool lazy)
        : id(id), name(name), version(version), lazy(lazy) {}

    // Appends a window; a bound that is no version fails with the version's
    // error and one line naming the window, and nothing is added.
    void addCompatible(const std::string& product_id, const std::string& from, const std::string& to);
    bool hasCompatibleInfo() const { return !compatible.empty(); }
    const std::vector<compatible_t>& compatibleInfo() const { return compatible; }
    // The first window of the release's product that holds its version.
    bool applicableTo(const Release& release) const;

private:
    std::vector<compatible_t> compatible;
};

inline std::ostream& operator<<(std::ostream& out, const Addon& addon) {
    return out << addon.id;
}

#endif
