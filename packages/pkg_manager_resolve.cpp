// The resolver's passes, the necessary list and its clashes, the choice
// among the providers of a requirement, and the trial resolutions that
// settle what the cheaper rules leave open.

#include <algorithm>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "packages/pkg_manager.h"
#include "packages/pkg_manager_detail.h"
#include "system/progress.h"

using namespace pkg_manager_detail;

namespace {

// One level deeper in the log file while a trial resolution runs; the depth
// is put back on every way out, exceptions of any kind included.
class TrialDepth {
public:
    // The old depth is saved before the increment, and leaving writes it back instead of
    // subtracting one, so a depth changed inside the trial is put right as well.
    TrialDepth() : saved_(Log::depth), active_(true) {
        ++Log::depth;
    }
    ~TrialDepth() { leave(); }
    // A copy would restore the saved depth a second time when it is destroyed.
    TrialDepth(const TrialDepth&) = delete;
    TrialDepth& operator=(const TrialDepth&) = delete;
    void leave() {
        // An early call followed by the destructor restores only once, so the destructor cannot
        // overwrite a depth set in between.
        if (!active_) return;
        Log::depth = saved_;
        active_ = false;
    }

private:
    int saved_;
    bool active_;
};

// The package type's value printed as a character, used in this file for log texts only.
char kind(const Package* p) {
    return static_cast<char>(p->getType());
}

} // namespace

// ------------------------------------------------------------------ driver

void PkgManager::findNecessaryPackages(bool trial) {
    // Repeats whole passes over the necessary list until one ends without a refusal. A pass that
    // throws `unhappy` is undone and started again; an ordinary end leaves the result in
    // `necessaryList`. Failure to find a solution is an error of class 5, which the trial code
    // below catches.
    FunctionTrace trace("findNecessaryPackages");
    // Class 3, unlike the class 5 of an unsolvable set, so a trial passes this error on instead of
    // counting it as a failed branch.
    if (necessaryList.empty()) throw error(3, 0, 0, 2) << "start packages list for resolver is empty";
    if (logTouched(2)) Log(2) << "PkgManager: start to resolving packages" << std::endl;

    // What the run remembers of the repository ends with it, unless a
    // resolution this one is a trial of made it.
    struct MemoScope {
        std::shared_ptr<std::vector<std::uint8_t>>& memo;
        // Settled while the memo is still null, before the run makes one further down. Read after
        // that point it would be false for each run, and nobody would reset the memo.
        const bool owned;
        ~MemoScope() {
            if (owned) memo.reset();
        }
    } memoScope{installedMemo_, !installedMemo_};
    struct RunningScope {
        int& running;
        explicit RunningScope(int& r) : running(r) { ++running; }
        // The destructor lowers the count when the run ends with an exception too.
        ~RunningScope() { --running; }
    } runningScope(running_);
    // The creator may have changed the list since the last call.
    index_.reset = true;
    if (memoScope.owned) installedMemo_ = std::make_shared<std::vector<std::uint8_t>>();

    const std::size_t size = repository.pkgList.size();
    // At least three passes, otherwise one for each package in the repository: 2 packages give 3,
    // 500 give 500. The cap keeps the cast to 32 bits from overflowing.
    const std::int32_t passLimit = size <= 3 ? 3 : static_cast<std::int32_t>(std::min<std::size_t>(size, INT32_MAX));
    std::int32_t passCount = 0;
    const Package* candidate = nullptr;
    bool completed = false;

    while (passCount < passLimit) {
        checkTermination();
        ++counters.passes;
        if (logTouched(2)) Log(2) << "findNecessaryPackages(): start pass " << passCount << std::endl;
        bool outcome = true;
        std::size_t index = 0;
        if (trial && passCount == 0) {
            // A trial's list ends with the candidate that compareByResolving pushed, so the first
            // pass starts there and skips the entries before it. With 40 entries and a candidate
            // it starts at index 40. Later passes start from 0.
            index = necessaryList.size() - 1;
            candidate = necessaryList[index];
        }
        try {
            for (;;) {
                // The size is read anew each time because resolving appends packages at the end,
                // and those need their own requirements looked at. An index is used since an
                // append can move the vector's storage.
                while (index < necessaryList.size()) {
                    findRequiredFor(necessaryList[index]);
                    ++index;
                }
                resolveDefferedDependencies();
                // Settling the postponed requirements can append packages, and these can postpone
                // more. The pass is over only when the list is walked to its end and nothing is
                // postponed; `index` is kept, so finished entries are not walked again.
                if (index < necessaryList.size() || !defferedList.empty()) continue;
                break;
            }
        } catch (unhappy&) {
            outcome = false;
            Log(1) << "Unhappy caught; try to resolve again." << std::endl;
            // Everything the pass chose is dropped, but the black list stays. That is what makes
            // the next pass differ from the one that failed.
            necessaryList = startList;
            index_.reset = true;
            // The candidate has to be in the list again for the trial to go on answering for it.
            if (candidate) pushNecessary(candidate);
            defferedList.clear();
            resolvedDependencies.clear();
            // Once the candidate itself is refused, more passes could only describe a solution
            // without it, so the trial ends here as failed.
            if (candidate && isBlack(candidate, false)) {
                if (logTouched(2)) Log(2) << "Can't find solution with predictionally for package " << *candidate
                       << ": it was added to blacklist" << std::endl;
                throw error(5, 1, 1, 3) << Messages::get("err_deps_nochance");
            }
        }
        ++passCount;
        if (outcome) {
            completed = true;
            break;
        }
    }
    if (!completed) {
        Log(1) << "passCount is reached passLimit" << std::endl;
        throw error(5, 1, 1, 3) << Messages::get("err_bad_deps");
    }
    if (logTouched(2)) Log(2) << "=== Package resolving sucessfuly ends ===\n";
    dumpPackages(2, necessaryList);
}

