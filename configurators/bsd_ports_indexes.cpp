// The ports INDEX, the options files of ports and the portupgrade check.
#include <ctime>
#include <sstream>

#include "common/error.h"
#include "common/log.h"
#include "configurators/bsd_ports_configurator.h"
#include "installers/installer.h"
#include "messages/messages.h"
#include "packages/package.h"
#include "packages/repository.h"
#include "packages/version.h"
#include "system/execute.h"
#include "system/fileops.h"
#include "system/utils.h"
#include "system/valueline.h"

namespace {

// Keeps the ports indexes current, writes the options of ports and makes sure that portupgrade is
// recent enough, mostly by running make and the ports tools through the shell. Options are built
// up in a map, the port's defaults first and the requested values over them, before they are
// written. The system index is refreshed only if the tree isn't already known to match the
// source's date, and a stamp limits how often. In doConfigure the options are set before the first
// ports are installed and again after cvsup, and portupgrade is checked after the index.
const char* const ports_index_stamp = "update_freebsd_ports_index";
const char* const portupgrade_minimum = "2:2.2.2.0";
// The same minimum without the "2:" in front, for the message only; comparisons use the other one,
// so the two must be changed together.
const char* const portupgrade_minimum_shown = "2.2.2.0";
const char* const mysql_configurator_origin = "kestro/tvx-mysql-configurator";

// A record of the port at `origin` with the port's own data read.
void read_port(PkgPackage& port, const std::string& portsdir, const std::string& origin) {
    port.setPortDir(portsdir);
    port.setFileName(origin);
    port.readInfo();
}

} // namespace

void BSDPortsConfigurator::indexProductPorts() {
    showProgressStep("indexing_prod_ports", Messages::get("indexing_prod_ports"));
    const std::time_t start = std::time(nullptr);
    try {
        // The "&&" keeps make from running in the current directory when the product category's
        // directory can't be entered.
        executeCommand(("cd " + shell_quote(portPath(product_category)) + " && make index").c_str(), false, true,
                       nullptr);
    } catch (error& e) {
        e.push_back(class_system, rep_none, sys_stable, supp_need) << Messages::get("err_port_idx");
        throw;
    }
    const std::time_t end = std::time(nullptr);
    Log(0) << Messages::get("process_done") << std::endl;
    Log(3) << "(It takes " << std::difftime(end, start) << " sec.)\n";
}

// The product's own index is made first; if that fails, the exception leaves the binary indexes
// untouched.
void BSDPortsConfigurator::updateIndexes() {
    indexProductPorts();
    updateBinaryIndexes();
}

// Refreshes the INDEX of the system's ports: by download if possible, else by generating it from
// the tree. Nothing is done when doConfigure has found the tree's date equal to the source's, or
// when the stamp rules it out.
void BSDPortsConfigurator::updatePortsIndex() {
    if (system_ports_current) return;
    if (!isStampFresh(ports_index_stamp, 3600)) {
        Log(1) << "skip update freeBSD system ports index - it was done less than 60 min ago\n";
        return;
    }
    showProgressStep("downloading_ports_index", Messages::get("downloading_ports_index"));
    int status = 0;
    try {
        // Two kinds of failure are told apart here: a nonzero status leads to building the index
        // locally, while an exception is reported and passed on without that attempt.
        status = executeCommand("portsdb -F", true, false, nullptr);
    } catch (const error&) {
        Log(0) << Messages::get("err_downl_ports_index") << std::endl;
        throw;
    }
    if (status != 0) {
        Log(0) << Messages::get("err_downl_ports_index") << std::endl;
        Log(0) << Messages::get("no_ports_index") << std::endl;
        Log(0) << Messages::get("gen_ports_index") << std::endl;
        try {
            executeCommand(("cd " + shell_quote(portsdir) + " && make index").c_str(), false, true, nullptr);
        } catch (error& e) {
            e.push_back(class_system, rep_none, sys_stable, supp_maybe) << Messages::get("err_make_idx");
            throw;
        }
    }
    // Reached after a download or a successful local build only, so a failed update is tried again
    // on the next run.
    touchStamp(ports_index_stamp);
}

// Splits the value of a port's OPTIONS into triples and keeps the first and third value of each,
// the option's name and its default; the one between them is dropped. Six values give two options,
// from positions 0 and 2 and from 3 and 5, while seven are refused because 7 % 3 is 1. No values
// at all give an empty result.
std::vector<std::pair<std::string, std::string>> BSDPortsConfigurator::parseDefaultOptions(
    const std::string& line, const std::string& portDir) {
    const SpaceSeparatedValues values(line);
    if (values.size() % 3 != 0)
        throw error(class_repository, rep_none, sys_stable, supp_maybe)
            << boost::format(Messages::get("err_portopt_get")) % portDir;
    std::vector<std::pair<std::string, std::string>> result;
    for (std::size_t i = 0; i + 2 < values.size(); i += 3) {
        std::string value = values[i + 2];
        // Lower case makes "ON" and "On" the same and matches the "off" that setPortsOptions
        // writes.
        to_lower(value);
        result.emplace_back(values[i], value);
    }
    return result;
}

