// The yum metadata source's loads beside libsolv's reader of the same files.
//
// The whole bookworm list of the machine is converted once into primary and
// filelists metadata (a few file entries per package) with a repomd.xml
// naming them, all uncompressed. Each round runs, interleaved and each in
// a process of its own:
//   - the brief load (primary) through SourceRepodata, and rpmmd2solv
//     reading the same primary from its standard input;
//   - the full load (primary, then filelists) through SourceRepodata, and
//     libsolv's repo_add_rpmmd (the reader behind rpmmd2solv) over the two
//     files, the file lists extending the packages.
// The counters are the medians of each side, their ratio, and the peak
// resident memory of each process.
//
// Needs /var/lib/apt/lists/*_Packages* (apt-get update), rpmmd2solv
// (libsolv-tools) and libsolvext.

#include "bench/bench_support.h"
#include <fcntl.h>
#include <glob.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

extern "C" {
#include <solv/pool.h>
#include <solv/repo.h>
#include <solv/repo_rpmmd.h>
}

#include "common/log.h"
#include "packages/repository.h"
#include "sources/source_repodata.h"
#include "tests/packages/tools/deb_list_to_repodata.h"

namespace {

struct Inputs {
    std::string problem;
    std::string dir;  // the repository: dir/repodata/...
    std::string primary, filelists;
    size_t packages = 0;
};

std::string sha256_of(const std::string& path) {
    std::string cmd = "sha256sum '" + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "";
    char buf[65] = {0};
    size_t n = fread(buf, 1, 64, p);
    pclose(p);
    return std::string(buf, n);
}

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
    const char* t = getenv("TMPDIR");
    std::string templ = std::string(t && *t ? t : "/tmp") + "/qv-repodata-bench-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (best.empty() || !mkdtemp(buf.data())) {
        in.problem = "no usable package list or temporary directory";
        return in;
    }
    in.dir = buf.data();
    const std::string list = in.dir + "/Packages";
    if (system(("/usr/lib/apt/apt-helper cat-file '" + best + "' > '" + list + "'").c_str()) != 0 ||
        system(("mkdir -p '" + in.dir + "/repodata' '" + in.dir + "/target'").c_str()) != 0) {
        in.problem = "cannot decompress " + best;
        return in;
    }
    in.primary = in.dir + "/repodata/primary.xml";
    in.filelists = in.dir + "/repodata/filelists.xml";
    {
        std::ifstream source(list);
        std::ofstream primary(in.primary), filelists(in.filelists);
        in.packages = testtools::convert_deb_list_to_repodata(source, primary, filelists);
    }
    std::ofstream index(in.dir + "/repodata/repomd.xml");
    index << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<repomd>\n";
    for (const char* type : {"primary", "filelists"}) {
        const std::string file = std::string(in.dir) + "/repodata/" + type + ".xml";
        index << "<data type=\"" << type << "\"><checksum type=\"sha256\">" << sha256_of(file)
              << "</checksum><location href=\"repodata/" << type << ".xml\"/></data>\n";
    }
    index << "</repomd>\n";
    return in;
}

using benchsupport::ChildResult;

ChildResult wait_child(pid_t pid, std::chrono::steady_clock::time_point start) {
    ChildResult r;
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid) return r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    r.max_rss_kib = usage.ru_maxrss;
    return r;
}

// One load through the source, in a child; the time runs from fork to exit.
ChildResult ours(const Inputs& in, bool full) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        Log::console_level = -1;
        Log::summary_level = -1;
        Repository repository;
        SourceRepodata source(&repository, in.dir, "", "", in.dir + "/target");
        if (full)
            source.getFull();
        else
            source.getBrief();
        _exit(repository.pkgList.size() == in.packages ? 0 : 1);
    }
    return wait_child(pid, start);
}

// rpmmd2solv < primary.xml > /dev/null
ChildResult rpmmd2solv(const Inputs& in) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int input = open(in.primary.c_str(), O_RDONLY);
        int output = open("/dev/null", O_WRONLY);
        if (input < 0 || output < 0) _exit(1);
        dup2(input, 0);
        dup2(output, 1);
        execlp("rpmmd2solv", "rpmmd2solv", static_cast<char*>(nullptr));
        _exit(127);
    }
    return wait_child(pid, start);
}

// libsolv's rpmmd reader over primary and filelists, in a child.
ChildResult libsolv_full(const Inputs& in) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        Pool* pool = pool_create();
        Repo* repo = repo_create(pool, "repodata");
        FILE* primary = fopen(in.primary.c_str(), "r");
        FILE* filelists = fopen(in.filelists.c_str(), "r");
        if (!primary || !filelists) _exit(1);
        int rc = repo_add_rpmmd(repo, primary, nullptr, 0);
        rc |= repo_add_rpmmd(repo, filelists, nullptr, REPO_EXTEND_SOLVABLES);
        repo_internalize(repo);
        _exit(rc == 0 && static_cast<size_t>(repo->nsolvables) == in.packages ? 0 : 1);
    }
    return wait_child(pid, start);
}


// Our load and the peer's in interleaved rounds; the counters are the
// medians of each, their ratio and each process's peak memory.
template <typename Ours, typename Theirs>
void side_by_side(benchmark::State& state, Ours a_run, Theirs b_run, const char* peer) {
    const Inputs& in = inputs();
    if (!in.problem.empty()) {
        state.SkipWithError(in.problem.c_str());
        return;
    }
    if (!benchsupport::interleaved(
            state, [&] { return a_run(in); }, [&] { return b_run(in); }, peer, "the source's load failed",
            "libsolv's load failed"))
        return;
    state.counters["packages"] = static_cast<double>(in.packages);
}

void BM_BriefLoadBesideRpmmd2solv(benchmark::State& state) {
    side_by_side(state, [](const Inputs& in) { return ours(in, false); }, rpmmd2solv, "rpmmd2solv");
}
BENCHMARK(BM_BriefLoadBesideRpmmd2solv)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FullLoadBesideLibsolvRpmmd(benchmark::State& state) {
    side_by_side(state, [](const Inputs& in) { return ours(in, true); }, libsolv_full, "libsolv");
}
BENCHMARK(BM_FullLoadBesideLibsolvRpmmd)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