// Tells which of two conflicting packages is to be refused: 0 for the first, 1 for the second, 2
// when neither choice works. A package asked for by the user wins at once; otherwise both choices
// are resolved in full on copies and their results compared.
int PkgManager::selectBlackPackage(const Package* first, const Package* second,
                                   const boost::shared_ptr<Reason>& reason) {
    const bool firstAsked = isPreselected(first);
    const bool secondAsked = isPreselected(second);
    // Neither request may be sacrificed for the other, so no trial is run and the caller refuses
    // both.
    if (firstAsked && secondAsked) {
        Log(1) << "selectBlackPackage: both packages is requested to be installed" << std::endl;
        return 2;
    }
    if (firstAsked) {
        if (logTouched(3)) Log(3) << "  selectBlackPackage: package " << *first << " is requested to install" << std::endl;
        return 1;
    }
    if (secondAsked) {
        if (logTouched(3)) Log(3) << "  selectBlackPackage: package " << *second << " is requested to install" << std::endl;
        return 0;
    }
    if (logTouched(3)) Log(3) << "selectBlackPackage: " << *first << " or " << *second << ": select with pre-resolving\n";

    // One way keeps `kept` and black-lists `dropped`, on copies of the
    // start list and the repository; true when it resolves.
    auto tryWay = [&](const char* name, const Package* dropped, Statistics& statistics) {
        // The trial starts from the start list, not from the current necessary list, so choices
        // made since then are made afresh under the new refusal.
        cpkgs_t list(startList);
        Repository copy(repository);
        PkgManager fake(copy, list, settings);
        // Refusals already made hold in the trial too; without them it could succeed with a
        // package that the real run can no longer use.
        fake.blackList = blackList;
        fake.os_arch = os_arch;
        prepareTrial(fake);
        TrialDepth depth;
        ++counters.trials;
        try {
            // The refusal must be in place before resolving starts, or the trial would be free to
            // choose the dropped package.
            fake.addBlackPackage(dropped, reason);
            fake.findNecessaryPackages(false);
            fake.countStatistics(statistics);
        } catch (error& e) {
            // Class 5 means that this way has no solution, which is an answer. Any other error is
            // a real failure and goes up to the caller.
            if (e.e_class != 5) throw;
            if (logTouched(3)) Log(3) << "Resolving " << name << " ends with error: " << e.message() << std::endl;
            return false;
        }
        return true;
    };
    Statistics firstStatistics, secondStatistics;
    // `firstFailed` speaks of the way that keeps the first package, hence the second one is
    // dropped here. Both ways are tried even when this one fails, since only the two results
    // together tell 0 from 2.
    const bool firstFailed = !tryWay("fake1", second, firstStatistics);
    const bool secondFailed = !tryWay("fake2", first, secondStatistics);

    if (firstFailed && secondFailed) {
        if (logTouched(2)) Log(2) << "selectBlackPackage: both branch of resolving ends with error" << std::endl;
        return 2;
    }
    if (firstFailed) {
        if (logTouched(3)) Log(3) << "  selectBlackPackage: resolving with " << *first << " ends with error." << std::endl;
        return 0;
    }
    if (secondFailed) {
        if (logTouched(3)) Log(3) << "  selectBlackPackage: resolving with " << *second << " ends with error." << std::endl;
        return 1;
    }
    // Removals count before installs. If keeping the first package removes 1 package and keeping
    // the second removes 3, the answer is 1 and the second is refused, however many installs each
    // needs.
    if (firstStatistics.total.removals < secondStatistics.total.removals) {
        if (logTouched(3)) Log(3) << "  selectBlackPackage: with " << *first << " less packages to remove." << std::endl;
        return 1;
    }
    if (secondStatistics.total.removals < firstStatistics.total.removals) {
        if (logTouched(3)) Log(3) << "  selectBlackPackage: with " << *second << " less packages to remove." << std::endl;
        return 0;
    }
    // With equal removals the smaller number of installs wins: 12 against 5 refuses the first
    // package.
    if (firstStatistics.total.installs > secondStatistics.total.installs) {
        if (logTouched(3)) Log(3) << "  selectBlackPackage: with " << *first << " great packages to install." << std::endl;
        return 0;
    }
    if (secondStatistics.total.installs > firstStatistics.total.installs) {
        if (logTouched(3)) Log(3) << "  selectBlackPackage: with " << *second << " great packages to install." << std::endl;
        return 1;
    }
    // The package made earlier goes, so that the answer does not depend on
    // where the records lie in memory.
    if (logTouched(3)) Log(3) << "  selectBlackPackage: compare by index." << std::endl;
    return first->getSerial() < second->getSerial() ? 0 : 1;
}

