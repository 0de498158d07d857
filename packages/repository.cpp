// The repository's store: adding and removing packages, the names and
// provides caches with the lookups built on them, the walks over the
// sources, the download of package files and the diagnostic dump.

#include "packages/repository.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "system/progress.h"

RepositorySource::~RepositorySource() = default;

// A source that cannot query the system's package database keeps this default, whose empty text
// means no version is known.
std::string RepositorySource::getPkgVersionFromSystemDirectly(const std::string&) const {
    return std::string();
}

void RepositorySource::repositoryGone(const Repository*) {}

// Every cache starts dirty, so the first query builds it from whatever the list holds by then.
Repository::Repository()
    : requiresDirty(true),
      conflictsDirty(true),
      obsoletesDirty(true),
      obsoletesBuilding_(false),
      namesDirty(true),
      providesDirty(true),
      membersValid_(false) {
    arena_ = std::make_shared<PackageArena>();
}

// Each cache is copied together with its dirty flag: a copy of a repository with clean caches
// answers without a rebuild. A later rebuild on either side goes through fresh(), which leaves the
// other side's data alone.
Repository::Repository(const Repository& other)
    : pkgList(other.pkgList),
      unresolvedRequires(other.unresolvedRequires),
      sources(other.sources),
      purgedPackages(other.purgedPackages),
      removers(other.removers),
      arena_(other.arena_),
      requiresCache(other.requiresCache),
      requirersCache(other.requirersCache),
      requiresDirty(other.requiresDirty),
      conflictsCache(other.conflictsCache),
      conflictersCache(other.conflictersCache),
      conflictsDirty(other.conflictsDirty),
      obsoletesCache(other.obsoletesCache),
      obsoletersCache(other.obsoletersCache),
      obsoletesDirty(other.obsoletesDirty),
      obsoletesBuilding_(other.obsoletesBuilding_),
      namesCache(other.namesCache),
      namesDirty(other.namesDirty),
      providesCache(other.providesCache),
      providesDirty(other.providesDirty),
      membersValid_(false) {}

Repository::~Repository() {
    // Copies share the registrations; a source is told only by the
    // repository it fills.
    const std::vector<RepositorySource*> registered(sources);
    // The walk uses the snapshot, so it stays valid if a source unregisters itself while being
    // told. Passing `this` lets the source tell its own repository from a copy.
    for (RepositorySource* s : registered) s->repositoryGone(this);
}

// Sets flags and nothing else: the old contents stay readable until the next query rebuilds them.
// addFromCache relies on this when it goes on searching namesCache after a replacement.
void Repository::invalidateCaches() {
    requiresDirty = true;
    conflictsDirty = true;
    obsoletesDirty = true;
    namesDirty = true;
    providesDirty = true;
}

// ------------------------------------------------------ keeping packages

void Repository::appendPackage(Package* package) {
    // The caches are not invalidated here, so that a long load need not do it per record; the
    // caller has to.
    pkgList.push_back(package);
    if (membersValid_) members_.insert(package);
}

Package* Repository::readCacheRecord(FILE* file, int* lineCounter) {
    Package* record = Package::createFromCache(file, lineCounter, arena_.get());
    arena_->adoptRecord(record);
    return record;
}

// rpm --eval, for one, runs commands.
void Repository::refuseOptionLike(const Package* record) {
    // The field is the offending text itself, or empty when the record is acceptable.
    const std::string field = record->optionLikeField();
    if (field.empty()) return;
    Log(1) << "Refusing the package record '" << field << "': it begins with '-'\n";
    throw error(class_repository, rep_none, sys_stable, supp_maybe)
        << "The package record '" << field
        << "' is refused: a package name or file name beginning with '-' would be read as an option.";
}

