// What one package needs and what its installation breaks: its own
// requirements (deferred when undecided), the installed packages that an
// upgrade, an obsolete or a conflict touches, the other architectures of a
// multi-architecture install, and the conflict solutions tried for each.

#include <set>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "packages/pkg_manager.h"
#include "packages/pkg_manager_detail.h"

using namespace pkg_manager_detail;

namespace {

// A repository range taken apart at once: the walks below may lead to a
// cache rebuild, which ends the range's life.
std::vector<const Package*> take(const PackageRange& range) {
    // Only the pointers are copied, so a caller walks the matches as they stood when the range was
    // taken; what enters the repository during the walk is not visited.
    return std::vector<const Package*>(range.begin(), range.end());
}

} // namespace

// ------------------------------------------------------------- one package

void PkgManager::findRequiredFor(const Package* package) {
    // The label is built only when debugLogged() holds, because printing the package for each call
    // costs time; otherwise the trace gets an empty string.
    FunctionTrace trace(debugLogged() ? "findRequiredFor " + printed(package) : std::string());
    // An installed package's own requirements are met.
    if (package->getType() == 's') return;

    if (logTouched(2)) Log(2) << "Find directly required packages for " << *package << std::endl;
    // getRequire returns null past the last requirement, which ends the loop. Each requirement is
    // first tried at the current level; one that stays undecided goes to the deferred list, so the
    // walk can move on to the next.
    for (unsigned i = 0; Dependency* require = package->getRequire(i); ++i) {
        try {
            if (selectBestResolvers(require, level, false)) continue;
            // Level 5 is the last one that resolveDefferedDependencies tries, so deferring here
            // would gain nothing. At level 3, for instance, an undecided requirement is deferred;
            // at level 5 it is handed to the blacklisting instead.
            if (level > 4) blackListMasterAndThrowUnhappy(require);
            if (logTouched(3)) Log(3) << "Will try to resolve it later, put to deffered list";
            addDefferedDependency(require);
            if (logTouched(3)) Log(3) << std::endl;
        } catch (error&) {
            Log(1) << "Problem occured during searching directly resolved dependencies for '" << *require
                   << "' of package " << *package << " " << std::endl;
            throw;
        }
    }

    // Each row pairs a search with the start of the message logged when it fails, so that all five
    // share one error handler.
    typedef void (PkgManager::*search_t)(const Package*);
    static const struct {
        search_t search;
        const char* warning;
    } searches[] = {
        {&PkgManager::findIndirectHardwiredDeps, "Problem occured during searching indirect dependencies for package "},
        {&PkgManager::findIndirectObsoletes,
         "Problem occured during search indirect dependencies produced by obsolete tags for package "},
        {&PkgManager::findIndirectConflicts, "Problem occured during searching conflicts for package "},
        {&PkgManager::findIndirectBackConflicts, "Problem occured during searching reverse-conflicts for package "},
        {&PkgManager::findIndirectArchDeps, "Problem occured during searching other arch for package "},
    };
    // The searches run in table order after the package's own requirements. The first error stops
    // the loop: its message is logged and the same error goes on to the caller, so the later
    // searches do not run for this package.
    for (const auto& s : searches) {
        try {
            (this->*s.search)(package);
        } catch (error&) {
            Log log(1);
            log << s.warning << *package;
            if (s.search == &PkgManager::findIndirectConflicts) log << " ";
            log << std::endl;
            throw;
        }
    }
}

// Settles at most one deferred requirement per call, so a caller must call again for the rest. The
// whole list is tried at one level before the level rises: a requirement that can be decided at
// level 1 is taken before an earlier one in the list that needs level 2. An empty list is left as
// it is.
void PkgManager::resolveDefferedDependencies() {
    FunctionTrace trace("resolveDefferedDependencies");
    if (logTouched(3)) Log(3) << "Resolve deffered dependencies." << std::endl;
    for (int l = 1; l <= 5; ++l) {
        for (auto at = defferedList.begin(); at != defferedList.end(); ++at) {
            Dependency* require = *at;
            if (selectBestResolvers(require, l, false)) {
                // Erasing makes the iterator invalid, so the loop must not advance it; returning
                // at once avoids that.
                defferedList.erase(at);
                return;
            }
            // No level is left after 5, so the first requirement in list order that is still
            // undecided here is given up.
            if (l == 5) blackListMasterAndThrowUnhappy(require);
        }
    }
}

