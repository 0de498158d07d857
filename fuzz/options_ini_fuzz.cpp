// The component settings file ".velocamp/options.ini" in the home
// directory. The target runs in a private mount namespace where the
// password database names a scratch directory as the home directory, so
// the machine's own is never touched.
// A secret-looking setting never reaches the log or an error.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/error.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/options_secret.h"
#include "system/options.h"

namespace {

bool usable = false;
std::string ini_file;

std::string build(const std::string& text) {
    return fuzz::options_output(ini_file, text);
}


} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log(true);
    const std::string home = fuzz::scratch_dir() + "/home";
    ::mkdir(home.c_str(), 0700);
    if (!fuzz::private_home(home)) {
        std::fprintf(stderr, "options_ini: no private mount namespace for the password database; inputs are not run\n");
        return 0;
    }
    const std::string dir = home + "/.velocamp";
    ::mkdir(dir.c_str(), 0700);
    ini_file = dir + "/options.ini";
    // No rc file: an empty configuration directory.
    const std::string config = fuzz::scratch_dir() + "/config";
    ::mkdir(config.c_str(), 0700);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    for (const char* name : {"TORVI_INSTALLER_DEBUG", "VC_WEB_UI_DEFAULT_PAGE_OVERRIDE", "VELOCAMP_STATUS_COOKIE"})
        ::unsetenv(name);
    usable = true;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!usable) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    fuzz::check_secrets(text, build);
    fuzz::clear_log();
    return 0;
}