// Settles the clashes between a package and the entries already listed, then pushes it at the end.
// Returns false when the same package, or one with equal name, version and architecture, is
// already there. Clashes are handled before the push, so an exception on the way leaves the
// package off the list.
bool PkgManager::appendNecessaryPackage(const Package* package) {
    FunctionTrace trace(debugLogged() ? "appendNecessaryPackage: " + printed(package) + " ~" + kind(package)
                                      : std::string());
    // The packages that conflict with this one, either way.
    std::vector<const Package*> partners;
    // A conflict counts whichever side declares it, so both directions are collected. A package
    // can turn up in both.
    for (const Package* q : repository.getConflictsOf(package)) partners.push_back(q);
    for (const Package* q : repository.getConflictersOf(package)) partners.push_back(q);

    // Only the entries that share the package's name (itself among them) or
    // conflict with it have anything to do here: their positions come from
    // the list's index and are walked in the list's order.
    syncIndex();
    std::vector<std::size_t> positions;
    auto take = [&](std::size_t position) {
        positions.push_back(position);
        return true;
    };
    forEachPosition(package->getName().c_str(), necessaryList.size(), take);
    for (const Package* q : partners) {
        forEachPosition(q->getName().c_str(), necessaryList.size(), [&](std::size_t position) {
            // The index finds entries by name, and another package may bear the partner's name, so
            // the entry itself is compared.
            if (necessaryList[position] == q) positions.push_back(position);
            return true;
        });
    }
    // The positions were gathered name by name and may repeat: 4, 1, 4 becomes 1, 4. Without this
    // a clash could be settled twice or out of list order.
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());

    bool appended = true;
    for (std::size_t i : positions) {
        const Package* listedPackage = necessaryList[i];
        if (listedPackage == package) {
            if (logTouched(3)) Log(3) << " is already in list, skip.";
            appended = false;
            break;
        }
        if (listedPackage->getName() == package->getName()) {
            if (*listedPackage->getVersion() == *package->getVersion()) {
                if (sameArch(listedPackage, package)) {
                    if (logTouched(3)) Log(3) << " skipped, same name-ver-arch is already in list.";
                    appended = false;
                    break;
                }
                // Equal name and version for different architectures may stand side by side. The
                // declared conflicts further down are not consulted for such a pair.
                continue;
            }
            if (logTouched(2)) Log(2) << " - there is another package '" << *listedPackage << "'"
                   << " with same name in necessaryList" << std::endl;
            // Between versions of one name the older is refused without a trial, whichever was
            // listed first. With 2.0 listed and 1.0 arriving, 1.0 goes; with 1.0 listed and 2.0
            // arriving, again 1.0 goes.
            const bool packageOlder = *package->getVersion() < *listedPackage->getVersion();
            const Package* older = packageOlder ? package : listedPackage;
            const Package* newer = packageOlder ? listedPackage : package;
            // The reason names the refused package first and the one that
            // stays second, so that a requested package replaced by a newer
            // version of its own name is recognised as such.
            boost::shared_ptr<Reason> reason(new ReasonClash(older, newer));
            appendBlackPackage(older, reason);
            continue;
        }
        if (std::find(partners.begin(), partners.end(), listedPackage) == partners.end()) continue;
        if (logTouched(2)) Log(2) << " - conflicts with " << *listedPackage << " which is already in necessaryList" << std::endl;
        boost::shared_ptr<Reason> reason(new ReasonClash(listedPackage, package));
        try {
            // The listed package is passed as the first, so 0 refuses the listed one and 1 the
            // arriving one. The cases below depend on this order.
            switch (selectBlackPackage(listedPackage, package, reason)) {
            case 0:
                if (logTouched(2)) Log(2) << "appendNecessaryPackage(): add to black list " << *listedPackage << " by selectBlackPackage()."
                       << std::endl;
                appendBlackPackage(listedPackage, reason);
                break;
            case 1:
                if (logTouched(2)) Log(2) << "appendNecessaryPackage(): add to black list " << *package << " by selectBlackPackage()."
                       << std::endl;
                appendBlackPackage(package, reason);
                break;
            default:
                Log(1) << "Can't select which of conflicting packages add to blacklist: " << *listedPackage << " or "
                       << *package << ": adding them both." << std::endl;
                appendBlackPackage(listedPackage, reason);
                appendBlackPackage(package, reason);
                break;
            }
        } catch (error&) {
            Log(1) << "Unable to install the both " << *listedPackage << " and " << *package
                   << " because they are conflict with each other." << std::endl;
            throw;
        }
    }
    if (appended) {
        if (logTouched(3)) Log(3) << " added.";
        necessaryList.push_back(package);
    }
    if (logTouched(3)) Log(3) << std::endl;
    return appended;
}

