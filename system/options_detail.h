#ifndef QV_SYSTEM_OPTIONS_DETAIL_H
#define QV_SYSTEM_OPTIONS_DETAIL_H

// Helpers shared by the files of the settings record; not for other users.

#include <string>

#include <boost/format.hpp>

namespace options_detail {


// The value of an rc key for the log: masked for the proxy password and
// other secret-looking keys, an additional source masked from its fields,
// URL credentials masked in any other value.
std::string loggable_rc_value(const std::string& key, const std::string& value);

} // namespace options_detail

#endif