// -------------------------------------------------------- indirect searches

void PkgManager::findIndirectHardwiredDeps(const Package* package) {
    // Looks for what breaks when the package replaces an older installed one of the same name. For
    // each such older version, every installed package that requires it is passed to
    // checkHardwiredRequirer, which finds a way out or throws.
    if (logTouched(3)) Log(3) << "  find indirect hardwired dependencies for " << *package << std::endl;
    bool considered = false;
    for (const Package* older : take(repository.findByName(package->getName()))) {
        if (older->getType() != 's') continue;
        // The comparison is strict: for a package of version 2.0 an installed 1.9 is examined,
        // while an installed 2.0 or 2.1 is passed over.
        if (!(*older->getVersion() < *package->getVersion())) continue;
        if (!isArchCompatible(older->getArch().c_str(), package->getArch().c_str())) continue;
        for (const Package* requirer : take(repository.getRequirersOf(older))) {
            if (requirer->getType() == 'z' || requirer->getType() != 's') continue;
            considered = true;
            try {
                checkHardwiredRequirer(package, older, requirer);
            } catch (error&) {
                Log(1) << "Failed to check whether it is necessary to upgrade " << *requirer << " along with upgrade of "
                       << *older << " by " << *package << std::endl;
                throw;
            }
        }
    }
    // The flag serves this message alone; it is set as soon as one installed requirer is checked,
    // whether or not that requirer loses anything.
    if (!considered && logTouched(2)) Log(2) << "\tNo packages thas requires older version, skiped\n";
}

// Finds a requirement that the older version provides and the new one does not, then tries the
// ways out in turn: the same version in another architecture, an upgrade of the requirer, another
// provider, an obsoleter of the requirer. The first to return true ends the search. If all fail,
// the call ends in an error from removeModeSolution.
void PkgManager::checkHardwiredRequirer(const Package* package, const Package* older, const Package* requirer) {
    const Dependency* lost = nullptr;
    for (unsigned i = 0; const Dependency* d = requirer->getRequire(i); ++i) {
        if (older->provides(d) && !package->provides(d)) {
            lost = d;
            break;
        }
    }
    // Nothing is lost when the new version provides all that the requirer took from the old one.
    // If the requirer needs "foo = 1.0" and foo goes from 1.0 to 2.0, that requirement is lost;
    // "foo >= 1.0" is not.
    if (!lost) return;
    if (logTouched(3)) Log(3) << "Hardwired package detected: dependency '" << *lost << "' of package " << *requirer
           << " is resolved by old " << *older << " but not resolved by necessary " << *package << std::endl;
    try {
        // This comes first because it leaves the requirer untouched: the lost requirement may be
        // met by the package's own version built for another architecture.
        if (arch_mode_solution(lost, package)) return;
    } catch (error&) {
        Log(1) << "Upgrade of " << *requirer << " is necessary, but " << *lost << " is resolved "
               << " only by " << *older << " package" << std::endl;
        throw;
    }

    if (const Package* newer = findNewerNonBlackPackage(requirer)) {
        if (logTouched(3)) Log(3) << "  newer non-blacklisted found: " << *newer << std::endl;
        // A requirement of the newer requirer is blocked when every usable
        // provider of it is another version of the package (or there is
        // none): upgrading the requirer would not help then.
        bool blocked = false;
        for (unsigned i = 0; !blocked && newer->getRequire(i); ++i) {
            const Dependency* e = newer->getRequire(i);
            bool way = false;
            for (unsigned k = 0; const Dependency* entry = e->getResolver(k); ++k) {
                if (isBlack(entry->master, false)) continue;
                // An entry keyed by the package's own name counts only if the package itself is
                // its master. With foo 2.0 being installed, a newer requirer that needs "foo =
                // 1.0" finds only foo 1.0 and is blocked, while one that needs "foo >= 1.5" can
                // use foo 2.0.
                if (entry->getKey() != package->getName().c_str() || entry->master == package) {
                    way = true;
                    break;
                }
            }
            blocked = !way;
        }
        if (!blocked && upgrade_mode_solution(newer)) return;
    }
    if (replaceModeSolution(lost, older, package)) return;
    if (obsoleteModeSolution(requirer)) return;

    // The insertion result only keeps the message from being logged twice for the same dependency;
    // the step below runs either way.
    if (removableHardwired.insert(lost).second)
        Log(2) << "Unresolved dependency: necessary package " << *package << " have older version " << *older
               << ". After upgrade we will have the dependency '" << *lost << "' of package " << *requirer
               << " is unresolved, add to removable list " << requirer->getName() << std::endl;
    try {
        // removeModeSolution throws on every call, so the handler below always adds its
        // explanation and the error leaves this method.
        removeModeSolution(requirer);
    } catch (error&) {
        Log(1) << "A dependency problem is found: an older version of required package " << *package
               << " is installed (" << *older << ") "
               << ". After upgrade procedure the dependency '" << *lost << "' of package " << *requirer
               << " will be unresolved. Try to add to removable list " << requirer->getName() << std::endl;
        throw;
    }
}

