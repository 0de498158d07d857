// A command printing 1 MiB, run through each command runner and through
// popen, the peer the runners are measured against, in the same run. The
// runners take turns within each round (the order rotates from round to
// round) and the medians over the rounds are reported, once in a small
// process and once in a process holding 100 MiB of touched memory, since
// the cost of starting a child may grow with the parent's size. Each
// process size is measured in a child process of its own. Besides the wall
// time, the processor time of the measuring process itself (user and
// system, children excluded) shows the runner's own cost apart from the
// command's, which a busy machine makes vary.
//
// Usage: command_output_bench [rounds]   (default 31)
#include "bench/bench_support.h"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/log.h"
#include "system/execute.h"
#include "system/systemcmd.h"

namespace {

// 16384 lines of 64 bytes.
const std::string command =
    "yes 012345678901234567890123456789012345678901234567890123456789012 | head -c 1048576";
const size_t output_size = 1 << 20;
const size_t output_lines = 16384;

struct Runner {
    const char* name;
    std::function<bool()> run;  // false when the output did not arrive whole
};

bool run_popen() {
    FILE* f = ::popen(command.c_str(), "re");
    if (!f) return false;
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    return ::pclose(f) == 0 && text.size() == output_size;
}

bool run_execute() {
    std::ostringstream out;
    return executeCommand(command.c_str(), false, false, &out) == 0 && out.str().size() == output_size;
}

bool run_get_output() {
    return getCommandOutput(command, "").size() == output_lines;
}

bool run_piped() {
    std::istringstream in;
    std::ostringstream out, err;
    PipedCommand piped(command, &in, &out, &err);
    return piped.run(false) == 0 && out.str().size() == output_size;
}

bool run_systemcmd() {
    size_t total = 0;
    {
        SystemCmd cmd(command, SystemCmd::mode_read, true);
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, cmd.file)) > 0) total += n;
    }
    return total == output_size;
}

bool run_shell_alone() {
    const std::string line = command + " >/dev/null";
    return std::system(line.c_str()) == 0;
}

const std::vector<Runner>& runners() {
    static const std::vector<Runner> list = {
        {"popen (peer)", run_popen},
        {"executeCommand", run_execute},
        {"getCommandOutput", run_get_output},
        {"PipedCommand", run_piped},
        {"SystemCmd (100 ms pause)", run_systemcmd},
        {"shell alone, output to /dev/null", run_shell_alone},
    };
    return list;
}

using benchsupport::median;

double cpu_ms() {
    struct rusage usage;
    ::getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// Runs every runner `rounds` times, interleaved, after one warm-up round.
// Writes one line per runner, "name<TAB>median wall ms<TAB>median cpu ms",
// to `out`.
int measure(int rounds, size_t hold_bytes, FILE* out) {
    std::vector<char> held(hold_bytes);
    // Touch every page so that it is really part of the process.
    for (size_t i = 0; i < held.size(); i += 4096) held[i] = static_cast<char>(i >> 12);

    const std::vector<Runner>& list = runners();
    std::vector<std::vector<double>> times(list.size()), cpu(list.size());
    for (int round = -1; round < rounds; ++round) {
        for (size_t k = 0; k < list.size(); ++k) {
            const size_t i = (k + static_cast<size_t>(round + 1)) % list.size();
            const double cpu_start = cpu_ms();
            auto start = std::chrono::steady_clock::now();
            if (!list[i].run()) {
                std::fprintf(stderr, "%s: output lost\n", list[i].name);
                return 1;
            }
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            const double cpu_used = cpu_ms() - cpu_start;
            if (round >= 0) {
                times[i].push_back(ms);
                cpu[i].push_back(cpu_used);
            }
        }
    }
    size_t checksum = 0;
    for (size_t i = 0; i < held.size(); i += 4096) checksum += static_cast<unsigned char>(held[i]);
    for (size_t i = 0; i < list.size(); ++i)
        std::fprintf(out, "%s\t%.3f\t%.3f\n", list[i].name, median(times[i]), median(cpu[i]));
    struct rusage usage;
    ::getrusage(RUSAGE_SELF, &usage);
    std::fprintf(out, "peak\t%.1f\t%zu\n", usage.ru_maxrss / 1024.0, checksum);
    return 0;
}

struct Result {
    std::string name;
    double wall_ms;
    double cpu_ms;
};

// Measures in a child process of its own and returns its report lines.
bool measure_in_child(int rounds, size_t hold_bytes, std::vector<Result>& result, double& peak_mib) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        ::close(fds[0]);
        FILE* out = ::fdopen(fds[1], "w");
        int rc = out ? measure(rounds, hold_bytes, out) : 1;
        if (out) std::fclose(out);
        std::fflush(nullptr);
        ::_exit(rc);
    }
    ::close(fds[1]);
    FILE* in = ::fdopen(fds[0], "r");
    char line[256];
    while (in && std::fgets(line, sizeof line, in)) {
        char* tab = std::strchr(line, '\t');
        if (!tab) continue;
        *tab = '\0';
        char* rest = tab + 1;
        const double wall = std::strtod(rest, &rest);
        if (std::strcmp(line, "peak") == 0)
            peak_mib = wall;
        else
            result.push_back({line, wall, std::strtod(rest, nullptr)});
    }
    if (in) std::fclose(in);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && !result.empty();
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 31;

    // The captured output goes to a real log file, as in a run.
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : ".") + "/command_output_bench.XXXXXX";
    if (!::mkdtemp(&dir[0])) return 1;
    const std::string log = dir + "/log";
    Log::open_file(log, true);

    std::printf("1 MiB of output (%zu lines), %d interleaved rounds, medians in ms\n", output_lines, rounds);
    const size_t sizes[] = {0, size_t(100) << 20};
    std::vector<Result> results[2];
    double peaks[2] = {0, 0};
    bool ok = true;
    for (int s = 0; s < 2 && ok; ++s) ok = measure_in_child(rounds, sizes[s], results[s], peaks[s]);

    if (ok) {
        std::printf("%-34s %27s   %27s\n", "", "------- small process -------", "---- process with 100 MiB ----");
        std::printf("%-34s %8s %6s %11s   %8s %6s %11s\n", "runner", "wall ms", "x peer", "own cpu ms", "wall ms",
                    "x peer", "own cpu ms");
        for (size_t i = 0; i < results[0].size() && i < results[1].size(); ++i) {
            std::printf("%-34s", results[0][i].name.c_str());
            for (int s = 0; s < 2; ++s)
                std::printf(" %8.2f %6.2f %11.2f  ", results[s][i].wall_ms,
                            results[s][i].wall_ms / results[s][0].wall_ms, results[s][i].cpu_ms);
            std::printf("\n");
        }
        std::printf("peak resident memory of the measuring process: %.1f MiB (small), %.1f MiB (100 MiB)\n", peaks[0],
                    peaks[1]);
    }

    Log::stream.reset();
    ::unlink(log.c_str());
    ::rmdir(dir.c_str());
    return ok ? 0 : 1;
}
