// The resolver's state, its list operations, the preference between two
// candidates of one name, and its queries about the black list and the
// current selection.

#include <algorithm>
#include <cstring>
#include <ostream>

#include "common/error.h"
#include "common/log.h"
#include "packages/pkg_manager.h"
#include "packages/pkg_manager_detail.h"

// Keeps the ordered list of packages a resolution has chosen, and answers what the resolver asks
// about it: which of two candidates is better, whether a package is black, selected or in
// conflict, and what the selection adds up to. Queries by name go through an index that syncIndex
// brings into step with necessaryList before it is read. A trial resolver set up by prepareTrial
// borrows its parent's index for the part of the list they share, and also shares the memo of
// installed names. Package comparisons come in two kinds, by address and by name, version and
// architecture, and the two can disagree. The static sets and counters here are common to all
// resolvers, trials included.
std::set<std::string> PkgManager::preferredNames;
std::set<std::string> PkgManager::removableNames;
// Keyed by address: an entry stands for that one Dependency object, not for others that compare
// equal to it.
std::unordered_set<const Dependency*> PkgManager::removableObsoleted;
std::unordered_set<const Dependency*> PkgManager::removableHardwired;
PkgManager::Counters PkgManager::counters;

namespace pkg_manager_detail {

bool sameArch(const Package* a, const Package* b) {
    return std::strcmp(a->getArch().c_str(), b->getArch().c_str()) == 0;
}

// Compares contents, not addresses, so two records of the same package from different places count
// as the same. Architecture is compared last, after name and version.
bool samePackage(const Package* a, const Package* b) {
    return a->getName() == b->getName() && *a->getVersion() == *b->getVersion() && sameArch(a, b);
}

// Tells whether any of the three log levels reaches 3. Used to avoid building the text of a
// function trace that would go nowhere.
bool debugLogged() {
    return Log::file_level >= 3 || Log::console_level >= 3 || Log::summary_level >= 3;
}

// Callers test this before a Log statement so that formatting packages and dependencies costs
// nothing when the message has no taker. An open stream at a depth above zero counts at any level,
// while a capture takes part only for levels up to 1.
bool logTouched(int level) {
    if (Log::stream && Log::depth > 0) return true;
    return level <= Log::console_level || level <= Log::summary_level || level <= Log::file_level ||
           (Log::capture != nullptr && level <= 1);
}

// Finds the very object by address, in linear time; a twin record of the same package is not
// found.
bool listed(const cpkgs_t& list, const Package* package) {
    return std::find(list.begin(), list.end(), package) != list.end();
}

} // namespace pkg_manager_detail

using namespace pkg_manager_detail;

// startList is initialised from necessaryList, so the packages already in the list when the
// resolver is built count as asked for in isPreselected.
PkgManager::PkgManager(Repository& repository, cpkgs_t& necessaryList, const Settings& settings)
    : repository(repository),
      necessaryList(necessaryList),
      settings(settings),
      level(1),
      startList(necessaryList),
      resolvedDependencies(100) {}

// ------------------------------------------------------------------ lists

void PkgManager::addPreselectedPackages(const cpkgs_t& packages) {
    // Appends without looking for duplicates, which do no harm because isPreselected just asks
    // whether the package occurs.
    preselected.insert(preselected.end(), packages.begin(), packages.end());
}

// Adds a package unless the list has one with the same name, version and architecture. When a twin
// is already there, the list keeps the twin's pointer, and isNecessary, which compares addresses,
// still says no for the package passed in.
void PkgManager::pushNecessary(const Package* package) {
    for (const Package* p : necessaryList)
        if (samePackage(p, package)) return;
    necessaryList.push_back(package);
}

// Keeps one dependency for each key: the first to arrive stays, and a later one with the same key
// is dropped.
void PkgManager::addDefferedDependency(Dependency* dependency) {
    for (const Dependency* d : defferedList) {
        if (d->sameKey(dependency)) {
            if (logTouched(3)) Log(3) << " is already in deffered list, skip" << std::endl;
            return;
        }
    }
    defferedList.push_back(dependency);
}