// Handles the installed packages that this one obsoletes. Their installed requirers are walked
// requirement by requirement, and each requirement that the obsoleted package satisfied must be
// met in another way, or its requirer must be upgraded or replaced. A requirer with two such
// requirements goes through the steps twice.
void PkgManager::findIndirectObsoletes(const Package* package) {
    if (package->getType() == 's') return;
    if (logTouched(3)) Log(3) << "  find indirect obsoletes dependency for " << *package << std::endl;
    const std::vector<const Package*> obsoleted = take(repository.getObsoletedBy(package));
    if (obsoleted.empty() && logTouched(3)) Log(3) << "    this package have no obsoletes" << std::endl;
    for (const Package* replaced : obsoleted) {
        if (replaced->getType() != 's') {
            if (logTouched(3)) Log(3) << "    skip not system " << *replaced << std::endl;
            continue;
        }
        if (logTouched(3)) Log(3) << "    fix all requires for " << *replaced << std::endl;
        for (const Package* requirer : take(repository.getRequirersOf(replaced))) {
            if (requirer->getType() != 's') continue;
            for (unsigned i = 0; const Dependency* d = requirer->getRequire(i); ++i) {
                if (!d->isSatisfiedBy(replaced)) continue;
                bool stillMet = false;
                for (const Dependency* entry : repository.getProvidersOf(d)) {
                    const Package* v = entry->master;
                    // Another provider settles the matter only if isNecessary accepts it. One that
                    // is merely known to the repository is not enough, since nothing says yet that
                    // it will be installed.
                    if (v != replaced && d->isSatisfiedBy(v) && isNecessary(v)) {
                        stillMet = true;
                        break;
                    }
                }
                if (stillMet) continue;

                bool replacedAnyway = false;
                // A requirer that is itself being obsoleted by a necessary package needs no
                // repair, because it goes away too. This range is walked directly, without take(),
                // as the loop only tests and logs and selects nothing.
                const PackageRange obsoleters = repository.getObsoletersOf(requirer);
                for (const Package* obsoleter : obsoleters) {
                    if (!isNecessary(obsoleter)) continue;
                    // An obsoleter that is already installed stands beside the requirer now, so it
                    // is no sign that the requirer will be replaced.
                    if (obsoleter->getType() == 's') {
                        if (logTouched(3)) Log(3) << " [skip-system]" << *obsoleter;
                        continue;
                    }
                    if (logTouched(3)) Log(3) << "      There is obsoleter " << *obsoleter << " for " << *requirer << " in necessaryList\n";
                    replacedAnyway = true;
                }
                if (replacedAnyway) {
                    if (logTouched(3)) Log(3) << "      so no need to fix " << *requirer << "\n";
                    continue;
                }

                if (logTouched(3)) Log(3) << "      fix obsoleted requires '" << *d << "' from " << *requirer << std::endl;
                const Package* newer = findNewerNonBlackPackage(requirer);
                if (newer && !dependsOnlyOn(newer, replaced)) {
                    if (logTouched(2)) Log(2) << "We need also install " << *newer << " because " << *package << " is obsoletes "
                           << *replaced << " which is need for " << *requirer << std::endl;
                    // A false result is not final: control falls through to the obsoleters of the
                    // requirer and then to other providers of the requirement. Here the obsoleter
                    // is tried before the other provider, the reverse of the order in
                    // checkHardwiredRequirer.
                    if (upgrade_mode_solution(newer)) continue;
                }
                if (obsoleteModeSolution(requirer)) continue;
                if (replaceModeSolution(d, replaced, package)) continue;

                if (removableObsoleted.insert(d).second)
                    Log(2) << "Unresolved obsoletes: necessary package " << *package << " is obsoletes package "
                           << *replaced << ". After install necessary package we will have the dependency '" << *d
                           << "' of package " << *requirer << " is unresolved, add to removable "
                           << requirer->getName() << std::endl;
                try {
                    // Reached only when no solution had a candidate. The call throws, so the
                    // remaining requirers and obsoleted packages are not examined.
                    removeModeSolution(requirer);
                } catch (error&) {
                    Log(1) << "A dependency problem is found: the required package " << *package << " obsoletes "
                           << *replaced << " package."
                           << ". After installation the dependency '" << *d << "' of package " << *requirer
                           << " will be unresolved. Try to add to removable " << requirer->getName() << std::endl;
                    throw;
                }
            }
        }
    }
}

