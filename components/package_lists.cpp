// The package lists of the selection: what the installers install and
// remove, the container templates, and the unselected components the
// resolver's packages belong to. A component counts when it is checked,
// whatever its install state.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "catalogue/build.h"
#include "catalogue/products_progress.h"
#include "catalogue/release.h"
#include "common/error.h"
#include "common/log.h"
#include "components/component_manager.h"
#include "components/system_specific_configurator.h"
#include "messages/messages.h"
#include "packages/package.h"
#include "packages/repository.h"
#include "system/fileops.h"

namespace {

// Compares names only, so another version or architecture of a listed package counts as held. Null
// slots in the list are passed over.
bool holdsName(const cpkgs_t& list, const InternedString& name) {
    for (const Package* p : list)
        if (p && p->getName() == name) return true;
    return false;
}

// The installed version is the same as or newer than the offered one.
bool installedIsCurrent(const Package& installed, const Package& offered) {
    // Equal versions count as current: installed 1.2 against offered 1.2 gives true, installed 1.2
    // against offered 1.3 gives false. The architecture plays no part.
    return !(*installed.getVersion() < *offered.getVersion());
}

// Follows the component's build without a test, so the component must have one. Callers here ask
// only when there is a progress object to inform.
boost::shared_ptr<Release> releaseOf(const VcComponent& component) {
    return component.getBuild()->getRelease();
}

// Schedules one package list of a component: each package must be in the
// repository with its exact name, version and architecture; one already
// listed by name, or installed at the same or a newer version (unless the
// component sets port options for it), is left out.
void schedule(const VcComponent& component, const std::vector<Package*>& list, cpkgs_t& result,
              Repository& repository) {
    // May be null, in which case packages are scheduled without being reported to any progress.
    ProductsProgress* progress = ProductsProgress::get_instance();
    for (const Package* p : list) {
        if (!p) continue;
        // From here on the repository's own object stands for the component's entry, and it is
        // this pointer that ends up in the result.
        Package* r = repository.findPackage(p->getName(), *p->getVersion(), p->getArch().str());
        if (!r) {
            Log(1) << "Package " << *p << " from inf3 file not found in build headers (hdr.gz) file." << std::endl;
            // A missing package ends the whole collection instead of being skipped. Packages
            // appended before it stay in the caller's list.
            throw error(class_repository, rep_none, sys_stable, supp_need)
                << (message_format("err_misheaders") % ".inf3" % ".hdr.gz");
        }
        // The first component to list a name decides its version: a later one that names another
        // version of the same package adds nothing.
        if (holdsName(result, r->getName())) continue;

        const Package* installed = repository.getInstalledPackage(r->getName());
        // An entry in portsOptions under the package's file name switches the version test off, so
        // the package is scheduled even when the same version is installed.
        if (component.portsOptions.find(r->getFileName()) == component.portsOptions.end() && installed &&
            installedIsCurrent(*installed, *r)) {
            Log(1) << "  skip package '" << *r << "'" << " from component " << component.name
                   << " - there is same or newer version of this package is installed (in system " << *installed
                   << ")" << std::endl;
            continue;
        }
        if (installed && dynamic_cast<const RPMPackage*>(r)) {
            const std::string from = installed->getArch().str();
            const std::string to = r->getArch().str();
            // Only a change between two architectures that start with 'i' is told: i386 to i686
            // logs the warning, i686 to x86_64 does not. The package is scheduled either way.
            if (!from.empty() && !to.empty() && from != to && from[0] == 'i' && to[0] == 'i')
                Log(1) << "Warning: The package architecture will be changed during upgrade: Trying to upgrade "
                       << *installed << " to " << *r << std::endl;
        }
        result.push_back(r);
        Log(3) << "  Scheduling the following package for installation: " << r->getFileName() << std::endl;
        if (progress) progress->add_product_package(releaseOf(component), r->getName().str());
    }
}

// The install list's frame: the heading, then the whole list as it stands.
void logListEnd(const char* heading, const cpkgs_t& result) {
    Log log(2);
    log << heading;
    if (result.empty()) log << "(empty)";
    for (const Package* p : result) log << *p << " ";
    log << "\n ----------------\n";
}

} // namespace

