// Port installation and the FreeBSD package tools.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "catalogue/source_manager.h"
#include "common/error.h"
#include "common/log.h"
#include "common/stop.h"
#include "configurators/bsd_ports_configurator.h"
#include "messages/messages.h"
#include "packages/package.h"
#include "packages/repository.h"
#include "system/execute.h"
#include "system/fileops.h"
#include "system/progress.h"
#include "system/utils.h"

namespace {

const char* const package_site_suffix = "/packages/All/";
const char* const pkgtools_database = "/var/db/pkg/pkgdb.db";
const char* const make_conf = "/etc/make.conf";
const char* const make_conf_backup = "/etc/make.conf.vcbackup";
const char* const use_perl = "/usr/local/bin/use.perl";
// getIndexFile takes the first of these that exists, so the order is the preference and the plain
// INDEX comes last.
const char* const index_candidates[] = {"INDEX-7", "INDEX-6", "INDEX-5", "INDEX"};

// The installed packages are named by the package name up to its last '-'.
std::string base_name(const std::string& pkgname) {
    // Cutting at the last dash keeps dashes inside the name: "ports-common-1.0" gives
    // "ports-common". A name without a dash is returned whole.
    const std::string::size_type dash = pkgname.rfind('-');
    return dash == std::string::npos ? pkgname : pkgname.substr(0, dash);
}

// The process-wide result of getIndexFile.
std::string& index_file() {
    // The string is empty until getIndexFile first finds an index, and it is shared by every
    // configurator object in the process.
    static std::string path;
    return path;
}

} // namespace

// Tries the binary package first and builds the port from source if that fails. An installed
// package of the same or a newer version ends the call early. Only an error of the source build,
// or a stop of the run, reaches the caller.
void BSDPortsConfigurator::installPort(const std::string& origin) {
    Log(0) << "Installing  port '" << origin << "'..." << std::endl;
    try {
        PkgPackage port("nameless", "1.2.3.4");
        port.setPortDir(portsdir);
        port.setFileName(origin);
        port.readInfo();
        const std::string pkgname = port.getPkgName();
        // The lookup goes by the name without its version, so an older or newer installed version
        // is found as well.
        Package* installed = repository->getInstalledPackage(InternedString(base_name(pkgname)));
        if (installed) {
            Log(2) << "Seems package is already installed: " << *installed << " from port " << origin << std::endl;
            const Version& have = *installed->getVersion();
            const Version& offered = *port.getVersion();
            // With 1.2 installed, an offered 1.2 or 1.1 is skipped, while 1.3 goes on to the
            // installation.
            if (have > offered || have == offered) {
                Log(2) << "Package " << *installed << " is already installed, skip installation of port " << origin
                       << std::endl;
                return;
            }
        }
        // The suffix brings its own '/': the source's URL ends without one.
        std::string site = source_manager->getUpdatesSourceUrls().front();
        strip_trailing(site, '/');
        // pkg_add -r fetches from PACKAGESITE. A source URL "U/" is first stripped to "U" and then
        // gives "U/packages/All/".
        set_env("PACKAGESITE", site + package_site_suffix);
        executeCommand(("pkg_add -r -- " + shell_quote(pkgname)).c_str(), false, true, nullptr);
        source_manager->reloadSystemSource();
        return;
    } catch (const run_stop&) {
        // A stop of the run has to pass before the catch-all below, which would otherwise swallow
        // it and start a build from source.
        throw;
    } catch (...) {
        // Any other failure above ends here, including one while reading the port's own
        // information, and the source build takes over.
        Log(2) << "install binary package failed, installing from sources" << std::endl;
    }
    try {
        // The && keeps make from running in the wrong directory when cd fails.
        executeCommand(("cd " + shell_quote(portPath(origin)) + " && make all install clean").c_str(), true, true,
                       nullptr);
    } catch (error& e) {
        e.push_back() << "Can't install  port '" << origin << "'";
        throw;
    }
    source_manager->reloadSystemSource();
    Log(0) << Messages::get("process_done") << std::endl;
}

