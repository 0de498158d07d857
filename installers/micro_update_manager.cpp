#include "installers/micro_update_manager.h"

#include <boost/shared_ptr.hpp>

#include "catalogue/build.h"
#include "common/error.h"
#include "common/log.h"
#include "common/tinybind.h"
#include "sources/file_fetcher.h"

MicroUpdateManager::MicroUpdateManager(const FileFetcher* f, ComponentManager* c) : fetcher(f), components(c) {}

void MicroUpdateManager::addBuild(const boost::weak_ptr<Build>& weak) {
    const boost::shared_ptr<Build> build = weak.lock();
    if (!build) throw QV_INTERNAL_ERROR();
    for (const std::string& name : build->patches) parseUrl(name);
}

void MicroUpdateManager::parseUrl(const std::string& name) {
    Log(3) << "MicroUpdateManager::parseUrl: " << name << std::endl;
    std::string path;
    try {
        path = fetcher->getFile(name, "");
    } catch (const error& e) {
        Log(0) << "Unable to process patch config: " << name << ": " << e.message() << std::endl;
        return;
    }
    tinybind::Document document(path);
    document.root("patches");
    read.push_back(name);
}
