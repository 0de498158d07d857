// The catalogue manager: loading the root file with its fallback names,
// walking, release status and removal, selection and queries.

#include "catalogue/build_manager.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <sstream>

#include "catalogue/addon.h"
#include "catalogue/build.h"
#include "catalogue/product.h"
#include "catalogue/release.h"
#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "sources/curl_downloader.h"
#include "sources/file_fetcher.h"
#include "system/fileops.h"
#include "system/opsys.h"
#include "updates/self_upgrade.h"

BuildManager::Visitor::~Visitor() {}

void BuildManager::Visitor::leaveRelease(boost::shared_ptr<Release>) {}

namespace {

// Whether a failed fetch of a catalogue file means that the source does not
// hold it: a server's "not found", or a local file that does not exist.
bool catalogue_absent(FileFetcher* fetcher, const std::string& name, const error& failure) {
    // A file the source's signed index lists is there to be read: its
    // absence is withholding, and an older name must not stand in for it.
    if (FileFetcher::listedFileFailed(failure)) return false;
    if (const http_error* http = dynamic_cast<const http_error*>(&failure))
        return http->code == 404 || http->code == 410;
    if (fetcher->getSources().empty()) return false;
    const std::string& source = fetcher->getSources().front();
    return !source.empty() && source[0] == '/' && !fileops::is_file(source + name);
}

} // namespace

BuildManager::BuildManager(FileFetcher* fetcher, const std::string& root_file_name) {
    Log(3) << "BuildManager::BuildManager: source_filename=" << root_file_name << "\n";

    std::vector<std::string> candidates;
    if (!root_file_name.empty()) {
        candidates.push_back(root_file_name);
    } else {
        candidates.push_back("products.inf3");
        candidates.push_back("versions.inf3");
    }

    std::string failures;
    std::string tried;
    std::string fetched;
    bool found = false;
    for (const std::string& candidate : candidates) {
        try {
            fetched = fetcher->getFile(candidate, "", FileFetcher::catalogue_max_size);
            found = true;
            break;
        } catch (const error& e) {
            tried += (tried.empty() ? "" : " or ") + candidate;
            failures += "Can't process " + candidate + ": " + e.message() + "\n";
            // Only a file that is not there makes the next name worth a try:
            // a file that is there but refused (damaged, altered, unreadable)
            // is the failure to tell.
            if (!catalogue_absent(fetcher, candidate, e)) break;
        }
    }
    if (!found)
        throw error(class_repository, rep_none, sys_stable, supp_maybe)
            << Messages::get("err_read_prodsinfo") << tried << ":\n" << failures;

    try {
        try {
            load(fetcher, fetched);
        } catch (const tinybind::err& e) {
            throw error(class_repository, rep_none, sys_stable, supp_maybe)
                << "Can't parse " << fetched << ": " << e.text;
        }
    } catch (...) {
        // No manager comes of a failed construction, and nothing else holds
        // the releases read so far: their builds let go of them.
        for (const boost::shared_ptr<Release>& release : releases) unlinkBuilds(*release);
        throw;
    }
}

BuildManager::~BuildManager() {
    for (const boost::shared_ptr<Release>& release : releases) unlinkBuilds(*release);
    for (const boost::shared_ptr<Release>& release : dropped) unlinkBuilds(*release);
}

void unlinkBuilds(Release& release) {
    for (const boost::shared_ptr<Build>& build : release.builds) build->parent.reset();
    release.builds.clear();
}

