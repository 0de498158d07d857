// The install state of the components: VcComponent::checkInstalled and the
// visitor that runs it over the tree.

#include <string>

#include "catalogue/build.h"
#include "catalogue/release.h"
#include "common/checked_pointer"
#include "common/log.h"
#include "components/component_manager.h"
#include "components/system_specific_configurator.h"
#include "components/vc_component.h"
#include "messages/messages.h"
#include "packages/interned_string.h"
#include "packages/package.h"
#include "packages/repository.h"
#include "packages/version.h"
#include "system/fileops.h"
#include "system/progress.h"

namespace {

const char* word(bool value) {
    return value ? "true" : "false";
}

} // namespace

// Keeps the highest version seen so far as text. The text is parsed back into a Version for each
// comparison, so the order is that of Version and not of the characters; an empty text takes
// whatever comes first, and an equal version changes nothing.
void VcComponent::recordVersion(std::string& recorded, const Package* package) const {
    const Version* version = package->getVersion();
    if (recorded.empty() || *version > Version(recorded)) recorded = version->toString();
}

// Works in two stages that share the same flags and maxima: the key package sections first, then
// the build's own packages where the sections leave that open. The status is chosen from the flags
// only at the end. A component already in status_error returns before anything is reset, so it
// keeps its old times.
void VcComponent::checkInstalled(Repository* repository_, SystemSpecificConfigurator* configurator) {
    const checked_pointer<Repository> repository(repository_);
    const std::string fullName = getFullName();
    Log(3) << "Check installation state for component " << fullName << ":" << std::endl;
    if (status == status_error) return;

    inst_time = 0;
    avbl_time = 0;
    bool installed_latest = false;
    bool available = false;
    bool comp_any = false;
    std::int32_t instTime = 0;
    std::int32_t avblTime = 0;
    const bool freebsdBuild = build->os_vendor == "FreeBSD";

    // The sections are alternatives. installed_latest starts again at true for each one, and the
    // first section that leaves it true ends the loop, while available and comp_any add up over
    // the sections read. If the first section lacks a package and the second is installed and
    // current, the result is true and a third is not looked at.
    for (const keypackage_section_t& section : keypackages) {
        if (installed_latest) break;
        installed_latest = true;
        bool sectionInstalled = true;
        bool sectionAvailable = true;

        {
            Log log(3);
            log << "test negative keypackages set: ";
            for (const std::string& n : section.negative) log << " '" << n << "'";
            log << std::endl;
        }
        // An installed package from the negative set means the section does not count as
        // installed, but sectionAvailable stays true. The positive names are therefore still
        // searched, and the section can still make the component available.
        for (const std::string& n : section.negative) {
            if (!sectionInstalled) break;
            const std::string key = fileops::file_part(n);
            if (const Package* ins = repository->getInstalledPackage(InternedString(key))) {
                Log(3) << "In system installed " << *ins << std::endl;
                sectionInstalled = false;
                installed_latest = false;
            } else {
                Log(3) << "Package " << key << " is not installed" << std::endl;
            }
        }

        {
            Log log(3);
            log << "test positive keypackages set: ";
            for (const std::string& n : section.positive) log << " '" << n << "'";
            log << std::endl;
        }
        bool ranThrough = true;
        for (const std::string& n : section.positive) {
            // Once the section is neither installed nor available, no later name can change that,
            // so the remaining names are not looked up and add nothing to the times and versions.
            if (!sectionInstalled && !sectionAvailable) {
                ranThrough = false;
                break;
            }
            // The installed lookup takes just the file part of the name; findPackage below gets
            // the name whole.
            const std::string key = fileops::file_part(n);
            const Package* ins = repository->getInstalledPackage(InternedString(key));
            if (ins) {
                Log(3) << "In system installed " << *ins << std::endl;
            } else {
                Log(3) << "Package " << key << " is not installed" << std::endl;
                sectionInstalled = false;
                installed_latest = false;
            }
            // A FreeBSD package name without its port origin is only checked
            // for installation.
            if (n.find('/') == std::string::npos && configurator && freebsdBuild) continue;

            const Package* av = findPackage(n, *repository, configurator);
            if (av)
                Log(3) << "Following package is available: " << *av << std::endl;
            else
                Log(3) << "New version of package " << n << " is not available." << std::endl;
            if (ins && ins->getBuildTime() > instTime) instTime = ins->getBuildTime();
            if (av && av->getBuildTime() > avblTime) avblTime = av->getBuildTime();
            if (ins) recordVersion(inst_ver, ins);
            if (av) recordVersion(avail_ver, av);
            // An outdated package clears installed_latest but not sectionInstalled. With 1.2
            // installed and 1.3 available, comp_any can still become true, which leads to
            // status_upgrade below unless a later section turns out current.
            if (ins && av && *ins->getVersion() < *av->getVersion()) installed_latest = false;
            // An installed package that findPackage does not find leaves the section available;
            // only a name found in neither place rules it out.
            if (!ins && !av) sectionAvailable = false;
        }
        if (ranThrough) {
            if (sectionInstalled) comp_any = true;
            if (sectionAvailable) available = true;
        }
    }

    Log(3) << "by keypackages:" << " available=" << word(available) << ", installed_latest=" << word(installed_latest)
           << ", comp_any=" << word(comp_any) << ", avbl_time=" << avblTime << ", inst_ver=" << inst_ver
           << ", avail_ver=" << avail_ver << std::endl;

    // The build's packages are compared when there are no sections to judge by, or when the
    // sections report everything available and current; in other cases the sections have settled
    // the matter. A missing or older package then takes installed_latest back. With both lists
    // empty the flag stays true and the component ends as status_up2date.
    if (keypackages.empty() || (available && installed_latest)) {
        Log(3) << "Iterate for build packages..." << std::endl;
        installed_latest = true;
        if (!packages.empty()) available = true;
        for (const Package* b : packages) {
            recordVersion(avail_ver, b);
            const std::string key = fileops::file_part(b->getName().c_str());
            const Package* ins = repository->getInstalledPackage(InternedString(key));
            if (ins) {
                recordVersion(inst_ver, ins);
                if (ins->getBuildTime() > instTime) instTime = ins->getBuildTime();
                // One installed build package is enough here, whereas a section needs all its
                // positive names installed. With two build packages, one current and one missing,
                // comp_any is true and installed_latest false, which gives status_upgrade.
                comp_any = true;
                Log(3) << "Compare system " << *ins << "\n    with build " << *b << std::endl;
                if (*ins->getVersion() < *b->getVersion()) installed_latest = false;
                Log(3) << "  currently installed_latest=" << word(installed_latest) << std::endl;
            } else {
                Log(3) << "Package " << key << " is not installed" << std::endl;
                installed_latest = false;
            }
        }
    }

    // Runs outside the block above because the available time must take in the build's packages
    // even when their versions were not compared.
    for (const Package* b : packages)
        if (b->getBuildTime() > avblTime) avblTime = b->getBuildTime();

    Log(3) << "VcComponent: after build packages: inst_time=" << instTime << ", avbl_time=" << avblTime
           << ", inst_ver=" << inst_ver << ", avail_ver=" << avail_ver << std::endl;
    Log(3) << "finally check installed: installed_latest=" << word(installed_latest)
           << ", available=" << word(available) << ", comp_any=" << word(comp_any) << std::endl;

    // The order of the tests decides: a current component wins over a partly installed one, and
    // that over one that is merely available. If none of the three flags is set, status_error
    // remains, and a later call returns at its early test while the status stays so.
    int state = status_error;
    if (installed_latest)
        state = status_up2date;
    else if (comp_any)
        state = status_upgrade;
    else if (available)
        state = status_install;
    status = state;
    // Both times were set to 0 at the start, so an error leaves both at 0 and a component yet to
    // be installed keeps an installed time of 0.
    if (state != status_error) avbl_time = avblTime;
    if (state == status_upgrade || state == status_up2date) inst_time = instTime;

    Log(3) << "Component " << fullName << ": mode=" << state << std::endl;
    Log(1) << "Component " << fullName << ": mode " << getStatusName() << ", "
           << " installed=" << inst_time << ", "
           << " available=" << avbl_time << std::endl;

    // The release hears only of upgrades and new installs; a build without a release is passed
    // over.
    const boost::shared_ptr<Release> release = build->getRelease();
    if (state == status_upgrade) {
        if (release) release->set_update_available();
    } else if (state == status_install && release) {
        release->add_installed_component(name);
    }
}

// ------------------------------------------------------------- the visitor

ComponentManager::CheckInstalled::CheckInstalled(Repository* repository_, SystemSpecificConfigurator* configurator_)
    : repository(repository_), configurator(configurator_) {
    const std::string text = Messages::get("checking_comps_status");
    Progress().step("checking_comps_status", text);
    Log(0) << text << std::endl;
}

ComponentManager::CheckInstalled::~CheckInstalled() {}

// The result is stored in the component itself, so this walk has to run before isAllInstalled can
// answer from the statuses.
void ComponentManager::CheckInstalled::visit(VcComponent* component) {
    component->checkInstalled(repository, configurator);
}
