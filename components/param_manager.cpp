#include "components/param_manager.h"

#include "catalogue/placeholders.h"

void ParamManager::expandGlobalVariables(std::string& text) {
    expandGlobalPlaceholders(text);
}
