#ifndef QV_PACKAGES_PKG_MANAGER_H
#define QV_PACKAGES_PKG_MANAGER_H

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "packages/dependency.h"
#include "packages/package.h"
#include "packages/reason.h"
#include "packages/repository.h"

// The installer's dependency resolver. One object serves one resolution: it
// is made over the repository of every known package and over the creator's
// list of start packages, which it completes with everything they need,
// choosing between candidates, planning removals (dummy removers) and
// black-listing, each with a Reason, what cannot be installed. A pass that
// has to black-list a package throws `unhappy`; the next pass starts again
// from the start list with the grown black list.
//
// Packages are compared by address; where the resolver asks whether two
// package objects are the same package it means the same interned name,
// equal versions and equal architecture texts ("equal in name, version and
// architecture"). Wherever the resolver walks a set of packages without an
// order of its own, it goes by creation serial, never by address, so the same
// request gives the same result, explanations and report on every run.
//
// Comparisons return an int whose sign alone decides: above 0 prefers the
// first package, below 0 the second, 0 neither.
//
// One thread; no locks.
class PkgManager {
public:
    struct Settings {
        // Every creator sets 1; the rules here are those of mode 1.
        std::int32_t mode = 1;
        // --upgrade-system-packages: a newer version beats the package kind.
        bool upgradeSystemPackages = false;
    };

    // What a result installs, upgrades and removes.
    struct Statistics {
        struct Group {
            std::int32_t installs = 0;
            std::int32_t upgrades = 0;
            std::int32_t removals = 0;
            std::uint64_t size = 0;  // bytes
        };
        Group os;     // operating-system packages of update sources ('u'), removals
        Group build;  // build packages ('b')
        Group total;  // os + build
    };

    // Thrown once a package has been black-listed; the pass driver catches
    // it and starts the next pass. It is no `error`.
    class unhappy {};

    // Package -> why it may not be installed, in creation order. Copies
    // share one map until one side changes it, so that a trial resolution
    // starts from its maker's black list without copying it.
    class BlackList {
    public:
        typedef std::map<const Package*, boost::shared_ptr<Reason>, PackageSerialLess> map_t;
        typedef map_t::const_iterator const_iterator;
        typedef const_iterator iterator;

        std::size_t size() const { return p_ ? p_->map.size() : 0; }
        bool empty() const { return !p_ || p_->map.empty(); }
        // From a bit per package serial beside the map.
        std::size_t count(const Package* package) const {
            if (!p_) return 0;
            const std::uint64_t serial = package->getSerial();
            const std::size_t word = static_cast<std::size_t>(serial >> 6);
            return word < p_->bits.size() && ((p_->bits[word] >> (serial & 63)) & 1) ? 1 : 0;
        }
        const_iterator find(const Package* package) const { return p_ ? p_->map.find(package) : none().end(); }
        const_iterator begin() const { return p_ ? p_->map.cbegin() : none().end(); }
        const_iterator end() const { return p_ ? p_->map.cend() : none().end(); }
        // For a change: this side's own map.
        boost::shared_ptr<Reason>& operator[](const Package* package) {
            Data& d = own();
            const std::uint64_t serial = package->getSerial();
            const std::size_t word = static_cast<std::size_t>(serial >> 6);
            if (word >= d.bits.size()) d.bits.resize(word + word / 2 + 16, 0);
            d.bits[word] |= std::uint64_t(1) << (serial & 63);
            return d.map[package];
        }
        std::size_t erase(const Package* package) {
            if (!count(package)) return 0;
            Data& d = own();
            const std::uint64_t serial = package->getSerial();
            d.bits[static_cast<std::size_t>(serial >> 6)] &= ~(std::uint64_t(1) << (serial & 63));
            return d.map.erase(package);
        }
        void clear() { p_.reset(); }

    private:
        struct Data {
            map_t map;
            std::vector<std::uint64_t> bits;  // the serials of the map's packages
        };
        Data& own() {
            if (!p_)
                p_ = std::make_shared<Data>();
            else if (p_.use_count() > 1)
                p_ = std::make_shared<Data>(*p_);
            return *p_;
        }
        static const map_t& none() {
            static const map_t empty;
            return empty;
        }
        std::shared_ptr<Data> p_;
    };
    typedef BlackList black_list_t;