namespace {

// What one entry of the list adds to the statistics.
void countPackage(const Package* p, bool installed, PkgManager::Statistics& statistics) {
    const Package::type_t type = p->getType();
    // An installed package in the list changes nothing on the system, so it adds nothing to the
    // figures.
    if (type == 's') return;
    if (type == 'd') {
        // A dummy remover stands for removals; a dummy requirer for none.
        if (p->getObsolete(0)) ++statistics.os.removals;
        return;
    }
    // Build packages and system updates have separate groups; any other kind that gets this far
    // has none and is left out.
    PkgManager::Statistics::Group* group =
        type == 'b' ? &statistics.build : type == 'u' ? &statistics.os : nullptr;
    if (!group) return;
    if (installed)
        ++group->upgrades;
    else
        ++group->installs;
    // A record's size is an unsigned byte count kept in 32 bits.
    group->size += static_cast<std::uint32_t>(p->getSize());
}

// Spares the installed-name lookup for kinds whose answer countPackage would not use.
bool countable(const Package* p) {
    const Package::type_t type = p->getType();
    return type == 'b' || type == 'u';
}

void addGroup(PkgManager::Statistics::Group& to, const PkgManager::Statistics::Group& from) {
    to.installs += from.installs;
    to.upgrades += from.upgrades;
    to.removals += from.removals;
    to.size += from.size;
}

} // namespace

void PkgManager::countStatistics(Statistics& statistics) const {
    // Both groups must start from zero, since the two branches below add to them rather than set
    // them.
    statistics.os = Statistics::Group();
    statistics.build = Statistics::Group();
    if (installedMemo_) {
        // During a resolution: from the index, entry sums kept.
        sumStatistics(necessaryList.size(), statistics);
    } else {
        for (const Package* p : necessaryList) countPackage(p, countable(p) && nameInstalled(p), statistics);
    }
    // Derived last, once both groups are complete; the counting itself never touches the total.
    statistics.total.installs = statistics.os.installs + statistics.build.installs;
    statistics.total.upgrades = statistics.os.upgrades + statistics.build.upgrades;
    statistics.total.removals = statistics.os.removals + statistics.build.removals;
    statistics.total.size = statistics.os.size + statistics.build.size;
}

// Adds the figures of the first `limit` list entries to the os and build groups, which the caller
// clears. Running sums are kept per entry, so asking again after a few additions counts only the
// new ones. The limit must not exceed the length of the list.
void PkgManager::sumStatistics(std::size_t limit, Statistics& statistics) const {
    syncIndex();
    ListIndex& x = index_;
    // The shared front part comes from the parent's sums, and recursively from its own parent.
    // With a baseSize of 10 and a limit of 13, the base supplies the first 10 entries and sums[3]
    // here the other three.
    if (x.base) x.base->sumStatistics(std::min(limit, x.baseSize), statistics);
    if (limit <= x.baseSize) return;
    // The split into installs and upgrades rests on the memo's answers, so sums made with another
    // memo are thrown away.
    if (x.statsMemo != installedMemo_.get()) {
        x.sums.clear();
        x.statsMemo = installedMemo_.get();
    }
    if (x.sums.empty()) x.sums.emplace_back();
    const std::size_t want = limit - x.baseSize;
    // sums[k] covers the first k own entries and sums[0] is empty, so each step copies the last
    // sum and adds entry k - 1.
    while (x.sums.size() <= want) {
        Statistics next = x.sums.back();
        const Package* p = x.entries[x.sums.size() - 1];
        countPackage(p, countable(p) && nameInstalled(p), next);
        x.sums.push_back(next);
    }
    addGroup(statistics.os, x.sums[want].os);
    addGroup(statistics.build, x.sums[want].build);
}

void PkgManager::dumpPackages(int level, const cpkgs_t& packages) {
    if (!logTouched(level)) return;
    for (const Package* p : packages)
        Log(level) << " (" << static_cast<char>(p->getType()) << ") " << p->getFileName() << std::endl;
}

// ---------------------------------------------------- candidate preference

