#ifndef QV_PACKAGES_REPOSITORY_H
#define QV_PACKAGES_REPOSITORY_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "packages/dependency.h"
#include "packages/interned_string.h"
#include "packages/package.h"
#include "packages/repository_source.h"

// A list of packages that does not own them.
typedef std::vector<const Package*> cpkgs_t;

// The entries of one key of a repository cache, in the order they were
// entered. Valid until that cache is rebuilt; walk it at once.
template <typename T>
struct CacheRange {
    T* const* first = nullptr;
    T* const* second = nullptr;

    T* const* begin() const { return first; }
    T* const* end() const { return second; }
    bool empty() const { return first == second; }
    std::size_t size() const { return static_cast<std::size_t>(second - first); }
};

typedef CacheRange<Package> PackageRange;
typedef CacheRange<Dependency> DependencyRange;

// A vector or map shared by a repository and its copies until one side
// changes it. Reading through a const object never copies; every
// non-const access copies a shared container first.
template <typename C>
class SharedContainer {
public:
    typedef typename C::value_type value_type;
    typedef typename C::size_type size_type;
    typedef typename C::iterator iterator;
    typedef typename C::const_iterator const_iterator;

    SharedContainer() : p_(std::make_shared<C>()) {}

    size_type size() const { return p_->size(); }
    bool empty() const { return p_->empty(); }
    const_iterator begin() const { return p_->cbegin(); }
    const_iterator end() const { return p_->cend(); }
    iterator begin() { return own().begin(); }
    iterator end() { return own().end(); }
    typename C::const_reverse_iterator rbegin() const { return p_->crbegin(); }
    typename C::const_reverse_iterator rend() const { return p_->crend(); }
    const C& get() const { return *p_; }
    operator const C&() const { return *p_; }
    // For a change: this side's own container.
    C& own() {
        if (p_.use_count() > 1) p_ = std::make_shared<C>(*p_);
        return *p_;
    }

protected:
    std::shared_ptr<C> p_;
};

template <typename T>
class SharedVector : public SharedContainer<std::vector<T>> {
public:
    const T& operator[](std::size_t i) const { return (*this->p_)[i]; }
    T& operator[](std::size_t i) { return this->own()[i]; }
    const T& front() const { return this->p_->front(); }
    const T& back() const { return this->p_->back(); }
    void push_back(const T& value) { this->own().push_back(value); }
    void reserve(std::size_t n) { this->own().reserve(n); }
    void clear() { this->own().clear(); }
    typename std::vector<T>::iterator erase(typename std::vector<T>::iterator first,
                                            typename std::vector<T>::iterator last) {
        return this->own().erase(first, last);
    }
};

template <typename K, typename V, typename Less>
class SharedMap : public SharedContainer<std::map<K, V, Less>> {
public:
    std::size_t count(const K& key) const { return this->p_->count(key); }
    typename std::map<K, V, Less>::const_iterator find(const K& key) const { return this->p_->find(key); }
    template <typename... A>
    std::pair<typename std::map<K, V, Less>::iterator, bool> emplace(A&&... args) {
        return this->own().emplace(std::forward<A>(args)...);
    }
    void clear() { this->own().clear(); }
    V& operator[](const K& key) { return this->own()[key]; }
};

// Orders packages by their creation serial, never by address.
struct PackageSerialLess {
    bool operator()(const Package* a, const Package* b) const { return a->getSerial() < b->getSerial(); }
};

namespace repository_detail {

// Keys to their slot numbers: open addressing in one block, no allocation
// per key. Never iterated.
template <typename Key, typename Hash, typename Eq>
class SlotTable {
public:
    static constexpr std::uint32_t none = 0xFFFFFFFFu;

