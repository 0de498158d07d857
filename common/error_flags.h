#ifndef QV_COMMON_ERROR_FLAGS_H
#define QV_COMMON_ERROR_FLAGS_H

#include "common/error.h"

// More of the flags an error carries (error::flags), beside the ones the
// error type names itself.
namespace error_flags {

// The message names the cause and says what to do: the report adds no
// stock advice after it.
const int own_remedy = 2;
// Another package tool was still at work when the wait for it reached its
// bound; nothing of the step was done.
const int tool_wait_bound = 3;
// The update source was refused: its signed index is not trusted, or it
// was withheld. Asking the source again does not mend it.
const int source_refused = 4;

} // namespace error_flags

#endif
