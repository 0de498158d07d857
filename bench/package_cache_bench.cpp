// Loading the package-cache records of a whole Debian package list (the
// machine's apt list, about 63,000 packages), beside libsolv reading the
// same list.
//
// Every measurement runs in a fresh child process, so that its peak
// resident memory (ru_maxrss) is its own: the loader's child reads every
// record with Package::createFromCache as the repository's loader does;
// libsolv's child reads the plain list with its Debian list reader. The two
// alternate round by round. Reported: the loader's time per load (manual
// time, measured inside the child) and the counters ms and libsolv_ms
// (medians), time_ratio, peak_MiB and libsolv_peak_MiB (medians of the
// children's peak resident memory).
//
// Needs /var/lib/apt/lists/*_Packages* (apt-get update) and libsolv's C
// libraries (Debian packages libsolv-dev and libsolvext-dev; the benchmark
// is left out of the build without them).

#include "bench/bench_support.h"
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <glob.h>
#include <memory>
#include <sstream>
#include <string>
#include <vector>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

extern "C" {
#include <solv/pool.h>
#include <solv/repo.h>
#include <solv/repo_deb.h>
}

#include "common/log.h"
#include "packages/package.h"
#include "packages/package_arena.h"
#include "tests/packages/tools/deb_list_to_cache.h"

namespace {

struct Inputs {
    std::string dir;      // removed at exit
    std::string list;     // plain Packages text
    std::string records;  // converted package-cache records
    size_t packages = 0;
    std::string problem;

    ~Inputs() {
        if (!list.empty()) unlink(list.c_str());
        if (!records.empty()) unlink(records.c_str());
        if (!dir.empty()) rmdir(dir.c_str());
    }
};

std::string work_dir() {
    const char* t = getenv("TMPDIR");
    std::string base = t && *t ? t : "/tmp";
    char templ[4096];
    snprintf(templ, sizeof(templ), "%s/qv-cache-bench-XXXXXX", base.c_str());
    if (mkdtemp(templ) == nullptr) return "";
    return templ;
}

// The largest Packages list of the machine, as plain text.
const Inputs& inputs() {
    static Inputs in;
    static bool done = false;
    if (done) return in;
    done = true;
    glob_t g;
    if (glob("/var/lib/apt/lists/*_Packages*", 0, nullptr, &g) != 0) {
        in.problem = "no /var/lib/apt/lists/*_Packages* (run apt-get update)";
        return in;
    }
    std::string best;
    off_t best_size = -1;
    for (size_t i = 0; i < g.gl_pathc; ++i) {
        std::string path = g.gl_pathv[i];
        if (path.find("Packages.diff") != std::string::npos) continue;
        FILE* f = fopen(path.c_str(), "rb");
        if (!f) continue;
        fseeko(f, 0, SEEK_END);
        off_t size = ftello(f);
        fclose(f);
        if (size > best_size) {
            best_size = size;
            best = path;
        }
    }
    globfree(&g);
    std::string dir = work_dir();
    if (best.empty() || dir.empty()) {
        in.problem = "no usable package list or temporary directory";
        return in;
    }
    in.dir = dir;
    in.list = dir + "/Packages";
    in.records = dir + "/records.cache";
    // apt's own helper reads every compression apt stores lists in.
    std::string cmd = "/usr/lib/apt/apt-helper cat-file '" + best + "' > '" + in.list + "'";
    if (system(cmd.c_str()) != 0) {
        in.problem = "cannot decompress " + best;
        return in;
    }
    std::ifstream list(in.list);
    std::ofstream records(in.records);
    in.packages = testtools::convert_deb_list(list, records);
    return in;
}

using benchsupport::ChildResult;

// Runs `body` in a child; the time is the child's own figure when it sends
// one, else the wall time from fork to exit.
template <typename Body>
ChildResult in_child(Body body) {
    int fds[2];
    ChildResult r;
    if (pipe(fds) != 0) return r;
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        double seconds = body();
        ssize_t n = write(fds[1], &seconds, sizeof(seconds));
        _exit(n == sizeof(seconds) && seconds >= 0 ? 0 : 1);
    }
    close(fds[1]);
    double seconds = -1;
    ssize_t n = read(fds[0], &seconds, sizeof(seconds));
    close(fds[0]);
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid) return r;
    auto end = std::chrono::steady_clock::now();
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    r.max_rss_kib = usage.ru_maxrss;
    r.seconds = n == sizeof(seconds) && seconds > 0 ? seconds : std::chrono::duration<double>(end - start).count();
    return r;
}

