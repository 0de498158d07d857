// Black-listing: refusing a package with its reason, together with its
// copies and with whatever can no longer be satisfied without it.

#include <algorithm>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "packages/pkg_manager.h"
#include "packages/pkg_manager_detail.h"

using namespace pkg_manager_detail;

void PkgManager::addBlackPackage(const Package* package, const boost::shared_ptr<Reason>& reason) {
    FunctionTrace trace(debugLogged() ? "addBlackPackage " + printed(package) : std::string());
    if (isBlack(package, false)) {
        if (logTouched(3)) Log(3) << "already in blacklisted, skip\n";
        return;
    }
    blackList[package] = reason;
    if (logTouched(3)) Log(3) << "addBlackPackage: " << package->getFileName() << " (" << static_cast<const void*>(package) << ")"
           << std::endl;
    if (!isPreselected(package)) return;

    Log(1) << "The requested package \"" << package->getName() << "\" could not be installed: " << reason->text()
           << std::endl;
    if (const ReasonClash* clash = dynamic_cast<const ReasonClash*>(reason.get())) {
        if (clash->other == package) throw internal_error("PkgManager", 2857);
        if (clash->other->getName() == package->getName() && *clash->other->getVersion() > *package->getVersion()) {
            // A newer package of the same name takes the requested one's place.
            Log(1) << "Allow to replace build package" << *package << "\n  with newer package " << *clash->other
                   << std::endl;
            return;
        }
    }
    if (logTouched(2)) Log(2) << "    ---- start dependency problems explanation -----\n";
    visited_t visited;
    explainProblem(package, &visited);
    if (logTouched(2)) Log(2) << "    ---- end dependency problems explanation -----\n";
    throw error(5, 1, 1, 3) << (message_format("err_deps_resolve_build") % printed(package)).str();
}

void PkgManager::appendBlackPackage(const Package* package, boost::shared_ptr<Reason> reason) {
    FunctionTrace trace(debugLogged() ? "appendBlackPackage " + printed(package) : std::string());
    if (isBlack(package, true)) {
        if (logTouched(3)) Log(3) << " DEBUG: Hey, is something wron? " << *package << " is already in black list!\n";
        return;
    }
    black_list_t newBlacks;
    blackSamePackages(newBlacks, package, reason);
    for (const auto& entry : newBlacks)
        if (entry.first != package)
            Log(2) << "Black list package " << *entry.first << " too (same name,ver,arch)" << std::endl;

    std::vector<const char*> offered;
    while (!newBlacks.empty()) {
        const Package* blocked = newBlacks.begin()->first;
        const boost::shared_ptr<Reason> blockedReason = newBlacks.begin()->second;
        if (logTouched(2)) Log(2) << "Migrating " << *blocked << " to blacklist " << std::endl;
        addBlackPackage(blocked, blockedReason);
        newBlacks.erase(blocked);

        const PackageRange range = repository.getRequirersOf(blocked);
        const std::vector<const Package*> requirers(range.begin(), range.end());
        // The names the package offers: a named requirement of another
        // name cannot be met by it, whatever its version.
        offered.clear();
        for (unsigned i = 0; const Dependency* p = blocked->getProvide(i); ++i)
            if (const DependencyLogical* l = p->asLogical()) offered.push_back(l->name.c_str());
        if (const DependencyLogical* l = blocked->getSelfProvide()->asLogical()) offered.push_back(l->name.c_str());
        auto mayMeet = [&](const Dependency* require) {
            const DependencyLogical* l = require->asLogical();
            return !l || std::find(offered.begin(), offered.end(), l->name.c_str()) != offered.end();
        };
        for (const Package* requirer : requirers) {
            // A requirer that is black already is never entered below; when
            // the log takes nothing (the walk over its requirements logs
            // the unresolved providers it meets), it is passed over at once.
            if (!logTouched(3) && isBlack(requirer, true)) continue;
            for (unsigned i = 0; Dependency* require = requirer->getRequire(i); ++i) {
                if (!mayMeet(require) || !require->isSatisfiedBy(blocked)) continue;
                bool otherWay = false;
                for (const Dependency* resolver : require->resolvers) {
                    const Package* m = resolver->master;
                    if (isBlack(m, true) || samePackage(m, blocked)) continue;
                    otherWay = true;
                    break;
                }
                if (otherWay || isBlack(requirer, true)) continue;
                if (logTouched(2)) Log(2) << "Add package " << *requirer << " to black list"
                       << " because its dependency '" << *require << "' resolved only by black-listed package "
                       << *blocked << "." << std::endl;
                newBlacks[requirer].reset(new ReasonUnresolved(require));
            }
        }
    }
    if (logTouched(2)) Log(2) << "appendBlackPackage: throw unhappy exception" << std::endl;
    dumpPackages(3, necessaryList);
    throw unhappy();
}

void PkgManager::blackListMasterAndThrowUnhappy(const Dependency* dependency) {
    FunctionTrace trace("blackListMasterAndThrowUnhappy");
    const Package* master = dependency->master;
    if (logTouched(2)) Log(2) << "selectBestResolvers(): Can't find solution for '" << *dependency << "' of " << *master << "."
           << std::endl;
    if (master->getType() != 'd') {
        if (logTouched(2)) Log(2) << "Add " << *master << " to black list" << std::endl;
        try {
            appendBlackPackage(master, boost::shared_ptr<Reason>(new ReasonUnresolved(dependency)));
        } catch (error&) {
            Log(1) << "Solution for dependency '" << *dependency << "' is not available." << std::endl;
            throw;
        }
    }
    throw error(5, 1, 1, 2) << "Can't find solution for '" << printed(dependency) << "' of " << printed(master)
                            << ".";
}

void PkgManager::addUnresolvedToBlackList() {
    if (logTouched(2)) Log(2) << "Add packages with unresolved deps to blacklist\n";
    // Copied first: black-listing a requested package explains it, which
    // may look at the repository again.
    const std::vector<std::pair<const Package*, Dependency*>> entries(repository.unresolvedRequires.begin(),
                                                                       repository.unresolvedRequires.end());
    for (const auto& entry : entries)
        addBlackPackage(entry.first, boost::shared_ptr<Reason>(new ReasonUnresolved(entry.second)));
}