bool PkgManager::isPreselected(const Package* package) const {
    // These were added by addPreselectedPackages and need not be in the necessary list.
    if (listed(preselected, package)) return true;
    if (!fixedStart_) return listed(startList, package);
    // The start list is where the list begins.
    syncIndex();
    bool found = false;
    // Only positions within the start list count; a package of the same name further on was added
    // by the resolver. The smaller of the two sizes keeps the walk inside the list if it has
    // become shorter.
    forEachPosition(package->getName().c_str(), std::min(startList.size(), necessaryList.size()),
                    [&](std::size_t position) {
                        found = necessaryList[position] == package;
                        return !found;
                    });
    return found;
}

int PkgManager::cmpPriority(const Package* first, const Package* second) const {
    const bool firstAsked = isPreselected(first);
    const bool secondAsked = isPreselected(second);
    if (firstAsked != secondAsked) return firstAsked ? 1 : -1;
    auto versions = [&] { return first->getVersion()->compare(second->getVersion()); };
    if (firstAsked) {
        if (int r = versions()) return r;
    }
    // A build package competes on version before kind, even when system packages are not to be
    // upgraded.
    if (first->getType() == 'b' || second->getType() == 'b') {
        if (int r = versions()) return r;
    }
    if (settings.upgradeSystemPackages) {
        if (int r = versions()) return r;
        if (int r = cmpArch(first, second)) return r;
        return cmpType(first, second);
    }
    if (int r = cmpType(first, second)) return r;
    if (int r = versions()) return r;
    return cmpArch(first, second);
}

namespace {

// Installed, build, update, thirdparty; every other kind after them.
int kindRank(Package::type_t type) {
    switch (type) {
    case 's': return 0;
    case 'b': return 1;
    case 'u': return 2;
    case 't': return 3;
    default: return 4;
    }
}

} // namespace

// The lower rank wins, so installed beats build, build beats update and update beats thirdparty.
// Dummies ('d') and removed packages ('z') must be filtered out before this point; meeting one is
// an internal error. Two different kinds outside the ranking tie.
int PkgManager::cmpType(const Package* first, const Package* second) const {
    if (first->getType() == 'd') throw internal_error("PkgManager", 2366);
    if (second->getType() == 'd') throw internal_error("PkgManager", 2367);
    if (first->getType() == 'z') throw internal_error("PkgManager", 2369);
    if (second->getType() == 'z') throw internal_error("PkgManager", 2370);
    if (first->getType() == second->getType()) return 0;
    const int a = kindRank(first->getType());
    const int b = kindRank(second->getType());
    if (a == b) return 0;
    return a < b ? 1 : -1;
}

int PkgManager::cmpArch(const Package* first, const Package* second) const {
    const char* a = first->getArch().c_str();
    const char* b = second->getArch().c_str();
    // Equal architectures tie before getOsArch is called, so that its exception for an undefined
    // os_arch is not reached here.
    if (std::strcmp(a, b) == 0) return 0;
    const std::string os = getOsArch();
    if (os == a) return 1;
    if (os == b) return -1;
    if (os == "powerpc") return 0;
    // With neither matching the system exactly, names starting with 'i' are ordered as text, so
    // i686 is preferred to i586.
    if (a[0] == 'i' && b[0] == 'i') {
        const int r = std::string(a).compare(b);
        return r > 0 ? 1 : r < 0 ? -1 : 0;
    }
    return 0;
}

// An i386 system is treated as i686, which makes cmpArch prefer i686 packages there. An empty
// os_arch is an error rather than a default.
std::string PkgManager::getOsArch() const {
    if (os_arch.empty()) throw error(3, 1, 1, 3) << "os_arch is not defined in packages resolver";
    if (os_arch == "i386") return "i686";
    return os_arch;
}

// Accepts equal names, or two four-character names of the form i?86. So i386 goes with i686, but
// x86_64 does not go with i686.
bool PkgManager::isArchCompatible(const std::string& a, const std::string& b) {
    if (a == b) return true;
    auto x86 = [](const std::string& s) { return s.size() == 4 && s[0] == 'i' && s[2] == '8' && s[3] == '6'; };
    return x86(a) && x86(b);
}

// ------------------------------------------------------ black-list queries

bool PkgManager::isBlack(const Package* package, bool quiet) {
    if (blackList.count(package)) {
        if (!quiet && logTouched(3)) Log(3) << " [black blacklisted] " << *package;
        return true;
    }
    // A package marked removed counts as black without having an entry in blackList.
    if (package->getType() == 'z') {
        if (!quiet && logTouched(3)) Log(3) << " [black REMOVED] " << *package;
        return true;
    }
    // Only the log wants to know.
    if (logTouched(3) && repository.unresolvedRequires.count(package))
        Log(3) << " [error: non black but unresolved] " << *package;
    return false;
}