// Replaces the installed ports-common package with one built from the ports tree. Without the
// port's directory it only warns and leaves the flag alone, so getTemplatePath does not start
// looking under /usr because of this call.
void BSDPortsConfigurator::reinstallPortsCommon() {
    const std::string dir = portPath(common_port);
    if (!fileops::exists(dir)) {
        Log(1) << "Warning: port " << common_port << " not found" << std::endl;
        return;
    }
    Log(0) << "Re-installing port '" << common_port << "'...";
    // The quotes pass the pattern to pkg_delete itself instead of letting the shell expand it. If
    // that reports failure, the port's own deinstall target is tried, and its result is ignored,
    // as there may be nothing to remove.
    if (executeCommand("pkg_delete 'ports-common-*'", false, false, nullptr) != 0)
        executeCommand(("cd " + shell_quote(dir) + " && make deinstall").c_str(), false, false, nullptr);
    try {
        executeCommand(("cd " + shell_quote(dir) + " && make clean install").c_str(), false, true, nullptr);
    } catch (error& e) {
        e.push_back() << boost::format(Messages::get("err_inst_shpkg")) % "ports-common";
        throw;
    }
    // Set only after a successful install, since getTemplatePath then prefers the files under
    // /usr.
    ports_common_reinstalled = true;
    Log(0) << Messages::get("process_done") << std::endl;
}

// Runs a make target in a port's directory on a best-effort basis: a missing directory or a
// non-zero result is only logged, while an error thrown by the execution gets the directory added
// and goes on to the caller. The target is not quoted, so "deinstall clean" reaches make as two
// targets.
void BSDPortsConfigurator::executeTarget(const std::string& origin, const std::string& target) {
    Log(2) << "Execute target '" << target << "' in " << origin << " port" << std::endl;
    const std::string dir = portPath(origin);
    if (!fileops::exists(dir)) {
        Log(2) << "Warning: not executed, directory not exist" << std::endl;
        return;
    }
    try {
        if (executeCommand(("cd " + shell_quote(dir) + " && make " + target).c_str(), false, false, nullptr) != 0)
            Log(1) << "Warning: ignore non-success result of 'make " << target << "' target" << std::endl;
    } catch (error& e) {
        e.push_back() << Messages::get("install_error") << dir;
        throw;
    }
}

void BSDPortsConfigurator::removePackage(const std::vector<std::string>& names) {
    // An empty list leaves no progress step or title behind.
    if (names.empty()) return;
    const std::string& title = Messages::get("freebsd_configurator_remove_packages");
    Progress().step("freebsd_configurator_remove_packages", title);
    Log(0) << title << std::endl;
    for (const std::string& name : names) {
        Log(1) << "Remove package " << name << " if it installed...";
        try {
            // The "--" keeps a name that starts with '-' from being read as an option. The exit
            // status is ignored, because the package may not be installed.
            executeCommand(("pkg_delete -- " + shell_quote(name)).c_str(), false, false, nullptr);
        } catch (const error&) {
            // One package's error does not keep the remaining names from being tried.
            Log(1) << "\nWarning: There is error(s) during remove package " << name;
        }
        Log(0) << Messages::get("process_done") << std::endl;
    }
}

void BSDPortsConfigurator::runUsePerl() {
    // Without the script there is nothing to switch, so its absence is not reported.
    if (!fileops::is_file(use_perl)) return;
    try {
        executeCommand((std::string(use_perl) + " port").c_str(), false, false, nullptr);
    } catch (const error&) {
        Log(2) << "Warning: failed to execute " << use_perl << std::endl;
    }
}

void BSDPortsConfigurator::cleanProductPorts() {
    Log(0) << Messages::get("process_clean_space");
    try {
        // Run in the category's directory, make passes the clean target down to the ports below
        // it.
        executeCommand(("cd " + shell_quote(portPath(product_category)) + " && make clean").c_str(), false, true,
                       nullptr);
        Log(0) << Messages::get("process_done") << std::endl;
    } catch (const error& e) {
        // Cleaning only frees disk space, so a failure is shown but does not fail the caller.
        Log(0) << "\nError: " << e.message() << std::endl;
    }
}

