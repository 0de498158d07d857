/*
 * Turns the stages of single packages into a state and a percentage per release. Packages are
 * first registered under a release; later stage reports, including those arriving through the
 * repository's download hook, overwrite the stored stage, and get_progress sums them up on
 * request. The class-wide mutex guards both the set of living objects and the package map, while
 * the started flag is atomic and is set without it.
 */
#include "catalogue/products_progress.h"

#include "catalogue/release.h"
#include "common/error.h"
#include "common/log.h"
#include "packages/repository.h"

namespace {

// Records a package file the repository fetched as downloaded.
void package_downloaded(const std::string& package) {
    if (ProductsProgress* progress = ProductsProgress::get_instance())
        progress->set_progress(ProductsProgress::stage_downloaded, package);
}

} // namespace

std::set<ProductsProgress*> ProductsProgress::_instance;
boost::mutex ProductsProgress::mutex;

ProductsProgress::ProductsProgress() : started(false) {
    boost::mutex::scoped_lock lock(mutex);
    _instance.insert(this);
    // The hook is a plain function without an object, so package_downloaded looks the living
    // object up at each call and does nothing when there is none.
    Repository::downloadedHook = &package_downloaded;
    Log(3) << "ProductsProgress::ProductsProgress(): _instance=" << static_cast<const void*>(this) << std::endl;
}

ProductsProgress::~ProductsProgress() {
    boost::mutex::scoped_lock lock(mutex);
    std::set<ProductsProgress*>::iterator at = _instance.find(this);
    if (at == _instance.end()) {
        // Cannot happen for an object made by its constructor; a destructor
        // must not throw, so the internal error is reported in the log.
        Log(0) << internal_error("ProductsProgress", 22).message();
        return;
    }
    _instance.erase(at);
    // The hook is shared by the living objects, so it is removed when the last one goes.
    if (_instance.empty()) Repository::downloadedHook = nullptr;
    Log(3) << "ProductsProgress::~ProductsProgress(): this=" << static_cast<const void*>(this) << std::endl;
}

ProductsProgress* ProductsProgress::get_instance() {
    boost::mutex::scoped_lock lock(mutex);
    if (_instance.empty()) return nullptr;
    if (_instance.size() > 1) throw internal_error("ProductsProgress", 30);
    return *_instance.begin();
}

void ProductsProgress::add_product_package(const boost::shared_ptr<Release>& release, const std::string& package) {
    Log(3) << "ProductsProgress::add_product_package: '" << release->name << "': " << package << std::endl;
    boost::mutex::scoped_lock lock(mutex);
    // Creates the entry or reuses the one already there, so registering a package again puts its
    // stage back to 0 and may move it to another release.
    package_progress_t& entry = packages[package];
    entry.release = release;
    entry.stage = stage_registered;
}

void ProductsProgress::set_progress(int stage, const std::string& package) {
    Log(3) << "ProductsProgress::set_progress: " << package << " stage " << stage << std::endl;
    boost::mutex::scoped_lock lock(mutex);
    std::map<std::string, package_progress_t>::iterator at = packages.find(package);
    if (at != packages.end()) at->second.stage = stage;
}

void ProductsProgress::set_started() {
    started = true;
}

void ProductsProgress::get_progress(std::vector<release_progress_t>& rows) {
    boost::mutex::scoped_lock lock(mutex);
    std::map<Release*, bool> failed;
    std::map<Release*, int> total;
    std::map<Release*, int> done;
    std::map<Release*, boost::shared_ptr<Release>> handles;
    for (const std::pair<const std::string, package_progress_t>& entry : packages) {
        Release* release = entry.second.release.get();
        handles.emplace(release, entry.second.release);
        failed.emplace(release, false);
        // A package is worth 3 points, the value of stage_installed. With one package installed
        // and one downloaded, a release has 3 + 1 of 6 points, which gives 66 %.
        total[release] += 3;
        // A failed package adds nothing to done but still counts in total: one failed and one
        // installed package make a failed row at 3 of 6, or 50 %.
        if (entry.second.stage == stage_failed)
            failed[release] = true;
        else
            done[release] += entry.second.stage;
    }
    // Each registered package leaves an entry in failed, so an empty map means nothing is
    // registered; the caller's rows stay untouched.
    if (failed.empty()) {
        Log(3) << "ProductsProgress::get_progress: no data for now \n";
        return;
    }

    for (const std::pair<Release* const, bool>& entry : failed) {
        Release* release = entry.first;
        release_progress_t* row = nullptr;
        // Rows are matched by the release's address, so a caller can pass the same vector again
        // and have its rows refreshed in place.
        for (release_progress_t& r : rows)
            if (r.release.get() == release) {
                row = &r;
                break;
            }
        if (!row) {
            rows.push_back(release_progress_t{handles[release], state_waiting, 0});
            row = &rows.back();
        }
        // A release whose packages all failed has no entry in done, hence find with a default of
        // 0.
        const std::map<Release*, int>::const_iterator d = done.find(release);
        const int done_count = d == done.end() ? 0 : d->second;
        if (entry.second)
            row->state = state_failed;
        else if (done_count == 0)
            row->state = started ? state_started : state_waiting;
        else
            row->state = state_in_progress;

        if (done_count < 0) {
            Log(1) << "WARNING: Internal error in ProductsProgress::get_progress(): "
                   << "num_done[rel]=" << done_count << " - percent is negative, droped\n";
            row->percent = 0;
        } else {
            long long percent = static_cast<long long>(done_count) * 100 / total[release];
            if (percent > 100) {
                Log(3) << "DEBUG: ProductsProgress::get_progress(): percents too big- " << percent
                       << ", strip to 100\n";
                percent = 100;
            }
            row->percent = static_cast<int>(percent);
        }
    }
}