// Starts from the package itself and moves only to a strictly newer version, so a null result
// means that no usable candidate is newer. Among candidates of equal version the first found is
// kept.
Package* PkgManager::findNewerNonBlackPackage(const Package* package) {
    if (logTouched(3)) Log(3) << "findNewerNonBlackPackage: for " << *package << std::endl;
    const Package* best = package;
    for (Package* candidate : repository.findByName(package->getName())) {
        if (isBlack(candidate, false)) continue;
        if (*candidate->getVersion() > *best->getVersion()) best = candidate;
    }
    // Past the null case, best came from the non-const candidates of the loop, so the cast only
    // restores what it had.
    return best == package ? nullptr : const_cast<Package*>(best);
}

// Extends a verdict on one package to the records with the same name, version and architecture.
// Results go into newBlacks and blackList stays as it is, so the caller decides when they take
// effect. A reason that is neither unresolved nor a clash adds nothing.
void PkgManager::blackSamePackages(black_list_t& newBlacks, const Package* package,
                                   const boost::shared_ptr<Reason>& reason) {
    FunctionTrace trace(debugLogged() ? "blackSamePackages for " + printed(package) : std::string());
    if (logTouched(3)) Log(3) << "DEBUG: blackSamePackages " << *package << " because \"" << reason->text() << "\"" << std::endl;
    const ReasonUnresolved* unresolved = dynamic_cast<const ReasonUnresolved*>(reason.get());
    const ReasonClash* clash = dynamic_cast<const ReasonClash*>(reason.get());
    // The lookup's range is taken apart first: nothing below may rebuild
    // the names cache, but the walk should not depend on that.
    const PackageRange range = repository.findByName(package->getName());
    const std::vector<Package*> sameName(range.begin(), range.end());
    for (Package* candidate : sameName) {
        if (!(*candidate->getVersion() == *package->getVersion()) || !sameArch(candidate, package)) continue;
        if (newBlacks.count(candidate)) {
            if (logTouched(3)) Log(3) << "it is already in newBlacks list, skipping." << std::endl;
            continue;
        }
        if (isBlack(candidate, false)) {
            if (logTouched(3)) Log(3) << "it is already in blackList, skipping." << std::endl;
            continue;
        }
        if (unresolved) {
            if (logTouched(3)) Log(3) << "Debug: PkgManager::blackSamePackages: find " << *unresolved->dependency << " in " << *candidate
                   << std::endl;
            // The recorded reason must point to the candidate's own requirement, not to that of
            // the package first blamed. A twin without an equal requirement does not have the
            // problem and is not blacklisted.
            Dependency* own = nullptr;
            for (unsigned i = 0; Dependency* r = candidate->getRequire(i); ++i) {
                if (r->equals(unresolved->dependency)) {
                    own = r;
                    break;
                }
            }
            if (own)
                newBlacks[candidate].reset(new ReasonUnresolved(own));
            else
                if (logTouched(3)) Log(3) << "Debug: package " << *candidate << " not black listed!" << std::endl;
        } else if (clash) {
            // The partner is whichever side of the clash is not the package. If A clashes with B
            // and A2 is a twin of A, then A2 is recorded as clashing with B.
            const Package* partner = clash->package != package ? clash->package : clash->other;
            newBlacks[candidate].reset(new ReasonClash(candidate, partner));
        }
    }
}

// ------------------------------------------------------- selection queries

int PkgManager::countUnsatisfiedRequires(const Package* package) const {
    // A requirement is met when at least one of its resolvers belongs to an installed or selected
    // package. One with no resolvers at all is therefore counted as unsatisfied.
    int count = 0;
    for (unsigned i = 0; const Dependency* r = package->getRequire(i); ++i) {
        bool satisfied = false;
        for (const Dependency* resolver : r->resolvers) {
            const Package* m = resolver->master;
            if (m->getType() == 's' || isNecessary(m)) {
                satisfied = true;
                break;
            }
        }
        if (!satisfied) ++count;
    }
    return count;
}