// For each installed package in conflict with this one, tries an upgrade, then an obsoleter, and
// fails if neither exists. If b 1.0 is installed and the package conflicts with b below 2.0, an
// available b 2.1 is requested as the way out.
void PkgManager::findIndirectConflicts(const Package* package) {
    if (package->getType() == 's') return;
    if (logTouched(3)) Log(3) << "  find indirect conflicts dependency for " << *package << std::endl;
    for (const Package* installed : take(repository.getConflictsOf(package))) {
        if (installed->getType() != 's') continue;
        if (logTouched(3)) Log(3) << "Found conflict with " << *installed << std::endl;
        const Package* newer = findNewerNonBlackPackage(installed);
        // The newer version is tested against the package first, since moving to a version that
        // still conflicts would solve nothing.
        if (newer && !repository.isConflicting(package, newer) && upgrade_mode_solution(newer)) continue;
        if (obsoleteModeSolution(installed)) continue;
        // The set of names is shared with findIndirectBackConflicts, so a name reported by one
        // search is not reported again by the other. It limits the log message only, not the
        // failure that follows.
        if (removableNames.insert(installed->getName().c_str()).second)
            Log(2) << "Unresolved conflict: necessary package " << *package << " is conflicts with " << *installed
                   << ". There is no upgrade solution or obsoleter for " << installed->getName()
                   << ", add to removable list " << installed->getName() << std::endl;
        try {
            removeModeSolution(installed);
        } catch (error&) {
            Log(1) << "A dependency problem is found: required package " << *package << " conflicts with "
                   << *installed << ". No upgrade or obsolete solution was found for " << installed->getName()
                   << ". Try to add " << installed->getName() << " to removable list." << std::endl;
            throw;
        }
    }
}

