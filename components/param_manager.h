#ifndef QV_COMPONENTS_PARAM_MANAGER_H
#define QV_COMPONENTS_PARAM_MANAGER_H

#include <string>

// The settings tree of all components and its files.
class ParamManager {
public:
    // Replaces, in place, every placeholder that names a process-wide
    // variable in square brackets ("[LOCALE]": the interface language, such
    // as de-DE). A placeholder that names nothing stays as written.
    static void expandGlobalVariables(std::string& text);
};

#endif