bool PkgManager::conflictsWithSelection(const Package* package) const {
    // The package's conflict partners either way, looked up in the chosen
    // and installed packages (rather than every pair tested).
    for (const Package* q : repository.getConflictsOf(package))
        if (q->getType() == 's' || isNecessary(q)) return true;
    for (const Package* q : repository.getConflictersOf(package))
        if (q->getType() == 's' || isNecessary(q)) return true;
    return false;
}

// Brings the index into step with necessaryList by dropping entries from the end back to the first
// difference and then adding the rest. With A B C indexed and A X C in the list, C and B are
// popped, then X and C pushed.
void PkgManager::syncIndex() const {
    ListIndex& x = index_;
    const std::size_t size = necessaryList.size();
    // The borrowed part holds while both lists are at least baseSize long and agree on its last
    // entry. That is a spot check: a change further forward in either list would go unnoticed.
    if (x.base && (size < x.baseSize || x.base->necessaryList.size() < x.baseSize ||
                   (x.baseSize > 0 && necessaryList[x.baseSize - 1] != x.base->necessaryList[x.baseSize - 1]))) {
        // No longer the maker's list: index all of it here.
        x = ListIndex();
    }
    const std::size_t indexed = x.baseSize + x.entries.size();
    std::size_t keep;
    // While running, a matching last entry is taken to mean that the list has only grown, which
    // avoids comparing it all. Code that changes earlier entries without disturbing that one must
    // therefore set reset.
    if (running_ && !x.reset && size >= indexed && (x.entries.empty() || necessaryList[indexed - 1] == x.entries.back())) {
        keep = x.entries.size();
    } else {
        // Otherwise the own entries are compared one by one with the list past the shared part,
        // and the equal run at the front is kept.
        const auto own = necessaryList.begin() + static_cast<std::ptrdiff_t>(x.baseSize);
        keep = static_cast<std::size_t>(std::mismatch(x.entries.begin(), x.entries.end(), own, necessaryList.end()).first -
                                        x.entries.begin());
        x.reset = false;
    }
    while (x.entries.size() > keep) {
        // The name is read from the last entry, so this has to come before the entry is removed.
        // Popping strictly from the end keeps link numbers equal to entry numbers.
        x.positions.pop(x.entries.back()->getName().c_str());
        x.entries.pop_back();
    }
    // Keeping `keep` entries leaves keep + 1 valid sums, because sums[0] stands for none.
    if (x.sums.size() > keep + 1) x.sums.resize(keep + 1);
    for (std::size_t i = x.baseSize + keep; i < size; ++i) {
        x.entries.push_back(necessaryList[i]);
        x.positions.push(necessaryList[i]->getName().c_str());
    }
}

// Looks a name up by the address of its text, not by its characters, so equal names must share one
// buffer for this to find them. The early return also covers the table before its first
// allocation, when there is no mask to build.
const PkgManager::NamePositions::Cell* PkgManager::NamePositions::find(const char* name) const {
    if (names_ == 0) return nullptr;
    const std::size_t mask = cells_.size() - 1;
    for (std::size_t i = home(name);; i = (i + 1) & mask) {
        const Cell& c = cells_[i];
        if (!c.name) return nullptr;
        if (c.name == name) return &c;
    }
}

// Returns the name's cell, entering it if new. The reference holds only until the next call, which
// may move the table.
PkgManager::NamePositions::Cell& PkgManager::NamePositions::made(const char* name) {
    // At least half the cells stay free, so probing always reaches an empty one and ends. With 64
    // cells, 32 names fit; the next call doubles the table to 128. Sizes remain powers of two, as
    // the mask requires.
    if ((names_ + 1) * 2 > cells_.size()) {
        std::vector<Cell> old;
        old.swap(cells_);
        cells_.assign(old.empty() ? 64 : old.size() * 2, Cell{nullptr, none, none});
        const std::size_t mask = cells_.size() - 1;
        for (const Cell& c : old) {
            if (!c.name) continue;
            std::size_t i = home(c.name);
            while (cells_[i].name) i = (i + 1) & mask;
            cells_[i] = c;
        }
    }
    const std::size_t mask = cells_.size() - 1;
    for (std::size_t i = home(name);; i = (i + 1) & mask) {
        Cell& c = cells_[i];
        if (c.name == name) return c;
        if (!c.name) {
            // A name stays in the table once entered, its chain maybe empty.
            c.name = name;
            ++names_;
            return c;
        }
    }
}

