/*
 * Turns a list of resolved packages into entries to install, upgrade or remove, and prints them as
 * numbered text or as XML with totals. The put method collects the install and upgrade entries
 * first, adds the removals found through the repository, sorts them all and then formats them.
 * Entries only point at packages, so the list and the repository must stay alive and unchanged
 * while they are in use. A sentence about pending last steps, when given, closes either form.
 */
#include "app/packages_reporter.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <set>
#include <string>

#include <boost/algorithm/string/join.hpp>
#include <tinyxml.h>

#include "common/log.h"
#include "messages/messages.h"
#include "packages/package.h"
#include "packages/version.h"

namespace {

// Values compared with Package::getType. In the XML, 'b' and 'u' choose the build and system
// sections, 's' marks a package already on the machine, and 'd' one that gets no install line in
// the text.
const Package::type_t kind_build = 'b';
const Package::type_t kind_update = 'u';
const Package::type_t kind_installed = 's';
const Package::type_t kind_dummy = 'd';

// Indexed by action_t, so the order must follow the enumerators 0, 1 and 2.
const char* const action_words[] = {"install", "upgrade", "remove"};

} // namespace

PackagesReporter::pkgentry::pkgentry(const Package* package, int action) : package(package), action(action) {
    Log(3) << "create pkgentry " << *package << " " << action << "\n";
}

PackagesReporter::PackagesReporter(const cpkgs_t* packages, Repository* repository,
                                   const std::vector<std::string>& stepReleases, const std::string& steps)
    : packages(packages), repository(repository), stepReleases(stepReleases), steps(steps) {}

// The name alone decides: if a package of that name is installed, the entry is an upgrade, with no
// comparison of versions.
void PackagesReporter::addInstallEntries(const cpkgs_t* packages, Repository* repository,
                                         std::vector<pkgentry>& entries) {
    for (const Package* package : *packages) {
        // Such a dummy gets no entry of its own, but addRemoveEntries still reads the whole list,
        // so what it obsoletes is reported as removed.
        if (package->getType() == kind_dummy && package->getObsolete(0)) continue;
        const bool installed = repository->getInstalledPackage(package->getName()) != nullptr;
        entries.emplace_back(package, installed ? action_upgrade : action_install);
    }
}

void PackagesReporter::addRemoveEntries(const cpkgs_t* packages, Repository* repository,
                                        std::vector<pkgentry>& entries) {
    std::set<std::string> names;
    // All names are gathered before the second loop, so a package also counts when it stands later
    // in the list than the one that obsoletes it.
    for (const Package* package : *packages) names.insert(package->getName().c_str());
    for (const Package* package : *packages) {
        for (const Package* obsoleted : repository->getObsoletedBy(package)) {
            if (obsoleted->getType() != kind_installed) continue;
            // A package of the same name replaces this one, which addInstallEntries tells as an
            // upgrade. If the new foo obsoletes the installed foo and bar, the answer upgrades foo
            // and removes only bar.
            if (names.count(obsoleted->getName().c_str())) continue;
            entries.emplace_back(obsoleted, action_remove);
        }
    }
}

