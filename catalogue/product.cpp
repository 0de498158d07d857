/*
 * Finds a product's installed version by putting its key packages one after another to a query
 * object; the query defined here hands the name to the repository, and the first non-empty answer
 * ends the search.
 */
#include "catalogue/product.h"

#include "packages/repository.h"

Product::GetSystemPackage::~GetSystemPackage() = default;

std::string Product::GetPkgVerDirectlyFromSystem::operator()(const std::string& package_name) const {
    return repository->getPkgVersionFromSystemDirectly(package_name);
}

std::string Product::detectInstalledVersion(const GetSystemPackage& query) const {
    for (const std::vector<std::string>& section : keypackage_sections) {
        for (const std::string& package_name : section) {
            std::string version = query(package_name);
            if (!version.empty()) return version;
        }
    }
    return std::string();
}
