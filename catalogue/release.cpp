/*
 * Works out how one catalogue release relates to the running system and answers questions about
 * it. calculate_status must run first: it finds the installed version, decides whether the release
 * is actual and, if so, whether choosing it means install, upgrade or nothing new. is_installed,
 * is_actual and install_state throw before that, as do the setters that record component findings,
 * since they ask is_installed. Those findings then decide between "update" and "up2date". The
 * functions at the end pick the build for a system.
 */
#include "catalogue/release.h"

#include <algorithm>

#include "catalogue/placeholders.h"
#include "catalogue/product.h"
#include "common/error.h"
#include "common/log.h"
#include "packages/interned_string.h"
#include "packages/package.h"
#include "packages/repository.h"
#include "sources/source_sys_std.h"
#include "system/opsys.h"

Release::Release(const boost::shared_ptr<Product>& product_, const std::string& id_, const std::string& name_,
                 const std::string& version_, const std::string& upgrade_allowed_from_)
    : id(id_),
      name(name_),
      version(version_),
      upgrade_allowed_from(upgrade_allowed_from_),
      selected(false),
      product(product_),
      actualState(actual_not_calculated),
      installState(state_not_calculated),
      componentUpdatesAvailable(false),
      microUpdatesAvailable(false) {}

namespace {

// A version as the rpm order ranks it: a missing epoch is epoch 0, so an
// installed package recorded with "0:" meets a release written without an
// epoch as an equal.
Version ranked(const Version& v) {
    Version copy(v);
    if (!copy.hasEpoch) {
        copy.epoch = 0;
        copy.hasEpoch = true;
    }
    return copy;
}

// Negative when a is older than b, 0 when they rank equal, as "0:1.2" and "1.2" do.
int rank(const Version& a, const Version& b) {
    const Version one = ranked(a), two = ranked(b);
    return one.compare(&two);
}

} // namespace

// The first key package found installed decides, in section order; later ones are not consulted
// even if their versions differ.
std::string Release::calculate_current_release(Repository& repository) const {
    for (const std::vector<std::string>& section : product->keypackages()) {
        for (const std::string& package_name : section) {
            if (Package* installed = repository.getInstalledPackage(InternedString(package_name)))
                return installed->getVersion()->getVersionString();
        }
    }
    // Systems whose products are installed without a package manager keep
    // the version in the product's own version file.
    Opsys os;
    if (os->name == "MacOS" || os->name == "FreeBSD" || os->name == "Windows-server")
        return SourceSysStd::getProductVersion(product->id, os->name);
    return std::string();
}

// An installed version must lie between upgrade_allowed_from and the release's own version, both
// ends included. For release 2.0 with upgrades from 1.5, an installed 3.0 or 1.0 makes the release
// not actual, while 1.5 and 2.0 pass on to the build check. With nothing installed, the build
// check alone decides.
void Release::calculate_status(Repository& repository) {
    installedVersion = calculate_current_release(repository);
    if (!installedVersion.empty()) {
        const Version installed(installedVersion);
        if (rank(version, installed) < 0) {
            Log(3) << "Release " << id << " too old: " << installedVersion << " is installed." << std::endl;
            actualState = actual_no;
            return;
        }
        if (rank(installed, upgrade_allowed_from) < 0) {
            Log(2) << "Release " << id << " not fit because too new: "
                   << "upgrade are allowed only begins from " << upgrade_allowed_from << " version" << std::endl;
            actualState = actual_no;
            return;
        }
    }
    if (countCompatibleBuilds(builds.begin(), builds.end(), Opsys()) < 1) {
        Log(2) << "Release " << id << " contains no any build for this OS" << std::endl;
        actualState = actual_no;
        return;
    }
    Log(2) << "Release " << id << " is actual" << std::endl;
    // Must be set before the is_installed() call below, which throws while the state is still
    // actual_not_calculated.
    actualState = actual_yes;

    if (installedVersion.empty()) {
        Log(2) << "Release " << id << " no previously installed" << std::endl;
        installState = state_install;
    } else if (is_installed()) {
        Log(2) << "Release " << id << " is currently installed" << std::endl;
        installState = state_installed;
    } else {
        // A newer installed version was turned away above and an equal one was caught just before,
        // so what remains is older than the release.
        installState = state_upgrade;
    }
}

