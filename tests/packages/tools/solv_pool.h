#ifndef QV_TESTS_PACKAGES_SOLV_POOL_H
#define QV_TESTS_PACKAGES_SOLV_POOL_H

// The records of a Repository handed to libsolv as they are: one solvable
// per package, with the same requires, provides, conflicts and obsoletes
// and the package's own "name = version" provide, compared by the RPM rules
// (the pool's distribution type). Architectures are left out (every
// solvable is noarch), so that the check needs no architecture policy.
//
// Used by the differential test (results checked against libsolv's rules)
// and by the resolver benchmark (both solvers given the same records).

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <solv/pool.h>
#include <solv/poolarch.h>
#include <solv/repo.h>
#include <solv/solvable.h>
#include <solv/solver.h>
#include <solv/transaction.h>
}

#include "packages/dependency.h"
#include "packages/package.h"
#include "packages/repository.h"

namespace testtools {

// "[epoch:]version[-release]" as the record holds it.
inline std::string solvEvr(const Version* v) {
    std::ostringstream out;
    v->print(out);
    return out.str();
}

// The dependency as a libsolv id: a name, or "name op evr".
inline Id solvDependency(Pool* pool, const Dependency* d) {
    const DependencyLogical* logical = dynamic_cast<const DependencyLogical*>(d);
    if (!logical) return pool_str2id(pool, d->getKey().c_str(), 1);
    const Id name = pool_str2id(pool, logical->name.c_str(), 1);
    if (logical->relation == DependencyLogical::rel_none) return name;
    int flags = 0;
    switch (logical->relation) {
    case DependencyLogical::rel_eq: flags = REL_EQ; break;
    case DependencyLogical::rel_lt: flags = REL_LT; break;
    case DependencyLogical::rel_le: flags = REL_LT | REL_EQ; break;
    case DependencyLogical::rel_ge: flags = REL_GT | REL_EQ; break;
    case DependencyLogical::rel_gt: flags = REL_GT; break;
    default: return name;
    }
    const Id evr = pool_str2id(pool, solvEvr(logical->version.get()).c_str(), 1);
    return pool_rel2id(pool, name, evr, flags, 1);
}

// Adds one solvable per package of `packages` to `repo`; the map (when
// given) learns which solvable each package became.
inline void addSolvables(Repo* repo, const std::vector<const Package*>& packages,
                         std::map<const Package*, Id>* ids = nullptr) {
    Pool* pool = repo->pool;
    for (const Package* p : packages) {
        const Id id = repo_add_solvable(repo);
        Solvable* s = pool_id2solvable(pool, id);
        s->name = pool_str2id(pool, p->getName().c_str(), 1);
        s->evr = pool_str2id(pool, solvEvr(p->getVersion()).c_str(), 1);
        s->arch = ARCH_NOARCH;
        s->provides = repo_addid_dep(repo, s->provides, pool_rel2id(pool, s->name, s->evr, REL_EQ, 1), 0);
        for (unsigned i = 0; const Dependency* d = p->getProvide(i); ++i)
            s->provides = repo_addid_dep(repo, s->provides, solvDependency(pool, d), 0);
        for (unsigned i = 0; const Dependency* d = p->getRequire(i); ++i)
            s->requires = repo_addid_dep(repo, s->requires, solvDependency(pool, d), 0);
        for (unsigned i = 0; const Dependency* d = p->getConflict(i); ++i)
            s->conflicts = repo_addid_dep(repo, s->conflicts, solvDependency(pool, d), 0);
        for (unsigned i = 0; const Dependency* d = p->getObsolete(i); ++i)
            s->obsoletes = repo_addid_dep(repo, s->obsoletes, solvDependency(pool, d), 0);
        if (ids) (*ids)[p] = id;
    }
    repo_internalize(repo);
}

// A pool over the RPM rules with no architecture policy of its own.
inline Pool* createRpmPool() {
    Pool* pool = pool_create();
    pool_setdisttype(pool, DISTTYPE_RPM);
    return pool;
}

// Whether the packages can be installed together (with `installed` on the
// system) by libsolv's rules: a pool holding exactly them must install
// every one without a problem and without removing an installed package
// other than one a package of the same name replaces.
inline bool installableTogether(const std::vector<const Package*>& packages,
                                const std::vector<const Package*>& installed, std::string* problem = nullptr) {
    Pool* pool = createRpmPool();
    Repo* system = repo_create(pool, "system");
    addSolvables(system, installed);
    pool_set_installed(pool, system);
    Repo* repo = repo_create(pool, "result");
    std::map<const Package*, Id> ids;
    addSolvables(repo, packages, &ids);
    pool_createwhatprovides(pool);
    Queue job;
    queue_init(&job);
    for (const auto& entry : ids) queue_push2(&job, SOLVER_INSTALL | SOLVER_SOLVABLE, entry.second);
    Solver* solver = solver_create(pool);
    solver_set_flag(solver, SOLVER_FLAG_ALLOW_DOWNGRADE, 1);
    bool ok = solver_solve(solver, &job) == 0;
    if (!ok && problem) *problem = solver_problem2str(solver, solver_next_problem(solver, 0));
    if (ok) {
        // Nothing installed may have to go but what a package of the result
        // replaces (another version of its name); nothing beyond the result
        // can be needed, the pool holds nothing else to install.
        std::set<Id> names;
        for (const auto& entry : ids) names.insert(pool->solvables[entry.second].name);
        Transaction* trans = solver_create_transaction(solver);
        for (int i = 0; i < trans->steps.count; ++i) {
            const Id p = trans->steps.elements[i];
            if (pool->solvables[p].repo == system && !names.count(pool->solvables[p].name)) {
                ok = false;
                if (problem) *problem = std::string("removes ") + pool_solvid2str(pool, p);
            }
        }
        transaction_free(trans);
    }
    solver_free(solver);
    queue_free(&job);
    pool_free(pool);
    return ok;
}

} // namespace testtools

#endif
