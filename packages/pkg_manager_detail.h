#ifndef QV_PACKAGES_PKG_MANAGER_DETAIL_H
#define QV_PACKAGES_PKG_MANAGER_DETAIL_H

// Small helpers shared by the resolver's source files.

#include <algorithm>
#include <sstream>
#include <string>

#include "packages/dependency.h"
#include "packages/pkg_manager.h"
#include "packages/package.h"
#include "packages/repository.h"

namespace pkg_manager_detail {

// Equal architecture texts.
bool sameArch(const Package* a, const Package* b);
// Equal in name (identity), version and architecture.
bool samePackage(const Package* a, const Package* b);
// The list holds this very object.
bool listed(const cpkgs_t& list, const Package* package);

// Whether a debug line (level 3) reaches any output; the call traces'
// labels are only built then.
bool debugLogged();

// Whether a log statement of this level leaves any trace: an output takes
// it, or the log file gets the depth marks every statement of a trial
// writes. Loops that only log are skipped when it does not.
bool logTouched(int level);

// What a package's or a dependency's print() writes.
template <typename T>
std::string printed(const T* item) {
    std::ostringstream out;
    item->print(out);
    return out.str();
}

} // namespace pkg_manager_detail

// The maker's positions first (they all come before this resolver's own).
template <typename F>
bool PkgManager::forEachPosition(const char* name, std::size_t limit, F visit) const {
    const ListIndex& x = index_;
    if (x.base && !x.base->forEachPosition(name, std::min(limit, x.baseSize), visit)) return false;
    for (std::uint32_t k = x.positions.first(name); k != NamePositions::none; k = x.positions.next(k)) {
        const std::size_t position = x.baseSize + k;
        if (position >= limit) break;
        if (!visit(position)) return false;
    }
    return true;
}

#endif
