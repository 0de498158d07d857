// The installer program.
#include "app/program_entry.h"
#include "updates/self_upgrade.h"

#ifndef QV_OWN_VERSION
#define QV_OWN_VERSION "3.10.0"
#endif

int main(int argc, char** argv) {
    SelfUpgrade::own_version = QV_OWN_VERSION;
    run_program(argc, argv);
}
