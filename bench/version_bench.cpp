// Version comparison speed, side by side with the system libraries on the
// same pairs: the RPM order (Version, and its text rule against librpm's
// rpmvercmp) and the Debian order (DebVersion against libdpkg's
// dpkg_version_compare). The versions are the distinct Version fields of the
// machine's apt package lists, or the checked-in excerpt when there are none.

#include <glob.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <rpm/rpmver.h>

#include "packages/deb_version.h"
#include "packages/version.h"
#include "tests/packages/tools/apt_versions.h"

#define LIBDPKG_VOLATILE_API 1
extern "C" {
#include <dpkg/dpkg-db.h>
#include <dpkg/dpkg.h>
#include <dpkg/version.h>
}

namespace {

using testtools::readAptLists;

std::vector<std::string> readExcerpt() {
    std::ifstream in(QV_SOURCE_DIR "/tests/packages/data/debian_versions.txt");
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#') out.push_back(line);
    return out;
}

struct Data {
    std::vector<std::string> texts;
    // Each kind in one array, as dpkg's parsed versions are.
    std::vector<Version> rpm;
    std::vector<DebVersion> deb;
    std::vector<dpkg_version> dpkg;
    // Random pairs, and neighbours in text order (mostly versions of one
    // package family, which share long prefixes).
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs[2];
};

const Data& data() {
    static Data d = [] {
        Data d;
        std::vector<std::string> texts = readAptLists();
        if (texts.size() < 100) texts = readExcerpt();
        d.rpm.reserve(texts.size());
        d.deb.reserve(texts.size());
        for (const std::string& t : texts) {
            // Only texts both libraries take: no blanks, no refusal by dpkg.
            if (t.find_first_of(" \t") != std::string::npos) continue;
            dpkg_version v;
            dpkg_error err = DPKG_ERROR_INIT;
            int rc = parseversion(&v, t.c_str(), &err);
            bool refused = rc < 0 && err.type == DPKG_MSG_ERROR;
            dpkg_error_destroy(&err);
            if (refused) continue;
            d.texts.push_back(t);
            d.dpkg.push_back(v);
            d.rpm.emplace_back(t);
            d.deb.emplace_back(t);
        }
        std::mt19937 rng(42);
        std::uniform_int_distribution<std::uint32_t> pick(0, static_cast<std::uint32_t>(d.texts.size() - 1));
        d.pairs[0].resize(1 << 16);
        for (auto& p : d.pairs[0]) p = {pick(rng), pick(rng)};
        for (std::uint32_t i = 1; i < d.texts.size(); ++i) d.pairs[1].emplace_back(i - 1, i);
        std::fprintf(stderr, "version_bench: %zu distinct versions; %zu random pairs, %zu neighbour pairs\n",
                     d.texts.size(), d.pairs[0].size(), d.pairs[1].size());
        return d;
    }();
    return d;
}

template <typename Compare>
void run(benchmark::State& state, Compare compare) {
    const auto& pairs = data().pairs[state.range(0)];
    state.SetLabel(state.range(0) ? "neighbours" : "random");
    for (auto _ : state) {
        int sum = 0;
        for (const auto& p : pairs) sum += compare(p.first, p.second) > 0;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(pairs.size()));
}

// RPM order: whole versions (epoch, version, release) of objects.
void BM_Version_compare(benchmark::State& state) {
    const Data& d = data();
    run(state, [&](std::uint32_t a, std::uint32_t b) { return d.rpm[a].compare(&d.rpm[b]); });
}

// RPM order: the segment rule on whole texts, both sides.
void BM_Version_rpmCompare_texts(benchmark::State& state) {
    const Data& d = data();
    run(state, [&](std::uint32_t a, std::uint32_t b) {
        return Version::rpmCompare(d.texts[a].c_str(), d.texts[b].c_str());
    });
}

void BM_librpm_rpmvercmp_texts(benchmark::State& state) {
    const Data& d = data();
    run(state, [&](std::uint32_t a, std::uint32_t b) { return rpmvercmp(d.texts[a].c_str(), d.texts[b].c_str()); });
}

// Debian order: objects against dpkg's parsed versions.
void BM_DebVersion_compare(benchmark::State& state) {
    const Data& d = data();
    run(state, [&](std::uint32_t a, std::uint32_t b) { return d.deb[a].compare(&d.deb[b]); });
}

void BM_libdpkg_dpkg_version_compare(benchmark::State& state) {
    const Data& d = data();
    run(state, [&](std::uint32_t a, std::uint32_t b) { return dpkg_version_compare(&d.dpkg[a], &d.dpkg[b]); });
}

BENCHMARK(BM_Version_compare)->Arg(0)->Arg(1);
BENCHMARK(BM_Version_rpmCompare_texts)->Arg(0)->Arg(1);
BENCHMARK(BM_librpm_rpmvercmp_texts)->Arg(0)->Arg(1);
BENCHMARK(BM_DebVersion_compare)->Arg(0)->Arg(1);
BENCHMARK(BM_libdpkg_dpkg_version_compare)->Arg(0)->Arg(1);

} // namespace

BENCHMARK_MAIN();
