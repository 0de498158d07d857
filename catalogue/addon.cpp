/*
 * Records the version windows in which an add-on fits other products and tests releases against
 * them. applicableTo scans what addCompatible appended, in that order, so at least one window must
 * be there first.
 */
#include "catalogue/addon.h"

#include "catalogue/product.h"
#include "catalogue/release.h"
#include "common/error.h"
#include "common/log.h"

void Addon::addCompatible(const std::string& product_id, const std::string& from, const std::string& to) {
    Log(3) << "DEBUG: Addon::addCompatible: prod_id=" << product_id << ", from=" << from << ", to=" << to
           << std::endl;
    try {
        compatible.push_back(compatible_t{product_id, Version(from), Version(to)});
    } catch (error& e) {
        e.push_back() << "Wrong addon's compat info: " << product_id << "  from " << from << " to " << to;
        throw;
    }
}

bool Addon::applicableTo(const Release& release) const {
    // An empty list counts as a caller's mistake, not as "fits nothing"; hasCompatibleInfo()
    // answers that beforehand.
    if (compatible.empty()) throw QV_INTERNAL_ERROR();
    const std::string& product_id = release.prod()->id;
    for (const compatible_t& window : compatible) {
        if (window.product_id != product_id) continue;
        Log(3) << "Addon::applicableTo: release " << release.version << ", addon applicable from "
               << window.from_version << " to " << window.to_version << std::endl;
        // A miss only moves on to the next window, as a product may have several: with 1.0 to 1.5
        // and 2.0 to 2.5, release 2.1 is too high for the first and fits the second.
        if (release.version < window.from_version) {
            Log(3) << "DEBUG: Addon::applicableTo: version too low for " << id << std::endl;
            continue;
        }
        if (release.version > window.to_version) {
            Log(3) << "DEBUG: Addon::applicableTo: version too high for " << id << std::endl;
            continue;
        }
        Log(3) << "DEBUG: Addon::applicableTo: merge addon " << id << " because it fit for release "
               << release.label() << std::endl;
        return true;
    }
    return false;
}
