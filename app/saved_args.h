#ifndef QV_APP_SAVED_ARGS_H
#define QV_APP_SAVED_ARGS_H

// The saved command line lives with the settings record that reads it.
#include "system/saved_args.h"

#endif
