// Downloads through FileFetcher side by side with the curl command line:
// 500 files of 20 KiB and one of 200 MiB from one loopback HTTP server that
// keeps connections alive (the tests' own server script). Each side runs in
// a process of its own; rounds are interleaved and the medians of the wall
// times are printed with the peak resident memory of each side.
//
//   download_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <boost/filesystem.hpp>

#include "common/log.h"
#include "sources/file_fetcher.h"
#include "system/digest.h"
#include "tests/sources/servers.h"

namespace fs = boost::filesystem;

namespace {

const int small_count = 500;
const size_t small_size = 20 * 1024;
const size_t large_size = 200u * 1024 * 1024;

struct Sample {
    double seconds;
    long peak_kib;
};

// Runs `body` in a child process; its wall time and peak resident memory.
Sample measure(const std::function<int()>& body) {
    std::fflush(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::cerr << "a run failed (status " << status << ")\n";
        std::exit(1);
    }
    return {seconds, usage.ru_maxrss};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void write_random(const std::string& path, size_t size, std::mt19937_64& rng) {
    std::ofstream out(path, std::ios::binary);
    std::vector<uint64_t> block(65536 / 8);
    for (size_t done = 0; done < size;) {
        for (auto& x : block) x = rng();
        const size_t n = std::min(size - done, block.size() * 8);
        out.write(reinterpret_cast<const char*>(block.data()), n);
        done += n;
    }
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    Log::console_level = -1;
    Log::summary_level = -1;
    Log::file_level = -1;

    const fs::path work = fs::temp_directory_path() / fs::unique_path("qv-download-bench-%%%%%%");
    const std::string served = (work / "served").string();
    fs::create_directories(served);
    std::mt19937_64 rng(18);
    std::vector<std::string> small_names;
    std::vector<std::string> small_sums;
    for (int i = 0; i < small_count; ++i) {
        small_names.push_back("small/f" + std::to_string(i) + ".bin");
        fs::create_directories(served + "/small");
        write_random(served + "/" + small_names.back(), small_size, rng);
        small_sums.push_back(md5_file_string(served + "/" + small_names.back()));
    }
    write_random(served + "/large.bin", large_size, rng);
    const std::string large_sum = md5_file_string(served + "/large.bin");

    servers::Server server("http", served);
    const std::string base = server.base() + "files/";
    const std::string target = (work / "target").string();

    // One curl invocation per side, reusing its connection from URL to URL.
    const std::string small_config = (work / "small.curl").string();
    {
        std::ofstream cfg(small_config);
        for (const std::string& name : small_names)
            cfg << "url = \"" << base << name << "\"\noutput = \"" << target << "/" << name << "\"\n";
    }
    const std::string large_config = (work / "large.curl").string();
    {
        std::ofstream cfg(large_config);
        cfg << "url = \"" << base << "large.bin\"\noutput = \"" << target << "/large.bin\"\n";
    }
    auto run_curl = [&](const std::string& config) {
        return measure([&] {
            ::execlp("curl", "curl", "-sS", "--fail", "--create-dirs", "-K", config.c_str(), (char*)nullptr);
            return 127;
        });
    };
    auto run_fetcher = [&](bool large) {
        return measure([&] {
            FileFetcher fetcher(SourceUrl(base), target);
            fetcher.quiet = true;
            try {
                if (large) {
                    fetcher.getFile("large.bin", large_sum);
                } else {
                    for (int i = 0; i < small_count; ++i) fetcher.getFile(small_names[i], small_sums[i]);
                }
            } catch (const error& e) {
                std::cerr << e.message();
                return 1;
            }
            return 0;
        });
    };
    auto clean = [&] { fs::remove_all(target); fs::create_directories(target); };

    std::vector<double> ours_small, curl_small, ours_large, curl_large;
    long peak[4] = {0, 0, 0, 0};
    for (int r = 0; r < rounds; ++r) {
        // Alternate which side goes first.
        for (int side = 0; side < 2; ++side) {
            const bool ours = (side == 0) == (r % 2 == 0);
            clean();
            Sample s = ours ? run_fetcher(false) : run_curl(small_config);
            (ours ? ours_small : curl_small).push_back(s.seconds);
            peak[ours ? 0 : 1] = std::max(peak[ours ? 0 : 1], s.peak_kib);
            clean();
            Sample l = ours ? run_fetcher(true) : run_curl(large_config);
            (ours ? ours_large : curl_large).push_back(l.seconds);
            peak[ours ? 2 : 3] = std::max(peak[ours ? 2 : 3], l.peak_kib);
            if (md5_file_string(target + "/large.bin") != large_sum) {
                std::cerr << "large file differs\n";
                return 1;
            }
        }
    }
    fs::remove_all(work);

    std::printf("%d rounds, medians of wall time (peak RSS)\n", rounds);
    std::printf("500 x 20 KiB  FileFetcher %.3f s (%ld KiB)  curl %.3f s (%ld KiB)  ratio %.2f\n", median(ours_small),
                peak[0], median(curl_small), peak[1], median(ours_small) / median(curl_small));
    std::printf("1 x 200 MiB   FileFetcher %.3f s (%ld KiB)  curl %.3f s (%ld KiB)  ratio %.2f\n", median(ours_large),
                peak[2], median(curl_large), peak[3], median(ours_large) / median(curl_large));
    return 0;
}
