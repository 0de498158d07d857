// The resolver beside libsolv's C library and apt-get's simulation, on the
// Debian bookworm main list, in one run.
//
// The list and the installed paragraphs of this machine's dpkg status are
// converted together with the test converter's resolver mode, so that
// alternative groups become capabilities that installed packages offer too.
// The jobs are task-gnome-desktop, texlive-full, nginx and 30 names drawn
// from the list with a fixed seed; each asks for the newest package of its
// name. Three universes:
//   empty    the converted list, nothing installed;
//   broken   the same with 5,000 uninstallable packages added (each needs a
//            capability nothing provides, and offers the name of a package
//            of the list, so that the resolver meets them as providers);
//   system   the converted list over this machine's installed packages.
// Round by round, rotating which goes first, a fresh process (exec'd, so
// its peak memory is its own) does one of:
//   resolver  Repository::addFromCache of the records (installed ones as
//             's', the rest as 'u') and the relation caches (fill), then for
//             each job a PkgManager as the RPM back-end uses it:
//             addUnresolvedToBlackList, findNecessaryPackages (solve);
//   libsolv   the very same records as libsolv solvables (one per record,
//             the same requires, provides, conflicts and obsoletes, the RPM
//             rules), read from libsolv's own file form written once before
//             the rounds, and the whatprovides index (fill), then one solver
//             run per job installing the same package;
//   libsolv-deb  (empty and system universes, named jobs) the Debian list and
//             status through repo_add_debpackages, Debian rules, recommends
//             off: a harder problem than the records the resolver solves,
//             kept as the earlier comparison, not like with like;
//   apt       (empty and system universes, named jobs) `apt-get -s install
//             --no-install-recommends <name>` over a private state, timed
//             from outside per job;
//   whole     (the same) a resolver process per named job alone, timed from
//             outside like apt-get: start, fill, solve and exit.
// Medians of the rounds are printed, per job and summed.
//
// Usage: resolver_bench [rounds] [Packages list]
//        resolver_bench --dump <dir> [Packages list]
// The second form runs the resolver once per universe with its log at debug
// level and writes, per universe, the log and each job's result, black list
// and explanations into <dir>, for comparing the resolver's behaviour
// before and after a change.
// Needs /var/lib/apt/lists/*bookworm_main_binary-amd64_Packages* (apt-get
// update), libsolv's C libraries and apt-get.

#include "bench/bench_support.h"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <glob.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern "C" {
#include <solv/pool.h>
#include <solv/repo.h>
#include <solv/repo_deb.h>
#include <solv/repo_solv.h>
#include <solv/repo_write.h>
#include <solv/evr.h>
}

#include "common/error.h"
#include "common/log.h"
#include "packages/pkg_manager.h"
#include "packages/reason.h"
#include "packages/repository.h"
#include "tests/packages/tools/deb_list_to_cache.h"
#include "tests/packages/tools/solv_pool.h"

