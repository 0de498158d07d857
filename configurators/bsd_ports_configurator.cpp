/*
 * Settles a run's ports directory, ports archive and distfile sites while the configurator is
 * built, then answers package queries from that tree. The directory comes first, because the tree
 * check, the date lookup and the make query depend on it. An empty ports_tarball after the
 * decision means the installed tree stays. overrideConfiguration() can later replace these results
 * with the operator's settings.
 */
#include "configurators/bsd_ports_configurator.h"

#include <fstream>
#include <memory>

#include "catalogue/source_manager.h"
#include "common/error.h"
#include "common/log.h"
#include "configurators/operator_question.h"
#include "messages/messages.h"
#include "packages/package.h"
#include "system/execute.h"
#include "system/fileops.h"
#include "system/options.h"
#include "system/regex.h"
#include "system/utils.h"
#include "system/valueline.h"

namespace {

const char* const updating_file = "UPDATING";
const char* const date_mark = "VC_EXTRACTED_PORTS_DATE";
const char* const dist_subdir = "${DIST_SUBDIR}";

} // namespace

const char* const BSDPortsConfigurator::product_category = "kestro";
const char* const BSDPortsConfigurator::common_port = "kestro/ports-common";

void PortsOverride::setMode(int value, const std::string& tarball) {
    mode = value;
    if (value == mode_custom) ports_tarball = tarball;
}

void PortsOverride::setPortsDir(const std::string& value) {
    if (fileops::exists(portsdir)) return;
    portsdir = value;
}

BSDPortsConfigurator::BSDPortsConfigurator(Repository* repository, ComponentManager* componentManager,
                                           const PortsOverride& settings, SourceManager* sourceManager,
                                           const FileFetcher& fetcher)
    : repository(repository),
      ports_common_reinstalled(false),
      system_ports_current(false),
      component_manager(componentManager),
      source_manager(sourceManager),
      fetcher(fetcher) {
    if (!fileops::exists("/etc/localtime"))
        throw error(class_system, rep_again, sys_stable, supp_maybe) << Messages::get("err_timezone_not_configured");
    if (repository == nullptr) throw internal_error("BSDPortsConfigurator", 125);

    portsdir = getPortsDir();
    build_ports_tarball = source_manager->portsArchiveUrl;
    decidePortsTarball(settings);

    distfiles = settings.distfiles;
    // make is asked only when the settings name no sites; a failed query comes back empty and
    // leaves distfiles empty.
    if (distfiles.empty()) distfiles = getMakeVar(portsdir, "MASTER_SITE_OVERRIDE");
    if (!distfiles.empty()) expandDistSubdir(distfiles);
}

BSDPortsConfigurator::~BSDPortsConfigurator() {
    // Records handed out by queryPackage() end here, so callers must neither delete them nor use
    // them after the configurator is gone.
    for (Package* p : answers) delete p;
}

// An early return without an assignment leaves ports_tarball empty, which keeps the tree. Without
// a tree, the settings' archive wins over the build's. A date mark decides by equality, not by
// age: a tree marked D2 is replaced when the current date is D1, even in mode_system, which counts
// just for unmarked trees.
void BSDPortsConfigurator::decidePortsTarball(const PortsOverride& settings) {
    const int workMode = Options::instance().workMode;
    if (!hasPortsTree()) {
        ports_tarball = settings.ports_tarball.empty() ? build_ports_tarball : settings.ports_tarball;
        return;
    }
    const std::string date = readFileValue();
    Log(2) << "VC_EXTRACTED_PORTS_DATE from UPDATING file: " << date << std::endl;
    const std::string& current = source_manager->portsDate;
    if (!date.empty()) {
        if (date == current) return;  // the tree came from the current archive
        Log(2) << "system ports version not match with current: " << current << std::endl;
        ports_tarball = build_ports_tarball;
        return;
    }
    // A ports tree that no product archive installed.
    if (workMode == Options::wm_command || workMode == Options::wm_web) {
        if (settings.mode == PortsOverride::mode_system) {
            Log(2) << "do not touch system ports, banned from config options\n";
            return;
        }
        ports_tarball = build_ports_tarball;
        return;
    }
    // The question is whether to leave the tree alone, so a refusal selects the build's archive.
    if (!operator_question::askStrongYesNo(Messages::get("ports_dont_touch"))) ports_tarball = build_ports_tarball;
}

