// A command printing 1 MiB, run through each command runner and, for
// comparison, by the shell alone with its output thrown away. The runners
// should cost little beyond the command itself: a busy command must never
// wait on a full pipe.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "common/log.h"
#include "system/execute.h"
#include "system/systemcmd.h"

namespace {

// 16384 lines of 64 bytes.
const std::string command =
    "yes 012345678901234567890123456789012345678901234567890123456789012 | head -c 1048576";
const int64_t output_size = 1 << 20;

void BM_ShellAlone(benchmark::State& state) {
    const std::string line = command + " >/dev/null";
    for (auto _ : state) {
        if (std::system(line.c_str()) != 0) state.SkipWithError("command failed");
    }
    state.SetBytesProcessed(state.iterations() * output_size);
}
BENCHMARK(BM_ShellAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExecuteCommand(benchmark::State& state) {
    for (auto _ : state) {
        std::ostringstream out;
        if (executeCommand(command.c_str(), false, false, &out) != 0 || out.str().size() != size_t(output_size))
            state.SkipWithError("output lost");
    }
    state.SetBytesProcessed(state.iterations() * output_size);
}
BENCHMARK(BM_ExecuteCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetCommandOutput(benchmark::State& state) {
    for (auto _ : state) {
        if (getCommandOutput(command, "").size() != 16384) state.SkipWithError("output lost");
    }
    state.SetBytesProcessed(state.iterations() * output_size);
}
BENCHMARK(BM_GetCommandOutput)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SystemCmd(benchmark::State& state) {
    for (auto _ : state) {
        size_t total = 0;
        {
            SystemCmd cmd(command, SystemCmd::mode_read, true);
            char buffer[4096];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, cmd.file)) > 0) total += n;
        }
        if (total != size_t(output_size)) state.SkipWithError("output lost");
    }
    state.SetBytesProcessed(state.iterations() * output_size);
}
BENCHMARK(BM_SystemCmd)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PipedCommand(benchmark::State& state) {
    for (auto _ : state) {
        std::istringstream in;
        std::ostringstream out, err;
        PipedCommand piped(command, &in, &out, &err);
        if (piped.run(false) != 0 || out.str().size() != size_t(output_size)) state.SkipWithError("output lost");
    }
    state.SetBytesProcessed(state.iterations() * output_size);
}
BENCHMARK(BM_PipedCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    // The captured output goes to a real log file, as in a run.
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : ".") + "/command_output_bench.XXXXXX";
    if (!::mkdtemp(&dir[0])) return 1;
    const std::string log = dir + "/log";
    Log::open_file(log, true);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();

    Log::stream.reset();
    ::unlink(log.c_str());
    ::rmdir(dir.c_str());
    return 0;
}