namespace {

typedef std::chrono::steady_clock Clock;

const char* const namedJobs[] = {"task-gnome-desktop", "texlive-full", "nginx"};
const int namedCount = 3;
const int randomCount = 30;
const int maxJobs = namedCount + randomCount;
const int brokenCount = 5000;

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// What a child sends back.
struct Report {
    double fill = -1;
    double solve[maxJobs] = {};
    long size[maxJobs] = {};   // packages to install (new or upgraded)
    long passes[maxJobs] = {};
    long trials[maxJobs] = {};
    int failed[maxJobs] = {};
    long packages = 0;
};

void quiet() {
    Log::console_level = -1;
    Log::summary_level = -1;
    Log::file_level = -1;
}

std::vector<std::string> readLines(const char* path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// The newest update package of the name, or null.
const Package* newestUpdate(Repository& repo, const std::string& text) {
    const Package* wanted = nullptr;
    const InternedString name(text);
    for (const Package* p : repo.findByName(name))
        if (p->getType() == 'u' && (!wanted || *p->getVersion() > *wanted->getVersion())) wanted = p;
    return wanted;
}

// Loads the record files of a universe: installed ones as 's', the rest as 'u'.
bool fillRepository(Repository& repo, const char* records, const char* installed, const char* extra) {
    if (*installed && !benchsupport::loadCacheRecords(repo, installed, 's')) return false;
    if (!benchsupport::loadCacheRecords(repo, records, 'u')) return false;
    if (*extra && !benchsupport::loadCacheRecords(repo, extra, 'u')) return false;
    return true;
}

// With QV_BENCH_DUMP=<prefix>: the log at debug level into <prefix>.log and
// each job's result, black list and explanations into <prefix>.txt.
int runResolver(const char* records, const char* installed, const char* extra, const char* jobsFile, int out) {
    quiet();
    const char* dump = std::getenv("QV_BENCH_DUMP");
    std::ofstream dumpText;
    if (dump) {
        Log::open_file(std::string(dump) + ".log", true);
        Log::file_level = 3;
        dumpText.open(std::string(dump) + ".txt");
    }
    const std::vector<std::string> jobs = readLines(jobsFile);
    Report r;
    auto start = Clock::now();
    Repository repo;
    if (!fillRepository(repo, records, installed, extra)) return 1;
    repo.resolveRequires();
    repo.regenConflictsCache();
    repo.regenObsoletesCache();
    repo.findByName(InternedString(std::string("")));
    repo.getProvidersOf(repo.pkgList.front()->getSelfProvide());
    r.fill = since(start);
    r.packages = static_cast<long>(repo.pkgList.size());

    for (size_t t = 0; t < jobs.size() && t < static_cast<size_t>(maxJobs); ++t) {
        auto begin = Clock::now();
        const PkgManager::Counters before = PkgManager::counters;
        const Package* wanted = newestUpdate(repo, jobs[t]);
        if (!wanted) return 1;
        cpkgs_t list{wanted};
        PkgManager manager(repo, list, PkgManager::Settings());
        manager.os_arch = "amd64";
        std::string failure;
        try {
            manager.addUnresolvedToBlackList();
            manager.findNecessaryPackages(false);
            PkgManager::Statistics st;
            manager.countStatistics(st);
            r.size[t] = st.total.installs + st.total.upgrades;
        } catch (error& e) {
            r.failed[t] = 1;
            failure = e.message();
        }
        r.solve[t] = since(begin);
        r.passes[t] = static_cast<long>(PkgManager::counters.passes - before.passes);
        r.trials[t] = static_cast<long>(PkgManager::counters.trials - before.trials);
        if (dump) {
            dumpText << "job " << jobs[t] << "\n";
            if (r.failed[t]) dumpText << "error " << failure << "\n";
            dumpText << "passes " << r.passes[t] << " trials " << r.trials[t] << "\n";
            for (const Package* p : list) dumpText << "  " << *p << " ~" << static_cast<char>(p->getType()) << "\n";
            for (const auto& entry : manager.blackList)
                dumpText << "  black " << *entry.first << ": " << entry.second->text() << "\n";
            for (const std::string& e : manager.explanations) dumpText << "  explained " << e << "\n";
            if (!manager.explanations.empty()) dumpText << manager.getDependencyReport() << "\n";
        }
    }
    return write(out, &r, sizeof r) == sizeof r ? 0 : 1;
}

// Writes the records of a file, as the resolver reads them, in libsolv's
// file form (one solvable per record).
int writeSolv(const char* records, char type, const char* to) {
    quiet();
    Repository repo;
    if (!benchsupport::loadCacheRecords(repo, records, type)) return 1;
    const std::vector<const Package*> packages(repo.pkgList.begin(), repo.pkgList.end());
    Pool* pool = testtools::createRpmPool();
    Repo* r = repo_create(pool, "records");
    testtools::addSolvables(r, packages);
    FILE* f = std::fopen(to, "w");
    if (!f || repo_write(r, f) != 0) return 1;
    std::fclose(f);
    pool_free(pool);
    return 0;
}

Repo* readSolv(Pool* pool, const char* path, const char* name) {
    Repo* repo = repo_create(pool, name);
    FILE* f = std::fopen(path, "r");
    if (!f || repo_add_solv(repo, f, 0) != 0) return nullptr;
    std::fclose(f);
    return repo;
}

// The number of installs and upgrades of a solved run.
long transactionSize(Solver* solver) {
    Transaction* trans = solver_create_transaction(solver);
    long n = 0;
    for (int i = 0; i < trans->steps.count; ++i) {
        Id type = transaction_type(trans, trans->steps.elements[i], SOLVER_TRANSACTION_SHOW_ACTIVE);
        if (type == SOLVER_TRANSACTION_INSTALL || type == SOLVER_TRANSACTION_UPGRADE ||
            type == SOLVER_TRANSACTION_DOWNGRADE || type == SOLVER_TRANSACTION_CHANGE)
            ++n;
    }
    transaction_free(trans);
    return n;
}

// Solves the one job `how` of `what` and notes its outcome as job `t` of the
// report: failed, or the size of its transaction.
void solveJob(Pool* pool, Id how, Id what, bool ignoreRecommended, Report& r, size_t t) {
    Queue job;
    queue_init(&job);
    queue_push2(&job, how, what);
    Solver* solver = solver_create(pool);
    if (ignoreRecommended) solver_set_flag(solver, SOLVER_FLAG_IGNORE_RECOMMENDED, 1);
    if (solver_solve(solver, &job) != 0)
        r.failed[t] = 1;
    else
        r.size[t] = transactionSize(solver);
    solver_free(solver);
    queue_free(&job);
}

// libsolv over the records in its file form.
int runSolvRecords(const char* records, const char* installed, const char* extra, const char* jobsFile, int out) {
    const std::vector<std::string> jobs = readLines(jobsFile);
    Report r;
    auto start = Clock::now();
    Pool* pool = testtools::createRpmPool();
    if (*installed) {
        Repo* system = readSolv(pool, installed, "system");
        if (!system) return 1;
        pool_set_installed(pool, system);
    }
    Repo* repo = readSolv(pool, records, "records");
    if (!repo || (*extra && !readSolv(pool, extra, "extra"))) return 1;
    pool_createwhatprovides(pool);
    r.fill = since(start);
    r.packages = pool->nsolvables - 2;

    for (size_t t = 0; t < jobs.size() && t < static_cast<size_t>(maxJobs); ++t) {
        auto begin = Clock::now();
        // The newest solvable of the name in the records, as the resolver
        // is asked for.
        const Id name = pool_str2id(pool, jobs[t].c_str(), 0);
        Id wanted = 0;
        Id p, pp;
        FOR_PROVIDES(p, pp, name) {
            Solvable* s = pool->solvables + p;
            if (s->name != name || s->repo != repo) continue;
            if (!wanted || pool_evrcmp(pool, s->evr, pool->solvables[wanted].evr, EVRCMP_COMPARE) > 0) wanted = p;
        }
        if (!wanted) return 1;
        solveJob(pool, SOLVER_INSTALL | SOLVER_SOLVABLE, wanted, false, r, t);
        r.solve[t] = since(begin);
    }
    pool_free(pool);
    return write(out, &r, sizeof r) == sizeof r ? 0 : 1;
}

// libsolv over the Debian list and status themselves, named jobs only.
int runSolvDebian(const char* list, const char* status, int out) {
    Report r;
    auto start = Clock::now();
    Pool* pool = pool_create();
    pool_setdisttype(pool, DISTTYPE_DEB);
    pool_setarch(pool, "amd64");
    if (*status) {
        Repo* system = repo_create(pool, "system");
        FILE* f = std::fopen(status, "r");
        if (!f || repo_add_debpackages(system, f, 0) != 0) return 1;
        std::fclose(f);
        pool_set_installed(pool, system);
    }
    Repo* repo = repo_create(pool, "list");
    FILE* f = std::fopen(list, "r");
    if (!f || repo_add_debpackages(repo, f, 0) != 0) return 1;
    std::fclose(f);
    pool_addfileprovides(pool);
    pool_createwhatprovides(pool);
    r.fill = since(start);
    r.packages = repo->nsolvables;

    for (int t = 0; t < namedCount; ++t) {
        auto begin = Clock::now();
        solveJob(pool, SOLVER_INSTALL | SOLVER_SOLVABLE_NAME, pool_str2id(pool, namedJobs[t], 1), true, r, t);
        r.solve[t] = since(begin);
    }
    pool_free(pool);
    return write(out, &r, sizeof r) == sizeof r ? 0 : 1;
}

// apt-get -s over the private state in `dir`; the count of "Inst" lines.
long runApt(const std::string& dir, const std::string& status, const char* target, bool* failed) {
    const std::string command = "apt-get -s -q install --no-install-recommends " + std::string(target) +
                                " -o Dir::Etc::SourceList='" + dir + "/sources.list' -o Dir::Etc::SourceParts='" +
                                dir + "/parts' -o Dir::State::Lists='" + dir + "/lists' -o Dir::State::status='" +
                                status + "' -o Dir::Cache='" + dir + "/cache' -o Dir::Etc::Preferences=/dev/null" +
                                " -o Dir::Etc::PreferencesParts='" + dir + "/parts' -o APT::Architectures::=amd64" +
                                " -o Debug::NoLocking=1 2>/dev/null";
    FILE* in = popen(command.c_str(), "r");
    if (!in) return -1;
    long n = 0;
    char line[4096];
    while (std::fgets(line, sizeof line, in))
        if (std::strncmp(line, "Inst ", 5) == 0) ++n;
    *failed = pclose(in) != 0;
    return n;
}

struct Run {
    Report report;
    long peakKiB = 0;
    bool ok = false;
};

Run child(const std::vector<std::string>& args) {
    Run run;
    int fds[2];
    if (pipe(fds) != 0) return run;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::vector<std::string> all = {"resolver_bench", "--child"};
        all.insert(all.end(), args.begin(), args.end());
        all.push_back(std::to_string(fds[1]));
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    close(fds[1]);
    ssize_t n = read(fds[0], &run.report, sizeof run.report);
    close(fds[0]);
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid) return run;
    run.ok = n == sizeof run.report && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    run.peakKiB = usage.ru_maxrss;
    return run;
}

// A child that only has to succeed.
bool helper(const std::vector<std::string>& args) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<std::string> all = {"resolver_bench", "--child"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// apt as a child of its own, timed from outside, one named job per call.
Run aptChild(const std::string& dir, const std::string& status) {
    Run run;
    for (int t = 0; t < namedCount; ++t) {
        auto begin = Clock::now();
        pid_t pid = fork();
        if (pid == 0) {
            bool failed = false;
            long n = runApt(dir, status, namedJobs[t], &failed);
            _exit(failed || n < 0 ? 1 : static_cast<int>(std::min<long>(n, 250)));
        }
        int st = 0;
        struct rusage usage;
        wait4(pid, &st, 0, &usage);
        run.report.solve[t] = since(begin);
        run.report.failed[t] = !WIFEXITED(st) || WEXITSTATUS(st) == 1;
        run.peakKiB = std::max(run.peakKiB, static_cast<long>(usage.ru_maxrss));
    }
    // The sizes, once, outside the timing.
    for (int t = 0; t < namedCount; ++t) {
        bool failed = false;
        run.report.size[t] = runApt(dir, status, namedJobs[t], &failed);
    }
    run.ok = true;
    return run;
}

// The resolver's whole process for each named job alone (start, fill,
// solve, exit), timed from outside as apt-get is; the job files are
// <jobs>.<n>.
Run wholeChild(const std::string& records, const std::string& installed, const std::string& jobsFile) {
    Run run;
    for (int t = 0; t < namedCount; ++t) {
        auto begin = Clock::now();
        Run one = child({"resolver", records, installed, "", jobsFile + "." + std::to_string(t)});
        run.report.solve[t] = since(begin);
        run.report.size[t] = one.report.size[0];
        run.report.failed[t] = one.report.failed[0];
        run.peakKiB = std::max(run.peakKiB, one.peakKiB);
        if (!one.ok) return run;
    }
    run.ok = true;
    return run;
}

using benchsupport::median;

// The paragraphs of dpkg's status that are installed.
size_t installedParagraphs(const std::string& from, const std::string& to) {
    std::ifstream in(from);
    std::ofstream out(to);
    std::string line, para;
    bool installed = false;
    size_t n = 0;
    auto flush = [&] {
        if (installed && !para.empty()) {
            out << para << "\n";
            ++n;
        }
        para.clear();
        installed = false;
    };
    while (std::getline(in, line)) {
        if (line.empty()) {
            flush();
            continue;
        }
        if (line == "Status: install ok installed") installed = true;
        para += line + "\n";
    }
    flush();
    return n;
}

// The named jobs and `randomCount` names of the records drawn with a fixed
// seed (a linear congruential generator, so that every machine draws the
// same from the same list); also the names, for the broken packages.
std::vector<std::string> chooseJobs(const std::string& records, std::vector<std::string>& names) {
    std::set<std::string> unique;
    std::ifstream in(records);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 2, "N:") == 0) unique.insert(line.substr(2));
    names.assign(unique.begin(), unique.end());
    std::vector<std::string> jobs(namedJobs, namedJobs + namedCount);
    std::uint64_t state = 62;
    while (jobs.size() < static_cast<size_t>(maxJobs) && !names.empty()) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const std::string& pick = names[(state >> 33) % names.size()];
        if (std::find(jobs.begin(), jobs.end(), pick) == jobs.end()) jobs.push_back(pick);
    }
    return jobs;
}

