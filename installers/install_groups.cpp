// Installation of a package list in groups: each group holds a package that
// is not installed yet together with whatever it needs that is not
// installed either, so every group can be installed on its own on top of
// the groups before it.

#include <algorithm>
#include <cassert>
#include <vector>

#include "catalogue/products_progress.h"
#include "common/log.h"
#include "installers/installer.h"
#include "messages/messages.h"
#include "packages/package.h"
#include "packages/pkg_manager.h"
#include "packages/version.h"
#include "system/opsys.h"
#include "system/options.h"
#include "system/progress.h"

namespace {

const int progress_stage_inst = 4;
const int product_stage_installed = 3;
const int resolve_attempts = 100;

bool isRequirer(const Package* p) { return p->getType() == 'd' && p->getRequire(0) != nullptr; }

bool contains(const cpkgs_t& list, const Package* p) { return std::find(list.begin(), list.end(), p) != list.end(); }

// The first package of the list other than `p` with its name and an equal
// version that is not installed.
const Package* findTwin(const Package* p, const cpkgs_t& list) {
    for (const Package* q : list) {
        if (q == p || q->getType() == 's' || q->getName() != p->getName()) continue;
        if (*q->getVersion() == *p->getVersion()) return q;
    }
    return nullptr;
}

bool hasUninstalled(const cpkgs_t& list) {
    for (const Package* p : list)
        if (p->getType() != 's') return true;
    return false;
}

std::vector<Package*> copyRange(PackageRange range) { return std::vector<Package*>(range.begin(), range.end()); }

} // namespace

void Installer::installPackages(cpkgs_t& packages, bool systemOnly) {
    Log(2) << "Create tiny repository only with resolved list and system packages" << "\n";
    Repository tiny;
    for (const Package* p : resolvedList)
        if (!isRequirer(p)) tiny.addPackage(const_cast<Package*>(p), p->getSource());
    for (Package* p : repository->pkgList.get())
        if (p->getType() == 's') tiny.addPackage(p, p->getSource());
    tiny.resolveRequires();

    {
        Log log(3);
        log << "Installer::installPackages: tiny repository following: \n";
        log << "Number of packages: " << tiny.pkgList.size() << "\n";
        for (const Package* p : tiny.pkgList.get())
            log << "  " << static_cast<char>(p->getType()) << " " << *p << "\n";
        log << "\n";
    }

    Log(3) << "installPackages: find non-system package to installation\n";
    cpkgs_t installList;
    for (const Package* p : packages) {
        if (p->getType() == 's' || isRequirer(p)) continue;
        if (systemOnly && p->getType() == 'b') continue;
        installList.push_back(p);
        Log(3) << "  add to installList " << *p << "\n";
    }

    Progress().stage(progress_stage_inst, static_cast<uint32_t>(installList.size()));
    ProductsProgress* productProgress = ProductsProgress::get_instance();

    cpkgs_t installGroup;
    while (hasUninstalled(installList)) {
        checkTermination();
        prepareInstallStep(installGroup, installList, tiny);
        try {
            installPackageGroup(installGroup);
        } catch (const error&) {
            if (productProgress)
                for (const Package* p : installGroup) productProgress->set_progress(product_stage_installed, p->getName().str());
            throw;
        }
        if (productProgress)
            for (const Package* p : installGroup) productProgress->set_progress(product_stage_installed, p->getName().str());
        updateSystemRepository(installGroup);
    }
}

