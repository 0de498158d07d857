// Small helpers shared by the benchmark programs.
#ifndef QV_BENCH_BENCH_SUPPORT_H
#define QV_BENCH_BENCH_SUPPORT_H

#include <glob.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "packages/repository.h"

namespace benchsupport {

// The median of the figures (the mean of the middle two for an even count).
// Reads the package-cache records of `path` into `repo` with the type
// `type`; false when the file cannot be opened.
inline bool loadCacheRecords(Repository& repo, const char* path, char type) {
    FILE* f = std::fopen(path, "r");
    if (!f) return false;
    repo.addFromCache(f, type, Repository::dups_append, nullptr);
    std::fclose(f);
    return true;
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The machine's bookworm main amd64 Packages list (apt-get update), or "".
inline std::string findBookwormList() {
    glob_t g;
    std::string found;
    if (glob("/var/lib/apt/lists/*bookworm_main_binary-amd64_Packages*", 0, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc && found.empty(); ++i)
            if (!std::strstr(g.gl_pathv[i], ".diff")) found = g.gl_pathv[i];
        globfree(&g);
    }
    return found;
}

// One measured run in a process of its own.
struct ChildResult {
    double seconds = 0;
    long max_rss_kib = 0;
    bool ok = false;
};

// Runs ours and the peer's reader in interleaved rounds (the order
// alternates from round to round), each in a process of its own, and sets
// the medians as counters: "ms", "<peer>_ms", "time_ratio", "peak_MiB" and
// "<peer>_peak_MiB". A failed run skips the benchmark with its text; false
// then.
template <typename Ours, typename Theirs>
bool interleaved(benchmark::State& state, Ours ours, Theirs theirs, const std::string& peer, const char* oursFailed,
                 const char* theirsFailed) {
    std::vector<double> a_time, b_time, a_peak, b_peak;
    int round = 0;
    for (auto _ : state) {
        ChildResult a, b;
        if (round++ % 2 == 0) {
            a = ours();
            b = theirs();
        } else {
            b = theirs();
            a = ours();
        }
        if (!a.ok || !b.ok) {
            state.SkipWithError(!a.ok ? oursFailed : theirsFailed);
            return false;
        }
        state.SetIterationTime(a.seconds);
        a_time.push_back(a.seconds);
        b_time.push_back(b.seconds);
        a_peak.push_back(static_cast<double>(a.max_rss_kib) / 1024.0);
        b_peak.push_back(static_cast<double>(b.max_rss_kib) / 1024.0);
    }
    state.counters["ms"] = median(a_time) * 1000;
    state.counters[peer + "_ms"] = median(b_time) * 1000;
    state.counters["time_ratio"] = median(a_time) / median(b_time);
    state.counters["peak_MiB"] = median(a_peak);
    state.counters[peer + "_peak_MiB"] = median(b_peak);
    return true;
}

} // namespace benchsupport

#endif