bool Repository::adoptPackage(std::unique_ptr<Package> package, const RepositorySource* source) {
    // Checked while the unique_ptr still owns the record, so a refusal also deletes it. Ownership
    // is released after the arena has taken the record and before addPackage, whose own throw
    // would otherwise lead to a second delete.
    refuseOptionLike(package.get());
    Package* record = package.get();
    arena_->adoptRecord(record);
    package.release();
    return addPackage(record, source);
}

void Repository::discardPackage(Package* package) {
    // The index holds bare addresses. If it outlived the record, a new package allocated at the
    // same address would be taken for one already in the list.
    membersValid_ = false;
    delete package;
}

Package* Repository::makeDummy(const std::string& name, const std::string& version, const std::string& fileName) {
    Package* p = new Package(name, version);
    // The arena takes the dummy before its fields are filled, so an exception in a setter does not
    // leak it. The caller still has to add it to the list.
    arena_->adoptRecord(p);
    p->setType('d');
    p->setFileName(fileName);
    return p;
}

bool Repository::addPackage(Package* package, const RepositorySource* source) {
    refuseOptionLike(package);
    // The index is rebuilt from the list once after it was dropped; appendPackage then keeps it
    // current, so a run of additions costs one hash lookup each instead of a scan of the list.
    if (!membersValid_) {
        members_.clear();
        members_.reserve(pkgList.size() + 1);
        members_.insert(pkgList.begin(), pkgList.end());
        membersValid_ = true;
    }
    // Identity counts here, not name and version: two equal records at different addresses both
    // enter. A repeated object also keeps the source it had.
    if (members_.count(package)) return false;
    appendPackage(package);
    package->setSource(source);
    invalidateCaches();
    return true;
}

namespace {

// The source is not compared, so with dups_keep_old a record is dropped for an equal one from any
// source.
bool samePackage(const Package* a, const Package* b) {
    return a->getName() == b->getName() && *a->getVersion() == *b->getVersion() &&
           std::strcmp(a->getArch().c_str(), b->getArch().c_str()) == 0;
}

} // namespace

void Repository::addFromCache(FILE* file, Package::type_t type, dups_mode_t mode, const RepositorySource* source) {
    // Where each package present before the load stands in the list, for
    // replacements in place. Only those records are matched: a record this
    // load put in place is never taken for the old one of a later record.
    std::unordered_map<const Package*, std::size_t> position;
    // This snapshot of the names is what the whole load is matched against; records appended below
    // are not entered in it.
    if (mode != dups_append) updateNamesCache();
    if (mode == dups_replace_own) {
        position.reserve(pkgList.size());
        for (std::size_t i = 0; i < pkgList.size(); ++i) position.emplace(pkgList[i], i);
    }

    int lines = 0;
    for (;;) {
        int c = getc(file);
        if (c == EOF) {
            invalidateCaches();
            return;
        }
        checkTermination();
        if (std::isspace(c)) {
            if (c == '\n') ++lines;
            continue;
        }
        // The character read was just a probe for the end of the file or white space; the record
        // parser needs it back as the first one of the record.
        ungetc(c, file);
        Package* p = readCacheRecord(file, &lines);
        refuseOptionLike(p);
        p->setType(type);
        p->setSource(source);
        if (mode == dups_append) {
            appendPackage(p);
            continue;
        }

        Package* old = nullptr;
        // Searched directly, not through findByName, which would rebuild the dirty cache after a
        // replacement and bring in records of this load. Hence two equal records within one file,
        // with no match from before, are both appended.
        for (Package* q : namesCache->find(p->getName().c_str())) {
            // A replacement candidate must come from the same source and still have its position;
            // an entry already replaced by this load has lost it.
            if (mode == dups_replace_own && (q->getSource() != source || !position.count(q))) continue;
            if (samePackage(q, p)) {
                old = q;
                break;
            }
        }
        if (!old) {
            appendPackage(p);
        } else if (mode == dups_keep_old) {
            discardPackage(p);
        } else {
            auto at = position.find(old);
            if (at == position.end()) throw internal_error("Repository", 176);
            // Nothing may keep the old record once it is gone.
            invalidateCaches();
            // The new record takes the old one's place: A, B, C becomes A, B', C. The list and the
            // names cache are both switched over before the old record is deleted, because later
            // rounds of the loop still read them.
            pkgList[at->second] = p;
            position.erase(at);
            namesCache.own().replace(p->getName().c_str(), old, p);
            discardPackage(old);
        }
    }
}