void BSDPortsConfigurator::overrideConfiguration(const PortsOverride& settings) {
    // An empty text means no choice, so the archive decided at construction stands.
    if (!settings.ports_tarball.empty()) ports_tarball = settings.ports_tarball;
    cvsup_host = settings.cvsup_host;
    distfiles = settings.distfiles;
    if (!fileops::exists(portsdir)) portsdir = settings.portsdir;
    Log(2) << "Ports configuration: override configuration: "
           << "ports_tarball=" << ports_tarball << ", distfiles=" << distfiles << ", cvsup_host=" << cvsup_host
           << ", portsdir=" << portsdir << std::endl;
}

std::string BSDPortsConfigurator::getPortsDir() {
    std::string dir = get_env("PORTSDIR");
    if (dir.empty()) dir = getMakeVar(std::string(), "PORTSDIR");
    if (dir.empty()) dir = "/usr/ports";
    // Paths are built as portsdir + "/" + name, so a trailing slash would double.
    strip_trailing(dir, '/');
    return dir;
}

std::string BSDPortsConfigurator::getMakeVar(const std::string& dir, const std::string& var) {
    // Falling back to "/" gives cd a directory that exists, so make can still report a system-wide
    // value when there is no ports tree.
    const std::string where = !dir.empty() && fileops::exists(dir) ? dir : std::string("/");
    try {
        const std::vector<std::string> lines =
            getCommandOutput("cd " + shell_quote(where) + " && make -V " + var + " .MAIN", std::string());
        const std::string value = lines.empty() ? std::string() : lines.front();
        Log(2) << "getMakeVar: " << var << "='" << value << "'" << std::endl;
        return value;
    } catch (const error& e) {
        // To the caller a failed make looks like an unset variable, so getPortsDir() moves on to
        // its next fallback.
        Log(2) << "getMakeVar: ERROR: " << e.message() << std::endl;
        return std::string();
    }
}

bool BSDPortsConfigurator::hasPortsTree() const {
    return fileops::is_file(portsdir + "/Makefile");
}

std::string BSDPortsConfigurator::readFileValue() const {
    const std::string path = portsdir + "/" + updating_file;
    std::string value;
    if (!fileops::exists(path)) return value;
    std::ifstream in(path.c_str());
    if (!in) return value;
    Regexp mark((std::string("^") + date_mark + ": (.+)$").c_str(), true);
    std::string line;
    while (std::getline(in, line)) {
        // The loop reads on after a match, so a later mark overrides an earlier one: D1 followed
        // by D2 yields D2.
        if (mark.matchSub(line)) value = mark.getMatch(1);
    }
    return value;
}

// The placeholder stays literal for make to expand. "A/ B/${DIST_SUBDIR}/" becomes
// "A/${DIST_SUBDIR}/ B/${DIST_SUBDIR}/"; a second run changes nothing, since sites that hold the
// placeholder are copied as they are.
void BSDPortsConfigurator::expandDistSubdir(std::string& sites) {
    const SpaceSeparatedValues values(sites);
    sites.clear();
    for (std::string site : values) {
        if (!sites.empty()) sites += ' ';
        if (site.find(dist_subdir) != std::string::npos) {
            sites += site;
        } else {
            strip_trailing(site, '/');
            sites += site + "/" + dist_subdir + "/";
        }
    }
}

Package* BSDPortsConfigurator::queryPackage(const std::string& name) {
    if (name.find('/') == std::string::npos) return nullptr;
    std::unique_ptr<PkgPackage> port(new PkgPackage("nameless", "1.2.3.4"));
    port->setPortDir(portsdir);
    port->setFileName(name);
    port->readInfo();
    port->setType('u');
    // Storing the pointer before release() leaves no gap in ownership: if push_back throws, the
    // unique_ptr still frees the record.
    answers.push_back(port.get());
    return port.release();
}