void Installer::prepareInstallStep(cpkgs_t& installGroup, const cpkgs_t& installList, Repository& tiny) {
    installGroup.clear();
    bool groupReady = false;
    bool stepReady = false;

    auto first = std::find_if(installList.begin(), installList.end(),
                              [](const Package* p) { return p->getType() != 's'; });
    assert(first != installList.end() && "i != installList.end()");
    if (first == installList.end()) throw QV_INTERNAL_ERROR();
    installGroup.push_back(*first);
    Log(3) << "DEBUG: prepareInstallStep: add init package " << (*first)->getFileName() << "\n";

    PkgManager::Settings settings;
    settings.mode = 1;
    settings.upgradeSystemPackages = Options::instance().upgradeSystemPackages;
    const std::string arch = Opsys()->arch;

    auto pass = [&]() {
        for (std::size_t i = 0; i < installGroup.size(); ++i) {
            const Package* currPackage = installGroup[i];
            const Package* currPackage2 = findTwin(currPackage, installList);
            Log(3) << "DEBUG: prepareInstallStep: currPackage is " << currPackage->getFileName() << "\n";
            if (currPackage2)
                Log(3) << "DEBUG: prepareInstallStep: currPackage2 is " << currPackage2->getFileName() << "\n";

            cpkgs_t necessaryList;
            PkgManager resolver(tiny, necessaryList, settings);
            resolver.os_arch = arch;
            resolver.level = 5;
            resolver.addPreselectedPackages(installList);

            for (int attempt = 0;; ++attempt) {
                necessaryList.clear();
                resolver.resolvedDependencies.clear();
                try {
                    resolver.findRequiredFor(currPackage);
                    if (currPackage2) resolver.findRequiredFor(currPackage2);
                    break;
                } catch (const PkgManager::unhappy&) {
                    if (attempt == resolve_attempts - 1)
                        throw error(class_dependencies, rep_none, sys_stable, supp_need)
                            << Messages::get("err_prep_group");
                    Log(3) << "In prepareInstallGroup: resolver failed, will try again now" << "\n";
                }
            }

            {
                Log log(3);
                log << "DEBUG: prepareInstallStep: resolve results for package(s):" << "\n";
                for (const Package* p : necessaryList)
                    log << "DEBUG: (" << static_cast<char>(p->getType()) << ") " << p->getFileName() << "\n";
                log << "DEBUG: ----  end of resolving results ---- \n";
            }

            bool nonsystemFound = false;
            for (const Package* p : necessaryList)
                if (p != currPackage && p != currPackage2 && p->getType() != 's') nonsystemFound = true;

            if (!nonsystemFound) {
                Log(3) << "DEBUG: prepareInstallStep: there is no non-system packages in necessaryList,"
                       << " push only currPackage in installGroup, set groupReady flag" << "\n";
                installGroup.assign(1, currPackage);
                if (currPackage2) {
                    installGroup.push_back(currPackage2);
                    Log(3) << "DEBUG: prepareInstallStep: add currPackage2 " << *currPackage2 << " to installGroup\n";
                }
                groupReady = true;
                Log(3) << "DEBUG: prepareInstallStep: groupReady = true; ( installGroup.push_back(currPackage2) ) \n";
            } else {
                Log(3) << "DEBUG: prepareInstallStep: nonsystem_found = true;  (type != SYSTEM) \n";
                Log(3) << "DEBUG: prepareInstallStep: there is non-system packages in necessaryList,"
                       << " add all non-system packages to installGroup" << "\n";
                for (const Package* p : necessaryList) {
                    if (p->getType() == 's') continue;
                    if (!contains(installGroup, p)) {
                        installGroup.push_back(p);
                        Log(3) << "DEBUG: prepareInstallStep: add " << p->getFileName() << " to installGroup" << "\n";
                    } else {
                        Log(3) << "DEBUG: prepareInstallStep: " << *p << " is already in installGroup.\n";
                    }
                }
            }
        }
    };

    for (;;) {
        pass();
        if (groupReady) return;
        if (stepReady) {
            Log(3) << "DEBUG: prepareInstallStep: stepReady, set groupReady too" << "\n";
            return;
        }
        Log(3) << "DEBUG: prepareInstallStep: !groupReady && !stepready: "
               << "remove all except last from installGroup, set stepReady flag" << "\n";
        installGroup.erase(installGroup.begin(), installGroup.end() - 1);
        stepReady = true;
        Log(3) << "DEBUG: prepareInstallStep: now in installGroup only " << installGroup.back()->getFileName() << "\n";
    }
}

void Installer::updateSystemRepository(const cpkgs_t& group) {
    Log(3) << "DEBUG: Installer::updateSystemRepository() entry:" << "\n";
    for (const Package* p : group) {
        for (Package* q : copyRange(repository->getObsoletedBy(p))) {
            if (q->getType() != 's') continue;
            Log(3) << "DEBUG: The package " << *q
                   << " was removed from the system because it was replaced (obsoleted) with package " << *p << "\n";
            q->setType('z');
        }
    }
    for (const Package* p : group) {
        for (Package* q : copyRange(repository->findByName(p->getName()))) {
            if (q->getType() != 's' || !(*q->getVersion() < *p->getVersion())) continue;
            Log(3) << "DEBUG: The package " << *q << " was removed from the system because it was replaced with the newer package "
                   << *p << "\n";
            q->setType('z');
        }
    }
    for (const Package* p : group) {
        const_cast<Package*>(p)->setType('s');
        Log(3) << "DEBUG: The package " << *p << " is now installed in the system" << "\n";
    }
    repository->purgeMarkedPackages();
}