// Package::createFromCache over every record, as the repository's loader
// reads a cache file.
ChildResult cache_load(const Inputs& in, bool with_arena = true) {
    return in_child([&]() -> double {
        Log::console_level = -1;
        // A repository's arena: the records, their self-provides and shared
        // versions stay with it.
        static PackageArena arena;
        auto start = std::chrono::steady_clock::now();
        FILE* f = fopen(in.records.c_str(), "r");
        if (!f) return -1;
        int counter = 0;
        size_t count = 0;
        for (;;) {
            int c = getc(f);
            if (c == EOF) break;
            if (isspace(c)) continue;
            ungetc(c, f);
            Package* p = Package::createFromCache(f, &counter, with_arena ? &arena : nullptr);
            p->setType('u');
            benchmark::DoNotOptimize(p);
            ++count;
        }
        fclose(f);
        auto end = std::chrono::steady_clock::now();
        // The records stay alive to the end, as in the repository.
        return count == in.packages ? std::chrono::duration<double>(end - start).count() : -1;
    });
}


// libsolv's reader of Debian package lists (repo_add_debpackages of
// libsolvext, the list reader behind deb2solv), through its C API, in a
// child of its own like the loader.
ChildResult libsolv_load(const Inputs& in) {
    return in_child([&]() -> double {
        auto start = std::chrono::steady_clock::now();
        Pool* pool = pool_create();
        Repo* repo = repo_create(pool, "list");
        FILE* f = fopen(in.list.c_str(), "r");
        if (!f) return -1;
        int rc = repo_add_debpackages(repo, f, 0);
        fclose(f);
        int count = repo->nsolvables;
        auto end = std::chrono::steady_clock::now();
        // Freed after the clock stops, as the loader's records stay alive.
        if (rc != 0 || static_cast<size_t>(count) != in.packages) return -1;
        return std::chrono::duration<double>(end - start).count();
    });
}


// Both readers in interleaved rounds (the order alternates from round to
// round); the counters are the medians of each and their ratio, and the
// peak resident memory of each reader's own process.
void BM_CacheLoadBesideLibsolv(benchmark::State& state) {
    const Inputs& in = inputs();
    if (!in.problem.empty()) {
        state.SkipWithError(in.problem.c_str());
        return;
    }
    if (!benchsupport::interleaved(
            state, [&] { return cache_load(in); }, [&] { return libsolv_load(in); }, "libsolv",
            "loading the records failed", "libsolv could not read the list"))
        return;
    state.counters["packages"] = static_cast<double>(in.packages);
}
BENCHMARK(BM_CacheLoadBesideLibsolv)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(11);

// The same load without an arena (every record, version and dependency
// from the heap, each dependency with a version of its own), beside
// libsolv, to show what the arena buys.
void BM_CacheLoadWithoutArenaBesideLibsolv(benchmark::State& state) {
    const Inputs& in = inputs();
    if (!in.problem.empty()) {
        state.SkipWithError(in.problem.c_str());
        return;
    }
    benchsupport::interleaved(
        state, [&] { return cache_load(in, false); }, [&] { return libsolv_load(in); }, "libsolv",
        "loading the records failed", "libsolv could not read the list");
}
BENCHMARK(BM_CacheLoadWithoutArenaBesideLibsolv)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

} // namespace

BENCHMARK_MAIN();