// `brokenCount` records that cannot be installed: each requires a
// capability nothing provides and offers the name of a package of the list.
void writeBroken(const std::string& to, const std::vector<std::string>& names) {
    std::ofstream out(to);
    for (int i = 0; i < brokenCount; ++i) {
        const std::string name = "qv-broken-" + std::to_string(i);
        out << "N:" << name << "\nV:1\nL:1\nR:qv-missing-" << i << "\nP:" << name << " = 1-1\n";
        if (!names.empty()) out << "P:" << names[(static_cast<size_t>(i) * 7919) % names.size()] << "\n";
        out << "X:\n";
    }
}

// Converts the installed paragraphs and the list (`both`) into the record
// files of `dir`, draws the jobs and writes the uninstallable packages.
int prepare(const char* both, size_t installedCount, const std::string& dir) {
    size_t converted;
    {
        std::ifstream in(both);
        std::ostringstream all;
        converted = testtools::convert_deb_list_for_resolver(in, all);
        const std::string text = all.str();
        size_t at = 0;
        for (size_t i = 0; i < installedCount; ++i) at = text.find("\nX:\n", at) + 4;
        std::ofstream(dir + "/installed.cache") << text.substr(0, at);
        std::ofstream(dir + "/records.cache") << text.substr(at);
    }
    std::vector<std::string> names;
    const std::vector<std::string> jobs = chooseJobs(dir + "/records.cache", names);
    {
        std::ofstream out(dir + "/jobs");
        for (const std::string& j : jobs) out << j << "\n";
    }
    for (int t = 0; t < namedCount; ++t) std::ofstream(dir + "/jobs." + std::to_string(t)) << namedJobs[t] << "\n";
    writeBroken(dir + "/broken.cache", names);
    std::ofstream(dir + "/converted") << converted << "\n";
    return 0;
}