void Release::check_calculated() const {
    if (actualState == actual_not_calculated)
        throw error(class_internal, rep_none, sys_stable, supp_need)
            << "release " << name << " installation state not checked yet";
}

bool Release::is_installed() const {
    check_calculated();
    return !installedVersion.empty() && rank(Version(installedVersion), version) == 0;
}

bool Release::is_actual() const {
    check_calculated();
    return actualState == actual_yes;
}

// Has a meaning for actual releases alone; for others it raises an internal error, so callers ask
// is_actual first.
int Release::install_state() const {
    if (!is_actual()) throw QV_INTERNAL_ERROR();
    return installState;
}

namespace {

// Builds the error and returns it, leaving the throw to the caller, so that both switches below
// share one text.
error mode_error(const std::string& name, int state) {
    error e(class_internal, rep_none, sys_stable, supp_need);
    if (state == Release::state_not_calculated)
        e << "release " << name << ": update mode is not calculated.";
    else
        e << "release " << name << ": update mode have invalid value: " << state;
    return e;
}

} // namespace

// Reads installState directly, without check_calculated; a state that was never set reaches the
// default branch and throws there.
std::string Release::update_mode() const {
    switch (installState) {
    case state_install: return "install";
    case state_upgrade: return "upgrade";
    case state_installed: return componentUpdatesAvailable || microUpdatesAvailable ? "update" : "up2date";
    default: throw mode_error(name, installState);
    }
}

// Differs from update_mode in one case: an older installed version gives "update" here, not
// "upgrade".
std::string Release::get_update_mode() const {
    switch (installState) {
    case state_install: return "install";
    case state_upgrade: return "update";
    case state_installed: return componentUpdatesAvailable || microUpdatesAvailable ? "update" : "up2date";
    default: throw mode_error(name, installState);
    }
}

// Component updates outrank micro-updates: with both flags set the answer is 2.
int Release::update_grade() const {
    if (componentUpdatesAvailable) return 2;
    if (microUpdatesAvailable) return 1;
    return 0;
}

std::string Release::details_url() const {
    // Expands a copy, so the stored address keeps its placeholders and a later call picks up the
    // locale of that moment.
    std::string url = detailsUrl;
    expandGlobalPlaceholders(url);
    return url;
}

void Release::add_installed_component(const std::string& component_name) {
    // A check made again (the builds loaded once more) names each once.
    if (is_installed() &&
        std::find(installedComponents.begin(), installedComponents.end(), component_name) == installedComponents.end())
        installedComponents.push_back(component_name);
}

void Release::set_update_available() {
    // Both conditions count. A release whose version equals the installed one passes
    // is_installed() even when it has no build for this system, but calculate_status then returns
    // before setting installState.
    if (is_installed() && installState == state_installed) componentUpdatesAvailable = true;
}

void Release::set_microupdate_available() {
    if (is_installed() && installState == state_installed) microUpdatesAvailable = true;
}

// Looks at this product's list alone, so the answer can change when the two releases are swapped.
bool Release::is_incompatible_with(const Release& other) const {
    const std::vector<std::string>& ids = product->incompatible_with;
    return std::find(ids.begin(), ids.end(), other.prod()->id) != ids.end();
}

boost::shared_ptr<Build> SelectBestBuild(const Release& release, const Opsys& os) {
    Log(3) << "Select best build of " << release.id << " for current OS" << std::endl;
    boost::shared_ptr<Build> best = release.builds.getBestBuild(os);
    if (best)
        Log(2) << "The SelectBestBuild function has selected the build " << best->config << " for installation."
               << std::endl;
    return best;
}

// False both when no build fits and when the best one is deprecated; another build that is not
// deprecated is not looked for.
bool IsBestBuildNotDeprecated(const Release& release, const Opsys& os) {
    boost::shared_ptr<Build> best = SelectBestBuild(release, os);
    return best && !best->deprecated;
}