// --------------------------------------------------------- provider choice

bool PkgManager::selectBestResolvers(Dependency* dependency, int level, bool force) {
    // Looks for the provider that no rival beats, using the rules of one level. True means that
    // the dependency is settled: chosen now, resolved before or ignored. False means that this
    // level leaves it open, and then nothing has been appended.
    FunctionTrace trace(debugLogged() ? "selectBestResolvers: resolve '" + printed(dependency) + "'" : std::string());
    // Statements that leave no trace are not even made (each takes the
    // log's lock).
    const bool logging = logTouched(3);
    if (logging) Log(3) << "selectBestResolvers: resolve '" << *dependency << "'";
    // `force` makes the choice again even for a dependency already recorded as resolved.
    if (!force && resolvedDependencies.count(dependency)) {
        if (logging) Log(3) << ": is already resolved, skipped." << std::endl;
        return true;
    }
    const Package* requirer = dependency->master;
    if (logging) Log(3) << " from " << requirer->getFileName() << " ~" << kind(requirer) << " on level " << level << ":"
           << std::endl;

    std::vector<const Package*> chosen;
    // Separates two kinds of empty result: no provider that may be used at all, and usable
    // providers that all lost.
    bool usable = false;
    for (unsigned i = 0; const Dependency* bestEntry = dependency->getResolver(i); ++i) {
        const Package* best = bestEntry->master;
        if (isBlack(best, false)) {
            if (logging) Log(3) << " skip." << std::endl;
            continue;
        }
        usable = true;
        if (logging) Log(3) << "  currBest: " << *best << " ~" << kind(best) << " (provides '" << *bestEntry << "')"
               << std::endl;
        bool equal = false;
        bool dropped = false;
        for (unsigned j = 0; const Dependency* testEntry = dependency->getResolver(j); ++j) {
            const Package* test = testEntry->master;
            // One package can provide the dependency through several entries, and it is no rival
            // to itself.
            if (test == best) continue;
            if (isBlack(test, false)) {
                if (logging) Log(3) << " skip." << std::endl;
                continue;
            }
            if (logging) Log(3) << "    currTest: " << *test << " ~" << kind(test) << " (provides '" << *testEntry << "')"
                   << std::endl;
            // Packages with different names are weighed by the rules of the level. Versions of the
            // same name are ordered by priority on every level, so they cannot leave the question
            // open.
            if (test->getName() != best->getName()) {
                const int r = smartGravity(dependency, best, test, level);
                if (r > 0) {
                    if (logging) Log(3) << "      select currBest by smartGravity()." << std::endl;
                } else if (r < 0) {
                    if (logging) Log(3) << "      reject currBest by smartGravity()." << std::endl;
                    dropped = true;
                    break;
                } else {
                    if (logging) Log(3) << "      packages are equal on this level" << std::endl;
                    // A tie does not end the inner loop, because a later rival may still beat this
                    // package. If it ties with one rival and loses to the next, it is simply
                    // dropped and the tie no longer matters.
                    equal = true;
                }
            } else {
                const int r = cmpPriority(best, test);
                if (r > 0) {
                    if (logging) Log(3) << "      select currBest by cmpPriority (compare for same names)" << std::endl;
                } else if (r < 0) {
                    if (logging) Log(3) << "      reject currBest by cmpPriority (compare for same names)" << std::endl;
                    dropped = true;
                    break;
                } else if (i >= j) {
                    // The earlier entry wins among equal priorities. For entries 2 and 5, the one
                    // at 5 is rejected when it meets 2, while the one at 2 stays when it meets 5.
                    // Exactly one of them is left by this rule.
                    if (logging) Log(3) << "      reject currBest by index." << std::endl;
                    dropped = true;
                    break;
                } else {
                    if (logging) Log(3) << "      select currBest by index." << std::endl;
                }
            }
        }
        if (dropped) continue;
        if (equal) {
            if (logging) Log(3) << "selectBestResolvers: can't resolve '" << *dependency << "' on this level (" << level << ")"
                   << std::endl;
            // An unbeaten package with an equal rival means that the level cannot decide. Packages
            // scheduled in earlier rounds are given up with it, as appending starts only after the
            // loop.
            return false;
        }
        if (logging) Log(3) << "  package " << *best << " is scheduled for addition to necessaryList" << std::endl;
        chosen.push_back(best);
    }

    // Has to stand before the next check, which would otherwise treat an ignorable dependency
    // without providers as a failure of the package that requires it.
    if (chosen.empty() && Dependency::isIgnored(printed(dependency))) return true;
    if (!usable) blackListMasterAndThrowUnhappy(dependency);
    // Usable providers can all lose. On level 4, two candidates whose own trials both fail are
    // each rejected in turn, and the dependency stays open.
    if (chosen.empty()) return false;
    resolvedDependencies.insert(dependency);
    // A package that provides the dependency through two entries can be scheduled twice;
    // appendNecessaryPackage adds nothing for one that is already listed.
    for (const Package* p : chosen) {
        try {
            appendNecessaryPackage(p);
        } catch (error&) {
            Log(1) << "Could not add package " << *p << "to the list of required packages.\n";
            throw;
        }
    }
    return true;
}

