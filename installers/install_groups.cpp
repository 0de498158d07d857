// Installation of a package list in groups: each group holds a package that
// is not installed yet together with whatever it needs that is not
// installed either, so every group can be installed on its own on top of
// the groups before it.

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <vector>

#include "common/error.h"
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

// Whether a statement of the level may leave anything in an output: it is
// admitted (as Log::admitted decides), or the log file gets the depth marks
// that every statement writes inside a resolver's trial. The group walk's
// debug lines are only put together when one does, and no statement is made
// for nothing.
bool logged(int level) {
    return level <= Log::console_level || level <= Log::summary_level || level <= Log::file_level ||
           (Log::capture != nullptr && level <= 1) || Log::depth > 0;
}

// A table keyed by address, flat (open addressing, linear probing): the
// lookups of the group walk, made for every package it examines, touch one
// or two cache lines instead of a chain of nodes.
template <typename K, typename V>
class PointerTable {
public:
    PointerTable() : slots_(64) {}
    void clear() {
        if (size_ == 0) return;
        std::fill(slots_.begin(), slots_.end(), Slot());
        size_ = 0;
    }
    // The value of the key, entered with `fresh` when it was missing;
    // `added` tells which.
    V& enter(const K* key, const V& fresh, bool& added) {
        if (2 * (size_ + 1) > slots_.size()) grow();
        Slot& slot = find(key);
        added = slot.key == nullptr;
        if (added) {
            slot.key = key;
            slot.value = fresh;
            ++size_;
        }
        return slot.value;
    }
    // The value of the key, or null.
    const V* get(const K* key) const {
        const Slot& slot = const_cast<PointerTable*>(this)->find(key);
        return slot.key ? &slot.value : nullptr;
    }

private:
    struct Slot {
        const K* key = nullptr;
        V value = V();
    };
    Slot& find(const K* key) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = (reinterpret_cast<std::uintptr_t>(key) >> 3) * 0x9E3779B97F4A7C15ull >> 32 & mask;
        while (slots_[i].key && slots_[i].key != key) i = (i + 1) & mask;
        return slots_[i];
    }
    void grow() {
        std::vector<Slot> old(2 * slots_.size());
        old.swap(slots_);
        for (const Slot& s : old)
            if (s.key) find(s.key) = s;
    }

    std::vector<Slot> slots_;
    std::size_t size_ = 0;
};

// The members of the group being formed, by address.
class PackageSet {
public:
    void clear() { table_.clear(); }
    // Adds the package; false when it was a member already.
    bool insert(const Package* p) {
        bool added = false;
        table_.enter(p, true, added);
        return added;
    }

private:
    PointerTable<Package, bool> table_;
};

// The install list's packages by name, each name's in list order: a twin
// is looked for among the packages of one name, not in the whole list.
class NameIndex {
public:
    explicit NameIndex(const cpkgs_t& list) {
        for (const Package* p : list) {
            bool added = false;
            const std::uint32_t at = byName_.enter(p->getName().c_str(), static_cast<std::uint32_t>(lists_.size()), added);
            if (added) lists_.emplace_back();
            lists_[at].push_back(p);
        }
    }
    // The first package of the list other than `p` with its name and an
    // equal version that is not installed.
    const Package* findTwin(const Package* p) const {
        const std::uint32_t* at = byName_.get(p->getName().c_str());
        if (!at) return nullptr;
        for (const Package* q : lists_[*at]) {
            if (q == p || q->getType() == 's') continue;
            if (*q->getVersion() == *p->getVersion()) return q;
        }
        return nullptr;
    }

private:
    PointerTable<char, std::uint32_t> byName_;
    std::vector<std::vector<const Package*>> lists_;
};

bool hasUninstalled(const cpkgs_t& list) {
    for (const Package* p : list)
        if (p->getType() != 's') return true;
    return false;
}

std::vector<Package*> copyRange(PackageRange range) { return std::vector<Package*>(range.begin(), range.end()); }

