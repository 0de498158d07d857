#ifndef QV_COMPONENTS_PARAM_MANAGER_H
#define QV_COMPONENTS_PARAM_MANAGER_H

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

class Param;

// The settings tree of one run: the top-level settings of every loaded
// component, each of which may carry further settings in its branches.
//
// The newest live manager is the process-wide instance. Managers made while
// another lives stack up: destroying the newest makes the one before it the
// instance again.
//
// Placeholders ("[name]") are expanded by text replacement only: no shell,
// no environment, no command or pattern substitution. An expanded text is
// data; whoever hands it to a command quotes it.
class ParamManager {
public:
    typedef std::vector<boost::shared_ptr<Param>> params_t;

    ParamManager();
    ~ParamManager();
    ParamManager(const ParamManager&) = delete;
    ParamManager& operator=(const ParamManager&) = delete;

    // The current manager, or null when none lives.
    static ParamManager* getInstance();

    // Replaces, in place, every placeholder that names a process-wide
    // variable ("[LOCALE]": the interface language, such as de-DE). A
    // placeholder that names nothing stays as written.
    static void expandGlobalVariables(std::string& text);
    // The global variables, then the ids of this manager's top-level
    // settings (the first with the id): its value, else its expanded
    // default, else the empty text. A name whose expansion is already under
    // way (a default naming itself, directly or through other defaults)
    // stays as written, as does any name beyond a bounded nesting depth.
    void expandVariables(std::string& text) const;
    // The text expanded by the current manager, or unchanged when none.
    static std::string expandString(const std::string& text);

    params_t params;
    std::vector<std::string> exportedFiles;
};

#endif