// The list is both input and output: a name the caller already put in it is not scheduled again,
// and the closing log line shows those earlier entries too.
void ComponentManager::getPackagesToInstall(cpkgs_t& packages, Repository* repository,
                                            checked_pointer<SystemSpecificConfigurator> configurator) const {
    class PackagesToInstall : public Visitor {
    public:
        PackagesToInstall(cpkgs_t& result, Repository* repository,
                          checked_pointer<SystemSpecificConfigurator> configurator)
            : result(result), repository(repository), configurator(configurator) {}

        void visit(VcComponent* component) override {
            if (!component->isChecked()) return;
            Repository& repo = *repository;
            Log(3) << "Get packages to installation from selected component " << component->name << std::endl;
            schedule(*component, component->packages, result, repo);

            // Leaving here on an empty list is also what makes the call of front() below valid.
            if (component->keypackages.empty()) return;
            // Key packages are a second source: they are used when the component has no package
            // list of its own or is not package based.
            if (!component->packages.empty() && component->isPkgBased()) return;
            ProductsProgress* progress = ProductsProgress::get_instance();
            // Only the first section is read here, and only its positive names; needAlso goes
            // through the sections one and all.
            for (const std::string& key : component->keypackages.front().positive) {
                // A key may carry a path, and only its last part is compared, so "dir/foo" is
                // skipped when foo is already in the list. That also covers packages the schedule
                // call above has just added.
                if (holdsName(result, InternedString(fileops::file_part(key)))) continue;
                Package* found = component->findPackage(key, repo, configurator);
                if (!found) {
                    // Unlike a package missing from the component's own list, which throws in
                    // schedule, a missing key package only costs a warning.
                    Log(1) << "Warning: key package " << key << " is not available" << std::endl;
                    continue;
                }
                // Prefers the repository's entry of the same name, version and architecture, and
                // falls back to the package the component found when there is none.
                const Package* q = repo.findPackage(found->getName(), *found->getVersion(), found->getArch().str());
                if (!q) q = found;
                const Package* installed = repo.getInstalledPackage(q->getName());
                if (installed && installedIsCurrent(*installed, *q)) {
                    Log(2) << "  skip  keypackage '" << *q << "'" << " from component " << component->name
                           << " - same or newer version of this package is already installed (in system "
                           << *installed << ")" << std::endl;
                    continue;
                }
                result.push_back(q);
                Log(3) << "  add package from keypackage to install list: " << q->getFileName() << std::endl;
                if (progress) progress->add_product_package(releaseOf(*component), q->getName().str());
            }
        }

        cpkgs_t& result;
        checked_pointer<Repository> repository;
        checked_pointer<SystemSpecificConfigurator> configurator;
    } visitor(packages, repository, configurator);

    Log(2) << "\n" << "Getting packages to installation list:" << "\n";
    accept(visitor);
    // Reached only when no component threw during the walk, so a failed collection leaves no
    // closing list in the log.
    logListEnd("Following packages will be installed: ", packages);
}

void ComponentManager::getBootstrapperPackagesToInstall(cpkgs_t& packages, Repository* repository) const {
    class PackagesToInstall : public Visitor {
    public:
        PackagesToInstall(cpkgs_t& result, Repository* repository) : result(result), repository(repository) {}

        void visit(VcComponent* component) override {
            if (!component->isChecked()) return;
            Repository& repo = *repository;
            Log(3) << "Get bootstrapper packages to installation from selected component " << component->name
                   << std::endl;
            // Goes by the same rules as the ordinary list, but there is no second pass over key
            // packages: a component without bootstrapper packages adds nothing.
            schedule(*component, component->bootstrapper_packages, result, repo);
        }

        cpkgs_t& result;
        checked_pointer<Repository> repository;
    } visitor(packages, repository);

    Log(2) << "\n" << "Getting bootstrapper packages to installation list:" << "\n";
    accept(visitor);
    logListEnd("Following bootstrapper packages will be installed: ", packages);
}

std::vector<std::string> ComponentManager::getPackagesToRemove(Repository* repository) const {
    class Collector : public Visitor {
    public:
        explicit Collector(Repository* repository) : repository(repository) {}
        void visit(VcComponent* component) override {
            if (!component->isChecked()) return;
            // Names that are not installed are dropped. A name that two checked components list
            // appears twice in the result, in walk order.
            for (const std::string& name : component->rmpackages)
                if (repository->getInstalledPackage(InternedString(name))) names.push_back(name);
        }
        std::vector<std::string> names;
        checked_pointer<Repository> repository;
    } collector(repository);
    accept(collector);
    return collector.names;
}

std::vector<std::string> ComponentManager::getJXTemplListToInstall() const {
    class JXTemplListToInstall : public Visitor {
    public:
        void visit(VcComponent* component) override {
            if (component->isChecked()) templates.insert(component->jx_templates.begin(), component->jx_templates.end());
        }
        // The set merges templates that several components share, so the returned list holds each
        // once, in sorted order.
        std::set<std::string> templates;
    } visitor;
    accept(visitor);
    return std::vector<std::string>(visitor.templates.begin(), visitor.templates.end());
}

// Finds the unchecked components that the resolved packages belong to. If checked component One
// lists x, unchecked Two lists x and y, and the resolver returns x and y, then x is passed over as
// provided and y yields Two.
std::vector<std::string> ComponentManager::needAlso(const cpkgs_t& resolved) const {
    class NeedAlso : public Visitor {
    public:
        // Unchecked components are visited too, since they are the ones that can become owners.
        void visit(VcComponent* component) override {
            std::vector<std::string> names;
            for (const Package* p : component->packages)
                if (p) names.push_back(p->getName().str());
            for (const Component::keypackage_section_t& section : component->keypackages)
                names.insert(names.end(), section.positive.begin(), section.positive.end());
            for (const std::string& name : names) {
                if (component->isChecked())
                    provided.insert(name);
                else
                    owners[name] = component->name;  // a later component wins
            }
        }
        std::set<std::string> provided;
        std::map<std::string, std::string> owners;
    } visitor;
    accept(visitor);

    std::set<std::string> components;
    std::string names;
    for (const Package* p : resolved) {
        if (!p || p->getType() != 'b') continue;
        const std::string name = p->getName().str();
        // Asked only after the walk is complete, because a checked component visited late may
        // still provide a name that an unchecked one claimed earlier.
        if (visitor.provided.count(name)) continue;
        std::map<std::string, std::string>::const_iterator owner = visitor.owners.find(name);
        // A package that no component lists has nobody to name and is passed over silently.
        if (owner == visitor.owners.end()) continue;
        names += " '" + name + "'";
        components.insert(owner->second);
    }
    // Only a list that names a package is logged.
    if (!names.empty())
        Log(2) << "The following packages will be installed because they are required by the packages you selected "
                  "for installation: "
               << names << "\n";
    return std::vector<std::string>(components.begin(), components.end());
}