    struct DependencyHash {
        std::size_t operator()(const Dependency* d) const { return d->hash(); }
    };
    struct DependencyEquals {
        bool operator()(const Dependency* a, const Dependency* b) const { return a->equals(b); }
    };
    // Requirements by key (Dependency::hash and equals), in one block with
    // no allocation per entry; clearing empties only the cells in use.
    class DependencySet {
    public:
        explicit DependencySet(std::size_t = 0) {}
        std::size_t size() const { return used_.size(); }
        bool empty() const { return used_.empty(); }
        std::size_t count(const Dependency* d) const {
            if (used_.empty()) return 0;
            const std::size_t mask = cells_.size() - 1;
            for (std::size_t i = home(d); ; i = (i + 1) & mask) {
                const Dependency* c = cells_[i];
                if (!c) return 0;
                if (c->equals(d)) return 1;
            }
        }
        // False when an equal requirement is in the set already.
        bool insert(Dependency* d) {
            if ((used_.size() + 1) * 2 > cells_.size()) grow();
            const std::size_t mask = cells_.size() - 1;
            for (std::size_t i = home(d); ; i = (i + 1) & mask) {
                Dependency*& c = cells_[i];
                if (!c) {
                    c = d;
                    used_.push_back(static_cast<std::uint32_t>(i));
                    return true;
                }
                if (c->equals(d)) return false;
            }
        }
        void clear() {
            for (std::uint32_t i : used_) cells_[i] = nullptr;
            used_.clear();
        }

    private:
        std::size_t home(const Dependency* d) const {
            return static_cast<std::size_t>((d->hash() * 0x9E3779B97F4A7C15ull) >> 40) & (cells_.size() - 1);
        }
        void grow() {
            std::vector<Dependency*> old;
            old.swap(cells_);
            cells_.assign(old.empty() ? 64 : old.size() * 2, nullptr);
            used_.clear();
            for (Dependency* d : old)
                if (d) insert(d);
        }
        std::vector<Dependency*> cells_;
        std::vector<std::uint32_t> used_;  // the cells in use
    };
    typedef DependencySet dependency_set_t;

    // The black-listed packages already explained by one problem walk.
    typedef std::set<const Package*, PackageSerialLess> visited_t;

    // Keeps both references (they must outlive the resolver), copies the
    // settings and takes the start list from `necessaryList`. The creator
    // then assigns `os_arch` (and, for one installation step, `level`).
    PkgManager(Repository& repository, cpkgs_t& necessaryList, const Settings& settings);
    PkgManager(const PkgManager&) = delete;
    PkgManager& operator=(const PkgManager&) = delete;

    // ---------------------------------------------------------- lists

    // Appends every package to `preselected`, duplicates included.
    void addPreselectedPackages(const cpkgs_t& packages);
    // Appends the package unless one equal in name, version and
    // architecture is in `necessaryList` already.
    void pushNecessary(const Package* package);
    // Appends the requirement unless one with the same key is deferred.
    void addDefferedDependency(Dependency* dependency);
    // Counts the installs, upgrades, removals and sizes of `necessaryList`.
    void countStatistics(Statistics& statistics) const;
    // One log line per package: " (<kind>) <file name>".
    static void dumpPackages(int level, const cpkgs_t& packages);

    // ------------------------------------------- candidate preference

    // In `preselected` or in `startList`, by address.
    bool isPreselected(const Package* package) const;
    // Which of two candidates of one name to keep: preselection, then
    // kind, version and architecture in the order the settings give.
    int cmpPriority(const Package* first, const Package* second) const;
    // Installed before build before update before thirdparty packages;
    // dummies and packages marked for removal are an internal error.
    int cmpType(const Package* first, const Package* second) const;
    // The system architecture first, then the later i?86.
    int cmpArch(const Package* first, const Package* second) const;
    // `os_arch`, with i386 read as i686; throws when it is not set.
    std::string getOsArch() const;
    // Equal texts, or two of i386, i486, i586, i686.
    static bool isArchCompatible(const std::string& a, const std::string& b);

    // ---------------------------------------------- black-list queries

    // Black-listed or marked for removal ('z'); unless `quiet`, logs why.
    bool isBlack(const Package* package, bool quiet);
    // The newest package of the same name above the given one that is not
    // black, or null.
    Package* findNewerNonBlackPackage(const Package* package);
    // Enters the package and every package equal to it in name, version and
    // architecture that is not black yet into `newBlacks`, each with a
    // reason of its own made after `reason`.
    void blackSamePackages(black_list_t& newBlacks, const Package* package, const boost::shared_ptr<Reason>& reason);

    // ------------------------------------------------ selection queries

    // Requires that neither a chosen nor an installed package satisfies.
    int countUnsatisfiedRequires(const Package* package) const;
    // Conflicts, either way, with a chosen or an installed package.
    bool conflictsWithSelection(const Package* package) const;
    // The package requires `other`, and every resolver of every require is
    // equal to `other` in name, version and architecture.
    bool dependsOnlyOn(const Package* package, const Package* other) const;