// Link k belongs to own entry k, and links of one name are chained in both directions. A name
// pushed as entries 0 and 2 has first 0 and last 2, with links 0 and 2 pointing at each other.
void PkgManager::NamePositions::push(const char* name) {
    Cell& c = made(name);
    const std::uint32_t k = static_cast<std::uint32_t>(links_.size());
    links_.push_back(Link{none, c.last});
    if (c.last != none)
        links_[c.last].next = k;
    else
        c.first = k;
    c.last = k;
}

// Undoes the latest push, so the name must be the one pushed last. The lookup then succeeds, as
// names never leave the table.
void PkgManager::NamePositions::pop(const char* name) {
    Cell& c = const_cast<Cell&>(*find(name));
    const std::uint32_t before = links_.back().prev;
    if (before != none) {
        links_[before].next = none;
        c.last = before;
    } else {
        c.first = c.last = none;
    }
    links_.pop_back();
}

// Stops at the first position offered; if the name has none, the result is the list's size.
std::size_t PkgManager::firstPosition(const char* name) const {
    std::size_t first = necessaryList.size();
    forEachPosition(name, first, [&](std::size_t position) {
        first = position;
        return false;
    });
    return first;
}

// Asks whether this very object is selected. Several versions may share a name, so the walk goes
// on until the address matches.
bool PkgManager::isNecessary(const Package* package) const {
    syncIndex();
    bool found = false;
    forEachPosition(package->getName().c_str(), necessaryList.size(), [&](std::size_t position) {
        found = necessaryList[position] == package;
        return !found;
    });
    return found;
}

// Makes the trial read this resolver's index for the first `common` entries and index only what
// follows. This resolver must outlive that use, and its shared entries must not change meanwhile.
void PkgManager::prepareTrial(PkgManager& trial, std::size_t common) const {
    trial.fixedStart_ = true;
    trial.installedMemo_ = installedMemo_;
    syncIndex();
    const cpkgs_t& list = trial.necessaryList;
    // SIZE_MAX asks for the shared length to be worked out: lists A B D and A B C give 2.
    if (common == SIZE_MAX)
        common = static_cast<std::size_t>(
            std::mismatch(list.begin(), list.end(), necessaryList.begin(), necessaryList.end()).first - list.begin());
    trial.index_ = ListIndex();
    trial.index_.base = this;
    trial.index_.baseSize = common;
}

bool PkgManager::nameInstalled(const Package* package) const {
    if (!installedMemo_) return repository.getInstalledPackage(package->getName()) != nullptr;
    std::vector<std::uint8_t>& memo = *installedMemo_;
    const std::uint64_t serial = package->getSerial();
    // Grown with room to spare, so rising serials do not resize it each time: serial 100 gives 214
    // slots. The reference below is taken after this, since resizing would invalidate it.
    if (serial >= memo.size()) memo.resize(static_cast<std::size_t>(serial) + serial / 2 + 64, 0);
    std::uint8_t& known = memo[static_cast<std::size_t>(serial)];
    // 0 means not asked yet, 1 not installed and 2 installed. An answer is never asked for again
    // while the memo lives, so the installed names must stay the same for that long.
    if (known == 0) known = repository.getInstalledPackage(package->getName()) ? 2 : 1;
    return known == 2;
}

// Returns the pointer it was given, so a new requirement can be stored and used in one expression.
Dependency* PkgManager::keepRequirement(Dependency* dependency) {
    solutionRequirements_.emplace_back(dependency);
    return dependency;
}

bool PkgManager::dependsOnlyOn(const Package* package, const Package* other) const {
    // Without this test a package that has no requirements would pass the loop and be reported as
    // dependent.
    if (!package->dependsOn(other)) return false;
    for (unsigned i = 0; const Dependency* r = package->getRequire(i); ++i)
        for (const Dependency* resolver : r->resolvers)
            if (!samePackage(resolver->master, other)) return false;
    return true;
}
