#ifndef QV_INSTALLERS_MICRO_UPDATE_MANAGER_H
#define QV_INSTALLERS_MICRO_UPDATE_MANAGER_H

#include <string>
#include <vector>

#include <boost/weak_ptr.hpp>

class Build;
class ComponentManager;
class FileFetcher;

// The micro-update catalogues of the loaded builds. This form fetches and
// reads each patch catalogue of a build and keeps the names of those read;
// the patches themselves are not taken over yet.
class MicroUpdateManager {
public:
    MicroUpdateManager(const FileFetcher* fetcher, ComponentManager* components);
    MicroUpdateManager(const MicroUpdateManager&) = delete;
    MicroUpdateManager& operator=(const MicroUpdateManager&) = delete;

    // Reads every patch catalogue of the build, in order. The build must
    // stay alive during the call. A catalogue that cannot be fetched is
    // logged and given up; one that is no patch catalogue document throws
    // tinybind::err.
    void addBuild(const boost::weak_ptr<Build>& build);

    // The catalogues read so far, in order.
    const std::vector<std::string>& catalogues() const { return read; }

private:
    void parseUrl(const std::string& name);

    const FileFetcher* fetcher;     // not owned
    ComponentManager* components;   // not owned
    std::vector<std::string> read;
};

#endif
