// Resolving task-gnome-desktop, texlive-full and nginx over the whole
// Debian bookworm main list, on an empty system and on this machine's dpkg
// status, beside libsolv's C library (same list and status, Debian rules,
// recommends off) and `apt-get install -s --no-install-recommends` limited
// to the same list and status, in one run.
//
// The list and the installed paragraphs of the status are converted
// together with the test converter's resolver mode, so that alternative
// groups become capabilities that installed packages offer too. Then,
// round by round and rotating which goes first, a fresh process (exec'd,
// so its peak memory is its own) does one of:
//   resolver  Repository::addFromCache of the records (installed ones as
//             's', the list as 'u') and the relation caches (fill), then for
//             each target a PkgManager as the RPM back-end uses it:
//             addUnresolvedToBlackList, findNecessaryPackages (solve);
//   libsolv   repo_add_debpackages of the list and the status, the
//             whatprovides index (load), then one solver run per target;
//   apt       apt-get -s install --no-install-recommends <target> over a
//             private state (lists, status, cache, no other sources); its
//             package cache is built once before the rounds.
// Medians of the rounds are printed.
//
// Usage: resolver_bench [rounds] [Packages list]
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
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern "C" {
#include <solv/pool.h>
#include <solv/poolarch.h>
#include <solv/repo.h>
#include <solv/repo_deb.h>
#include <solv/solver.h>
#include <solv/transaction.h>
}

#include "common/error.h"
#include "common/log.h"
#include "packages/pkg_manager.h"
#include "packages/repository.h"
#include "tests/packages/tools/deb_list_to_cache.h"

