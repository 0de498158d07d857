// Loading the package-cache records of a whole Debian package list (the
// machine's apt list, about 63,000 packages), beside libsolv reading the
// same list.
//
// Each iteration runs in a fresh child process, so that its peak resident
// memory (ru_maxrss) is its own: the loader's child reads every record with
// Package::createFromCache as the repository's loader does; libsolv's child
// reads the plain list with its Debian list reader. Reported: time per load
// (manual time, measured inside the child) and the counters packages and
// peak_MiB (the child's peak resident memory).
//
// Needs /var/lib/apt/lists/*_Packages* (apt-get update) and, for the
// comparison, libsolv's Python binding (Debian package python3-solv; not
// needed by the build or the tests).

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
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "common/log.h"
#include "packages/package.h"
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

struct ChildResult {
    double seconds = 0;
    long max_rss_kib = 0;
    bool ok = false;
};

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

// The same for a program run in the child: `run` gets the descriptor on
// which the program writes its own time (one double) and execs it.
template <typename Run>
ChildResult in_child_exec(Run run) {
    int fds[2];
    ChildResult r;
    if (pipe(fds) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        run(fds[1]);
        _exit(127);
    }
    close(fds[1]);
    double seconds = -1;
    ssize_t n = read(fds[0], &seconds, sizeof(seconds));
    close(fds[0]);
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid) return r;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && n == sizeof(seconds) && seconds > 0;
    r.max_rss_kib = usage.ru_maxrss;
    r.seconds = seconds;
    return r;
}

void report(benchmark::State& state, const ChildResult& r, double packages, long& peak) {
    state.SetIterationTime(r.seconds);
    if (r.max_rss_kib > peak) peak = r.max_rss_kib;
    state.counters["packages"] = packages;
    state.counters["peak_MiB"] = static_cast<double>(peak) / 1024.0;
}

void BM_PackageCacheLoad(benchmark::State& state) {
    const Inputs& in = inputs();
    if (!in.problem.empty()) {
        state.SkipWithError(in.problem.c_str());
        return;
    }
    long peak = 0;
    for (auto _ : state) {
        ChildResult r = in_child([&]() -> double {
            Log::console_level = -1;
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
                Package* p = Package::createFromCache(f, &counter);
                p->setType('u');
                benchmark::DoNotOptimize(p);
                ++count;
            }
            fclose(f);
            auto end = std::chrono::steady_clock::now();
            // The records stay alive to the end, as in the repository.
            return count == in.packages ? std::chrono::duration<double>(end - start).count() : -1;
        });
        if (!r.ok) {
            state.SkipWithError("loading the records failed");
            return;
        }
        report(state, r, static_cast<double>(in.packages), peak);
    }
}
BENCHMARK(BM_PackageCacheLoad)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// libsolv's reader of Debian package lists (repo_add_debpackages, the list
// reader of the library behind deb2solv; deb2solv itself reads only .deb
// files), driven through the library's Python binding. The child times the
// reading itself and sends the figure, so the interpreter's start-up is not
// counted; its memory is (about 11 MiB).
const char* kLibsolvScript =
    "import os, struct, sys, time\n"
    "import solv\n"
    "pool = solv.Pool()\n"
    "repo = pool.add_repo('list')\n"
    "start = time.monotonic()\n"
    "f = solv.xfopen(sys.argv[1])\n"
    "repo.add_debpackages(f)\n"
    "f.close()\n"
    "seconds = time.monotonic() - start\n"
    "if repo.nsolvables != int(sys.argv[3]): seconds = -1.0\n"
    "os.write(int(sys.argv[2]), struct.pack('d', seconds))\n";

void BM_LibsolvSameList(benchmark::State& state) {
    const Inputs& in = inputs();
    if (!in.problem.empty()) {
        state.SkipWithError(in.problem.c_str());
        return;
    }
    if (system("/usr/bin/python3 -c 'import solv' >/dev/null 2>&1") != 0) {
        state.SkipWithError("libsolv's Python binding not installed (Debian package python3-solv)");
        return;
    }
    long peak = 0;
    for (auto _ : state) {
        ChildResult r = in_child_exec([&](int report_fd) {
            std::string fd = std::to_string(report_fd);
            std::string count = std::to_string(in.packages);
            execl("/usr/bin/python3", "python3", "-c", kLibsolvScript, in.list.c_str(), fd.c_str(), count.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        });
        if (!r.ok) {
            state.SkipWithError("libsolv could not read the list");
            return;
        }
        report(state, r, static_cast<double>(in.packages), peak);
    }
}
BENCHMARK(BM_LibsolvSameList)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