    // ------------------------------------------------------ black-listing

    // Black-lists one package. For a requested package this explains the
    // problem and throws "err_deps_resolve_build", unless it clashes with a
    // newer package of its own name, which replaces it.
    void addBlackPackage(const Package* package, const boost::shared_ptr<Reason>& reason);
    // Black-lists the package, its equals and, transitively, whatever needs
    // them with no other way, then throws `unhappy`. Returns normally only
    // when the package was black already.
    void appendBlackPackage(const Package* package, boost::shared_ptr<Reason> reason);
    // Black-lists the package that carries the requirement; never returns.
    [[noreturn]] void blackListMasterAndThrowUnhappy(const Dependency* dependency);
    // Black-lists every package with a requirement nothing provides.
    void addUnresolvedToBlackList();

    // ------------------------------------------------------------ driver

    // Completes `necessaryList` in passes; a pass that black-lists starts
    // over from the start list. With `trial`, the first pass resolves only
    // the last entry (a candidate) and what it brings. Throws a class-5
    // error when no pass completes or the trial candidate is black-listed.
    void findNecessaryPackages(bool trial);
    // Which of two conflicting packages to black-list: 0 the first (already
    // chosen), 1 the second (being added), 2 undecided. Decided by the
    // request, else by resolving the start list both ways on copies.
    int selectBlackPackage(const Package* first, const Package* second, const boost::shared_ptr<Reason>& reason);
    // Appends the package unless it or an equal one is listed; a clash of
    // names or a conflict with a listed package black-lists one side.
    bool appendNecessaryPackage(const Package* package);

    // ---------------------------------------------- dependency search

    // Resolves the package's requirements at `level` (deferring what is
    // undecided) and the consequences of installing it on the system.
    void findRequiredFor(const Package* package);
    // Settles the first deferred requirement that some level decides.
    void resolveDefferedDependencies();
    // Installed requirers of an older installed version of the package.
    void findIndirectHardwiredDeps(const Package* package);
    void checkHardwiredRequirer(const Package* package, const Package* older, const Package* requirer);
    // Installed requirers of what the package obsoletes.
    void findIndirectObsoletes(const Package* package);
    // Installed packages the package conflicts with, and the reverse.
    void findIndirectConflicts(const Package* package);
    void findIndirectBackConflicts(const Package* package);
    // The package's version in the other installed architectures.
    void findIndirectArchDeps(const Package* package);

    // ------------------------------------------------ conflict solutions

    // Each builds a requirement of its own and hands it to
    // selectBestResolvers (deferred when undecided); false when there was
    // nothing to choose from.
    bool obsoleteModeSolution(const Package* replaced);
    bool upgrade_mode_solution(const Package* package);
    bool arch_mode_solution(const Dependency* dependency, const Package* package);
    bool replaceModeSolution(const Dependency* dependency, const Package* older, const Package* newer);
    // The installed package has to go: the operator must remove it.
    [[noreturn]] void removeModeSolution(const Package* installed);

    // ------------------------------------------------- provider choice

    // Chooses the providers of the requirement with the tie-break rules of
    // `level` and appends them; false when undecided at this level.
    bool selectBestResolvers(Dependency* dependency, int level, bool force);
    // The preference between two providers of different names at a level.
    int smartGravity(const Dependency* dependency, const Package* best, const Package* test, int level);
    // Resolves the list with either provider on copies and compares.
    int compareByResolving(const Package* best, const Package* test);

    // ----------------------------------------------------- explanations

    // Explains why the black-listed `blocked` clashes with `other`, in the
    // operator's language, into the log and `explanations`.
    void explainConflict(const Package* blocked, const Package* other);
    // Walks from a black-listed package through the reasons of the black
    // list; each package is explained once (`visited`).
    void explainProblem(const Package* package, visited_t* visited);
    // A heading, the first three explanations and a pointer to the log.
    std::string getDependencyReport() const;

    // ------------------------------------------------------------- state

    Repository& repository;
    // The creator's list: the start packages on entry, the result on return.
    cpkgs_t& necessaryList;
    Settings settings;
    // The tie-break level of first attempts (1 to 5); 1 after construction.
    std::int32_t level;
    cpkgs_t startList;
    cpkgs_t preselected;
    std::string os_arch;
    // Requirements put off, in order, one per key; not owned.
    std::list<Dependency*> defferedList;
    // Requirements already resolved; not owned.
    dependency_set_t resolvedDependencies;
    black_list_t blackList;
    // The translated problem texts, in the order produced.
    std::vector<std::string> explanations;