void BuildManager::load(FileFetcher* fetcher, const std::string& fetched) {
    source_dir = fetcher->getSources().front() + fetcher->getSubdirs();
    tinybind::Document document(fetched);
    tinybind::Element root(document.root(""));

    std::vector<CatalogueEntry> products;
    std::vector<CatalogueEntry> addon_entries;
    const std::string& kind = root->ValueStr();
    if (kind == "vendors") {
        SelfUpgrade::check_required_VC_version(root);
        products = parseProductsList(document, addon_entries);
    } else if (kind == "product") {
        SelfUpgrade::check_required_VC_version(root);
        CatalogueEntry entry;
        entry.id = tinybind::getAttribute(root, "id");
        entry.name = tinybind::getAttribute(root, "name");
        entry.reference = fileops::file_part(fetched);
        products.push_back(entry);
    } else if (kind == "build") {
        loadBuildFile(fetched);
    } else {
        throw error(class_repository, rep_none, sys_stable, supp_need) << "Unsupported config file";
    }

    for (const CatalogueEntry& entry : products) parseProduct(entry, fetcher->getFile(entry.reference, "", FileFetcher::catalogue_max_size));
    for (const CatalogueEntry& entry : addon_entries) parseAddon(entry, fetcher->getFile(entry.reference, "", FileFetcher::catalogue_max_size));
}

void BuildManager::accept(Visitor& visitor) const {
    // A visitor may drop releases while it walks; the end is read anew on
    // every step.
    for (size_t i = 0; i < releases.size(); ++i) {
        const boost::shared_ptr<Release> release = releases[i];
        visitor.visitRelease(release);
        for (const boost::shared_ptr<Build>& build : release->builds) visitor.visitBuild(build.get());
        visitor.leaveRelease(release);
    }
    for (const boost::shared_ptr<Addon>& addon : addons) visitor.visitAddon(addon.get());
}

void BuildManager::calculateReleasesStatus(Repository* repository) {
    for (const boost::shared_ptr<Release>& release : releases) release->calculate_status(*repository);
}

namespace {

// Collects the releases of products that conflict with an installed
// product. Only the first release of each product does the work.
class to_remove : public BuildManager::Visitor {
public:
    explicit to_remove(BuildManager* manager) : manager(manager) {}

    void visitRelease(boost::shared_ptr<Release> r) override {
        const std::string& product_id = r->prod()->id;
        if (!seen_products.insert(product_id).second) return;
        const std::string installed = manager->getInstalledVersion(product_id);
        if (installed.empty()) return;
        for (const boost::shared_ptr<Release>& o : manager->releases) {
            if (o->prod()->id == product_id) continue;
            if ((r->is_incompatible_with(*o) || o->is_incompatible_with(*r)) && drop.find(o) == drop.end()) {
                Log(3) << "DEBUG: drop " << o->id << " because version " << installed << " of conflicting product '"
                       << product_id << "' is allready installed." << "\n";
                drop.insert(o);
            }
        }
    }
    void visitAddon(const Addon*) override {}
    void visitBuild(const Build*) override {}

    // Keep: the release is not to be dropped.
    bool operator()(const boost::shared_ptr<Release>& release) const { return drop.find(release) == drop.end(); }

private:
    BuildManager* manager;  // not owned
    std::set<boost::shared_ptr<Release>> drop;
    std::set<std::string> seen_products;
};

} // namespace

void BuildManager::removeNotActualReleases() {
    Log(3) << "DEBUG: Removing not actual releases..." << "\n";
    auto drop = [this](std::vector<boost::shared_ptr<Release>>::iterator from) {
        dropped.insert(dropped.end(), from, releases.end());
        releases.erase(from, releases.end());
    };
    drop(std::stable_partition(releases.begin(), releases.end(),
                               [](const boost::shared_ptr<Release>& r) { return r->is_actual(); }));
    to_remove conflicts(this);
    accept(conflicts);
    drop(std::stable_partition(releases.begin(), releases.end(), conflicts));
    Log(3) << "DEBUG: Removing not actual releases: done" << "\n";
}

void BuildManager::removeRelease(const boost::weak_ptr<Release>& release) {
    // A release nobody holds any more cannot be in the list.
    const boost::shared_ptr<Release> target = release.lock();
    if (!target) return;
    const auto it = std::find(releases.begin(), releases.end(), target);
    if (it == releases.end()) return;
    dropped.push_back(*it);
    releases.erase(it);
}

