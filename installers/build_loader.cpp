/*
 * Turns the selected releases and their addons into components, package sources and settings for
 * the installation. For each one a build fitting the system is chosen, its description file is
 * read, and loadBuild hands the contents to the shared managers. Releases must be visited before
 * addons, because an addon attaches to a release already seen. The component tree gets its
 * top-level nodes only in commit, which has to come after all visits.
 */
#include "installers/build_loader.h"

#include "catalogue/addon.h"
#include "catalogue/build.h"
#include "catalogue/product.h"
#include "catalogue/release.h"
#include "catalogue/source_manager.h"
#include "common/log.h"
#include "components/component_manager.h"
#include "components/vc_component.h"
#include "components/vc_group.h"
#include "installers/micro_update_manager.h"
#include "messages/messages.h"
#include "packages/pkg_manager.h"
#include "packages/version.h"
#include "sources/curl_downloader.h"
#include "sources/file_fetcher.h"
#include "sources/source_config.h"
#include "system/fileops.h"
#include "system/opsys.h"

// The base class copies the cause as a plain error and so loses its real type. Whether it was an
// http_error is therefore recorded here, while the cause can still be asked.
BuildLoader::ErrLoadRelease::ErrLoadRelease(const error& cause, const boost::shared_ptr<Release>& release)
    : error(cause), release(release), download(dynamic_cast<const http_error*>(&cause) != nullptr) {}

BuildLoader::ErrLoadRelease::~ErrLoadRelease() = default;

BuildLoader::BuildLoader(Repository* repository, ComponentManager* componentManager, FileFetcher* fileFetcher,
                         SourceManager* sourceManager, ParamManager* paramManager,
                         MicroUpdateManager* microUpdateManager, guards_t* guards)
    : loomsmithSelected(false),
      repository(repository),
      componentManager(componentManager),
      fileFetcher(fileFetcher),
      sourceManager(sourceManager),
      paramManager(paramManager),
      microUpdateManager(microUpdateManager),
      guards(guards),
      configSource(new SourceConfig(repository)),
      committed(false) {
    // Its records stay in the repository after the loader: the source
    // manager keeps it.
    sourceManager->keepSource(boost::shared_ptr<Source>(configSource.get()));
    Log(3) << "DEBUG: BuildLoader::BuildLoader() entry\n";
}

// Leaving without commit is only logged; nothing that the visits already gave to the managers is
// taken back here.
BuildLoader::~BuildLoader() {
    if (!committed) Log(2) << "Warning: BuildLoader finish with unsuccess.\n";
}

void BuildLoader::visitBuild(const Build*) {}

// Fetches and parses the description of a build. The guard goes into the caller's list first,
// since the parser reads the local path it provides; if parsing throws, the guard stays in that
// list and build_inf is not replaced. loadBuild relies on build_inf, so this must run before it.
boost::shared_ptr<BuildInfFile> BuildLoader::readDescription(const boost::shared_ptr<Build>& build) {
    guards->push_back(boost::shared_ptr<ProductInf3FileGuard>(new ProductInf3FileGuard(*fileFetcher, build->config)));
    boost::shared_ptr<BuildInfFile> description(new BuildInfFile(guards->back()->localPath(), build->config));
    build->build_inf = description;
    return description;
}

void BuildLoader::visitRelease(boost::shared_ptr<Release> release) {
    if (!release->selected) return;
    try {
        Log(3) << "DEBUG: BuildLoader: visit release " << release->id << std::endl;
        // Recorded before a build is found, so a release whose load then fails is also in the list
        // that visitAddon searches and commit counts.
        visitedReleases.push_back(release);

        const Opsys os;
        const boost::shared_ptr<Build> build = SelectBestBuild(*release, os);
        if (!build) {
            Log(1) << "unable to find suitable to installation build from release " << release->id << std::endl;
            throw error(class_user, rep_none, sys_stable, supp_maybe) << Messages::get("err_rel_notsupp");
        }
        // Getting a build is not taken as proof that it fits: no build and an incompatible build
        // are told apart, each with its own message.
        if (!build->isCompatibleWith(os)) {
            Log(1) << "This build is not compatible with current OS: Current OS is " << os << "\n but this build for "
                   << *build << std::endl;
            throw error(class_user, rep_none, sys_stable, supp_none) << Messages::get("err_build_incomp");
        }
        Log(3) << "BuildLoader: load " << *build << "\n";

        const boost::shared_ptr<BuildInfFile> description = readDescription(build);
        build->os_release_name = description->os.os_release_name;
        build->copyParametersFile(*description);

        if (release->install_state() == Release::state_install) addInstallationTypes(build);
        loadBuild(build, mode_release);
        // Comes last, so a build whose loading threw is not passed on to the micro updates.
        microUpdateManager->addBuild(build);
    } catch (const error& e) {
        // Adds the release to the error for the caller. Exceptions of other types go through the
        // handler below and leave unchanged.
        throw ErrLoadRelease(e, release);
    } catch (...) {
        Log(3) << "DEBUG: BuildLoader: release visit failed (throwing an exception).\n";
        throw;
    }
}