// Forms the next install group (see Installer::prepareInstallStep), with
// the install list's name index made once per list.
void formInstallGroup(cpkgs_t& installGroup, const cpkgs_t& installList, const NameIndex& names, Repository& tiny) {
    installGroup.clear();
    bool groupReady = false;
    bool stepReady = false;

    auto first = std::find_if(installList.begin(), installList.end(),
                              [](const Package* p) { return p->getType() != 's'; });
    assert(first != installList.end() && "i != installList.end()");
    if (first == installList.end()) throw QV_INTERNAL_ERROR();
    // The group's packages, for the membership tests of the walk.
    PackageSet inGroup;
    installGroup.push_back(*first);
    inGroup.insert(*first);
    if (logged(3)) Log(3) << "DEBUG: prepareInstallStep: add init package " << (*first)->getFileName() << "\n";

    PkgManager::Settings settings;
    settings.mode = 1;
    settings.upgradeSystemPackages = Options::instance().upgradeSystemPackages;
    const std::string arch = Opsys()->arch;

    // The resolver's start list, empty at each construction; kept across
    // them for its storage.
    cpkgs_t necessaryList;
    auto pass = [&]() {
        for (std::size_t i = 0; i < installGroup.size(); ++i) {
            const Package* currPackage = installGroup[i];
            const Package* currPackage2 = names.findTwin(currPackage);
            const bool debug = logged(3);
            if (debug) {
                Log(3) << "DEBUG: prepareInstallStep: currPackage is " << currPackage->getFileName() << "\n";
                if (currPackage2)
                    Log(3) << "DEBUG: prepareInstallStep: currPackage2 is " << currPackage2->getFileName() << "\n";
            }

            necessaryList.clear();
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

            if (debug) {
                Log log(3);
                log << "DEBUG: prepareInstallStep: resolve results for package(s):" << "\n";
                for (const Package* p : necessaryList)
                    log << "DEBUG: (" << static_cast<char>(p->getType()) << ") " << p->getFileName() << "\n";
                log << "DEBUG: ----  end of resolving results ---- \n";
            }

            bool nonsystemFound = false;
            for (const Package* p : necessaryList)
                if (p != currPackage && p != currPackage2 && p->getType() != 's') {
                    nonsystemFound = true;
                    break;
                }

            if (!nonsystemFound) {
                if (debug)
                    Log(3) << "DEBUG: prepareInstallStep: there is no non-system packages in necessaryList,"
                           << " push only currPackage in installGroup, set groupReady flag" << "\n";
                installGroup.assign(1, currPackage);
                inGroup.clear();
                inGroup.insert(currPackage);
                if (currPackage2) {
                    installGroup.push_back(currPackage2);
                    inGroup.insert(currPackage2);
                    if (debug)
                        Log(3) << "DEBUG: prepareInstallStep: add currPackage2 " << *currPackage2 << " to installGroup\n";
                }
                groupReady = true;
                if (debug)
                    Log(3) << "DEBUG: prepareInstallStep: groupReady = true; ( installGroup.push_back(currPackage2) ) \n";
            } else {
                if (debug) {
                    Log(3) << "DEBUG: prepareInstallStep: nonsystem_found = true;  (type != SYSTEM) \n";
                    Log(3) << "DEBUG: prepareInstallStep: there is non-system packages in necessaryList,"
                           << " add all non-system packages to installGroup" << "\n";
                }
                for (const Package* p : necessaryList) {
                    if (p->getType() == 's') continue;
                    if (inGroup.insert(p)) {
                        installGroup.push_back(p);
                        if (debug)
                            Log(3) << "DEBUG: prepareInstallStep: add " << p->getFileName() << " to installGroup" << "\n";
                    } else if (debug) {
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
        inGroup.clear();
        inGroup.insert(installGroup.back());
        stepReady = true;
        Log(3) << "DEBUG: prepareInstallStep: now in installGroup only " << installGroup.back()->getFileName() << "\n";
    }
}

} // namespace

void Installer::installPackages(cpkgs_t& packages, bool systemOnly) {
    Log(2) << "Create tiny repository only with resolved list and system packages" << "\n";
    Repository tiny;
    for (const Package* p : resolvedList)
        if (!isRequirer(p)) tiny.addPackage(const_cast<Package*>(p), p->getSource());
    for (Package* p : repository->pkgList.get())
        if (p->getType() == 's') tiny.addPackage(p, p->getSource());
    tiny.resolveRequires();

    if (logged(3)) {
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
        if (logged(3)) Log(3) << "  add to installList " << *p << "\n";
    }

    if (!installList.empty()) set_packages_touched(true);
    Progress().stage(progress_stage_inst, static_cast<uint32_t>(installList.size()));
    ProductsProgress* productProgress = ProductsProgress::get_instance();

    const NameIndex names(installList);
    cpkgs_t installGroup;
    while (hasUninstalled(installList)) {
        checkTermination();
        formInstallGroup(installGroup, installList, names, tiny);
        try {
            installPackageGroup(installGroup);
        } catch (...) {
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
    formInstallGroup(installGroup, installList, NameIndex(installList), tiny);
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