    void clear() {
        cells_.clear();
        count_ = 0;
        shift_ = 64;
    }
    // The slot of the key, or `none`.
    std::uint32_t find(const Key& key) const {
        if (count_ == 0) return none;
        Eq eq;
        const std::size_t mask = cells_.size() - 1;
        for (std::size_t i = home(key); ; i = (i + 1) & mask) {
            const Cell& c = cells_[i];
            if (c.slot == none) return none;
            if (eq(c.key, key)) return c.slot;
        }
    }
    // The key's slot; `slot` becomes it when the key is new (second true).
    std::pair<std::uint32_t, bool> emplace(const Key& key, std::uint32_t slot) {
        if ((count_ + 1) * 2 > cells_.size()) grow();
        Eq eq;
        const std::size_t mask = cells_.size() - 1;
        for (std::size_t i = home(key); ; i = (i + 1) & mask) {
            Cell& c = cells_[i];
            if (c.slot == none) {
                c.key = key;
                c.slot = slot;
                ++count_;
                return std::make_pair(slot, true);
            }
            if (eq(c.key, key)) return std::make_pair(c.slot, false);
        }
    }

private:
    struct Cell {
        Key key;
        std::uint32_t slot;
    };
    std::size_t home(const Key& key) const {
        return static_cast<std::size_t>((static_cast<std::uint64_t>(Hash()(key)) * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    void grow() {
        std::vector<Cell> old;
        old.swap(cells_);
        const std::size_t size = old.empty() ? 64 : old.size() * 2;
        cells_.assign(size, Cell{Key(), none});
        shift_ = 64;
        for (std::size_t n = size; n > 1; n >>= 1) --shift_;
        count_ = 0;
        for (const Cell& c : old)
            if (c.slot != none) emplace(c.key, c.slot);
    }

    std::vector<Cell> cells_;
    std::size_t count_ = 0;
    unsigned shift_ = 64;
};

// Values grouped by key, each group in the order of insertion, stored as
// one flat array. Filled in one pass (add, then build); groups changed after
// the build move to a side table of their own.
template <typename Key, typename Value, typename Hash = std::hash<Key>, typename Eq = std::equal_to<Key>>
class Groups {
public:
    typedef CacheRange<typename std::remove_pointer<Value>::type> Range;

    void clear() {
        pending_.clear();
        slots_.clear();
        starts_.clear();
        values_.clear();
        late_.clear();
        turn_ = 0;
    }
    void reserve(std::size_t entries) { pending_.reserve(entries); }

    // Marks where the entries of the next package of a pass begin.
    void beginTurn() { turn_ = pending_.size(); }
    // Whether the current turn already entered this pair.
    bool inTurn(const Key& key, Value value) const {
        Eq eq;
        for (std::size_t i = turn_; i < pending_.size(); ++i)
            if (pending_[i].second == value && eq(pending_[i].first, key)) return true;
        return false;
    }
    void add(const Key& key, Value value) { pending_.emplace_back(key, value); }

    // Groups every pending entry.
    void build() {
        std::vector<std::uint32_t> slotOfEntry;
        slotOfEntry.reserve(pending_.size());
        std::vector<std::uint32_t> counts;
        for (const auto& entry : pending_) {
            auto hit = slots_.emplace(entry.first, static_cast<std::uint32_t>(counts.size()));
            if (hit.second) counts.push_back(0);
            ++counts[hit.first];
            slotOfEntry.push_back(hit.first);
        }
        starts_.assign(counts.size() + 1, 0);
        for (std::size_t s = 0; s < counts.size(); ++s) starts_[s + 1] = starts_[s] + counts[s];
        values_.resize(pending_.size());
        std::vector<std::uint32_t> next(starts_.begin(), starts_.end() - 1);
        for (std::size_t i = 0; i < pending_.size(); ++i) values_[next[slotOfEntry[i]]++] = pending_[i].second;
        std::vector<std::pair<Key, Value>>().swap(pending_);
        turn_ = 0;
    }

    Range find(const Key& key) const {
        Range r;
        if (!late_.empty()) {
            auto l = late_.find(key);
            if (l != late_.end()) {
                r.first = l->second.data();
                r.second = l->second.data() + l->second.size();
                return r;
            }
        }
        const std::uint32_t s = slots_.find(key);
        if (s == slots_.none) return r;
        r.first = values_.data() + starts_[s];
        r.second = values_.data() + starts_[s + 1];
        return r;
    }

    // After the build: appends one value to the key's group.
    void addLate(const Key& key, Value value) {
        auto l = late_.find(key);
        if (l == late_.end()) {
            Range r = find(key);
            l = late_.emplace(key, std::vector<Value>(r.begin(), r.end())).first;
        }
        l->second.push_back(value);
    }

    // After the build: puts `to` in place of `from` in the key's group.
    bool replace(const Key& key, Value from, Value to) {
        auto l = late_.find(key);
        Value* begin;
        Value* end;
        if (l != late_.end()) {
            begin = l->second.data();
            end = begin + l->second.size();
        } else {
            const std::uint32_t s = slots_.find(key);
            if (s == slots_.none) return false;
            begin = values_.data() + starts_[s];
            end = values_.data() + starts_[s + 1];
        }
        for (Value* v = begin; v != end; ++v) {
            if (*v == from) {
                *v = to;
                return true;
            }
        }
        return false;
    }

private:
    std::vector<std::pair<Key, Value>> pending_;
    std::size_t turn_ = 0;
    SlotTable<Key, Hash, Eq> slots_;
    std::vector<std::uint32_t> starts_;
    std::vector<Value> values_;
    std::unordered_map<Key, std::vector<Value>, Hash, Eq> late_;
};

// Provides entries are filed under their key: the kind of dependency and
// its name (or directory and file name).
struct DependencyKeyHash {
    std::size_t operator()(const Dependency* d) const { return d->hash(); }
};
struct DependencyKeyEq {
    bool operator()(const Dependency* a, const Dependency* b) const { return a->sameKey(b); }
};

typedef Groups<const Package*, Package*> RelationGroups;

// A cache held by a repository and shared with its copies until one side
// changes it: a rebuild starts a new object of its own, a change in place
// copies a shared one first.
template <typename T>
class Shared {
public:
    Shared() : p_(std::make_shared<T>()) {}
    const T& operator*() const { return *p_; }
    const T* operator->() const { return p_.get(); }
    // For a change in place.
    T& own() {
        if (p_.use_count() > 1) p_ = std::make_shared<T>(*p_);
        return *p_;
    }
    // For a rebuild: an empty object of this side's own.
    T& fresh() {
        if (p_.use_count() > 1)
            p_ = std::make_shared<T>();
        else
            p_->clear();
        return *p_;
    }

private:
    std::shared_ptr<T> p_;
};

} // namespace repository_detail

// Every package one run knows: the installed ones, those of the product
// builds, of additional repositories and local directories, and the dummy
// packages made here for the resolver. The packages stay in `pkgList` in the
// order they were added; lookups go through five caches built from it on
// demand (names, provides, requires, conflicts, obsoletes), each rebuilt
// whole at its first query after a change.
//
// Records given to the repository (adoptPackage), those read from package
// caches and the dummies it makes belong to its arena, which the repository
// and its copies share: a package-cache load in duplicate mode 1 or 2
// deletes the records it drops or replaces, and the rest, purged ones
// included, are deleted when the last copy goes. Records added with
// addPackage stay their owner's. The records read from package caches (and
// the self-provides of every package the resolver links) also take their
// memory from the arena. Nothing may keep a package of a repository beyond
// the repository's life.
//
// Change `pkgList` only through the operations below.
class Repository {
public:
    // Duplicate handling of addFromCache.
    typedef int dups_mode_t;
    enum : dups_mode_t {
        dups_append = 0,        // no duplicate test
        dups_keep_old = 1,      // an equal record is dropped
        dups_replace_own = 2,   // an equal record of the same source replaces it
    };

    Repository();
    // Shares the list and the caches with `other` until one side changes
    // them; the membership index of addPackage is not copied.
    Repository(const Repository& other);
    Repository& operator=(const Repository&) = delete;
    ~Repository();

    void invalidateCaches();

    // Appends the package unless this very object is already there; true
    // when it was added.
    bool addPackage(Package* package, const RepositorySource* source);
    // Adds a record made for this repository (by a source or the resolver)
    // and gives it to the repository's arena: it is deleted when the last
    // copy of the repository goes. True when it was added.
    bool adoptPackage(std::unique_ptr<Package> package, const RepositorySource* source);
    // Throws `error` for a record whose name, file name or obsoleted name
    // begins with '-' (a package tool would read it as an option): such a
    // record never enters a repository, whichever way it comes.
    static void refuseOptionLike(const Package* record);
    // Reads package-cache records to the end of the file.
    void addFromCache(FILE* file, Package::type_t type, dups_mode_t mode, const RepositorySource* source);
    // Takes every package of type 'z' out of the list into purgedPackages.
    void purgeMarkedPackages();

    // Loads every source's brief list, respectively full information.
    void getBrief();
    void getFull();

    // The registration of sources, in the order they register. A source
    // still registered when the repository goes is told so
    // (RepositorySource::repositoryGone), so it must not go first.
    void registerSource(RepositorySource* source);
    void unregisterSource(RepositorySource* source);

    PackageRange findByName(InternedString name);
    Package* findNewestByName(const std::string& name);
    Package* findNewerByName(const Package* package);
    Package* findPackage(InternedString name, const Version& version, const std::string& arch);
    Package* getInstalledPackage(InternedString name);

    // Every provides entry with the dependency's key, whatever its relation
    // and version: the caller matches them itself.
    DependencyRange getProvidersOf(const Dependency* dependency);
    Package* findNewestProvider(const std::string& name);

    std::string getPkgVersionFromSystemDirectly(const std::string& name);
    void downloadPackages(const cpkgs_t& packages);
    // Writes the package list to /tmp/libvc3_package_names_<suffix>.txt.
    void dumpStat(const std::string& suffix);

    // Links every requirement to the provides that satisfy it.
    void resolveRequires();
    PackageRange getRequiresOf(const Package* package);
    PackageRange getRequirersOf(const Package* package);
    PackageRange getConflictsOf(const Package* package);
    PackageRange getConflictersOf(const Package* package);
    bool isConflicting(const Package* a, const Package* b);
    PackageRange getObsoletedBy(const Package* package);
    PackageRange getObsoletersOf(const Package* package);
    Package* getObsoleterOf(const Package* package);

    // Dummy packages for the resolver.
    Package* addRemoverFor(const std::string& name);
    Package* addRequirerFor(const std::string& component, const std::string& name, bool versioned);

    void regenConflictsCache();
    void regenObsoletesCache();

    // Once a SuSE system has been seen, obsoletes entries of ordinary
    // packages apply only to packages of the obsoleted name.
    static bool suseObsoletesRule;

    // Shared with copies of the repository until one side changes it.
    SharedVector<Package*> pkgList;
    // A package's first requirement that had no provider (installed
    // packages are not recorded). Entries are never removed.
    SharedMap<const Package*, Dependency*, PackageSerialLess> unresolvedRequires;
    std::vector<RepositorySource*> sources;
    std::set<const Package*, PackageSerialLess> purgedPackages;
    std::map<std::string, Package*> removers;

private:
    std::shared_ptr<PackageArena> arena_;
    typedef repository_detail::Groups<const char*, Package*> NameGroups;
    typedef repository_detail::Groups<const Dependency*, Dependency*, repository_detail::DependencyKeyHash,
                                      repository_detail::DependencyKeyEq>
        ProvideGroups;

    // Where packages enter and leave the repository's keeping.
    void appendPackage(Package* package);
    Package* readCacheRecord(FILE* file, int* lineCounter);
    void discardPackage(Package* package);
    // A dummy package of type 'd', not yet in the list.
    Package* makeDummy(const std::string& name, const std::string& version, const std::string& fileName);

    void updateNamesCache();
    void updateProvidesCache();
    // The steps of the relation caches, one package each.
    void addConflictsOf(Package* package);
    void checkFileConflicts(Package* package);
    void addObsoletesOf(Package* package);
    void enterConflict(Package* package, Package* other);

    // Shared with copies of the repository until one side changes them.
    repository_detail::Shared<repository_detail::RelationGroups> requiresCache, requirersCache;
    bool requiresDirty;
    repository_detail::Shared<repository_detail::RelationGroups> conflictsCache, conflictersCache;
    bool conflictsDirty;
    repository_detail::Shared<repository_detail::RelationGroups> obsoletesCache, obsoletersCache;
    bool obsoletesDirty;
    bool obsoletesBuilding_;  // a rebuild is filling the obsoletes cache
    repository_detail::Shared<NameGroups> namesCache;
    bool namesDirty;
    repository_detail::Shared<ProvideGroups> providesCache;
    bool providesDirty;

    // The packages of pkgList by identity, kept only while addPackage is
    // being called; every other change drops it.
    std::unordered_set<const Package*> members_;
    bool membersValid_;
};

#endif
