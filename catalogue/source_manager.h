#ifndef QV_CATALOGUE_SOURCE_MANAGER_H
#define QV_CATALOGUE_SOURCE_MANAGER_H

#include <list>
#include <map>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "sources/source_sys_std.h"
#include "system/options.h"

class Build;
class FileFetcher;
class Repository;
class Source;

// One `port` element of a build description.
struct PortOptions {
    std::string name;
    std::map<std::string, std::string> options;
};

// One apt repository of a loaded build.
struct AptRepositoryRef {
    std::string aptRepository;
    std::string aptSource;
    std::string osReleaseName;
    std::string baseUrl;
};

// The package sources of one run over one repository, and the facts of the
// loaded build descriptions that the system configurators need later.
class SourceManager {
public:
    struct BuildSettings {
        std::vector<std::string> forceRemovePackages;
        std::map<std::string, PortOptions> portOptions;
        std::string osTemplateName;
    };

    explicit SourceManager(Repository* repository);
    ~SourceManager();
    SourceManager(const SourceManager&) = delete;
    SourceManager& operator=(const SourceManager&) = delete;

    // The build, updates and thirdparty sources of one loaded build.
    void addBuildSources(const FileFetcher& fetcher, const boost::shared_ptr<Build>& build);
    // Removes the update-server sources of the build.
    void dropBuildSources(const boost::shared_ptr<Build>& build);
    // The installed standard products of the component tree (the component
    // manager).
    void addSysStdSource(const SourceSysStd::ComponentTree* componentManager);
    void addAdditionalSources(const std::vector<Options::additional_source_t>& entries, const std::string& targetDir);
    // Has the FreeBSD or RPM system source read the installed packages again.
    void reloadSystemSource();

    std::vector<AptRepositoryRef> getAptRepositories() const;
    std::vector<std::string> getDistDirectories() const;
    std::vector<std::string> getUpdatesSourceUrls() const;
    std::vector<std::string> getBuildSourceUrls() const;

    // Keeps the archive with the latest date (compared as text).
    void setPortsArchive(const std::string& url, const std::string& date);
    void addForceRemovePackage(const std::string& name);
    // The first build that declares a port decides its options.
    void mergePortOptions(const PortOptions& port);
    void setOsTemplateName(const std::string& name);
    std::string getOsTemplateName() const;

    const BuildSettings& getSettings() const { return *settings; }
    const std::list<boost::shared_ptr<Source>>& getSources() const { return sources; }
    // Keeps a source alive as long as the manager, outside the listed ones
    // (the build descriptions' own update and thirdparty records, which
    // download nothing of their own).
    void keepSource(const boost::shared_ptr<Source>& source) { kept.push_back(source); }

    std::string yumSource;
    std::string yumMinimalVersion;

private:
    Repository* repository;
    BuildSettings* settings;

public:
    std::string portsArchiveUrl;
    std::string portsDate;
    bool nativePackageManagers;

private:
    std::list<boost::shared_ptr<Source>> sources;
    std::list<boost::shared_ptr<Source>> kept;
};

#endif