void Repository::purgeMarkedPackages() {
    auto marked = [](const Package* p) { return p->getType() == 'z'; };
    // Marked packages move to the front and the others follow, both in their former order, so one
    // erase removes the marked ones without disturbing the rest.
    auto firstKept = std::stable_partition(pkgList.begin(), pkgList.end(), marked);
    if (firstKept == pkgList.begin()) return;
    for (auto i = pkgList.begin(); i != firstKept; ++i) purgedPackages.insert(*i);
    pkgList.erase(pkgList.begin(), firstKept);
    membersValid_ = false;
}

// ------------------------------------------------------------- sources

void Repository::registerSource(RepositorySource* source) {
    if (std::find(sources.begin(), sources.end(), source) == sources.end()) sources.push_back(source);
}

void Repository::unregisterSource(RepositorySource* source) {
    sources.erase(std::remove(sources.begin(), sources.end(), source), sources.end());
}

void Repository::getBrief() {
    Log(1) << "repository: Get brief packages info for all sources" << std::endl;
    // A source may register or leave while another loads: walk a snapshot.
    std::vector<RepositorySource*> walk(sources);
    for (RepositorySource* s : walk) s->getBrief();
}

void Repository::getFull() {
    Log(1) << "repository: Get full packages info for all sources" << std::endl;
    std::vector<RepositorySource*> walk(sources);
    for (RepositorySource* s : walk) s->getFull();
}

// The first registered source that reads the system database decides; later ones are not asked,
// even if its answer is empty.
std::string Repository::getPkgVersionFromSystemDirectly(const std::string& name) {
    for (RepositorySource* s : sources)
        if (s->readsSystemPackageDatabase()) return s->getPkgVersionFromSystemDirectly(name);
    return std::string();
}

// ----------------------------------------------------------- names cache

void Repository::updateNamesCache() {
    Log(2) << " (update package names cache) ";
    NameGroups& names = namesCache.fresh();
    names.reserve(pkgList.size());
    // Entered in list order, which each group keeps; the searches below depend on it when versions
    // are equal.
    for (Package* p : pkgList) names.add(p->getName().c_str(), p);
    names.build();
    namesDirty = false;
}

PackageRange Repository::findByName(InternedString name) {
    if (namesDirty) updateNamesCache();
    return namesCache->find(name.c_str());
}

Package* Repository::findNewestByName(const std::string& name) {
    InternedString interned;
    // The names cache hashes and compares its keys as pointers, not as text, so the name has to be
    // interned before the lookup.
    interned.assign(name.c_str());
    Package* best = nullptr;
    for (Package* p : findByName(interned))
        if (!best || *p->getVersion() > *best->getVersion()) best = p;
    return best;
}

Package* Repository::findNewerByName(const Package* package) {
    // The given package is the mark to beat: with 2.0 given and 1.0 and 2.0 listed, nothing is
    // strictly newer and the result is null.
    const Package* best = package;
    for (Package* p : findByName(package->getName()))
        if (*p->getVersion() > *best->getVersion()) best = p;
    return best == package ? nullptr : const_cast<Package*>(best);
}

Package* Repository::findPackage(InternedString name, const Version& version, const std::string& arch) {
    for (Package* p : findByName(name))
        if (p->getName() == name && *p->getVersion() == version && arch == p->getArch().c_str()) return p;
    return nullptr;
}

