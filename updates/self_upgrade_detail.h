#ifndef QV_UPDATES_SELF_UPGRADE_DETAIL_H
#define QV_UPDATES_SELF_UPGRADE_DETAIL_H

#include <string>

// Shared by the parts of the self-upgrade.
namespace SelfUpgrade {
namespace detail {

// Where newer binaries are kept between runs.
constexpr const char* cache_directory = "/var/cache/quorvance_installer";

// Beside a cached binary: how the source it came from was trusted. Its
// first line is `trust_authenticated` for a binary from an authenticated
// source; any other record, or none, marks one that only a run accepting
// unauthenticated sources may start.
constexpr const char* trust_suffix = ".trust";
constexpr const char* trust_authenticated = "authenticated";

// Why the path may not hold a binary that runs as root: empty when it is a
// real directory (or, without `directory`, a regular file) owned by root and
// writable by no one else; else the reason. Links are not followed.
std::string untrusted(const std::string& path, bool directory);

// The path without trailing '/' (the root stays "/").
std::string without_trailing_slash(const std::string& path);

} // namespace detail
} // namespace SelfUpgrade

#endif
