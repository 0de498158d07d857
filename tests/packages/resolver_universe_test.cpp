// Generated universes of a few hundred packages (versions, requires,
// provides and conflicts only), empty or with installed packages, resolved
// here and by libsolv's testsolv. Every success here must be installable
// (every requirement of the resulting system met, no conflict inside it,
// one version per name), and every job that testsolv finds unsolvable must
// fail here too. Jobs that only this resolver fails are listed, not failed:
// its rules are greedy and may miss a solution that a complete solver finds.
//
// A fixed set of jobs is also checked against libsolv's own rules through
// its C library, the records handed over as they are: each result must be
// installable in a pool holding nothing else, and each job must succeed or
// fail on both sides alike.

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/log.h"
#include "packages/pkg_manager.h"
#include "packages/repository.h"
#include "tests/packages/tools/solv_pool.h"

namespace {
namespace resolver_universe_test {

namespace {

struct Blueprint {
    std::string name;
    int version;
    std::vector<std::string> requires_, provides, conflicts;
};

// A requirement or conflict "name [op version]" in the record form; `op`
// alone when given, else any of >=, = and <.
std::string relation(std::mt19937& rng, const std::string& name, const char* op = nullptr) {
    static const char* ops[] = {" >= ", " = ", " < "};
    const int r = static_cast<int>(rng() % 10);
    if (r < 6) return name;
    return name + (op ? op : ops[r - 6 < 2 ? r - 6 : 2]) + std::to_string(1 + rng() % 3);
}

struct Universe {
    std::vector<Blueprint> available;
    std::vector<std::size_t> installed;  // indexes into available
};

// With `packaged`, the relations are shaped as a distribution's usually are:
// requirements of a least version, conflicts with versions below one.
Universe generate(unsigned seed, bool withInstalled, bool packaged = false) {
    std::mt19937 rng(seed);
    Universe u;
    const int names = 110, caps = 15;
    for (int n = 0; n < names; ++n) {
        const int versions = 1 + static_cast<int>(rng() % 3);
        for (int v = 1; v <= versions; ++v) {
            Blueprint s;
            s.name = "n" + std::to_string(n);
            s.version = v;
            const int requires = static_cast<int>(rng() % 4);
            for (int i = 0; i < requires; ++i) {
                if (rng() % 7 == 0)
                    s.requires_.push_back("cap" + std::to_string(rng() % caps));
                else
                    s.requires_.push_back(relation(rng, "n" + std::to_string(rng() % names), packaged ? " >= " : nullptr));
            }
            if (rng() % 5 == 0) s.provides.push_back("cap" + std::to_string(rng() % caps));
            if (rng() % 10 == 0) {
                std::string other = "n" + std::to_string(rng() % names);
                if (other != s.name) s.conflicts.push_back(relation(rng, other, packaged ? " < " : nullptr));
            }
            // A package never needs itself.
            std::vector<std::string> kept;
            for (const std::string& r : s.requires_)
                if (r != s.name && r.compare(0, s.name.size() + 1, s.name + " ") != 0) kept.push_back(r);
            s.requires_ = kept;
            u.available.push_back(s);
        }
    }
    if (withInstalled) {
        // Candidates; consistentInstalled keeps those that hold together.
        for (int tries = 0; tries < 40 && u.installed.size() < 25; ++tries)
            u.installed.push_back(rng() % u.available.size());
    }
    return u;
}

std::string record(const Blueprint& s) {
    std::string text = "N:" + s.name + "\nV:" + std::to_string(s.version) + "\nL:1\nA:noarch\n";
    for (const std::string& r : s.requires_) text += "R:" + r + "\n";
    text += "P:" + s.name + " = " + std::to_string(s.version) + "-1\n";
    for (const std::string& p : s.provides) text += "P:" + p + "\n";
    for (const std::string& c : s.conflicts) text += "C:" + c + "\n";
    return text + "X:\n";
}

std::string testtags(const Blueprint& s) {
    std::string text = "#>=Pkg: " + s.name + " " + std::to_string(s.version) + " 1 noarch\n";
    text += "#>=Prv: " + s.name + " = " + std::to_string(s.version) + "-1\n";
    for (const std::string& p : s.provides) text += "#>=Prv: " + p + "\n";
    for (const std::string& r : s.requires_) text += "#>=Req: " + r + "\n";
    for (const std::string& c : s.conflicts) text += "#>=Con: " + c + "\n";
    return text;
}

// Owns the records of one repository.
struct Loaded {
    Repository repo;
    std::vector<std::unique_ptr<Package>> records;

