#ifndef QV_INSTALLERS_BUILD_LOADER_H
#define QV_INSTALLERS_BUILD_LOADER_H

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "catalogue/build_inf_file.h"
#include "catalogue/build_manager.h"
#include "catalogue/product_inf3_file_guard.h"
#include "common/checked_pointer"
#include "common/error.h"

class ComponentManager;
class FileFetcher;
class MicroUpdateManager;
class ParamManager;
class Release;
class Repository;
class SourceConfig;
class SourceManager;
class VcComponent;
class VcGroup;

// Loads the builds of the selected releases, and of the add-ons that fit
// them, into the component tree: walked once over the catalogue, then
// committed. Creators keep the list of guards beyond the loader.
class BuildLoader : public BuildManager::Visitor {
public:
    enum load_mode_t { mode_release = 0, mode_addon = 1, mode_lazy_addon = 2 };

    // The failure of one release's loading (or of an add-on attached to
    // it): the caught error with a reference to the release that keeps no
    // share in it.
    class ErrLoadRelease : public error {
    public:
        ErrLoadRelease(const error& cause, const boost::shared_ptr<Release>& release);
        ~ErrLoadRelease() override;

        boost::weak_ptr<Release> release;
        // Whether the cause is a download from the source that failed (no
        // answer, an error answer, no such file): the same load may work
        // once the source is back.
        bool download;
    };

    typedef std::vector<boost::shared_ptr<ProductInf3FileGuard>> guards_t;
    typedef std::vector<std::pair<boost::shared_ptr<VcComponent>, bool>> loaded_components_t;

    BuildLoader(Repository* repository, ComponentManager* componentManager, FileFetcher* fileFetcher,
                SourceManager* sourceManager, ParamManager* paramManager, MicroUpdateManager* microUpdateManager,
                guards_t* guards);
    ~BuildLoader() override;
    BuildLoader(const BuildLoader&) = delete;
    BuildLoader& operator=(const BuildLoader&) = delete;

    void visitRelease(boost::shared_ptr<Release> release) override;
    void visitAddon(const Addon* addon) override;
    void visitBuild(const Build* build) override;

    void commit();

    bool loomsmithSelected;

private:
    boost::shared_ptr<BuildInfFile> readDescription(const boost::shared_ptr<Build>& build);
    void loadBuild(const boost::shared_ptr<Build>& build, int mode);
    void addBuildSettings(const boost::shared_ptr<Build>& build, int mode);
    void loadComponents(const boost::shared_ptr<Build>& build, int mode);
    void makeJXTemplateName(VcComponent* component, std::vector<std::string> templates, const std::string& prefix);
    boost::shared_ptr<VcGroup> groupComponents(BuildInfFile::group_t group, loaded_components_t& list,
                                               const boost::shared_ptr<Release>& release);
    void addInstallationTypes(const boost::shared_ptr<Build>& build);

    Repository* repository;                  // not owned
    ComponentManager* componentManager;      // not owned
    FileFetcher* fileFetcher;                // not owned
    SourceManager* sourceManager;            // not owned
    ParamManager* paramManager;              // not owned
    MicroUpdateManager* microUpdateManager;  // not owned
    guards_t* guards;                        // the creator's
    // Registered with the repository, whose packages must outlive the
    // loader: the source manager owns it.
    checked_pointer<SourceConfig> configSource;
    bool committed;
    loaded_components_t loadedComponents;
    std::vector<boost::shared_ptr<VcGroup>> topGroups;
    std::set<std::string> removableNames;
    std::vector<boost::shared_ptr<Release>> visitedReleases;
    std::vector<boost::shared_ptr<Build>> loadedBuilds;
};

#endif