// The mirror of findIndirectConflicts: here the conflict is declared by the installed package
// against the new one. The solutions and their order are the same, so a change to one method
// usually belongs in the other as well.
void PkgManager::findIndirectBackConflicts(const Package* package) {
    if (logTouched(3)) Log(3) << "  find indirect back conflicts for " << *package << std::endl;
    for (const Package* installed : take(repository.getConflictersOf(package))) {
        if (installed->getType() != 's') continue;
        const Package* newer = findNewerNonBlackPackage(installed);
        if (newer && !repository.isConflicting(package, newer) && upgrade_mode_solution(newer)) continue;
        if (obsoleteModeSolution(installed)) continue;
        if (removableNames.insert(installed->getName().c_str()).second)
            Log(2) << "Unresolved conflict: the other package " << *installed << " is conflicts with necessary package "
                   << *package << ". There is no upgrade or obsoleter solution,"
                   << " add to removable list " << installed->getName() << std::endl;
        try {
            removeModeSolution(installed);
        } catch (error&) {
            Log(1) << "A dependency problem was found: the " << *installed << " package  conflicts with required package "
                   << *package << ". No upgrade or obsolete solution was found."
                   << " Try to add " << installed->getName() << " to removable list" << std::endl;
            throw;
        }
    }
}

// Keeps the architectures of one package at the same version. If foo 1.0 is installed for i686 and
// x86_64 and the package is foo 2.0 for x86_64, the set holds i686, and foo 2.0 for i686 is made
// necessary too.
void PkgManager::findIndirectArchDeps(const Package* package) {
    if (logTouched(3)) Log(3) << "  find indirect arch deps for " << *package << std::endl;
    const std::vector<const Package*> sameName = take(repository.findByName(package->getName()));
    std::set<std::string> arches;
    for (const Package* p : sameName)
        if (p->getType() == 's' && *p->getVersion() < *package->getVersion() && !sameArch(p, package))
            arches.insert(p->getArch().c_str());
    if (arches.empty()) return;
    for (const Package* q : sameName) {
        // A blacklisted counterpart is left out without an error; this search adds packages
        // directly and builds no requirement that could fail or be deferred.
        if (isBlack(q, false)) continue;
        if (!(*q->getVersion() == *package->getVersion())) continue;
        if (!arches.count(q->getArch().c_str())) continue;
        appendNecessaryPackage(q);
    }
}

// ------------------------------------------------------- conflict solutions

namespace {

// Returns true in both cases, because an undecided requirement is deferred and settled later. A
// solution therefore counts as found once it has a candidate, and false from the methods below
// means that there was none. Errors from the selection pass through to the caller.
bool handOn(PkgManager& manager, Dependency* requirement) {
    if (!manager.selectBestResolvers(requirement, manager.level, true)) manager.addDefferedDependency(requirement);
    return true;
}

} // namespace

// Builds an artificial requirement that any usable obsoleter of the package can meet, and lets the
// normal selection choose among them. Blacklisted obsoleters and those already installed are not
// offered.
bool PkgManager::obsoleteModeSolution(const Package* replaced) {
    if (logTouched(3)) Log(3) << "   try obsoleteModeSolution, select from ";
    const std::vector<const Package*> obsoleters = take(repository.getObsoletersOf(replaced));
    if (obsoleters.empty()) {
        if (logTouched(3)) Log(3) << "<nothing>, return false\n";
        return false;
    }
    // The requirement may be put on the deferred list and so be needed after this method returns;
    // it is given to keepRequirement instead of living in a local object.
    Dependency* requirement =
        keepRequirement(new DependencyLogical("obsolete_mode_solution for " + replaced->getName().str(), nullptr));
    bool found = false;
    for (const Package* obsoleter : obsoleters) {
        if (isBlack(obsoleter, false)) continue;
        if (obsoleter->getType() == 's') {
            if (logTouched(3)) Log(3) << " [skip_system]" << *obsoleter;
            continue;
        }
        if (logTouched(3)) Log(3) << "  " << *obsoleter;
        found = true;
        for (unsigned i = 0; Dependency* o = obsoleter->getObsolete(i); ++i) {
            if (o->isSatisfiedBy(replaced)) {
                requirement->addResolver(o);
                // One matching obsoletes entry per package is enough to make that package a
                // candidate.
                break;
            }
        }
    }
    if (!found) {
        if (logTouched(3)) Log(3) << "\n   obsoleteModeSolution- none obsoleters found, false.\n";
        return false;
    }
    if (logTouched(3)) Log(3) << " with selectBestResolvers." << std::endl;
    return handOn(*this, requirement);
}