struct Universe {
    const char* label;
    std::string installed, extra;                 // resolver records
    std::string solvInstalled, solvExtra;         // libsolv's form of them
    bool debian;                                  // also libsolv-deb and apt
    std::string status;                           // dpkg status for those
};

void printJobs(const std::vector<std::string>& jobs, const std::vector<Run>& ours, const std::vector<Run>& solv,
               double& oursSum, double& solvSum, double& worst, std::string& worstJob) {
    oursSum = solvSum = worst = 0;
    std::printf("    %-34s %10s %10s %7s  %s\n", "job", "resolver", "libsolv", "ratio",
                "n resolver/libsolv, passes, trials");
    for (size_t t = 0; t < jobs.size(); ++t) {
        std::vector<double> a, b;
        for (const Run& r : ours) a.push_back(r.report.solve[t] * 1000);
        for (const Run& r : solv) b.push_back(r.report.solve[t] * 1000);
        const double ma = median(a), mb = median(b);
        oursSum += ma;
        solvSum += mb;
        const double ratio = mb > 0 ? ma / mb : 0;
        if (ratio > worst) {
            worst = ratio;
            worstJob = jobs[t];
        }
        const Report& x = ours[0].report;
        const Report& y = solv[0].report;
        std::printf("    %-34s %10.2f %10.2f %6.2fx  %ld%s/%ld%s, %ldp %ldt%s\n", jobs[t].c_str(), ma, mb, ratio,
                    x.size[t], x.failed[t] ? " FAIL" : "", y.size[t], y.failed[t] ? " FAIL" : "", x.passes[t],
                    x.trials[t], x.failed[t] != y.failed[t] ? "  <- fails on one side only" : "");
    }
}