// Refreshes the ports index database and then the package database. A non-zero result of portsdb
// is reported and pkgdb still runs, but a thrown error skips whatever is left. Neither reaches the
// caller as an exception.
void BSDPortsConfigurator::updateBinaryIndexes() {
    const std::time_t started = std::time(nullptr);
    try {
        const std::string& title = Messages::get("updating_ports_binindex");
        Progress().step("updating_ports_binindex", title);
        Log(0) << title << std::endl;
        if (executeCommand("portsdb -u", false, false, nullptr) != 0)
            Log(0) << Messages::get("err_update_ports_binindex") << std::endl;
        Log(0) << Messages::get("updating_pkg_dbase") << std::endl;
        if (executeCommand("pkgdb --update", false, false, nullptr) != 0)
            Log(0) << Messages::get("err_update_pkg_dbase") << std::endl;
    } catch (const error&) {
        Log(0) << Messages::get("err_update_binindex") << std::endl;
    }
    Log(3) << "(It takes " << std::difftime(std::time(nullptr), started) << " sec.)\n";
}

// Finds the ports index and returns a reference to the process-wide path, so a later call can
// change what an earlier caller holds. The name make reports is used if that file exists,
// otherwise the candidates are tried. If make names a missing INDEX-8 while INDEX-6 and INDEX
// exist in /usr/ports, the result is /usr/ports/INDEX-6.
std::string& BSDPortsConfigurator::getIndexFile() {
    std::string name = getMakeVar(portsdir, "INDEXFILE");
    if (!name.empty() && !fileops::exists(portsdir + "/" + name)) {
        Log(1) << "Warning: index filename from make is " << name << " but it does not exist in " << portsdir
               << std::endl;
        // Clearing the name makes the candidate search below run, just as if make had reported
        // none.
        name.clear();
    }
    if (name.empty()) {
        Log(1) << "Notice: try to find index file in portsdir" << std::endl;
        for (const char* candidate : index_candidates) {
            if (fileops::exists(portsdir + "/" + candidate)) {
                name = candidate;
                break;
            }
        }
    }
    // When nothing is found the path of an earlier call stays; on a first call it is still empty,
    // which callers must check.
    if (!name.empty()) index_file() = portsdir + "/" + name;
    return index_file();
}

void BSDPortsConfigurator::removeIndexDatabases() {
    fileops::remove(pkgtools_database);
    // Without any INDEX there is no database of it either (an empty path
    // would name ".db" in the working directory).
    const std::string& index = getIndexFile();
    // The database lies beside its index, as in /usr/ports/INDEX-6.db.
    if (!index.empty()) fileops::remove(index + ".db");
}

// Either of the two package names is enough.
bool BSDPortsConfigurator::isPortupgradeInstalled() {
    if (repository->getInstalledPackage(InternedString("portupgrade"))) return true;
    return repository->getInstalledPackage(InternedString("portupgrade-devel")) != nullptr;
}

// Gives the origin relative to portsdir, the form installPort takes. ports-mgmt wins when both
// directories exist, and having neither is an error.
std::string BSDPortsConfigurator::getPortupgradeOrigin() const {
    if (fileops::exists(portsdir + "/ports-mgmt/portupgrade")) return "ports-mgmt/portupgrade";
    if (fileops::exists(portsdir + "/sysutils/portupgrade")) return "sysutils/portupgrade";
    throw error(class_system, rep_none, sys_stable, supp_maybe) << Messages::get("err_pupgr_no_port");
}

// Puts make.conf back from a backup left by an earlier run. Failures are only logged, so the
// caller goes on with make.conf as it is. A successful rename uses up the backup, so calling this
// again does nothing.
void BSDPortsConfigurator::restore_make_conf() {
    Log(3) << "BSDPortsConfigurator::restore_make_conf: entry" << std::endl;
    try {
        if (fileops::exists(make_conf_backup)) {
            // The backup takes make.conf's place in one step: a failure
            // leaves both files as they were, never neither of them.
            if (::rename(make_conf_backup, make_conf) != 0) {
                // errno is saved first because building the message below may overwrite it.
                const int saved = errno;
                throw error(class_system, rep_none, sys_stable, supp_maybe)
                    << boost::format(Messages::get("err_rename")) % make_conf_backup % make_conf % std::strerror(saved);
            }
            Log(1) << "Notice: make.conf was restored from previous velocamp's backup." << std::endl;
        }
    } catch (const error& e) {
        Log(1) << "Warning: Can't restore make.conf from previous velocamp's backup: " << e.message() << std::endl;
    } catch (...) {
        Log(1) << "Warning: Can't restore make.conf from previous velocamp's backup." << std::endl;
    }
}
