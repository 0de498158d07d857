// The configuration sequence of the ports configurator: what it does before
// an installation (doConfigure), after a change of the package sources
// (reconfigure) and at the end of the run (doRestore), and the back-end it
// hands out.
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

#include <exception>
#include <string>
#include <vector>

#include "catalogue/source_manager.h"
#include "common/error.h"
#include "common/log.h"
#include "configurators/bsd_ports_configurator.h"
#include "installers/install_pkg.h"
#include "installers/installer.h"
#include "messages/messages.h"
#include "packages/repository.h"
#include "sources/source_trust.h"
#include "system/fileops.h"
#include "system/utils.h"

namespace {

const char* const perl_package = "perl";
const char* const cvsup_package = "cvsup-without-gui";
const char* const perl_origin = "lang/perl5.8";
const char* const cvsup_origin = "net/cvsup-without-gui";
const char* const portupgrade_needs[] = {"lang/ruby18", "databases/db41", "databases/ruby-bdb"};
const char* const extract_prefix = "tmp_extract_ports_";

void announce(const char* key) {
    showProgressStep(key, Messages::get(key));
}

// The port options the selected builds set, by origin.
BSDPortsConfigurator::port_options_t build_port_options(const SourceManager& sources) {
    BSDPortsConfigurator::port_options_t opts;
    for (const auto& port : sources.getSettings().portOptions) opts[port.second.name] = port.second.options;
    return opts;
}

// Removes a temporary directory with everything below it; a failure is
// only logged.
void remove_temp_dir(const std::string& dir) {
    try {
        fileops::remove_all(dir);
    } catch (const error& e) {
        Log(0) << Messages::get("err_rm_tmpdir") << dir << ": " << e.message() << std::endl;
    } catch (const std::exception& e) {
        Log(0) << Messages::get("err_rm_tmpdir") << dir << ": " << e.what() << std::endl;
    }
}

// The names of the real directories (never links) in `dir` that begin with
// the extraction prefix.
std::vector<std::string> leftover_extractions(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        const int saved = errno;
        throw error(class_system, rep_none, sys_stable, supp_maybe)
            << message_format("err_opendir") % dir % std::strerror(saved);
    }
    std::vector<std::string> names;
    while (struct dirent* entry = ::readdir(d)) {
        const std::string name = entry->d_name;
        if (name.compare(0, std::strlen(extract_prefix), extract_prefix) != 0) continue;
        bool directory = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st;
            directory = ::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (directory) names.push_back(name);
    }
    if (::closedir(d) != 0) Log(1) << "Warning: can't close dir " << dir << ": " << std::strerror(errno) << std::endl;
    return names;
}

} // namespace

Installer* BSDPortsConfigurator::createInstaller(checked_pointer<ComponentManager> components) {
    Repository* repo = repository.operator->();
    SourceManager* sources = source_manager.operator->();
    return new InstallPkg(repo, components, this, sources);
}

void BSDPortsConfigurator::doConfigure() {
    // The configuration builds and installs ports of the source's
    // collection and deploys the product's ports: nothing of it starts from
    // a source that is not authenticated, unless one was accepted.
    SourceTrust::requireForCode("ports");
    announce("prep_ports");
    removePackage(source_manager->getSettings().forceRemovePackages);
    Log(0) << Messages::get("prep_ports") << std::endl;

    installSystemPorts(ports_tarball);
    set_env("PORTSDIR", portsdir);

    const std::string date = readFileValue();
    if (date == source_manager->portsDate) system_ports_current = true;

    prepareMakeConf();
    const port_options_t opts = build_port_options(*source_manager);
    setPortsOptions(opts);

    if (!repository->getInstalledPackage(InternedString(perl_package))) installPort(perl_origin);
    runUsePerl();
    if (!cvsup_host.empty() && !repository->getInstalledPackage(InternedString(cvsup_package))) {
        announce("install_cvsup");
        installPort(cvsup_origin);
    }
    if (!isPortupgradeInstalled()) {
        announce("install_portupgrade");
        for (const char* origin : portupgrade_needs) installPort(origin);
        installPort(getPortupgradeOrigin());
    }
    if (!cvsup_host.empty()) {
        // The supfile template comes in the products' ports archives: on a
        // system that has none of them yet, they are extracted first. The
        // deployment below extracts them once more over what cvsup brought.
        if (extracted_product.empty() && !ports_common_reinstalled && templates_root.empty())
            extractProductArchives();
        createSupfile();
        runCvsup();
        setPortsOptions(opts);
    }

    updatePortsIndex();
    checkPortupgrade();
    deployProductPorts();
    reinstallPortsCommon();
    installProductMakeConf();
    installTorviInstallMk();
    preparePkgtoolsConf();
}

void BSDPortsConfigurator::reconfigure() {
    restore_make_conf();
    prepareMakeConf();
    preparePkgtoolsConf();
    extractProductArchives();
}

void BSDPortsConfigurator::doRestore() {
    restore_make_conf();
    if (!system_ports_tmpdir.empty()) remove_temp_dir(system_ports_tmpdir);
    for (const std::string& dir : extracted_product)
        if (!dir.empty()) remove_temp_dir(dir);
    try {
        removeIndexDatabases();
    } catch (const error& e) {
        Log(0) << e.message() << std::endl;
    } catch (const std::exception& e) {
        Log(0) << e.what() << std::endl;
    }
    if (!fileops::exists(portsdir)) return;
    for (const std::string& name : leftover_extractions(portsdir)) {
        const std::string dir = portsdir + "/" + name;
        Log(1) << "Notice: remove orphaned temporary directory " << dir << std::endl;
        remove_temp_dir(dir);
    }
}
