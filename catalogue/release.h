#ifndef QV_CATALOGUE_RELEASE_H
#define QV_CATALOGUE_RELEASE_H

#include <map>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "catalogue/build.h"
#include "packages/version.h"

class Product;
class Repository;

// One version of a product that the catalogue offers, with its builds. Its
// status against the running system is calculated once the catalogue is
// read: the installed version of the product, whether the release is worth
// offering (actual), and for an actual release whether choosing it installs
// anew, upgrades, or finds it installed already.
class Release {
public:
    enum actual_state_t { actual_not_calculated = 0, actual_no = 1, actual_yes = 2 };
    enum install_state_t { state_not_calculated = 0, state_install = 1, state_upgrade = 2, state_installed = 4 };

    // Other products, and their versions, this release is best used with.
    std::multimap<std::string, std::string> best_with;
    std::string id;
    std::string name;
    Version version;
    Version upgrade_allowed_from;
    BuildList builds;
    bool selected;

    // Both version texts are parsed; a text Version refuses fails the
    // construction with its error.
    Release(const boost::shared_ptr<Product>& product, const std::string& id, const std::string& name,
            const std::string& version, const std::string& upgrade_allowed_from);

    const boost::shared_ptr<Product>& prod() const { return product; }
    // The name, or the id when the name is empty.
    const std::string& label() const { return name.empty() ? id : name; }
    const std::string& installed_version() const { return installedVersion; }
    const std::vector<std::string>& installed_components() const { return installedComponents; }
    // The address as the catalogue gives it, placeholders unexpanded.
    const std::string& raw_details_url() const { return detailsUrl; }
    void set_details_url(const std::string& url) { detailsUrl = url; }

    void add_build(const boost::shared_ptr<Build>& build) { builds.add(build); }

    // The installed version of the product ([epoch:]version), or "".
    std::string calculate_current_release(Repository& repository) const;
    void calculate_status(Repository& repository);

    bool is_installed() const;
    bool is_actual() const;
    int install_state() const;
    // "install", "upgrade", "up2date" or "update" (web interface).
    std::string update_mode() const;
    // "install", "update", "up2date" or "update" (releases report).
    std::string get_update_mode() const;
    // 2 component updates, 1 micro-updates, 0 neither.
    int update_grade() const;
    // The details address with its placeholders expanded.
    std::string details_url() const;

    // The component checks of an installed release record what they find.
    void add_installed_component(const std::string& component_name);
    void set_update_available();
    void set_microupdate_available();

    bool is_incompatible_with(const Release& other) const;

private:
    void check_calculated() const;

    boost::shared_ptr<Product> product;
    std::string detailsUrl;
    int actualState;
    int installState;
    std::string installedVersion;
    std::vector<std::string> installedComponents;
    bool componentUpdatesAvailable;
    bool microUpdatesAvailable;
};

// The release's best build for the system, or empty when none fits.
boost::shared_ptr<Build> SelectBestBuild(const Release& release, const Opsys& os);
bool IsBestBuildNotDeprecated(const Release& release, const Opsys& os);

#endif
