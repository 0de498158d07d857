// The repository's relations between packages: requirements resolved to
// providers, conflicts (declared and by files), obsoletes, and the dummy
// packages that remove or require a name for the resolver.

#include <cstring>
#include <sstream>

#include "common/error.h"
#include "common/log.h"
#include "packages/dependency_file.h"
#include "packages/repository.h"
#include "system/opsys.h"
#include "system/progress.h"

// Static, so every repository shares it. addObsoletesOf sets it the first time it meets the vendor
// "SuSE"; its warning is therefore logged once, and from then on the stricter rule applies to each
// obsolete examined.
bool Repository::suseObsoletesRule = false;

namespace {

// Gives the text that print writes. resolveRequires logs this text and also tests it with
// Dependency::isIgnored.
std::string printed(const Dependency* d) {
    std::ostringstream out;
    d->print(out);
    return out.str();
}

bool sameArch(const Package* a, const Package* b) {
    return std::strcmp(a->getArch().c_str(), b->getArch().c_str()) == 0;
}

} // namespace

// ---------------------------------------------------------------- requires

void Repository::resolveRequires() {
    Log(3) << "Resolve requires dependencies in repository." << std::endl;
    // The cache counts as valid only once it is whole: a pass stopped by a
    // termination request leaves it stale.
    requiresDirty = true;
    repository_detail::RelationGroups& forward = requiresCache.fresh();
    repository_detail::RelationGroups& backward = requirersCache.fresh();
    forward.reserve(pkgList.size() * 5);
    backward.reserve(pkgList.size() * 5);

    // Matches are gathered here before anything is recorded, because a later entry in the provider
    // list may turn out to be the package's own and cancel the whole requirement.
    std::vector<Dependency*> candidates;
    for (Package* p : pkgList) {
        checkTermination();
        forward.beginTurn();
        backward.beginTurn();
        // The index moves on only past a requirement that stays. After a removal the same j is
        // asked for again, and the loop ends when getRequire returns null.
        for (unsigned j = 0; Dependency* r = p->getRequire(j);) {
            // Resolvers left by an earlier pass would otherwise mix with those found now.
            r->resolvers.clear();
            candidates.clear();
            bool ownProvide = false;
            for (Dependency* e : getProvidersOf(r)) {
                if (!r->matches(e)) continue;
                Package* m = e->master;
                if (m == p) {
                    ownProvide = true;
                    break;
                }
                // Another package of the same name is no resolver. If foo 1.0 requires something
                // that only foo 2.0 provides, candidates stays empty and the requirement is
                // reported as unresolved.
                if (m->getName() == p->getName()) continue;
                candidates.push_back(e);
            }
            if (ownProvide) {
                // The package satisfies this requirement itself. The entry
                // may still be named in unresolvedRequires from an earlier
                // pass: it lives on with the arena.
                arena_->adopt(p->removeRequire(j));
                continue;
            }
            ++j;
            if (!candidates.empty()) {
                r->resolvers.reserve(candidates.size());
                for (Dependency* e : candidates) {
                    r->addResolver(e);
                    forward.add(p, e->master);
                    // If p has two requirements met by the same package m, forward is given m
                    // twice, once per requirement, while this test lets p be entered only once
                    // among the requirers of m.
                    if (!backward.inTurn(e->master, p)) backward.add(e->master, p);
                }
                continue;
            }
            const std::string text = printed(r);
            // An ignored requirement is dropped silently: it gets no warning and no entry in
            // unresolvedRequires.
            if (Dependency::isIgnored(text)) continue;
            Log(1) << "Warning: unresolved requires '" << text << "' from " << *p << std::endl;
            // Packages of type 's' get the warning above but are not recorded as having an
            // unresolved requirement.
            if (p->getType() != 's') unresolvedRequires.emplace(p, r);
        }
    }
    forward.build();
    backward.build();
    requiresDirty = false;
}

PackageRange Repository::getRequiresOf(const Package* package) {
    // The first query after a change pays for the full pass; later ones only look up the result.
    // getRequirersOf relies on the same flag, since one pass fills both directions.
    if (requiresDirty) resolveRequires();
    return requiresCache->find(package);
}

PackageRange Repository::getRequirersOf(const Package* package) {
    if (requiresDirty) resolveRequires();
    return requirersCache->find(package);
}

// --------------------------------------------------------------- conflicts

