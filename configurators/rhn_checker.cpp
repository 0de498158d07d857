/*
 * Decides from the system's vendor and the presence of the systemid file whether up2date is
 * configured, once in the constructor, and works out the choice of yum afresh on each call.
 */
#include "configurators/rhn_checker.h"

#include <string>

#include "common/error.h"
#include "common/log.h"
#include "system/fileops.h"
#include "system/opsys.h"
#include "system/options.h"

const char* const RHNChecker::systemIdFile = "/etc/sysconfig/rhn/systemid";

RHNChecker::RHNChecker() : registered(false) {
    try {
        Opsys os;
        if (os->vendor != "RedHat") {
            Log(3) << "DEBUG: RHNChecker: os vendor not RedHat: " << os->vendor << "\n";
            return;
        }
        if (!fileops::exists(systemIdFile)) {
            Log(2) << "Notice: seems up2date is not configured: " << "absent " << systemIdFile << "\n";
            return;
        }
        Log(2) << "Notice: seems up2date is configured and ready to use.\n";
        // Reached only after both checks pass; an early return or a caught error leaves the
        // initial false.
        registered = true;
    } catch (const error& e) {
        Log(2) << "Error in check RedHat Network up2date configuration: " << e.message();
    }
}

bool RHNChecker::useYum() const {
    Opsys os;
    if (os->vendor != "RedHat") return false;
    const std::string& version = os->version;
    // At least three characters are needed before version[2] is read: "el5" passes, a bare "el"
    // does not.
    if (version.size() <= 2 || version.compare(0, 2, "el") != 0) return false;
    if (version[2] == '5') return Options::instance().useYum;
    return version[2] > '5';
}
