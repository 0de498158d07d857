/*
 * Collects the package sources of a run in one list and answers later questions by walking that
 * list and picking entries by dynamic type and kind letter. Builds add their sources first and may
 * drop them again; the getters see what is left and raise an internal error when they would return
 * nothing. Facts from the build descriptions are merged separately, each with its own rule for a
 * second value: skip duplicates, keep the first, keep the latest or refuse.
 */
#include "catalogue/source_manager.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "catalogue/build.h"
#include "catalogue/build_inf_file.h"
#include "catalogue/source_torvi.h"
#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "sources/source_directory.h"
#include "sources/source_repodata.h"
#include "sources/source_sys_pkg.h"
#include "sources/source_sys_rpm.h"
#include "system/opsys.h"

namespace {

// The getters' internal errors name the manager and a fixed line each.
error getter_error(int line) {
    return internal_error("SourceManager", line);
}

std::string describe(const PortOptions& port) {
    std::ostringstream out;
    out << '"' << port.name << "\":(";
    if (port.options.empty()) out << "empty";
    bool first = true;
    for (const auto& option : port.options) {
        if (!first) out << ',';
        first = false;
        out << option.first << '=' << option.second;
    }
    out << ')';
    return out.str();
}

}  // namespace

SourceManager::SourceManager(Repository* repository)
    : repository(repository), settings(new BuildSettings), nativePackageManagers(false) {}

SourceManager::~SourceManager() {
    // The list lets go of its sources before the settings are deleted; the kept ones are released
    // only afterwards, when the members are destroyed.
    sources.clear();
    delete settings;
}

void SourceManager::addBuildSources(const FileFetcher& fetcher, const boost::shared_ptr<Build>& build) {
    // This must come first: the SourceTorvi constructor throws if the build or its description is
    // missing, so the dereference below is reached only with a loaded description.
    sources.push_back(boost::shared_ptr<Source>(new SourceDistTorvi(repository, fetcher, build)));
    const BuildInfFile& inf = *build->build_inf;
    // Updates need both a named directory and the option; thirdparty packages depend on the
    // directory alone. The constructor would throw on an empty directory, hence the tests.
    if (!inf.updates.dir.empty() && Options::instance().useTorviUpdates)
        sources.push_back(boost::shared_ptr<Source>(new SourceTorvi(repository, fetcher, build, 'u')));
    if (!inf.thirdparty.dir.empty())
        sources.push_back(boost::shared_ptr<Source>(new SourceTorvi(repository, fetcher, build, 't')));
}

void SourceManager::dropBuildSources(const boost::shared_ptr<Build>& build) {
    for (auto it = sources.begin(); it != sources.end();) {
        // Builds are matched by object identity, not by name. The cast also catches
        // SourceDistTorvi, which derives from SourceTorvi, so all three kinds of the build go.
        const SourceTorvi* torvi = dynamic_cast<const SourceTorvi*>(it->get());
        if (torvi && torvi->build.get() == build.get()) {
            std::ostringstream id;
            torvi->putId(id);
            Log(3) << "DEBUG: drop " << id.str() << std::endl;
            it = sources.erase(it);
        } else {
            ++it;
        }
    }
}

void SourceManager::addSysStdSource(const SourceSysStd::ComponentTree* componentManager) {
    sources.push_back(boost::shared_ptr<Source>(new SourceSysStd(repository, componentManager)));
}

void SourceManager::addAdditionalSources(const std::vector<Options::additional_source_t>& entries,
                                         const std::string& targetDir) {
    for (const Options::additional_source_t& entry : entries) {
        std::string local = entry.url;
        // Turns the address into one flat name below targetDir: "a.b/c-1" becomes "a_b_c-1". The
        // cast keeps isalnum defined for bytes above 127.
        for (char& c : local)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
        boost::shared_ptr<Source> source;
        if (entry.type == "repodata" || entry.type == "repomd") {
            source.reset(new SourceRepodata(repository, entry.url, entry.user, entry.password, targetDir + "/" + local));
        } else if (entry.type == "directory") {
            source.reset(new SourceDirectory(repository, entry.url));
        } else {
            Log(1) << "Incorrect additional source type: " << entry.type << std::endl;
            // An unknown type ends the whole call; the entries before it are already in the list
            // and stay there.
            throw error(class_user, rep_none, sys_stable, supp_maybe) << message_format("err_malfrm_src");
        }
        sources.push_back(source);
    }
}

