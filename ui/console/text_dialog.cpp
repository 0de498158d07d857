#include "ui/console/text_dialog.h"
