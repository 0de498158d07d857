/*
 * Finds which components of products installed without a package manager are present, by holding
 * the component tree against the version each product keeps in its own file. The brief load walks
 * the tree, reads the version file of the component's product and hands the repository a copy of
 * each package that is not newer. The static readers serve both this load and getProductVersion(),
 * which needs no tree.
 */
#include "sources/source_sys_std.h"

#include <memory>
#include <utility>
#include <fstream>

#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "packages/package.h"
#include "packages/version.h"
#include "system/fileops.h"
#include "system/valueline.h"

const char* const SourceSysStd::torviVersionFile = "/usr/local/tvx/version";
const char* const SourceSysStd::loomsmithVersionFile = "/opt/loomsmith/.version";

SourceSysStd::SourceSysStd(Repository* repository, const ComponentTree* components)
    : Source(repository), componentManager(components) {}

void SourceSysStd::doGetBrief() {
    Log(2) << "Checking for installed standard packages" << std::endl;
    if (!componentManager)
        throw error(class_internal, rep_none, sys_stable, supp_need) << message_format("err_no_cm");
    componentManager->forEachComponent([this](const std::string& product_id, const std::vector<Package*>& packages) {
        std::string text;
        if (product_id == "torvi")
            text = readTorviVersion();
        else if (product_id == "loomsmith")
            text = readLoomsmithVersion();
        else
            return;
        if (text.empty()) return;
        const Version installed(text);
        for (Package* package : packages) {
            // With 8.1.0 installed, packages of 8.0.0 and 8.1.0 pass and one of 8.2.0 is skipped.
            if (!package || package->getVersion()->compare(&installed) > 0) continue;
            // The repository takes ownership of what it adopts, while the listed package stays
            // with the tree, so a new one is built.
            std::unique_ptr<Package> copy(new Package(package->getName().str(), package->getVersion()->toString()));
            // A provide of its own with the self-provide's text: the
            // self-provide itself belongs to the arena, the list's entries
            // to the record.
            copy->addProvideDependency(
                copy->createDependency(copy->getName().str() + " = " + copy->getVersion()->toString()));
            copy->setArch(package->getArch().str());
            copy->setType('s');
            repository->adoptPackage(std::move(copy), this);
        }
    });
}

std::string SourceSysStd::readTorviVersion() {
    std::ifstream in(torviVersionFile);
    if (!in) {
        Log(3) << "Can't open Torvi version file, assume Torvi is not installed." << std::endl;
        return std::string();
    }
    std::string line;
    std::getline(in, line);
    SpaceSeparatedValues values(line);
    // An empty file fails here too, as its line yields no values; only a file that cannot be
    // opened means not installed.
    if (values.size() < 4)
        throw error(class_system, rep_none, sys_stable, supp_need)
            << (message_format("err_bad_prodverfile") % torviVersionFile);
    // A first line of "8.1.0 a b 95" gives "8.1.0-95".
    return values[0] + "-" + values[3];
}

std::string SourceSysStd::readLoomsmithVersion() {
    if (!fileops::exists(loomsmithVersionFile)) {
        Log(3) << "loomsmith version file " << loomsmithVersionFile << " not exists." << std::endl;
        return std::string();
    }
    std::ifstream in(loomsmithVersionFile);
    std::string word;
    in >> word;
    // Still empty when the file holds no word, which doGetBrief() treats as not installed.
    return word;
}

std::string SourceSysStd::getProductVersion(const std::string& product_id, const std::string& os_name) {
    std::string version;
    if (product_id == "torvi" || product_id.compare(0, 5, "TORVI") == 0)
        version = readTorviVersion();
    else if (product_id == "loomsmith")
        version = readLoomsmithVersion();
    else
        return std::string();

    // The cut comes before the FreeBSD test: 8.2.0-95 is compared as 8.2.0, so it is not newer and
    // is still reported.
    const std::string::size_type dash = version.find('-');
    if (dash != std::string::npos) version.erase(dash);

    // The FreeBSD control panel after 8.2.0 is installed from packages.
    if (product_id == "torvi" && os_name == "FreeBSD" && !version.empty() && Version(version) > Version("8.2.0"))
        return std::string();
    return version;
}