// Adds the port's defaults to the map. The line is parsed completely before the first value is
// stored, so a malformed one leaves the map as it was. Errors are only logged, and the caller goes
// on with the requested options alone.
void BSDPortsConfigurator::getDefaultPortOptions(const std::string& portDir,
                                                 std::map<std::string, std::string>& values) {
    try {
        const std::string line =
            getCommandOutputLine("cd " + shell_quote(portDir) + " && make -V OPTIONS", std::string());
        for (const auto& option : parseDefaultOptions(line, portDir)) {
            Log(3) << "Read default option of " << portDir << ": " << option.first << "=" << option.second << "\n";
            values[option.first] = option.second;
        }
    } catch (const error&) {
        Log(0) << Messages::get("err_read_port_options") << portDir << "\n";
    }
}

// Writes the options of each port listed. Ports whose directory isn't in the tree are passed over,
// and an error with one port is logged so that the others still get theirs.
void BSDPortsConfigurator::setPortsOptions(const port_options_t& opts) {
    if (opts.empty()) {
        Log(3) << "BSDPortsConfigurator::setPortsOptions: arg 'opts' is empty\n";
        return;
    }
    for (const auto& port_opts : opts) {
        const std::string& origin = port_opts.first;
        const std::string portDir = portPath(origin);
        if (!fileops::exists(portDir)) continue;
        try {
            PkgPackage port("nameless", "1.2.3.4");
            read_port(port, portsdir, origin);
            std::map<std::string, std::string> values;
            getDefaultPortOptions(portDir, values);
            // Requested values are laid over the defaults: a default of FOO=on with a request for
            // FOO=off is written as off, and options nobody asked about keep their default.
            for (const auto& given : port_opts.second) values[given.first] = given.second;

            if (origin == mysql_configurator_origin) {
                Package* mysql = repository->getInstalledPackage(InternedString("mysql-server"));
                Package* configurator = repository->getInstalledPackage(InternedString("tvx-mysql-configurator"));
                const Version threshold("5.0");
                // Applies only while the configurator isn't installed and a server older than 5.0
                // is: with 4.1 MYSQL5 is turned off, with 5.0 or no server the map stays as it is.
                // Coming after the requested values, it overrides a request for MYSQL5 too.
                if (!configurator && mysql && mysql->getVersion()->compare(&threshold) < 0) {
                    values["MYSQL5"] = "off";
                    Log(2) << "Notice: set in tvx-mysql-configurator MYSQL5=off because " << *mysql
                           << " currently installed.\n";
                } else {
                    Log(3) << "debug: options in tvx-mysql-configurator unchanged.\n";
                }
            }
            port.writeOptions(values);
        } catch (const error& e) {
            Log(0) << Messages::get("err_set_port_options") << portDir << "\n(" << e.message() << ")\n";
        }
    }
}

// Upgrades an installed portupgrade, or portupgrade-devel if the plain package is absent, when it
// is below the minimum. Having neither is not an error here; doConfigure installs the tool
// earlier.
void BSDPortsConfigurator::checkPortupgrade() {
    Log(2) << "Checking portupgrade version...";
    Package* installed = repository->getInstalledPackage(InternedString("portupgrade"));
    if (!installed) installed = repository->getInstalledPackage(InternedString("portupgrade-devel"));
    if (!installed) {
        Log(2) << "not installed" << std::endl;
        return;
    }
    const Version minimum(portupgrade_minimum);
    if (installed->getVersion()->compare(&minimum) >= 0) {
        Log(2) << "version is OK" << std::endl;
        return;
    }
    Log(2) << "need to update" << std::endl;
    const std::string origin = getPortupgradeOrigin();
    PkgPackage port("nameless", "1.2.3.4");
    read_port(port, portsdir, origin);
    // The port in the tree is examined before the upgrade: if it is itself below the minimum,
    // building it would not help, so the run ends with a message giving both versions.
    if (port.getVersion()->compare(&minimum) < 0) {
        std::ostringstream shown;
        port.getVersion()->print(shown);
        throw error(class_system, rep_again, sys_stable, supp_maybe)
            << boost::format(Messages::get("err_pupgr_port_old")) % shown.str() % portupgrade_minimum_shown;
    }
    executeCommand(("portupgrade -P -- " + shell_quote(origin)).c_str(), true, true, nullptr);
    removeIndexDatabases();
}
