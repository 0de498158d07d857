// Build descriptions: the input is written to a file and read by the
// BuildInfFile constructor. `error`, tinybind::err and the self-upgrade
// request are outcomes; whatever a successful record hands on is freed here
// so leak detection stays on.

#include <cstdlib>
#include <string>

#include "system/saved_args.h"
#include "catalogue/build_inf_file.h"
#include "common/error.h"
#include "common/tinybind.h"
#include "fuzz/fuzz_support.h"
#include "updates/self_upgrade.h"

namespace {

std::string document_file;
char program[] = "fuzz_build_inf";
char* arguments[] = {program, nullptr};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    // The options, built when a description asks for a newer installer,
    // come from a command line without options.
    save_arguments(1, arguments);
    const std::string& scratch = fuzz::scratch_dir();
    document_file = scratch + "/build.inf3";
    // The options read no rc or settings file of the machine's user.
    ::setenv("HOME", scratch.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", scratch.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::write_file(document_file, data, size);

    try {
        BuildInfFile record(document_file, "torvi/builds/fuzz.inf3");
        // Everything a successful record promises.
        if (record.components.empty()) std::abort();
        for (const auto& c : record.components)
            if (!c) std::abort();
        for (const auto& t : record.installation_types)
            if (t.component_names.empty()) std::abort();
    } catch (const error&) {
    } catch (const tinybind::err&) {
    } catch (const SelfUpgrade::NeedSelfUpgrade&) {
    }
    fuzz::clear_log();
    return 0;
}