void Repository::regenConflictsCache() {
    Log(2) << "(regen conflicts cache) ";
    // Raised first and lowered only at the end, so an exception from the file check leaves the
    // cache marked stale and the next query starts again.
    conflictsDirty = true;
    conflictsCache.fresh();
    conflictersCache.fresh();
    for (Package* p : pkgList) {
        // One turn spans both steps below. Declared conflicts go first, so the file check skips a
        // pair already entered and logs no warning for it.
        conflictsCache.own().beginTurn();
        addConflictsOf(p);
        checkFileConflicts(p);
    }
    conflictsCache.own().build();
    conflictersCache.own().build();
    conflictsDirty = false;
}

// Records the pair in both directions. It does not look for duplicates itself: callers first ask
// conflictsCache->inTurn, which covers the mirrored entry too because the two are written
// together.
void Repository::enterConflict(Package* package, Package* other) {
    conflictsCache.own().add(package, other);
    conflictersCache.own().add(other, package);
}

void Repository::addConflictsOf(Package* p) {
    for (unsigned i = 0; Dependency* x = p->getConflict(i); ++i) {
        for (Dependency* e : getProvidersOf(x)) {
            if (!x->matches(e)) continue;
            Package* m = e->master;
            if (!conflictsCache->inTurn(p, m)) enterConflict(p, m);
        }
    }
}

void Repository::checkFileConflicts(Package* p) {
    for (unsigned i = 0; Dependency* d = p->getProvide(i); ++i) {
        const DependencyFile* f = dynamic_cast<const DependencyFile*>(d);
        // Only file entries are compared, and directories are left out, since several packages may
        // own the same directory.
        if (!f || f->isDirectory()) continue;
        for (Dependency* e : getProvidersOf(f)) {
            const DependencyFile* g = dynamic_cast<const DependencyFile*>(e);
            // Whatever provides a file must itself be a file entry. Anything else breaks that rule
            // and ends the whole rebuild.
            if (!g) throw internal_error("Repository", 518);
            Package* m = g->master;
            // Of two packages with one name, foo 1.0 i386 and foo 1.0 x86_64 are skipped for equal
            // versions, foo 1.0 and foo 2.0 of one architecture for equal architectures; foo 1.0
            // i386 and foo 2.0 x86_64 are compared. The test also passes over p itself.
            if (m->getName() == p->getName() && (sameArch(m, p) || *m->getVersion() == *p->getVersion())) continue;
            // One differing file is enough for a conflict, so a pair that shares many files is
            // entered and logged once.
            if (conflictsCache->inTurn(p, m)) continue;
            // Contents agree when both entries lack a digest or both have the same 16 bytes, and
            // the link targets are equal too. A digest on one side only counts as a difference.
            const bool sameContent = (f->md5 == nullptr) == (g->md5 == nullptr) &&
                                     (f->md5 == nullptr || std::memcmp(f->md5->bytes, g->md5->bytes, 16) == 0) &&
                                     f->link == g->link;
            if (sameContent) continue;
            Log(3) << "Warning: packages conflict by files detected: package " << *p << std::endl
                   << "  conflict with package " << *m << std::endl
                   << "  both have file " << printed(f) << " with different md5 sum." << std::endl;
            enterConflict(p, m);
        }
    }
}

PackageRange Repository::getConflictsOf(const Package* package) {
    if (conflictsDirty) regenConflictsCache();
    return conflictsCache->find(package);
}

PackageRange Repository::getConflictersOf(const Package* package) {
    if (conflictsDirty) regenConflictsCache();
    return conflictersCache->find(package);
}

// Looks in one direction only: whether the conflicts recorded for a include b. A conflict recorded
// only for b is found by asking with the arguments swapped.
bool Repository::isConflicting(const Package* a, const Package* b) {
    for (const Package* p : getConflictsOf(a))
        if (p == b) return true;
    return false;
}

// --------------------------------------------------------------- obsoletes

void Repository::regenObsoletesCache() {
    Log(2) << "(regen obsoletes cache) ";
    obsoletesDirty = true;
    obsoletesCache.fresh();
    obsoletersCache.fresh();
    // Tells addObsoletesOf that the groups are still being filled, so it must use turns and plain
    // adds instead of late additions.
    obsoletesBuilding_ = true;
    try {
        for (Package* p : pkgList) {
            obsoletesCache.own().beginTurn();
            addObsoletesOf(p);
        }
    } catch (...) {
        // Without this reset, a later addRemoverFor would take the bulk path outside a rebuild.
        obsoletesBuilding_ = false;
        throw;
    }
    obsoletesBuilding_ = false;
    obsoletesCache.own().build();
    obsoletersCache.own().build();
    obsoletesDirty = false;
}