Package* Repository::getInstalledPackage(InternedString name) {
    // One pass instead of a sort: the version order is not a strict weak
    // order. The highest version wins; of equal ones, the latest.
    Package* best = nullptr;
    for (Package* p : findByName(name)) {
        if (p->getType() != 's') continue;
        // Not-less instead of greater lets a later equal version win: of 1.0, 2.0 and another 2.0
        // the last is returned, whereas findNewestByName returns the first 2.0.
        if (!best || !(*p->getVersion() < *best->getVersion())) best = p;
    }
    return best;
}

// -------------------------------------------------------- provides cache

void Repository::updateProvidesCache() {
    Log(2) << "Regenerate packages provides cache." << std::endl;
    ProvideGroups& provides = providesCache.fresh();
    provides.reserve(pkgList.size() * 2);
    for (Package* p : pkgList) {
        checkTermination();
        // A null entry ends a package's provides. The dependency serves as both key and value; its
        // package is reached through `master`.
        for (unsigned i = 0; Dependency* d = p->getProvide(i); ++i) provides.add(d, d);
    }
    provides.build();
    // Cleared last, so a rebuild left by an exception stays dirty and the next query starts
    // afresh.
    providesDirty = false;
}

DependencyRange Repository::getProvidersOf(const Dependency* dependency) {
    if (providesDirty) updateProvidesCache();
    return providesCache->find(dependency);
}

Package* Repository::findNewestProvider(const std::string& name) {
    // A temporary that serves as the search key; the returned range points into the cache, not to
    // it.
    DependencyLogical wanted(name, nullptr);
    Package* best = nullptr;
    for (Dependency* e : getProvidersOf(&wanted)) {
        if (e->getKey() != name) continue;
        if (!best || *e->master->getVersion() > *best->getVersion()) best = e->master;
    }
    return best;
}

// ------------------------------------------------------------- downloads

std::atomic<void (*)(const std::string&)> Repository::downloadedHook{nullptr};

void Repository::downloadPackages(const cpkgs_t& packages) {
    // Counted beforehand with the same test as the loop below, so that the announced total matches
    // the number of steps.
    std::uint32_t count = 0;
    for (const Package* p : packages)
        if (p->getSource() && p->getSource()->needDownload()) ++count;
    Progress progress;
    progress.stage(3, count);
    for (const Package* p : packages) {
        checkTermination();
        const RepositorySource* source = p->getSource();
        if (!source || !source->needDownload()) continue;
        progress.step("download", Messages::get("download_file") + p->getName().str());
        source->downloadPackage(const_cast<Package*>(p));
        // The hook is loaded once, so the pointer tested is the one called even if another thread
        // changes it in between. It runs after downloadPackage has returned.
        if (void (*hook)(const std::string&) = downloadedHook.load()) hook(p->getName().str());
    }
}

// ---------------------------------------------------------- diagnostics

void Repository::dumpStat(const std::string& suffix) {
    Log(3) << "debug: Repository::dumpStat " << suffix << std::endl;
    const std::string path = "/tmp/libvc3_package_names_" + suffix + ".txt";
    // /tmp is shared: never follow a planted link, never write into a file
    // someone else owns.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) return;
    struct stat st;
    // The order matters: the file is emptied by ftruncate after the type and owner checks have
    // passed, which is why open is not given O_TRUNC.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || ftruncate(fd, 0) != 0) {
        close(fd);
        return;
    }
    std::ostringstream text;
    for (const Package* p : pkgList) {
        text << static_cast<const void*>(p) << ' ';
        p->print(text);
        text << " ~" << static_cast<char>(p->getType()) << '\n';
    }
    const std::string data = text.str();
    const char* at = data.data();
    std::size_t left = data.size();
    // write may take less than asked: of 10000 bytes with 4096 written, 5904 remain for the next
    // round. An interrupted call is repeated; another error ends the dump with what was written so
    // far.
    while (left > 0) {
        ssize_t n = write(fd, at, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        at += n;
        left -= static_cast<std::size_t>(n);
    }
    close(fd);
}