namespace {

// The first versioned name provide of the package that the requirement
// accepts, or null.
const DependencyLogical* matchingProvide(const Dependency* dependency, const Package* package) {
    for (unsigned i = 0; const Dependency* p = package->getProvide(i); ++i) {
        const DependencyLogical* logical = p->asLogical();
        // Provides without a version are passed over because smartGravity compares the versions of
        // what it gets from here. The first match in the package's order is taken, even if a later
        // one is higher.
        if (!logical || logical->relation == DependencyLogical::rel_none) continue;
        if (dependency->matches(logical)) return logical;
    }
    return nullptr;
}

unsigned requireCount(const Package* package) {
    unsigned n = 0;
    while (package->getRequire(n)) ++n;
    return n;
}

} // namespace

// Compares two providers by the rules of one level. A positive result keeps `best`, a negative one
// rejects it, and 0 means that the level sees no difference.
int PkgManager::smartGravity(const Dependency* dependency, const Package* best, const Package* test, int level) {
    // No rule applies below level 1, so there only a provider without rivals of another name can
    // be chosen.
    if (level < 1) return 0;
    if (level == 1) {
        // Whichever name comes first in the list.
        syncIndex();
        const std::size_t bestAt = firstPosition(best->getName().c_str());
        const std::size_t testAt = firstPosition(test->getName().c_str());
        if (bestAt < testAt) {
            if (logTouched(3)) Log(3) << "      select currBest: it is already in necessaryList." << std::endl;
            return 1;
        }
        if (testAt < bestAt) {
            if (logTouched(3)) Log(3) << "      reject currBest: currTest is already in necessaryList." << std::endl;
            return -1;
        }
        return 0;
    }
    if (level == 2) {
        // Level 2 asks three questions in a fixed order, and each decides only when the answers
        // differ. If some version of both is installed but only `best` conflicts with the
        // selection, the first question is passed over and the second rejects `best`.
        const bool bestInstalled = nameInstalled(best);
        const bool testInstalled = nameInstalled(test);
        if (bestInstalled && !testInstalled) {
            if (logTouched(3)) Log(3) << "      select currBest: it has some version already installed." << std::endl;
            return 1;
        }
        if (testInstalled && !bestInstalled) {
            if (logTouched(3)) Log(3) << "      reject currBest: currTest has some version already installed." << std::endl;
            return -1;
        }
        const bool bestConflicts = conflictsWithSelection(best);
        const bool testConflicts = conflictsWithSelection(test);
        if (bestConflicts && !testConflicts) {
            if (logTouched(3)) Log(3) << "      reject currBest: currBest conflicts with system or necessary package." << std::endl;
            return -1;
        }
        if (testConflicts && !bestConflicts) {
            if (logTouched(3)) Log(3) << "      select currBest: currTest conflicts with system or necessary package." << std::endl;
            return 1;
        }
        // Only whether something is unsatisfied counts here, not how much: 1 and 6 unsatisfied
        // requirements are equal on this level.
        const bool bestNeeds = countUnsatisfiedRequires(best) != 0;
        const bool testNeeds = countUnsatisfiedRequires(test) != 0;
        if (!bestNeeds && testNeeds) {
            if (logTouched(3)) Log(3) << "      select currBest: we can install it without any packages." << std::endl;
            return 1;
        }
        if (bestNeeds && !testNeeds) {
            if (logTouched(3)) Log(3) << "      reject currBest: we can install currTest without any packages." << std::endl;
            return -1;
        }
        return 0;
    }
    if (level == 3) {
        const bool bestPreferred = preferredNames.count(best->getName().c_str()) != 0;
        const bool testPreferred = preferredNames.count(test->getName().c_str()) != 0;
        if (bestPreferred && !testPreferred) {
            if (logTouched(3)) Log(3) << "      select currBest: it is a preferred package." << std::endl;
            return 1;
        }
        if (testPreferred && !bestPreferred) {
            if (logTouched(3)) Log(3) << "      reject currBest: currTest is a preferred package." << std::endl;
            return -1;
        }
        return 0;
    }
    // The expensive level: each comparison can run two complete resolutions, where the levels
    // before it use simple lookups.
    if (level == 4) return compareByResolving(best, test);

    // Levels above 4 end up here. For a logical requirement the higher matching version wins, so
    // 2.1 beats 2.0, and a package with a versioned match beats one without. Equal versions, or
    // none on either side, fall through to the count of requirements.
    if (dependency->asLogical()) {
        const DependencyLogical* bestProvide = matchingProvide(dependency, best);
        const DependencyLogical* testProvide = matchingProvide(dependency, test);
        int r = 0;
        if (bestProvide && testProvide)
            r = bestProvide->version->compare(testProvide->version.get());
        else if (bestProvide)
            r = 1;
        else if (testProvide)
            r = -1;
        if (r > 0) {
            if (logTouched(3)) Log(3) << "      select currBest: satisfying logical provide has higher version." << std::endl;
            return 1;
        }
        if (r < 0) {
            if (logTouched(3)) Log(3) << "      reject currBest: satisfying logical provide of currTest has higher version." << std::endl;
            return -1;
        }
    }
    // Every declared requirement counts, met or not, unlike on level 2. With 3 against 7 the
    // package with 3 is kept.
    const unsigned bestRequires = requireCount(best);
    const unsigned testRequires = requireCount(test);
    if (bestRequires < testRequires) {
        if (logTouched(3)) Log(3) << "      select currBest: currTest has more dependencies." << std::endl;
        return 1;
    }
    if (testRequires < bestRequires) {
        if (logTouched(3)) Log(3) << "      reject currBest: currTest has less dependencies." << std::endl;
        return -1;
    }
    return 0;
}