namespace {

typedef std::chrono::steady_clock Clock;

const char* const targets[] = {"task-gnome-desktop", "texlive-full", "nginx"};
const int targetCount = 3;

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// What a child sends back.
struct Report {
    double fill = -1;
    double solve[targetCount] = {-1, -1, -1};
    long size[targetCount] = {0, 0, 0};   // packages to install (new or upgraded)
    long passes[targetCount] = {0, 0, 0};
    long trials[targetCount] = {0, 0, 0};
    int failed[targetCount] = {0, 0, 0};
    long packages = 0;
};

void quiet() {
    Log::console_level = -1;
    Log::summary_level = -1;
    Log::file_level = -1;
}

int runResolver(const char* records, const char* installed, int out) {
    quiet();
    // QV_BENCH_LOG=<file>: the resolver's log (info and warnings) for a
    // look at why a result differs.
    if (const char* log = std::getenv("QV_BENCH_LOG")) {
        Log::open_file(log, true);
        Log::file_level = 2;
    }
    Report r;
    auto start = Clock::now();
    Repository repo;
    if (*installed) {
        if (!benchsupport::loadCacheRecords(repo, installed, 's')) return 1;
    }
    if (!benchsupport::loadCacheRecords(repo, records, 'u')) return 1;
    repo.resolveRequires();
    repo.regenConflictsCache();
    repo.regenObsoletesCache();
    repo.findByName(InternedString(std::string("")));
    repo.getProvidersOf(repo.pkgList.front()->getSelfProvide());
    r.fill = since(start);
    r.packages = static_cast<long>(repo.pkgList.size());

    for (int t = 0; t < targetCount; ++t) {
        auto begin = Clock::now();
        const PkgManager::Counters before = PkgManager::counters;
        const Package* wanted = nullptr;
        InternedString name;
        name.assign(targets[t]);
        for (const Package* p : repo.findByName(name))
            if (p->getType() == 'u' && (!wanted || *p->getVersion() > *wanted->getVersion())) wanted = p;
        if (!wanted) return 1;
        cpkgs_t list{wanted};
        PkgManager manager(repo, list, PkgManager::Settings());
        manager.os_arch = "amd64";
        try {
            manager.addUnresolvedToBlackList();
            manager.findNecessaryPackages(false);
            PkgManager::Statistics st;
            manager.countStatistics(st);
            r.size[t] = st.total.installs + st.total.upgrades;
        } catch (error& e) {
            r.failed[t] = 1;
            std::fprintf(stderr, "resolver: %s: %s%s\n", targets[t], e.message().c_str(),
                         manager.explanations.empty() ? "" : manager.getDependencyReport().c_str());
        }
        r.solve[t] = since(begin);
        r.passes[t] = static_cast<long>(PkgManager::counters.passes - before.passes);
        r.trials[t] = static_cast<long>(PkgManager::counters.trials - before.trials);
    }
    return write(out, &r, sizeof r) == sizeof r ? 0 : 1;
}

int runLibsolv(const char* list, const char* status, int out) {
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

    for (int t = 0; t < targetCount; ++t) {
        auto begin = Clock::now();
        Queue job;
        queue_init(&job);
        queue_push2(&job, SOLVER_INSTALL | SOLVER_SOLVABLE_NAME, pool_str2id(pool, targets[t], 1));
        Solver* solver = solver_create(pool);
        solver_set_flag(solver, SOLVER_FLAG_IGNORE_RECOMMENDED, 1);
        if (solver_solve(solver, &job) != 0) {
            r.failed[t] = 1;
        } else {
            Transaction* trans = solver_create_transaction(solver);
            long n = 0;
            for (int i = 0; i < trans->steps.count; ++i) {
                Id type = transaction_type(trans, trans->steps.elements[i], SOLVER_TRANSACTION_SHOW_ACTIVE);
                if (type == SOLVER_TRANSACTION_INSTALL || type == SOLVER_TRANSACTION_UPGRADE ||
                    type == SOLVER_TRANSACTION_DOWNGRADE || type == SOLVER_TRANSACTION_CHANGE)
                    ++n;
            }
            r.size[t] = n;
            transaction_free(trans);
        }
        solver_free(solver);
        queue_free(&job);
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

// apt as a child of its own, timed from outside, one target per call.
Run aptChild(const std::string& dir, const std::string& status) {
    Run run;
    for (int t = 0; t < targetCount; ++t) {
        auto begin = Clock::now();
        pid_t pid = fork();
        if (pid == 0) {
            bool failed = false;
            long n = runApt(dir, status, targets[t], &failed);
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
    for (int t = 0; t < targetCount; ++t) {
        bool failed = false;
        run.report.size[t] = runApt(dir, status, targets[t], &failed);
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

void summary(const char* name, const std::vector<Run>& runs, bool apt) {
    std::vector<double> fill, peak;
    std::vector<double> solve[targetCount];
    for (const Run& r : runs) {
        fill.push_back(r.report.fill * 1000);
        peak.push_back(r.peakKiB / 1024.0);
        for (int t = 0; t < targetCount; ++t) solve[t].push_back(r.report.solve[t] * 1000);
    }
    if (apt)
        std::printf("  %-9s %9s", name, "-");
    else
        std::printf("  %-9s %9.1f", name, median(fill));
    for (int t = 0; t < targetCount; ++t) {
        const Report& first = runs[0].report;
        char cell[96];
        std::snprintf(cell, sizeof cell, "%.1f (%ld%s", median(solve[t]), first.size[t], first.failed[t] ? " FAIL" : "");
        std::string text = cell;
        if (!apt && std::strcmp(name, "resolver") == 0)
            text += ", " + std::to_string(first.passes[t]) + "p " + std::to_string(first.trials[t]) + "t";
        text += ")";
        std::printf(" %28s", text.c_str());
    }
    std::printf(" %9.1f\n", median(peak));
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 6 && std::strcmp(argv[1], "--child") == 0) {
        int out = std::atoi(argv[5]);
        if (std::strcmp(argv[2], "resolver") == 0) return runResolver(argv[3], argv[4], out);
        return runLibsolv(argv[3], argv[4], out);
    }
    int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    std::string source = argc > 2 ? argv[2] : benchsupport::findBookwormList();
    if (source.empty()) {
        std::fprintf(stderr, "no bookworm main amd64 Packages list under /var/lib/apt/lists (run apt-get update)\n");
        return 77;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/qv-resolver-bench-XXXXXX";
    if (!mkdtemp(&dir[0])) return 1;
    const std::string list = dir + "/Packages", status = dir + "/status", empty = dir + "/status.empty";
    const std::string both = dir + "/both", records = dir + "/records.cache", installed = dir + "/installed.cache";
    std::string cmd = "/usr/lib/apt/apt-helper cat-file '" + source + "' > '" + list + "'";
    if (std::system(cmd.c_str()) != 0) return 1;
    const size_t installedCount = installedParagraphs("/var/lib/dpkg/status", status);
    std::ofstream(empty).close();

    // Installed paragraphs first, then the list, converted as one.
    cmd = "cat '" + status + "' '" + list + "' > '" + both + "'";
    if (std::system(cmd.c_str()) != 0) return 1;
    size_t converted;
    {
        std::ifstream in(both);
        std::ostringstream all;
        converted = testtools::convert_deb_list_for_resolver(in, all);
        const std::string text = all.str();
        size_t at = 0;
        for (size_t i = 0; i < installedCount; ++i) at = text.find("\nX:\n", at) + 4;
        std::ofstream(installed) << text.substr(0, at);
        std::ofstream(records) << text.substr(at);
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

    std::printf("%s: %zu records (%zu installed), %d rounds, rotating order\n", source.c_str(), converted,
                installedCount, rounds);
    std::printf("  %-9s %9s %28s %28s %28s %9s\n", "", "fill ms", "task-gnome-desktop ms (n)", "texlive-full ms (n)",
                "nginx ms (n)", "peak MiB");
    for (bool system : {false, true}) {
        const std::string st = system ? status : empty;
        bool failed = false;
        runApt(aptDir, st, "nginx", &failed);  // builds apt's cache outside the timing
        std::vector<Run> ours, solv, apt;
        for (int i = 0; i < rounds; ++i) {
            for (int k = 0; k < 3; ++k) {
                const int who = (i + k) % 3;
                Run r;
                if (who == 0)
                    r = child({"resolver", records, system ? installed : ""});
                else if (who == 1)
                    r = child({"libsolv", list, system ? status : ""});
                else
                    r = aptChild(aptDir, st);
                if (!r.ok) {
                    std::fprintf(stderr, "child %d failed\n", who);
                    return 1;
                }
                (who == 0 ? ours : who == 1 ? solv : apt).push_back(r);
            }
        }
        std::printf("%s system (medians; n = packages installed or upgraded, p passes, t trials)\n",
                    system ? "this machine's" : "empty");
        summary("resolver", ours, false);
        summary("libsolv", solv, false);
        summary("apt-get", apt, true);
    }
    cmd = "rm -rf '" + dir + "'";
    return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
