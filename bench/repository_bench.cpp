// Filling a repository from the whole Debian bookworm main list and
// building its relation caches, beside libsolv loading the same list and
// building its provides index, in one run.
//
// The list is converted once with the test converter's resolver mode
// (alternative groups as capabilities, versions rewritten for the RPM
// order). Then, round by round and alternating which goes first, a fresh
// process of this program (exec'd, so its peak memory is its own) does one
// of:
//   repository  Repository::addFromCache of the converted records, then
//               resolveRequires, regenConflictsCache and regenObsoletesCache;
//   libsolv     repo_add_debpackages of the plain list, then
//               pool_createwhatprovides.
// Each child times its own work and reports it through a pipe; the parent
// takes the peak resident memory from wait4. Medians are printed.
//
// Usage: repository_bench [rounds] [Packages list]
// Needs /var/lib/apt/lists/*bookworm_main_binary-amd64_Packages* (apt-get
// update) and libsolv's C libraries (libsolv-dev, libsolvext-dev).

#include "bench/bench_support.h"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <glob.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern "C" {
#include <solv/pool.h>
#include <solv/poolarch.h>
#include <solv/repo.h>
#include <solv/repo_deb.h>
}

#include "common/log.h"
#include "packages/repository.h"
#include "tests/packages/tools/deb_list_to_cache.h"

namespace {

typedef std::chrono::steady_clock Clock;

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// What a child sends back: its phase times and a few counts.
struct Report {
    double load = -1;       // reading the list into the store
    double relations = -1;  // building the relation / provides index
    long packages = 0;
    long entries = 0;  // requires entries, or whatprovides data size
    long unresolved = 0;
};

int runRepository(const char* records, int out) {
    Log::console_level = -1;
    Log::summary_level = -1;
    Log::file_level = -1;
    Report r;
    auto start = Clock::now();
    Repository repo;
    if (!benchsupport::loadCacheRecords(repo, records, 'u')) return 1;
    r.load = since(start);
    auto mid = Clock::now();
    repo.resolveRequires();
    repo.regenConflictsCache();
    repo.regenObsoletesCache();
    r.relations = since(mid);
    r.packages = static_cast<long>(repo.pkgList.size());
    for (const Package* p : repo.pkgList) r.entries += static_cast<long>(repo.getRequiresOf(p).size());
    r.unresolved = static_cast<long>(repo.unresolvedRequires.size());
    return write(out, &r, sizeof r) == sizeof r ? 0 : 1;
}

int runLibsolv(const char* list, int out) {
    Report r;
    auto start = Clock::now();
    Pool* pool = pool_create();
    pool_setdisttype(pool, DISTTYPE_DEB);
    pool_setarch(pool, "amd64");
    Repo* repo = repo_create(pool, "list");
    FILE* f = std::fopen(list, "r");
    if (!f) return 1;
    if (repo_add_debpackages(repo, f, 0) != 0) return 1;
    std::fclose(f);
    r.load = since(start);
    auto mid = Clock::now();
    pool_addfileprovides(pool);
    pool_createwhatprovides(pool);
    r.relations = since(mid);
    r.packages = repo->nsolvables;
    r.entries = pool->whatprovidesdataoff;
    return write(out, &r, sizeof r) == sizeof r ? 0 : 1;
}

struct Run {
    Report report;
    long peakKiB = 0;
    bool ok = false;
};

Run child(const char* mode, const std::string& file) {
    Run run;
    int fds[2];
    if (pipe(fds) != 0) return run;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string fd = std::to_string(fds[1]);
        execl("/proc/self/exe", "repository_bench", "--child", mode, file.c_str(), fd.c_str(),
              static_cast<char*>(nullptr));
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

using benchsupport::median;


void summary(const char* name, const std::vector<Run>& runs) {
    std::vector<double> load, rel, total, peak;
    for (const Run& r : runs) {
        load.push_back(r.report.load * 1000);
        rel.push_back(r.report.relations * 1000);
        total.push_back((r.report.load + r.report.relations) * 1000);
        peak.push_back(r.peakKiB / 1024.0);
    }
    std::printf("%-11s %9.1f %11.1f %9.1f %9.1f   packages %ld, entries %ld, unresolved %ld\n", name, median(load),
                median(rel), median(total), median(peak), runs[0].report.packages, runs[0].report.entries,
                runs[0].report.unresolved);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--child") == 0) {
        int out = std::atoi(argv[4]);
        return std::strcmp(argv[2], "repository") == 0 ? runRepository(argv[3], out) : runLibsolv(argv[3], out);
    }
    int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    std::string source = argc > 2 ? argv[2] : benchsupport::findBookwormList();
    if (source.empty()) {
        std::fprintf(stderr, "no bookworm main amd64 Packages list under /var/lib/apt/lists (run apt-get update)\n");
        return 77;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/qv-repository-bench-XXXXXX";
    if (!mkdtemp(&dir[0])) return 1;
    const std::string list = dir + "/Packages", records = dir + "/records.cache";
    std::string cmd = "/usr/lib/apt/apt-helper cat-file '" + source + "' > '" + list + "'";
    if (std::system(cmd.c_str()) != 0) return 1;
    size_t converted;
    {
        std::ifstream in(list);
        std::ofstream out(records);
        converted = testtools::convert_deb_list_for_resolver(in, out);
    }
    std::printf("%s: %zu packages, %d rounds, alternating order\n", source.c_str(), converted, rounds);

    std::vector<Run> ours, theirs;
    for (int i = 0; i < rounds; ++i) {
        for (int k = 0; k < 2; ++k) {
            bool repositoryTurn = (i + k) % 2 == 0;
            Run r = repositoryTurn ? child("repository", records) : child("libsolv", list);
            if (!r.ok) {
                std::fprintf(stderr, "%s child failed\n", repositoryTurn ? "repository" : "libsolv");
                return 1;
            }
            (repositoryTurn ? ours : theirs).push_back(r);
        }
    }
    std::printf("%-11s %9s %11s %9s %9s   (medians)\n", "", "load ms", "relations ms", "total ms", "peak MiB");
    summary("repository", ours);
    summary("libsolv", theirs);
    unlink(list.c_str());
    unlink(records.c_str());
    rmdir(dir.c_str());
    return 0;
}