// Attaches the addon to the first visited release it applies to, even when several would match.
// With no such release, or no build for this system, the addon is skipped without an error, unlike
// a release, which throws.
void BuildLoader::visitAddon(const Addon* addon) {
    try {
        Log(3) << "DEBUG: BuildLoader: visit addon " << *addon << std::endl;
        boost::shared_ptr<Release> release;
        for (const boost::shared_ptr<Release>& r : visitedReleases)
            if (addon->applicableTo(*r)) {
                release = r;
                break;
            }
        if (!release) return;

        const boost::shared_ptr<Build> build = addon->builds.getBestBuild(Opsys());
        if (!build) {
            Log(2) << "Addon " << *addon << " have no build for current OS\n";
            return;
        }
        Log(2) << "Attach addon " << *addon << " to release " << (release->name.empty() ? release->id : release->name)
               << std::endl;
        // Done before loading, because commit groups the components of a loaded build under its
        // parent.
        build->changeParent(release);

        try {
            // The returned pointer is not needed, as loadBuild takes the description from the
            // build itself.
            readDescription(build);
            loadBuild(build, addon->lazy ? mode_lazy_addon : mode_addon);
        } catch (const error& e) {
            throw ErrLoadRelease(e, release);
        }
    } catch (...) {
        Log(3) << "DEBUG: BuildLoader: addon visit failed (throwing an exception).\n";
        throw;
    }
}

void BuildLoader::loadBuild(const boost::shared_ptr<Build>& build, int mode) {
    loadComponents(build, mode);
    // A lazy addon still brings its components, settings and packages, but its sources are not
    // added here.
    if (mode != mode_lazy_addon) sourceManager->addBuildSources(*fileFetcher, build);
    addBuildSettings(build, mode);
    const BuildInfFile& d = *build->build_inf;
    for (const Package* p : d.update_packages) configSource->addPackage(const_cast<Package*>(p));
    for (const Package* p : d.thirdparty_packages) configSource->addPackage(const_cast<Package*>(p));
}

// Merges the settings of one description into state shared by all builds, so the order of loading
// can decide which value stays.
void BuildLoader::addBuildSettings(const boost::shared_ptr<Build>& build, int mode) {
    const BuildInfFile& d = *build->build_inf;

    for (const std::string& name : d.preferred_packages) PkgManager::preferredNames.insert(name);
    removableNames.insert(d.removable_packages.begin(), d.removable_packages.end());
    for (const std::string& name : d.force_remove_packages) sourceManager->addForceRemovePackage(name);

    // Only the first source is used. An updates.dir of "upd" makes the path end in
    // "/upd/ports.tgz"; with no sources the path simply lacks its leading part.
    const std::vector<std::string>& bases = fileFetcher->getSources();
    const std::string base = bases.empty() ? std::string() : bases.front();
    sourceManager->setPortsArchive(base + fileops::dir_part(d.config_name) + "/" + d.updates.dir + "/ports.tgz",
                                   d.ports_date);

    for (const auto& entry : d.package_options) {
        PortOptions port;
        port.name = entry.first;
        port.options = entry.second;
        sourceManager->mergePortOptions(port);
    }

    // Only a release's repodata counts here, and it can turn the flag on but not off again. The
    // yum block below may also turn it on, for an addon too.
    if (mode == mode_release && !sourceManager->nativePackageManagers)
        sourceManager->nativePackageManagers = d.os.repodata;

    if (!d.os.jx_template_suffix.empty())
        sourceManager->setOsTemplateName(d.os.jx_template_suffix);
    else
        Log(2) << "Warning: jx_template_suffix is NOT defined in  " << d.config_name << std::endl;

    if (!d.os.yum_source.empty()) {
        const std::string current =
            sourceManager->yumMinimalVersion.empty() ? std::string("0.0.0") : sourceManager->yumMinimalVersion;
        // The highest required yum version wins and brings its own source along. After a build
        // asking for 3.2.1, one asking for 3.0.0 changes nothing; on equal versions the first
        // stays.
        if (Version(d.os.yum_minimal_version) > Version(current)) {
            sourceManager->yumMinimalVersion = d.os.yum_minimal_version;
            sourceManager->yumSource = d.os.yum_source;
            sourceManager->nativePackageManagers = true;
        }
    }

    for (const auto& need : d.diskspace) componentManager->addDiskSpaceNeed(need);
}

// Publishes what the visits collected. Call it once: a second call would append the same nodes to
// the tree again.
void BuildLoader::commit() {
    Log(3) << "DEBUG: BuildLoader::commit() entry\n";
    // Grouping comes before the loop over loadedComponents, since groupComponents works with that
    // same collection.
    for (const boost::shared_ptr<Build>& build : loadedBuilds)
        for (const BuildInfFile::group_t& group : build->build_inf->groups)
            topGroups.push_back(groupComponents(group, loadedComponents, build->parent));

    ComponentManager::nodes_t& nodes = componentManager->nodes();
    // Components whose flag is not set become top-level nodes themselves, placed ahead of the
    // groups.
    for (const auto& entry : loadedComponents)
        if (!entry.second) nodes.push_back(entry.first);
    // Groups left without content are dropped, so they do not appear in the tree.
    for (const boost::shared_ptr<VcGroup>& group : topGroups)
        if (!group->isEmpty()) nodes.push_back(group);

    // Names were gathered over all builds and become removers only now, so an aborted load adds
    // none from here.
    for (const std::string& name : removableNames) repository->addRemoverFor(name);

    // An empty selection is only a warning; the commit still counts as done.
    if (visitedReleases.empty()) Log(0) << "Warning: no any release selected!\n";
    Log(2) << "BuildLoader: " << visitedReleases.size() << " releases processed\n";
    committed = true;
}
