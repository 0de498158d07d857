// The rc file ".velocamprc", read by the settings record from
// $XDG_CONFIG_HOME. A password in it never reaches the log or an error.

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "common/error.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/options_secret.h"
#include "system/options.h"

namespace {

std::string rc_file;

std::string build(const std::string& text) {
    return fuzz::options_output(rc_file, text);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log(true);
    // The component settings file of the machine's own home stays out of
    // reach where a private namespace can be made.
    const std::string home = fuzz::scratch_dir() + "/home";
    ::mkdir(home.c_str(), 0700);
    fuzz::private_home(home);
    const std::string config = fuzz::scratch_dir() + "/config";
    ::mkdir(config.c_str(), 0700);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    for (const char* name : {"TORVI_INSTALLER_DEBUG", "VC_WEB_UI_DEFAULT_PAGE_OVERRIDE", "VELOCAMP_STATUS_COOKIE"})
        ::unsetenv(name);
    rc_file = config + "/.velocamprc";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    fuzz::check_secrets(text, build);
    fuzz::clear_log();
    return 0;
}
