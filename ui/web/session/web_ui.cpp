#include "ui/web/session/web_ui.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <string>

#include "common/error.h"

namespace driver {

void check_web_ui_available() {
    throw error(class_user, rep_none, sys_stable, supp_none)
        << "The web interface is not available in this build of the installer. "
           "Run it with command-line options instead (--help lists them).";
}

void web_ui() {
    check_web_ui_available();
}

} // namespace driver

void generate_web_secret() {
    // 26 letters do not divide 256: bytes from 234 up are drawn again, so
    // every letter is equally likely.
    const size_t length = 20;
    std::string secret;
    while (secret.size() < length) {
        unsigned char bytes[32];
        if (RAND_bytes(bytes, sizeof bytes) != 1)
            throw error(class_system, rep_again, sys_stable, supp_maybe)
                << "Unable to generate a secret for the web interface: no random bytes.";
        for (unsigned char b : bytes) {
            if (b >= 234 || secret.size() == length) continue;
            secret += static_cast<char>('a' + b % 26);
        }
    }
    if (::setenv("WEB_SECRET", secret.c_str(), 1) != 0)
        throw error(class_system, rep_none, sys_stable, supp_maybe)
            << "Unable to put the web interface's secret into the environment.";
}
