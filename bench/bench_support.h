// Small helpers shared by the benchmark programs.
#ifndef QV_BENCH_BENCH_SUPPORT_H
#define QV_BENCH_BENCH_SUPPORT_H

#include <glob.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace benchsupport {

// The median of the figures (the mean of the middle two for an even count).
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

} // namespace benchsupport

#endif