// Requests the given version of a package by name, not the given object: each usable package of
// the same name and exactly that version becomes a candidate through its self-provide. For foo
// 2.0, both its i686 and x86_64 builds are offered, but foo 2.1 is not.
bool PkgManager::upgrade_mode_solution(const Package* package) {
    Dependency* requirement = keepRequirement(new DependencyLogical(
        package->getName().str() + " >= " + package->getVersion()->toString() + " for upgrade_mode_solution", nullptr));
    const std::vector<const Package*> sameName = take(repository.findByName(package->getName()));
    if (sameName.empty()) return false;
    if (logTouched(3)) Log(3) << "Upgrade mode solution: select from packages: ";
    bool found = false;
    for (const Package* q : sameName) {
        if (isBlack(q, false)) continue;
        if (logTouched(3)) Log(3) << " " << *q;
        if (*q->getVersion() == *package->getVersion()) {
            requirement->addResolver(q->getSelfProvide());
            found = true;
        }
    }
    if (logTouched(3)) Log(3) << "." << std::endl;
    // Every package of that version may be blacklisted; false then lets the caller go on to its
    // next solution.
    if (!found) return false;
    return handOn(*this, requirement);
}

// Narrows the providers of the dependency to the package's own name and version in a different
// architecture. If the package is foo 2.0 for x86_64, an entry from foo 2.0 for i686 is kept and
// one from foo 1.0 is not.
bool PkgManager::arch_mode_solution(const Dependency* dependency, const Package* package) {
    Dependency* requirement = keepRequirement(
        new DependencyLogical(printed(dependency) + " of " + printed(package) + " for arch_mode_solution", nullptr));
    for (unsigned i = 0; Dependency* entry = dependency->getResolver(i); ++i) {
        const Package* m = entry->master;
        if (isBlack(m, false)) continue;
        if (m->getName() == package->getName() && *m->getVersion() == *package->getVersion() && !sameArch(m, package))
            requirement->addResolver(entry);
    }
    if (requirement->resolvers.empty()) return false;
    return handOn(*this, requirement);
}

// Looks for another provider of the same dependency that can stay or come in once the older
// package is gone. The candidates go into a clone, so that the narrower choice does not alter the
// requirer's own dependency.
bool PkgManager::replaceModeSolution(const Dependency* dependency, const Package* older, const Package* newer) {
    Dependency* requirement = keepRequirement(dependency->clone());
    if (logTouched(3)) Log(3) << "   try search replace mode solution. select from ";
    for (unsigned i = 0; Dependency* entry = dependency->getResolver(i); ++i) {
        const Package* m = entry->master;
        if (isBlack(m, false)) continue;
        bool qualifies;
        // Three cases qualify. With foo 1.0 giving way to foo 2.0 for x86_64, a provider named bar
        // passes at any version, foo 2.0 for i686 passes as the other architecture, and foo 1.5
        // passes if its architecture is compatible with the older one. foo 1.0 itself fails all
        // three.
        if (m->getName() != older->getName())
            qualifies = true;
        else if (*m->getVersion() == *newer->getVersion() && !sameArch(m, newer))
            qualifies = true;
        else
            qualifies = *m->getVersion() > *older->getVersion() &&
                        isArchCompatible(m->getArch().c_str(), older->getArch().c_str());
        if (!qualifies) continue;
        requirement->addResolver(entry);
        if (logTouched(3)) Log(3) << *entry << " ";
    }
    if (requirement->resolvers.empty()) {
        if (logTouched(3)) Log(3) << "<nothing>, return false\n";
        return false;
    }
    return handOn(*this, requirement);
}

// Removes nothing: it reports the installed package as the obstacle by throwing. Callers use it as
// the last step, when no other solution had a candidate, and add the context in their handlers.
void PkgManager::removeModeSolution(const Package* installed) {
    throw error(5, 1, 1, 2) << (message_format("err_deps_badpkg") % printed(installed)).str();
}