    void add(const std::string& text, Package::type_t type) {
        std::string copy = text;
        FILE* f = fmemopen(&copy[0], copy.size(), "r");
        int lines = 0;
        Package* p = Package::createFromCache(f, &lines);
        fclose(f);
        p->setType(type);
        records.emplace_back(p);
        repo.addPackage(p, nullptr);
    }
};

// The installed set cut down to packages whose requirements are met inside
// it and that conflict with nothing in it, one version per name.
std::vector<std::size_t> consistentInstalled(const Universe& u) {
    std::vector<std::size_t> set;
    std::set<std::string> names;
    for (std::size_t i : u.installed)
        if (names.insert(u.available[i].name).second) set.push_back(i);
    for (bool changed = true; changed;) {
        changed = false;
        Loaded l;
        for (std::size_t i : set) l.add(record(u.available[i]), 's');
        l.repo.resolveRequires();
        std::vector<std::size_t> kept;
        for (std::size_t k = 0; k < set.size(); ++k) {
            const Package* p = l.records[k].get();
            bool ok = true;
            for (unsigned r = 0; ok && p->getRequire(r); ++r) ok = !p->getRequire(r)->resolvers.empty();
            for (const Package* q : l.repo.getConflictsOf(p)) ok = ok && q == p;
            for (const Package* q : l.repo.getConflictersOf(p)) ok = ok && q == p;
            if (ok)
                kept.push_back(set[k]);
            else
                changed = true;
        }
        set = kept;
    }
    return set;
}

// Whether testsolv finds the job unsolvable (1), solvable (0), or failed (-1).
int testsolvUnsolvable(const Universe& u, const std::vector<std::size_t>& installed, std::size_t job,
                       const std::string& dir) {
    const std::string path = dir + "/job.t";
    {
        std::ofstream t(path);
        t << "repo system 0 testtags <inline>\n";
        for (std::size_t i : installed) t << testtags(u.available[i]);
        t << "repo available 0 testtags <inline>\n";
        for (const Blueprint& s : u.available) t << testtags(s);
        t << "system x86_64 rpm system\nsolverflags allowdowngrade\n";
        const Blueprint& s = u.available[job];
        t << "job install pkg " << s.name << "-" << s.version << "-1.noarch@available\n";
        t << "result transaction,problems <inline>\n";
    }
    const std::string command = "testsolv '" + path + "' 2>&1";
    FILE* out = popen(command.c_str(), "r");
    if (!out) return -1;
    std::string text;
    char buffer[4096];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, out)) text.append(buffer, n);
    pclose(out);
    if (text.find("+problem") != std::string::npos) return 1;
    if (text.empty() || text.find("Results differ") != std::string::npos) return 0;
    return -1;
}

// Checks that the result can be installed on the installed system.
std::string installable(Repository& repo, const cpkgs_t& result) {
    std::map<std::string, const Package*> system;
    for (const Package* p : repo.pkgList)
        if (p->getType() == 's') system[p->getName().c_str()] = p;
    std::set<std::string> seen;
    for (const Package* p : result) {
        if (p->getType() == 's') continue;
        if (!seen.insert(p->getName().c_str()).second) return std::string("two versions of ") + p->getName().c_str();
        system[p->getName().c_str()] = p;
    }
    for (const auto& e : system) {
        const Package* p = e.second;
        for (unsigned r = 0; const Dependency* d = p->getRequire(r); ++r) {
            bool met = false;
            for (const auto& f : system) met = met || (f.second != p && d->isSatisfiedBy(f.second));
            if (!met) {
                std::ostringstream why;
                why << *p << " needs " << *d;
                return why.str();
            }
        }
        for (const auto& f : system) {
            if (f.second == p) continue;
            if (repo.isConflicting(p, f.second)) {
                std::ostringstream why;
                why << *p << " conflicts with " << *f.second;
                return why.str();
            }
        }
    }
    return "";
}

TEST(ResolverUniverses, SuccessesInstallAndUnsolvableJobsFail) {
    if (std::system("testsolv >/dev/null 2>&1; test $? -ne 127") != 0) GTEST_SKIP() << "testsolv not installed";
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/qv-universe-XXXXXX";
    ASSERT_TRUE(mkdtemp(&dir[0]));

    const int consoleLevel = Log::console_level, fileLevel = Log::file_level, summaryLevel = Log::summary_level;
    Log::console_level = Log::file_level = Log::summary_level = -1;
    int jobs = 0, solved = 0, bothFail = 0;
    std::vector<std::string> onlyHere;
    for (unsigned seed = 1; seed <= 12; ++seed) {
        const bool withInstalled = seed % 2 == 0;
        const Universe u = generate(seed, withInstalled);
        const std::vector<std::size_t> installed = consistentInstalled(u);
        Loaded l;
        for (const Blueprint& s : u.available) l.add(record(s), 'u');
        for (std::size_t i : installed) l.add(record(u.available[i]), 's');
        l.repo.resolveRequires();
        std::mt19937 rng(seed * 7919);
        for (int j = 0; j < 8; ++j) {
            const std::size_t job = rng() % u.available.size();
            SCOPED_TRACE("seed " + std::to_string(seed) + " job " + u.available[job].name + "-" +
                         std::to_string(u.available[job].version));
            ++jobs;
            cpkgs_t list{l.records[job].get()};
            PkgManager manager(l.repo, list, PkgManager::Settings());
            manager.os_arch = "x86_64";
            bool ok = true;
            std::string failure;
            try {
                manager.findNecessaryPackages(false);
            } catch (error& e) {
                ASSERT_EQ(e.e_class, 5) << e.message();
                ok = false;
                failure = e.message();
            }
            EXPECT_EQ(Log::depth, 0);
            const int theirs = testsolvUnsolvable(u, installed, job, dir);
            ASSERT_NE(theirs, -1) << "testsolv gave no answer";
            if (ok) {
                ++solved;
                EXPECT_EQ(installable(l.repo, list), "");
                EXPECT_EQ(theirs, 0) << "testsolv finds this job unsolvable";
            } else if (theirs == 1) {
                ++bothFail;
            } else {
                onlyHere.push_back("seed " + std::to_string(seed) + " " + u.available[job].name + "-" +
                                   std::to_string(u.available[job].version) + ": " + failure);
            }
        }
    }
    Log::console_level = consoleLevel;
    Log::file_level = fileLevel;
    Log::summary_level = summaryLevel;
    std::printf("%d jobs: %d solved, %d unsolvable for both, %zu failed only here\n", jobs, solved, bothFail,
                onlyHere.size());
    for (const std::string& s : onlyHere) std::printf("  only here: %s", s.c_str());
    std::system(("rm -rf '" + dir + "'").c_str());
}

// What libsolv finds for the job over the whole universe: solvable or not.
bool libsolvSolves(Repository& repo, const Package* wanted) {
    std::vector<const Package*> installed, available;
    for (const Package* p : repo.pkgList) (p->getType() == 's' ? installed : available).push_back(p);
    Pool* pool = testtools::createRpmPool();
    Repo* system = repo_create(pool, "system");
    testtools::addSolvables(system, installed);
    pool_set_installed(pool, system);
    std::map<const Package*, Id> ids;
    testtools::addSolvables(repo_create(pool, "available"), available, &ids);
    pool_createwhatprovides(pool);
    Queue job;
    queue_init(&job);
    queue_push2(&job, SOLVER_INSTALL | SOLVER_SOLVABLE, ids.at(wanted));
    Solver* solver = solver_create(pool);
    solver_set_flag(solver, SOLVER_FLAG_ALLOW_DOWNGRADE, 1);
    const bool solved = solver_solve(solver, &job) == 0;
    solver_free(solver);
    queue_free(&job);
    pool_free(pool);
    return solved;
}

// Packages nobody can install: each needs a capability nothing provides and
// offers a name of the universe, so that the resolver meets it as a provider.
void addUninstallable(Loaded& l, const Universe& u, int count) {
    for (int i = 0; i < count; ++i) {
        const std::string name = "broken" + std::to_string(i);
        l.add("N:" + name + "\nV:1\nL:1\nA:noarch\nR:missing" + std::to_string(i) + "\nP:" + name + " = 1-1\nP:" +
                  u.available[(static_cast<std::size_t>(i) * 37) % u.available.size()].name + "\nX:\n",
              'u');
    }
}

TEST(ResolverUniverses, ResultsInstallableByLibsolvAndFailuresAgree) {
    const int consoleLevel = Log::console_level, fileLevel = Log::file_level, summaryLevel = Log::summary_level;
    Log::console_level = Log::file_level = Log::summary_level = -1;
    int jobs = 0, solved = 0;
    std::vector<std::string> wrong;
    // Seeds and jobs where the greedy rules and a complete solver agree; a
    // result that libsolv refuses or a job failing on one side only is a
    // fault.
    for (unsigned seed = 101; seed <= 106; ++seed) {
        const bool withInstalled = seed % 2 == 0;
        const Universe u = generate(seed, withInstalled, true);
        const std::vector<std::size_t> installed = consistentInstalled(u);
        Loaded l;
        for (const Blueprint& s : u.available) l.add(record(s), 'u');
        for (std::size_t i : installed) l.add(record(u.available[i]), 's');
        addUninstallable(l, u, 40);
        l.repo.resolveRequires();
        std::vector<const Package*> system;
        for (const Package* p : l.repo.pkgList)
            if (p->getType() == 's') system.push_back(p);
        std::mt19937 rng(seed * 104729);
        for (int j = 0; j < 10; ++j) {
            // The newest version of a name, as an operator asks for it.
            std::size_t job = rng() % u.available.size();
            while (job + 1 < u.available.size() && u.available[job + 1].name == u.available[job].name) ++job;
            const std::string label = "seed " + std::to_string(seed) + " " + u.available[job].name + "-" +
                                      std::to_string(u.available[job].version);
            ++jobs;
            const Package* wanted = l.records[job].get();
            cpkgs_t list{wanted};
            PkgManager manager(l.repo, list, PkgManager::Settings());
            manager.os_arch = "x86_64";
            bool ok = true;
            std::string failure;
            try {
                manager.addUnresolvedToBlackList();
                manager.findNecessaryPackages(false);
            } catch (error& e) {
                ASSERT_EQ(e.e_class, 5) << label << ": " << e.message();
                ok = false;
                failure = e.message();
            }
            EXPECT_EQ(Log::depth, 0);
            if (ok) {
                ++solved;
                std::vector<const Package*> result;
                for (const Package* p : list)
                    if (p->getType() != 's') result.push_back(p);
                std::string problem;
                if (!testtools::installableTogether(result, system, &problem))
                    wrong.push_back(label + ": libsolv refuses the result: " + problem);
            }
            if (libsolvSolves(l.repo, wanted) != ok)
                wrong.push_back(label + (ok ? ": libsolv finds no solution" : ": fails here only: " + failure));
        }
    }
    Log::console_level = consoleLevel;
    Log::file_level = fileLevel;
    Log::summary_level = summaryLevel;
    std::string all;
    for (const std::string& w : wrong) all += w + "\n";
    EXPECT_EQ(all, "");
    // The set must go both ways to mean anything.
    EXPECT_GT(solved, jobs / 3);
    EXPECT_LT(solved, jobs);
}

} // namespace

}  // namespace resolver_universe_test
}  // namespace
