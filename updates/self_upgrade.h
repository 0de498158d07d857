#ifndef QV_UPDATES_SELF_UPGRADE_H
#define QV_UPDATES_SELF_UPGRADE_H

#include <string>

#include "common/tinybind.h"

// Replacing the installer with a newer build published beside the catalogue.
// A group of free functions with process-wide state.
namespace SelfUpgrade {

// The running installer's own version.
extern const char* const own_version;

// The requirement last stated by a catalogue file (element
// `required_velocamp` or `required_installer`), read by the download of the
// new binary. All empty until a catalogue file states a requirement.
extern std::string required_version;
extern std::string required_binary_directory;
extern std::string required_binary_name;
extern std::string required_md5;

// Thrown when a catalogue file requires a newer installer; carries nothing,
// the requirement fields above say what is needed.
class NeedSelfUpgrade {};

// The canonical file name of the installer binary for the running system,
// such as quorvance_installer_CentOS_5_x86_64.
std::string getBinaryName();

// Records the installer requirement of a catalogue root element, if it has
// one, and throws NeedSelfUpgrade when the running installer is older than
// required (unless self-upgrade is switched off, which only warns). An
// `error` raised on the way gets the "err_self_upgrade_failed" line.
void check_required_VC_version(const tinybind::Element& root);

namespace detail {
// The canonical name for a system of that kernel name, vendor, version and
// architecture.
std::string binaryNameOf(const std::string& name, const std::string& vendor, const std::string& version,
                         const std::string& arch);
} // namespace detail

} // namespace SelfUpgrade

#endif