std::ostream& PackagesReporter::put(std::ostream& out) const {
    Repository* repo = repository.operator->();
    static const cpkgs_t none;
    // A null list is treated as an empty one.
    const cpkgs_t* list = packages ? packages : &none;

    std::vector<pkgentry> entries;
    addInstallEntries(list, repo, entries);
    addRemoveEntries(list, repo, entries);
    // Stable, so that one resolution always prints the same answer.
    std::stable_sort(entries.begin(), entries.end(), [](const pkgentry& a, const pkgentry& b) {
        // Installs come first, then upgrades, then removals; within an action the names are in
        // byte order, independent of the locale.
        if (a.action != b.action) return a.action < b.action;
        return std::strcmp(a.package->getName().c_str(), b.package->getName().c_str()) < 0;
    });

    if (!xml_output) {
        int counter = 0;
        bool kernel = false;
        for (const pkgentry& entry : entries) {
            const Package* p = entry.package;
            // Removals leave the loop round here, so removing a kernel package does not cause the
            // note about a new kernel.
            if (entry.action == action_remove) {
                out << std::setw(3) << ++counter << ". [R] " << *p << "\n";
                continue;
            }
            if (entry.action == action_upgrade)
                out << std::setw(3) << ++counter << ". [U] " << *p << "\n";
            else if (p->getType() != kind_dummy)
                out << std::setw(3) << ++counter << ". [I] " << *p << "\n";
            if (p->providesKernel()) kernel = true;
        }
        if (kernel) {
            out << "Note: new kernel installation required" << "\n";
            out.flush();
        }
        // Tests the lines printed, not the entries: a list of nothing but new dummies gets this
        // message too.
        if (counter == 0) out << Messages::get("packages_no_reqpackages") << "\n";
        if (!steps.empty()) out << steps << "\n";
        return out;
    }

    TiXmlElement root("packages");
    TiXmlElement system("system_packages");
    TiXmlElement kernel("kernel_packages");
    TiXmlElement build("build_packages");
    int systemInstall = 0, systemUpgrade = 0, systemRemove = 0;
    int kernelInstall = 0;
    int buildInstall = 0, buildUpgrade = 0;
    // The sums are 64 bits wide and written as text, since a total above 2 GiB does not fit the
    // int of a numeric attribute.
    std::int64_t systemBytes = 0, kernelBytes = 0, buildBytes = 0;

    for (const pkgentry& entry : entries) {
        const Package* p = entry.package;
        // An installed package is only ever named by a removal.
        if (p->getType() == kind_installed && entry.action != action_remove) continue;
        TiXmlElement element("package");
        element.SetAttribute("action", action_words[entry.action]);
        element.SetAttribute("name", p->getName().c_str());
        const Version* version = p->getVersion();
        // A package without version data still gets both attributes, with this marker as the
        // version and an empty release.
        element.SetAttribute("version", version ? version->getVersionString() : std::string("no_versioning_data"));
        element.SetAttribute("release", version ? version->release : std::string());
        element.SetAttribute("arch", p->getArch().c_str());
        element.SetAttribute("size", std::to_string(p->getSize()));

        if (entry.action == action_remove) {
            // Every removal is counted in the system section, whatever the package was, which is
            // why the build section's remove_num is a constant 0. The sizes of removed packages
            // are not added to the bytes.
            ++systemRemove;
            system.InsertEndChild(element);
        } else if (p->providesKernel()) {
            // The kernel test comes before the type tests, so a kernel package never reaches the
            // other sections. Upgrades count here as well: a new package of 100 bytes and an
            // upgraded one of 200 give install_num 2 and bytes 300.
            ++kernelInstall;
            kernelBytes += p->getSize();
            kernel.InsertEndChild(element);
        } else if (p->getType() == kind_build) {
            ++(entry.action == action_upgrade ? buildUpgrade : buildInstall);
            buildBytes += p->getSize();
            build.InsertEndChild(element);
        } else if (p->getType() == kind_update) {
            // A package that matches none of these cases, such as a dummy, is left out of the XML
            // and its totals.
            ++(entry.action == action_upgrade ? systemUpgrade : systemInstall);
            systemBytes += p->getSize();
            system.InsertEndChild(element);
        }
    }

    // The totals are set before the sections are inserted, because root receives copies of them.
    system.SetAttribute("install_num", systemInstall);
    system.SetAttribute("upgrade_num", systemUpgrade);
    system.SetAttribute("remove_num", systemRemove);
    system.SetAttribute("bytes", std::to_string(systemBytes));
    kernel.SetAttribute("install_num", kernelInstall);
    kernel.SetAttribute("bytes", std::to_string(kernelBytes));
    build.SetAttribute("install_num", buildInstall);
    build.SetAttribute("upgrade_num", buildUpgrade);
    build.SetAttribute("remove_num", 0);
    build.SetAttribute("bytes", std::to_string(buildBytes));
    root.InsertEndChild(system);
    root.InsertEndChild(kernel);
    root.InsertEndChild(build);
    if (!steps.empty()) {
        TiXmlElement last("last_steps");
        last.SetAttribute("releases", boost::algorithm::join(stepReleases, " "));
        last.InsertEndChild(TiXmlText(steps));
        root.InsertEndChild(last);
    }
    return putXml(out, &root);
}