// Serves two callers: regenObsoletesCache, which fills the groups package by package, and
// addRemoverFor, which adds a single package afterwards. obsoletesBuilding_ tells the two apart.
void Repository::addObsoletesOf(Package* p) {
    if (!suseObsoletesRule && Opsys()->vendor == "SuSE") {
        Log(2) << "Warning: SuSE have patched rpm so obsoletes to virtual provides doesn't work. " << std::endl
               << "See https://bugzilla.novell.com/show_bug.cgi?id=208447  and" << std::endl
               << "    https://bugzilla.redhat.com/bugzilla/show_bug.cgi?id=134497 " << std::endl
               << " for details" << std::endl;
        suseObsoletesRule = true;
    }
    for (unsigned i = 0; Dependency* o = p->getObsolete(i); ++i) {
        InternedString key;
        // The key is fetched at most once per obsolete, and only if the stricter rule has a
        // matching provider to check.
        bool keyKnown = false;
        for (Dependency* e : getProvidersOf(o)) {
            if (!o->matches(e)) continue;
            Package* m = e->master;
            // A package does not obsolete others of its own name, whatever their version.
            if (m->getName() == p->getName()) continue;
            // Under this rule the provider's own name must equal the key. With the key "mta", a
            // package postfix that merely provides mta is skipped with a warning. Packages of type
            // 'd' are exempt and still reach virtual provides.
            if (suseObsoletesRule && p->getType() != 'd') {
                if (!keyKnown) {
                    key = o->getKey();
                    keyKnown = true;
                }
                if (m->getName() != key) {
                    Log(2) << "Warning: ignore obsolete package " << *m << " by package " << *p
                           << " because it not supporting on this system" << std::endl;
                    continue;
                }
            }
            if (obsoletesBuilding_) {
                if (obsoletesCache->inTurn(p, m)) continue;
                obsoletesCache.own().add(p, m);
                obsoletersCache.own().add(m, p);
            } else {
                // No turn is open for a late addition, so duplicates are found by scanning what is
                // already recorded for p.
                bool known = false;
                for (const Package* q : obsoletesCache->find(p)) known = known || q == m;
                if (known) continue;
                obsoletesCache.own().addLate(p, m);
                obsoletersCache.own().addLate(m, p);
            }
        }
    }
}

// Returns the packages that the given one obsoletes. The opposite question, who obsoletes it, is
// answered by getObsoletersOf.
PackageRange Repository::getObsoletedBy(const Package* package) {
    if (obsoletesDirty) regenObsoletesCache();
    return obsoletesCache->find(package);
}

PackageRange Repository::getObsoletersOf(const Package* package) {
    if (obsoletesDirty) regenObsoletesCache();
    return obsoletersCache->find(package);
}

Package* Repository::getObsoleterOf(const Package* package) {
    PackageRange r = getObsoletersOf(package);
    // Several packages may obsolete this one; the first recorded is taken, and null means there is
    // none.
    return r.empty() ? nullptr : *r.begin();
}

// ---------------------------------------------------------- dummy packages

Package* Repository::addRemoverFor(const std::string& name) {
    // One remover serves each name: asking again returns the package made the first time.
    auto known = removers.find(name);
    if (known != removers.end()) return known->second;
    Package* remover = makeDummy("dummy_obsoleter_" + name, "0.0", "dummy_remover_for_" + name);
    remover->addObsolete(name.c_str());
    appendPackage(remover);
    // Must follow addObsolete, because it walks the obsoletes the package has at that moment.
    addObsoletesOf(remover);
    Log(3) << "addRemoverFor: add package for obsolete " << name << std::endl;
    removers.emplace(name, remover);
    return remover;
}

Package* Repository::addRequirerFor(const std::string& component, const std::string& name, bool versioned) {
    Package* requirer =
        makeDummy("dummy_requirer_" + name, "1.2.3", "dummy_package_of_comp_" + component + "_for_require_" + name);
    // Without a package of that name, newest stays null and the plain name is required instead,
    // just as when versioned is false.
    const Package* newest = versioned ? findNewestByName(name) : nullptr;
    if (newest) {
        // With a newest version 1.2, release 3 and epoch 1, the text for foo is "foo = 1:1.2-3",
        // which pins the requirement to that version.
        const std::string text = name + " = " + newest->getVersion()->toString();
        requirer->addRequire(text.c_str());
        Log(3) << "addRequirerFor: add versioned require: " << text << std::endl;
    } else {
        requirer->addRequire(name.c_str());
        Log(3) << "addRequirerFor: add package for require " << name << std::endl;
    }
    appendPackage(requirer);
    providesDirty = true;
    return requirer;
}