void SourceManager::reloadSystemSource() {
    // Only the first matching source of the repository is reloaded; with neither kind present
    // nothing happens.
    for (RepositorySource* source : repository->sources) {
        if (SourceSysPkg* pkg = dynamic_cast<SourceSysPkg*>(source)) {
            pkg->reload();
            return;
        }
        if (SourceSysRPM* rpm = dynamic_cast<SourceSysRPM*>(source)) {
            rpm->reload();
            return;
        }
    }
}

std::vector<AptRepositoryRef> SourceManager::getAptRepositories() const {
    std::vector<AptRepositoryRef> result;
    for (const boost::shared_ptr<Source>& source : sources) {
        const SourceDistTorvi* dist = dynamic_cast<const SourceDistTorvi*>(source.get());
        if (!dist) continue;
        const BuildInfFile& inf = *dist->build->build_inf;
        result.push_back(AptRepositoryRef{inf.os.apt_repository, inf.os.apt_source, inf.os.os_release_name,
                                          dist->build->base_dir});
    }
    if (result.empty()) throw getter_error(198);
    return result;
}

std::vector<std::string> SourceManager::getDistDirectories() const {
    std::vector<std::string> result;
    for (const boost::shared_ptr<Source>& source : sources) {
        const SourceDistTorvi* dist = dynamic_cast<const SourceDistTorvi*>(source.get());
        if (!dist) continue;
        // Builds may name the same archive; it is listed once, at its first place. Sources without
        // archives add nothing, so the error below can occur even with builds loaded.
        for (const std::string& path : dist->portsArchives)
            if (std::find(result.begin(), result.end(), path) == result.end()) result.push_back(path);
    }
    if (result.empty()) throw getter_error(171);
    return result;
}

std::vector<std::string> SourceManager::getUpdatesSourceUrls() const {
    std::vector<std::string> result;
    for (const boost::shared_ptr<Source>& source : sources) {
        const SourceTorvi* torvi = dynamic_cast<const SourceTorvi*>(source.get());
        if (torvi && torvi->kind == 'u') result.push_back(torvi->directoryUrl());
    }
    if (result.empty()) throw getter_error(145);
    return result;
}

std::vector<std::string> SourceManager::getBuildSourceUrls() const {
    std::vector<std::string> result;
    for (const boost::shared_ptr<Source>& source : sources) {
        const SourceTorvi* torvi = dynamic_cast<const SourceTorvi*>(source.get());
        // SourceDistTorvi passes 'b' to its base, so build directories are found here too.
        if (torvi && torvi->kind == 'b') result.push_back(torvi->directoryUrl());
    }
    if (result.empty()) throw getter_error(129);
    return result;
}

void SourceManager::setPortsArchive(const std::string& url, const std::string& date) {
    // An equal date replaces the stored archive, so the last call wins a tie. Text order matches
    // time order only for dates written year first with fixed widths.
    if (!portsDate.empty() && portsDate > date) return;
    portsArchiveUrl = url;
    portsDate = date;
}

void SourceManager::addForceRemovePackage(const std::string& name) {
    std::vector<std::string>& names = settings->forceRemovePackages;
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

void SourceManager::mergePortOptions(const PortOptions& port) {
    auto found = settings->portOptions.find(port.name);
    if (found == settings->portOptions.end()) {
        settings->portOptions.insert(std::make_pair(port.name, port));
        return;
    }
    // Equal options pass silently; differing ones are only logged, and the stored ones stay in
    // force.
    if (found->second.options == port.options) return;
    Log(1) << "Warning: Options for port is differ: " << describe(found->second) << " from previous config and "
           << describe(port) << " try set now." << std::endl;
}

void SourceManager::setOsTemplateName(const std::string& name) {
    // Repeating the same name is allowed; once a name is set, a different one is refused, even an
    // empty one.
    if (!settings->osTemplateName.empty() && settings->osTemplateName != name)
        throw error(class_repository, rep_none, sys_stable, supp_maybe)
            << "OS template name is already defined as " << settings->osTemplateName << " (try set name " << name
            << ")";
    settings->osTemplateName = name;
}

std::string SourceManager::getOsTemplateName() const {
    if (!settings->osTemplateName.empty()) return settings->osTemplateName;
    Log(1) << "Warning: name of JX template was generated and may not match with reality" << std::endl;
    const Opsys os;
    std::string vendor = os->vendor;
    for (char& c : vendor) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (vendor == "fedoracore") vendor = "fedora-core";
    // Vendor "FedoraCore", version "6" and arch "i386" give "fedora-core-6-x86": an arch other
    // than x86_64 counts as x86.
    return vendor + "-" + os->version + "-" + (os->arch == "x86_64" ? "x86_64" : "x86");
}
