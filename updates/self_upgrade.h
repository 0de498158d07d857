#ifndef QV_UPDATES_SELF_UPGRADE_H
#define QV_UPDATES_SELF_UPGRADE_H

#include <functional>
#include <string>

#include "common/tinybind.h"
#include "sources/downloader.h"
#include "system/source_url.h"

// Replacing the installer with a newer build published beside the catalogue.
// A group of free functions with process-wide state.
namespace SelfUpgrade {

// The running installer's own version; the program sets it once at start
// from the version it was built as.
extern const char* own_version;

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

// The self-upgrade cache directory with a trailing '/'; created, private to
// its owner, when missing (a failure is the directory error).
std::string getCacheDir();

// The canonical file name of the installer binary for the running system,
// such as quorvance_installer_CentOS_5_x86_64.
std::string getBinaryName();

// Records the installer requirement of a catalogue root element, if it has
// one, and throws NeedSelfUpgrade when the running installer is older than
// required (unless self-upgrade is switched off, which only warns). An
// `error` raised on the way gets the "err_self_upgrade_failed" line.
void check_required_VC_version(const tinybind::Element& root);

// The version the executable prints for "--print-version-of-this-binary",
// or "" when it cannot be run, fails or prints nothing. Never throws.
std::string getBinaryVersion(const std::string& path);

// The first word of a check file; a missing file or one without a word
// throws `error` "err_self_upgrade_no_md5sum".
std::string readMd5sum(const std::string& path);

// The start-up switch: when the cache holds a binary newer than this one,
// verified by its check file and safely kept (a real directory and a regular
// file, both owned by root and writable by no one else), the process
// re-executes itself from there and never returns. A cached binary that is
// not newer is deleted; anything doubtful is only logged.
void switchToCachedBinary();

// Replaces the process by the cached binary with the null-terminated
// argument vector, whose first element is replaced by the binary's path.
// When execv fails: a line on standard error and exit status 1.
[[noreturn]] void restart(char** arguments);

// Fetches the binary the requirement names from beside the catalogue of
// `source`, verifies its MD5 sum and the version it reports, and puts it,
// with its check file, into the cache under the canonical name. Nothing
// fetched is run before its sum matched, and the cache keeps its previous
// binary until the new one has passed; a failure leaves no staging file.
// Every `error` gets the "err_unable_to_satisfy_version" line.
void downloadNewVersion(const SourceUrl& source);

// What the re-execution arguments need of the loaded catalogue, which
// lives above this library: its selected releases in catalogue order.
class SelectedReleases {
public:
    virtual ~SelectedReleases() = default;
    // Calls `release` with the product id and the release id of every
    // selected release, in catalogue order.
    virtual void walk(const std::function<void(const std::string& product_id, const std::string& release_id)>&
                          release) const = 0;
};

// The program's own arguments followed by the options that carry the
// current choices into a re-executed installer: source, target directory,
// proxy, the selected products and releases (none without a catalogue),
// and the interface mode. The vector, ending in a null pointer, is
// process-wide and rebuilt by each call.
char** get_arguments_with_state(const char* mode, const SourceUrl& source, const std::string& target,
                                const Downloader::Proxy& proxy, const SelectedReleases* catalogue);

namespace detail {
// The canonical name for a system of that kernel name, vendor, version and
// architecture.
std::string binaryNameOf(const std::string& name, const std::string& vendor, const std::string& version,
                         const std::string& arch);
} // namespace detail

} // namespace SelfUpgrade

#endif
