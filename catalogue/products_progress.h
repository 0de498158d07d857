#ifndef QV_CATALOGUE_PRODUCTS_PROGRESS_H
#define QV_CATALOGUE_PRODUCTS_PROGRESS_H

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

class Release;

// How far the installation of each product release has come, for the web
// interface's progress display. The installation back-end makes the one
// object and destroys it; everyone else reaches it through get_instance.
//
// Lock order: the class mutex is taken before the logger's, never after.
class ProductsProgress {
public:
    enum stage_t { stage_registered = 0, stage_downloaded = 1, stage_unpacked = 2, stage_installed = 3, stage_failed = -10000 };
    enum state_t { state_waiting = 0, state_started = 1, state_in_progress = 2, state_failed = -10000 };

    struct package_progress_t {
        boost::shared_ptr<Release> release;
        int stage;
    };

    struct release_progress_t {
        boost::shared_ptr<Release> release;
        int state;
        int percent;
    };

    ProductsProgress();
    ~ProductsProgress();
    ProductsProgress(const ProductsProgress&) = delete;
    ProductsProgress& operator=(const ProductsProgress&) = delete;

    // The living object, or null when there is none; two living objects are
    // an internal error.
    static ProductsProgress* get_instance();

    // Registers the package under the release at stage 0, replacing an
    // earlier registration. The release must not be null.
    void add_product_package(const boost::shared_ptr<Release>& release, const std::string& package);
    // Stores the stage of a registered package; others are left alone.
    void set_progress(int stage, const std::string& package);
    void set_started();
    // One row per registered release, updated in place or appended. A
    // release whose every package failed (a run of the last steps alone
    // whose patch failed) is a failed row at 0 %.
    void get_progress(std::vector<release_progress_t>& rows);

private:
    std::atomic<bool> started;
    std::map<std::string, package_progress_t> packages;

    static std::set<ProductsProgress*> _instance;
    static boost::mutex mutex;
};

#endif