double medianFill(const std::vector<Run>& runs) {
    std::vector<double> v;
    for (const Run& r : runs) v.push_back(r.report.fill * 1000);
    return median(v);
}

double medianPeak(const std::vector<Run>& runs) {
    std::vector<double> v;
    for (const Run& r : runs) v.push_back(r.peakKiB / 1024.0);
    return median(v);
}

double medianSolve(const std::vector<Run>& runs, int t) {
    std::vector<double> v;
    for (const Run& r : runs) v.push_back(r.report.solve[t] * 1000);
    return median(v);
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) {
        const std::string mode = argv[2];
        if (mode == "prepare" && argc == 6)
            return prepare(argv[3], static_cast<size_t>(std::atol(argv[4])), argv[5]);
        if (mode == "write-solv" && argc == 6) return writeSolv(argv[3], argv[4][0], argv[5]);
        if (mode == "resolver" && argc == 8) return runResolver(argv[3], argv[4], argv[5], argv[6], std::atoi(argv[7]));
        if (mode == "libsolv" && argc == 8)
            return runSolvRecords(argv[3], argv[4], argv[5], argv[6], std::atoi(argv[7]));
        if (mode == "libsolv-deb" && argc == 6) return runSolvDebian(argv[3], argv[4], std::atoi(argv[5]));
        return 2;
    }
    const bool dumping = argc > 2 && std::strcmp(argv[1], "--dump") == 0;
    const int rounds = dumping ? 1 : argc > 1 ? std::atoi(argv[1]) : 5;
    const int listArg = dumping ? 3 : 2;
    std::string source = argc > listArg ? argv[listArg] : benchsupport::findBookwormList();
    if (source.empty()) {
        std::fprintf(stderr, "no bookworm main amd64 Packages list under /var/lib/apt/lists (run apt-get update)\n");
        return 77;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/qv-resolver-bench-XXXXXX";
    if (!mkdtemp(&dir[0])) return 1;
    const std::string list = dir + "/Packages", status = dir + "/status", empty = dir + "/status.empty";
    const std::string both = dir + "/both", records = dir + "/records.cache", installed = dir + "/installed.cache";
    const std::string broken = dir + "/broken.cache", jobsFile = dir + "/jobs";
    std::string cmd = "/usr/lib/apt/apt-helper cat-file '" + source + "' > '" + list + "'";
    if (std::system(cmd.c_str()) != 0) return 1;
    const size_t installedCount = installedParagraphs("/var/lib/dpkg/status", status);
    std::ofstream(empty).close();

    // Installed paragraphs first, then the list, converted as one, in a
    // helper process, so that this one stays small: a child's peak memory
    // counts what it shared with this process before its exec.
    cmd = "cat '" + status + "' '" + list + "' > '" + both + "'";
    if (std::system(cmd.c_str()) != 0) return 1;
    if (!helper({"prepare", both, std::to_string(installedCount), dir})) {
        std::fprintf(stderr, "converting the list failed\n");
        return 1;
    }
    size_t converted = 0;
    std::ifstream(dir + "/converted") >> converted;
    const std::vector<std::string> jobs = readLines(jobsFile.c_str());

    const std::vector<Universe> universes = {
        {"empty", "", "", "", "", true, empty},
        {"broken", "", broken, "", broken + ".solv", false, empty},
        {"system", installed, "", installed + ".solv", "", true, status},
    };
    if (dumping) {
        mkdir(argv[2], 0755);
        for (const Universe& u : universes) {
            setenv("QV_BENCH_DUMP", (std::string(argv[2]) + "/" + u.label).c_str(), 1);
            Run r = child({"resolver", records, u.installed, u.extra, jobsFile});
            if (!r.ok) return 1;
        }
        unsetenv("QV_BENCH_DUMP");
        cmd = "rm -rf '" + dir + "'";
        return std::system(cmd.c_str()) == 0 ? 0 : 1;
    }

    // libsolv's file form of the same records, once, outside the timing.
    if (!helper({"write-solv", records, "u", records + ".solv"}) ||
        !helper({"write-solv", installed, "s", installed + ".solv"}) ||
        !helper({"write-solv", broken, "u", broken + ".solv"})) {
        std::fprintf(stderr, "writing libsolv's form of the records failed\n");
        return 1;
    }

    // Private apt state: the one list under its own name, no other source.
    const std::string aptDir = dir + "/apt";
    for (const char* sub : {"", "/lists", "/lists/partial", "/parts", "/cache", "/cache/archives",
                            "/cache/archives/partial"})
        mkdir((aptDir + sub).c_str(), 0755);
    std::ofstream(aptDir + "/sources.list") << "deb [trusted=yes] http://deb.debian.org/debian bookworm main\n";
    cmd = "cp /var/lib/apt/lists/deb.debian.org_debian_dists_bookworm_InRelease '" + aptDir + "/lists/' && cp '" +
          list + "' '" + aptDir + "/lists/deb.debian.org_debian_dists_bookworm_main_binary-amd64_Packages'";
    if (std::system(cmd.c_str()) != 0) return 1;

    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("%s: %zu records (%zu installed), %zu jobs, %d rounds, rotating order, load %.1f at start\n",
                source.c_str(), converted, installedCount, jobs.size(), rounds, load[0]);
    double cleanSum = 0;
    for (const Universe& u : universes) {
        bool failed = false;
        if (u.debian) runApt(aptDir, u.status, "nginx", &failed);  // builds apt's cache outside the timing
        const int kinds = u.debian ? 5 : 2;
        std::vector<Run> ours, solv, deb, apt, whole;
        for (int i = 0; i < rounds; ++i) {
            for (int k = 0; k < kinds; ++k) {
                const int who = (i + k) % kinds;
                Run r;
                if (who == 0)
                    r = child({"resolver", records, u.installed, u.extra, jobsFile});
                else if (who == 1)
                    r = child({"libsolv", records + ".solv", u.solvInstalled, u.solvExtra, jobsFile});
                else if (who == 2)
                    r = child({"libsolv-deb", list, u.installed.empty() ? "" : status});
                else if (who == 3)
                    r = aptChild(aptDir, u.status);
                else
                    r = wholeChild(records, u.installed, jobsFile);
                if (!r.ok) {
                    std::fprintf(stderr, "child %d failed\n", who);
                    return 1;
                }
                (who == 0 ? ours : who == 1 ? solv : who == 2 ? deb : who == 3 ? apt : whole).push_back(r);
            }
        }
        getloadavg(load, 3);
        std::printf("\n%s universe: %ld records (medians of %d rounds; load %.1f; n = packages installed or upgraded)\n",
                    u.label, ours[0].report.packages, rounds, load[0]);
        double oursSum, solvSum, worst;
        std::string worstJob;
        printJobs(jobs, ours, solv, oursSum, solvSum, worst, worstJob);
        std::printf("  solve, all jobs: resolver %.1f ms, libsolv %.1f ms (%.2fx); worst job %s at %.2fx\n", oursSum,
                    solvSum, solvSum > 0 ? oursSum / solvSum : 0, worstJob.c_str(), worst);
        std::printf("  fill: resolver %.1f ms, peak %.1f MiB; libsolv (pool and whatprovides of the same records) "
                    "%.1f ms, peak %.1f MiB\n",
                    medianFill(ours), medianPeak(ours), medianFill(solv), medianPeak(solv));
        if (std::strcmp(u.label, "empty") == 0) cleanSum = oursSum;
        if (std::strcmp(u.label, "broken") == 0 && cleanSum > 0)
            std::printf("  with %d uninstallable packages: %.2fx the empty universe's solve\n", brokenCount,
                        oursSum / cleanSum);
        if (!u.debian) continue;
        std::printf("  earlier comparison, not like with like: libsolv given the Debian list itself (Debian rules)\n");
        std::printf("    %-34s %10s %10s %12s %12s\n", "job", "resolver", "libsolv-deb", "whole run", "apt-get -s");
        for (int t = 0; t < namedCount; ++t) {
            std::printf("    %-34s %10.2f %10.2f %12.1f %12.1f   n %ld/%ld%s/%ld%s\n", namedJobs[t],
                        medianSolve(ours, t), medianSolve(deb, t), medianSolve(whole, t), medianSolve(apt, t),
                        ours[0].report.size[t], deb[0].report.size[t], deb[0].report.failed[t] ? " FAIL" : "",
                        apt[0].report.size[t], apt[0].report.failed[t] ? " FAIL" : "");
        }
        std::printf("    fill: libsolv-deb %.1f ms, peak %.1f MiB; whole resolver run peak %.1f MiB; apt-get peak %.1f "
                    "MiB\n",
                    medianFill(deb), medianPeak(deb), medianPeak(whole), medianPeak(apt));
        std::printf("    (whole run = a resolver process for that job alone, start to exit, timed from outside as "
                    "apt-get -s is)\n");
    }
    cmd = "rm -rf '" + dir + "'";
    return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
