#include "ui/console/text_ui.h"

#include "common/error.h"

namespace driver {

void text_ui() {
    throw error(class_user, rep_none, sys_stable, supp_none)
        << "The console interface is not available in this build of the installer. "
           "Run it with command-line options instead (--help lists them).";
}

} // namespace driver
