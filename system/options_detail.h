#ifndef QV_SYSTEM_OPTIONS_DETAIL_H
#define QV_SYSTEM_OPTIONS_DETAIL_H

// Helpers shared by the files of the settings record; not for other users.

#include <string>

#include <boost/format.hpp>

namespace options_detail {


// What a password looks like in the log.
extern const char* const mask;

// Whether a setting or key name looks like one that holds a secret.
bool looks_secret(const std::string& name);

// The value of an rc key for the log: masked for the proxy password and
// other secret-looking keys; the password field of an additional source
// masked.
std::string loggable_rc_value(const std::string& key, const std::string& value);

// An additional source specification for the log and for error texts:
// everything after the fourth field separator (the password) masked.
std::string mask_source_spec(const std::string& spec);

} // namespace options_detail

#endif
