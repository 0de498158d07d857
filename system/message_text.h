#ifndef QV_SYSTEM_MESSAGE_TEXT_H
#define QV_SYSTEM_MESSAGE_TEXT_H

#include <boost/format.hpp>

#include "messages/messages.h"

// The catalogue text of `key` as a format whose argument count is not
// enforced: a translation that drops or adds a directive still gives a
// readable text instead of a formatting exception on an error path.
inline boost::format message_format(const char* key) {
    boost::format f(Messages::get(key));
    f.exceptions(boost::io::no_error_bits);
    return f;
}

#endif