void BuildManager::selectRelease(const std::string& product_id, const std::string& release_id) {
    bool no_product = true;
    bool no_release = true;
    for (const boost::shared_ptr<Release>& r : releases) {
        if (!product_id.empty() && r->prod()->id != product_id) continue;
        no_product = false;
        if (r->id == release_id) {
            r->selected = true;
            no_release = false;
        } else {
            r->selected = false;
        }
    }
    if (no_product) {
        // A product whose releases were all set aside as not for this
        // system exists: it is named as a product of other systems.
        bool elsewhere = false;
        for (const boost::shared_ptr<Release>& r : dropped) {
            if (r->prod()->id != product_id) continue;
            if (countCompatibleBuilds(r->builds.begin(), r->builds.end(), Opsys()) > 0) {
                elsewhere = false;
                break;
            }
            elsewhere = true;
        }
        if (elsewhere) {
            std::ostringstream os;
            os << Opsys();
            throw error(class_user, rep_none, sys_stable, supp_maybe)
                << (message_format("err_product_not_for_os") % product_id % os.str()).str();
        }
        throw error(class_user, rep_none, sys_stable, supp_maybe) << "There is no product with ID " << product_id;
    }
    if (no_release)
        throw error(class_user, rep_none, sys_stable, supp_maybe)
            << "There is no release with ID " << release_id << " in " << product_id;
}

void BuildManager::deselectAll() {
    for (const boost::shared_ptr<Release>& r : releases) r->selected = false;
}

void BuildManager::deselectProduct(const std::string& product_id) {
    for (const boost::shared_ptr<Release>& r : releases)
        if (r->prod()->id == product_id) r->selected = false;
}

bool BuildManager::isProductSelected(const std::string& product_id) const {
    for (const boost::shared_ptr<Release>& r : releases)
        if (r->prod()->id == product_id && r->selected) return true;
    return false;
}

std::vector<std::string> BuildManager::getSelectedReleaseIds() const {
    std::vector<std::string> ids;
    for (const boost::shared_ptr<Release>& r : releases)
        if (r->selected) ids.push_back(r->id);
    return ids;
}

boost::shared_ptr<Release> BuildManager::findRelease(const std::string& release_id) const {
    for (const boost::shared_ptr<Release>& r : releases)
        if (r->id == release_id) return r;
    return boost::shared_ptr<Release>();
}

boost::shared_ptr<Product> BuildManager::findProduct(const std::string& product_id) const {
    for (const boost::shared_ptr<Release>& r : releases)
        if (r->prod()->id == product_id) return r->prod();
    return boost::shared_ptr<Product>();
}

std::string BuildManager::getInstalledVersion(const std::string& product_id) const {
    for (const boost::shared_ptr<Release>& r : releases)
        if (r->prod()->id == product_id && r->is_actual() && !r->installed_version().empty())
            return r->installed_version();
    return std::string();
}

std::string BuildManager::getInstalledReleaseId(const std::string& product_id) const {
    for (const boost::shared_ptr<Release>& r : releases)
        if (r->prod()->id == product_id && r->is_installed()) return r->id;
    return std::string();
}

std::string BuildManager::getInstalledReleaseVersion(const std::string& product_id) const {
    // The installed release itself: looking its id up again could meet a
    // release of another product that has the same id.
    for (const boost::shared_ptr<Release>& r : releases)
        if (r->prod()->id == product_id && r->is_installed()) return r->version.version;
    return std::string();
}

std::string BuildManager::getLatestReleaseId(const std::string& product_id) const {
    Version best("0");
    std::string result;
    for (const boost::shared_ptr<Release>& r : releases) {
        if (r->prod()->id != product_id) continue;
        if (r->version > best) {
            result = r->id;
            best = r->version;
        }
    }
    return result;
}