    // Names of preferred packages of every loaded build; filled by the build
    // loader, kept for the whole process.
    static std::set<std::string> preferredNames;

    // Problems of installed packages already announced in this process:
    // names of conflicting packages, requirements lost by obsoletes and
    // requirements lost by an upgrade.
    static std::set<std::string> removableNames;
    static std::unordered_set<const Dependency*> removableObsoleted;
    static std::unordered_set<const Dependency*> removableHardwired;

    // Work done in this process, for measurements: passes started by the
    // driver (trials included) and trial resolutions run.
    struct Counters {
        std::uint64_t passes = 0;
        std::uint64_t trials = 0;
    };
    static Counters counters;

private:
    // The entries of a list by name: for each name the chain of its entries
    // in list order, entries numbered from 0 as they are appended; the last
    // entry can be taken off again. One table of names (open addressing)
    // and one link per entry: no allocation per name or entry.
    class NamePositions {
    public:
        static constexpr std::uint32_t none = 0xFFFFFFFFu;
        // The first entry of the name, or none.
        std::uint32_t first(const char* name) const {
            const Cell* c = find(name);
            return c ? c->first : none;
        }
        // The entry of the same name after entry k, or none.
        std::uint32_t next(std::uint32_t k) const { return links_[k].next; }
        // Appends the next entry, of the name.
        void push(const char* name);
        // Takes the last entry, of the name, off.
        void pop(const char* name);

    private:
        struct Cell {
            const char* name;
            std::uint32_t first, last;
        };
        struct Link {
            std::uint32_t next, prev;
        };
        std::size_t home(const char* name) const {
            return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(name) * 0x9E3779B97F4A7C15ull) >> 32) &
                   (cells_.size() - 1);
        }
        const Cell* find(const char* name) const;
        Cell& made(const char* name);
        std::vector<Cell> cells_;
        std::size_t names_ = 0;
        std::vector<Link> links_;
    };

    // Where the entries of `necessaryList` stand, by name, for the walks
    // that only look at some names, with the statistics of the entries. A
    // trial's list begins with the list of the resolver that made it, which
    // waits, unchanged, while the trial runs: the trial indexes only what
    // follows that beginning and asks its maker about the rest.
    struct ListIndex {
        const PkgManager* base = nullptr;
        std::size_t baseSize = 0;
        // The entries indexed here (from baseSize on), as they were then.
        cpkgs_t entries;
        // The entries above by name (entry k stands at baseSize + k).
        NamePositions positions;
        // Statistics of entries[0, k) at k, made with the memo `statsMemo`.
        std::vector<Statistics> sums;
        const void* statsMemo = nullptr;
        // The list was set anew since the last look.
        bool reset = false;
    };
    // Brings the index up to date: the entries indexed before are compared
    // with the list (addresses only) and the rest indexed again. While a
    // resolution runs, only this resolver changes its list, appending to it
    // or setting it back (which it notes): the last entry indexed is then
    // enough to tell whether the list only grew.
    void syncIndex() const;
    // Calls `visit` with each position below `limit` of an entry of the
    // name, ascending, until it returns false; false then.
    template <typename F>
    bool forEachPosition(const char* name, std::size_t limit, F visit) const;
    // The first position of an entry of the name, or the list's size.
    std::size_t firstPosition(const char* name) const;
    // The statistics of the first `limit` entries, from the index.
    void sumStatistics(std::size_t limit, Statistics& statistics) const;

    // Whether the package object is in `necessaryList`.
    bool isNecessary(const Package* package) const;
    // A trial over a list that begins with this resolver's `necessaryList`
    // (and a start list that stays as it is) takes over what this one has
    // indexed and remembered. `common`, when the caller knows it, is how
    // many first entries the two lists share.
    void prepareTrial(PkgManager& trial, std::size_t common = SIZE_MAX) const;
    // Some package of the package's name is installed.
    bool nameInstalled(const Package* package) const;
    // The requirement made by a conflict solution, kept to the end of the run.
    Dependency* keepRequirement(Dependency* dependency);

    mutable ListIndex index_;
    // findNecessaryPackages is running.
    int running_ = 0;
    // A trial's start list is where its list begins and never changes.
    bool fixedStart_ = false;
    // Whether a name has an installed package, by package serial (0 not
    // known yet, 1 no, 2 yes). Shared by one resolution and its trials,
    // during which neither the repository nor the kinds of its packages
    // change; dropped when the resolution that made it ends.
    std::shared_ptr<std::vector<std::uint8_t>> installedMemo_;
    std::vector<std::unique_ptr<Dependency>> solutionRequirements_;
};

#endif
