#ifndef QV_UPDATES_SELF_UPGRADE_DETAIL_H
#define QV_UPDATES_SELF_UPGRADE_DETAIL_H

#include <string>

// Shared by the parts of the self-upgrade.
namespace SelfUpgrade {
namespace detail {

// Where newer binaries are kept between runs.
constexpr const char* cache_directory = "/var/cache/quorvance_installer";

// Why the path may not hold a binary that runs as root: empty when it is a
// real directory (or, without `directory`, a regular file) owned by root and
// writable by no one else; else the reason. Links are not followed.
std::string untrusted(const std::string& path, bool directory);

// The path without trailing '/' (the root stays "/").
std::string without_trailing_slash(const std::string& path);

} // namespace detail
} // namespace SelfUpgrade

#endif
