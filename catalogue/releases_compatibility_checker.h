#ifndef QV_CATALOGUE_RELEASES_COMPATIBILITY_CHECKER_H
#define QV_CATALOGUE_RELEASES_COMPATIBILITY_CHECKER_H

#include <sstream>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "catalogue/build_manager.h"

class Release;
class Repository;

// The recommendations of the catalogue that the selection does not follow,
// for one product of the selected releases.
struct BestWithInfo {
    struct Item {
        std::string product_id;           // the other product
        std::string product_name;
        std::string recommended_version;  // the best recommended version
        std::string selected_version;     // the version selected instead
    };

    std::string product_id;
    std::string product_name;
    std::string version;  // of the release that recommends
    std::vector<Item> items;
};

// Tests the selected releases that would be installed or upgraded against
// each other: declared incompatibilities become error lines, unfollowed
// best-with recommendations warning lines and records. Walk it once with
// BuildManager::accept after the release status is calculated.
class ReleasesCompatibilityChecker : public BuildManager::Visitor {
public:
    ReleasesCompatibilityChecker(BuildManager* manager, Repository* repository);

    void visitRelease(boost::shared_ptr<Release> release) override;
    void visitAddon(const Addon*) override {}
    void visitBuild(const Build*) override {}

    bool isError() const { return !errors.str().empty(); }
    bool isWarning() const { return !warnings.str().empty(); }
    std::string getErrors() const { return errors.str(); }
    std::string getWarnings() const { return warnings.str(); }
    const std::vector<BestWithInfo>& getBestWithInfo() const { return bestWith; }

    // Whether some release of a's product recommends versions of b's product.
    bool isBestWith(const Release& a, const Release& b) const;
    void reportBest(const Release& a, const Release& b);
    void reportIncompatible(const Release& a, const Release& b);
    BestWithInfo& findBestWithInfo(const std::string& product_id, const std::string& product_name,
                                   const std::string& version);

private:
    std::ostringstream warnings;
    std::vector<BestWithInfo> bestWith;
    std::ostringstream errors;
    BuildManager* manager;   // not owned
    [[maybe_unused]] Repository* repository;  // not owned; the checks need only the builds
};

#endif
