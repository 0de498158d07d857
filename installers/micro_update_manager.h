#ifndef QV_INSTALLERS_MICRO_UPDATE_MANAGER_H
#define QV_INSTALLERS_MICRO_UPDATE_MANAGER_H

#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "updates/mu_patch.h"

class Build;
class BuildManager;
class ComponentManager;
class FileFetcher;
class Installer;
class MUEntityFile;
class Repository;
class TiXmlElement;
class VcComponent;

// The micro-updates of one run: the patches registered from the patch
// catalogues of the loaded builds, the choice of those to install, and
// their installation after the packages.
class MicroUpdateManager {
public:
    // A walk over the chosen patches, each with the main component of its
    // product.
    class Visitor {
    public:
        virtual ~Visitor();
        virtual void visit(const boost::weak_ptr<MUPatch>& patch, VcComponent* component) = 0;
    };

    typedef std::set<boost::shared_ptr<MUPatch>, MUPatchVersionLess> patches_t;
    // The patches of one product version (texts as the catalogue wrote
    // them), ordered by patch version; normally one.
    struct ProductEntry {
        std::string id;
        std::string version;
        patches_t patches;
    };
    typedef std::list<ProductEntry> entries_t;

    // Sets the force-reinstall flag when the options hold --reinstall-patch.
    MicroUpdateManager(const FileFetcher* fetcher, ComponentManager* components);
    // Flushes the installed-patches database; a failure is logged, never thrown.
    ~MicroUpdateManager();
    MicroUpdateManager(const MicroUpdateManager&) = delete;
    MicroUpdateManager& operator=(const MicroUpdateManager&) = delete;

    // Installed patches are chosen again from now on.
    void setForceReinstall();
    bool isForceReinstall() const { return forceReinstall; }

    // Reads every patch catalogue of the build, in order. The build must
    // stay alive during the call. A catalogue that cannot be fetched or
    // holds a faulty item is logged and given up; one that is no patch
    // catalogue document throws tinybind::err.
    void addBuild(const boost::weak_ptr<Build>& build);

    // Passes every chosen patch, with its product's main component, to the
    // visitor: the patches of the loaded releases that the installed-patches
    // database does not hold (all of them with the force-reinstall flag);
    // for a release judged by its installation, those it has not applied.
    void accept(Visitor& visitor) const;
    // What the installation of the release (its id) has applied of its
    // patches decides them from now on, not the installed-patches database,
    // which an earlier installation of the same release may have filled: a
    // patch named in `applied` counts as applied, every other one of the
    // release is chosen.
    void judgeByInstallation(const std::string& release, const std::vector<std::string>& applied);
    // The names of the release's patches that this manager applied.
    std::vector<std::string> appliedOf(const std::string& release) const;
    // The names of the release's chosen patches.
    std::vector<std::string> chosenOf(const std::string& release) const;
    bool needsPatch() const;
    // Marks the main component of every product with a chosen patch.
    void markComponentsWithMicroUpdates() const;
    // Prepares every chosen patch, then applies them, flushes the database
    // and restarts the control panel. A patch whose command fails is logged
    // and left out; the others go on, and then the failure naming the
    // patches left out is thrown. A stop of the run is thrown unchanged.
    void apply(const Installer* installer, const Repository* repository);
    // Whether installPatches would apply patches: the main component is
    // selected or current, and a patch is chosen.
    bool willInstallPatches() const;
    // Before an installation changes anything: when patches will follow it,
    // their source must be one whose code may run as root (or accepted as
    // such); else throws the refusal.
    void requireTrustedSource() const;
    // After an installation run: applies the chosen patches when the main
    // component is selected or current; whether it did.
    bool installPatches(const Installer* installer, const Repository* repository);
    // An installed-patches entry for every selected release, then a flush.
    void cleanInstalledMUDB(const BuildManager* catalogue);
    // Whether a patch exists for a loaded release.
    bool hasAppliedPatch() const;
    // "<script> restart" for the first of "/etc/init.d/tvx" and
    // "/usr/local/etc/rc.d/tvx.sh" that exists.
    void restartControlPanel();

    const entries_t& getEntries() const { return entries; }

    static int getUserId(const std::string& name);
    static int getGroupId(const std::string& name);

private:
    void parseUrl(const boost::weak_ptr<Build>& build, const std::string& name);
    bool isCompatible(TiXmlElement* product, const boost::weak_ptr<Build>& build, std::string& id,
                      std::string& version) const;
    void parsePatchItems(const boost::weak_ptr<MUPatch>& patch, TiXmlElement* element, const std::string& base);
    void parse_file_entity(const boost::weak_ptr<MUPatch>& patch, TiXmlElement* element, const std::string& base);
    void parse_unix_permissions(MUEntityFile* file, TiXmlElement* permissions);
    void prune();

    const FileFetcher* fetcher;     // not owned
    ComponentManager* components;   // not owned
    entries_t entries;
    bool forceReinstall;
    // By release id: the names of the patches its installation applied, for
    // the releases judged by it.
    std::map<std::string, std::vector<std::string>> judged;
    // By release id: the names of the patches this manager applied.
    std::map<std::string, std::vector<std::string>> applied;
};

#endif
