#include "app/reporter.h"
