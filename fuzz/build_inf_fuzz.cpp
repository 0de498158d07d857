// Build descriptions: the input is written to a file and read by the
// BuildInfFile constructor. `error`, tinybind::err and the self-upgrade
// request are outcomes; whatever a successful record hands on is freed here
// so leak detection stays on.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "system/saved_args.h"
#include "catalogue/build_inf_file.h"
#include "common/error.h"
#include "common/log.h"
#include "common/tinybind.h"
#include "updates/self_upgrade.h"

namespace {

std::string scratch_dir;
std::string document_file;
char program[] = "fuzz_build_inf";
char* arguments[] = {program, nullptr};

void remove_scratch() {
    ::unlink(document_file.c_str());
    ::rmdir(scratch_dir.c_str());
}

void clear_log() {
    Log::pending.str(std::string());
    Log::pending.clear();
    Log::summary.str(std::string());
    Log::summary.clear();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Log::console_level = -1;
    Log::summary_level = -1;
    Log::file_level = -1;
    // The options, built when a description asks for a newer installer,
    // come from a command line without options.
    save_arguments(1, arguments);

    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qvfuzz.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    scratch_dir = buf.data();
    document_file = scratch_dir + "/build.inf3";
    // The options read no rc or settings file of the machine's user.
    ::setenv("HOME", scratch_dir.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", scratch_dir.c_str(), 1);
    std::atexit(remove_scratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* out = std::fopen(document_file.c_str(), "wb");
    if (!out) std::abort();
    if (size && std::fwrite(data, 1, size, out) != size) std::abort();
    std::fclose(out);

    try {
        BuildInfFile record(document_file, "torvi/builds/fuzz.inf3");
        // Everything the Parts promise of a successful record.
        if (record.components.empty()) std::abort();
        for (const auto& c : record.components)
            if (!c) std::abort();
        for (const auto& t : record.installation_types)
            if (t.component_names.empty()) std::abort();
        deleteHandedOn(record);
    } catch (const error&) {
    } catch (const tinybind::err&) {
    } catch (const SelfUpgrade::NeedSelfUpgrade&) {
    }
    clear_log();
    return 0;
}