// Resolves the current selection twice, once with each candidate, and prefers the one that costs
// less. The work is done on copies of the list and the repository. The result has the same meaning
// as that of smartGravity.
int PkgManager::compareByResolving(const Package* best, const Package* test) {
    // Room for the candidate from the start: no second copy when it comes.
    cpkgs_t listA, listB;
    listA.reserve(necessaryList.size() + 1);
    listB.reserve(necessaryList.size() + 1);
    listA.assign(necessaryList.begin(), necessaryList.end());
    listB.assign(necessaryList.begin(), necessaryList.end());
    // The candidate must be the last entry, because a trial run begins its first pass there.
    listA.push_back(best);
    listB.push_back(test);
    // The copies share the repository's caches until one side changes them.
    Repository repositoryA(repository), repositoryB(repository);
    PkgManager a(repositoryA, listA, settings), b(repositoryB, listB, settings);
    // Both trials begin with the refusals made so far, so neither can win by means of a package
    // already refused.
    a.blackList = blackList;
    a.os_arch = os_arch;
    b.blackList = blackList;
    b.os_arch = os_arch;
    // Both lists are this one with a candidate added.
    prepareTrial(a, necessaryList.size());
    prepareTrial(b, necessaryList.size());

    Statistics sa, sb;
    TrialDepth depth;
    ++counters.trials;
    try {
        a.findNecessaryPackages(true);
        a.countStatistics(sa);
    } catch (error& e) {
        if (e.e_class != 5) throw;
        // Leaves the trial's depth at once, so that the verdict is logged on the caller's level
        // and not on the trial's.
        depth.leave();
        if (logTouched(3)) Log(3) << "      reject currBest by resolving of branch error." << std::endl;
        // A failing `best` loses without the other trial being run, so this result does not say
        // that `test` can be resolved.
        return -1;
    }
    ++counters.trials;
    try {
        b.findNecessaryPackages(true);
        b.countStatistics(sb);
    } catch (error& e) {
        if (e.e_class != 5) throw;
        depth.leave();
        if (logTouched(3)) Log(3) << "      select currBest by resolving of currTest branch error." << std::endl;
        return 1;
    }
    depth.leave();
    // Fewer removals win first, and installs count only when these are equal. With 1 removal and 9
    // installs against 2 removals and no installs, `best` is kept. The figures are those under
    // `os`, whereas selectBlackPackage compares the totals.
    if (sa.os.removals < sb.os.removals) {
        if (logTouched(3)) Log(3) << "      select currBest: less packages to remove." << std::endl;
        return 1;
    }
    if (sa.os.removals > sb.os.removals) {
        if (logTouched(3)) Log(3) << "      reject currBest: more packages to remove." << std::endl;
        return -1;
    }
    if (sa.os.installs < sb.os.installs) {
        if (logTouched(3)) Log(3) << "      select currBest: less packages to install." << std::endl;
        return 1;
    }
    if (sa.os.installs > sb.os.installs) {
        if (logTouched(3)) Log(3) << "      reject currBest: more packages to install." << std::endl;
        return -1;
    }
    // Equal costs leave the choice open, and selectBestResolvers then reports the level as
    // undecided unless another rival beats this package.
    return 0;
}
