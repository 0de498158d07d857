#ifndef QV_COMPONENTS_PARAM_MANAGER_H
#define QV_COMPONENTS_PARAM_MANAGER_H

#include <map>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "common/tinybind.h"

struct stat;

class ComponentManager;
class Param;
class SubParams;
class VcComponent;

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
//
// Destroying a manager saves the operator's settings file (unless the
// manager was made while another one lived) and removes the files its
// exports wrote.
class ParamManager {
public:
    typedef std::vector<boost::shared_ptr<Param>> params_t;
    // product id -> (setting id -> value)
    typedef std::map<std::string, std::map<std::string, std::string>> values_t;

    // The walk over the settings tree (see accept).
    class Visitor {
    public:
        virtual void beginVisit() {}
        virtual void visit(boost::shared_ptr<Param> param) = 0;
        virtual void beginSubParams(boost::shared_ptr<SubParams>) {}
        virtual void beginBranch(boost::shared_ptr<SubParams>, const std::string&) {}
        virtual void endBranch(boost::shared_ptr<SubParams>, const std::string&) {}
        virtual void endSubParams(boost::shared_ptr<SubParams>) {}
        virtual void endVisit() {}
        virtual ~Visitor();
    };

    // Gives each visited setting the value the map holds for its product
    // and id. A refused value leaves the setting as it was, is counted, and
    // its setting is listed.
    class ParamLoader : public Visitor {
    public:
        explicit ParamLoader(const values_t& values) : values(values), errorCount(0) {}
        void visit(boost::shared_ptr<Param> param) override;

        const values_t& values;
        int errorCount;
        std::vector<boost::shared_ptr<Param>> refused;
    };

    // The writers of the settings file and of the export files
    // (components/param_files.h).
    class ParamFileSaver;
    class ParamFileExport;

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

    // Reads the `settings` element of one component's build description:
    // each `setting` and `group` becomes a setting owned by the component.
    // Errors are thrown; the settings made before one stay.
    void addComponentSettings(VcComponent* owner, const tinybind::Element& settings);
    // Makes the setting or group of one element, adds it at the top level
    // (no parent) or to the parent's branch `key`, then reads its nested
    // elements.
    void create(VcComponent* owner, const tinybind::Element& element, const boost::shared_ptr<Param>& parent,
                const std::string& key);
    // The setting of one `setting` element; never null.
    boost::shared_ptr<Param> createSetting(VcComponent* owner, const tinybind::Element& element);
    // The text of the children named `name` for the current locale: the
    // last child whose `lang` is the locale (without its encoding), else the
    // first child, else the empty text.
    static std::string get_localized_text_from_subnode(const tinybind::Element& element, const std::string& name);

    // Walks the settings in order, into the branches the values choose.
    // Visiting starts at `start` (matched by identity; null: at once) and,
    // once started, goes on to the end. With `onlyChecked`, a top-level
    // setting with an unchecked owner is skipped with all below it.
    void accept(Visitor& visitor, const boost::shared_ptr<Param>& start, bool onlyChecked) const;
    // Fails, with the internal error of getStatus, when a checked component
    // has no install state yet.
    void investigateComponentsStatus(const ComponentManager* components) const;
    // Loads every setting from the options' component settings. A value
    // that its setting refuses leaves the setting as it was and is told in
    // a warning on the console and in the log: the setting, its product and
    // its texts of refusal, as the settings page shows them, never the value.
    void loadFromOptions();
    // The components that own a top-level setting that is not read-only.
    int countComponentsWithParams() const;
    // Of those, the ones whose settings are all set (each set one +1, each
    // unset one -100: a score above 0).
    int countComponentsWithAllParamsSet() const;

    // Saves the set settings of the checked components to the operator's
    // settings file, keeping the sections of the products this run did not
    // load. The old file is replaced only by a complete new one.
    void save();
    // Writes the set settings of the checked components to the export file
    // of each product, for the products' own set-up. The files are removed
    // when the manager goes. Only an authenticated update source (or one
    // accepted unauthenticated) chooses where: else `error` is thrown. A
    // file is written only where none is, or over one that an export of
    // the same release wrote (this manager's, or a killed run's as the
    // record of exports names it); any other existing file throws `error`
    // naming it, before any file is written.
    void exportToFiles();

    params_t params;
    std::vector<std::string> exportedFiles;

    // What tells a file the exports wrote from one put in its place later
    // (device, inode, change time), so only those very files are replaced
    // or removed.
    struct FileIdentity {
        unsigned long long device;
        unsigned long long inode;
        long long changed;
        long long changedNanoseconds;
        bool operator==(const FileIdentity& other) const {
            return device == other.device && inode == other.inode && changed == other.changed &&
                   changedNanoseconds == other.changedNanoseconds;
        }
    };
    static FileIdentity identity_of(const struct stat& st);

private:
    void removeExportedFiles();

    // Made while another manager lived: such a manager does not save.
    bool nested;
    std::map<std::string, FileIdentity> exportedIdentity;
};

#endif
