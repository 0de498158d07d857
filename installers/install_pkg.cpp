/*
 * Installs ports on FreeBSD in two phases that share the resolved list. resolveAll() collects the
 * packages of the component tree, loads the ports INDEX into the repository through readIndex()
 * and lets the resolver extend the list; install() then fills the list afresh from the tree and
 * hands it to installPackages(). That method asks checkInstallTarget() once which way to build,
 * then runs one shell command per port and stops at the first one that fails. The INDEX reader
 * tries out whatever may throw before it adds a record to the repository.
 */
#include "installers/install_pkg.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

#include "catalogue/source_manager.h"
#include "common/error.h"
#include "common/log.h"
#include "components/component_manager.h"
#include "components/system_specific_configurator.h"
#include "components/vc_component.h"
#include "installers/package_database.h"
#include "messages/messages.h"
#include "packages/package.h"
#include "packages/pkg_manager.h"
#include "packages/version.h"
#include "sources/source_trust.h"
#include "system/execute.h"
#include "system/fileops.h"
#include "system/options.h"
#include "system/opsys.h"
#include "system/progress.h"
#include "system/utils.h"
#include "system/valueline.h"

namespace {

const char* const product_category_prefix = "kestro/";
const char* const portupgrade_dir_template = "/vc3_portupgrade_XXXXXX";
const char* const package_building_ports[] = {"kestro/tvx-tomcat-configurator", "kestro/tvx-spamassassin"};
const std::size_t index_fields = 13;

// The fields of an INDEX line, split at every '|'.
std::vector<std::string> split_fields(const std::string& line) {
    // Empty fields are kept, since columns are addressed by position: "a||b" gives three fields, a
    // trailing '|' gives a last empty one, and an empty line gives a single empty field. Thirteen
    // fields therefore need twelve bars.
    std::vector<std::string> fields;
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type bar = line.find('|', start);
        if (bar == std::string::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, bar - start));
        start = bar + 1;
    }
}

// The position of the '-' that ends a package name in "name-version", or
// npos when the text has no name before a '-'. A name holding a NUL byte is
// no name: every reader of package names stops at that byte.
std::string::size_type name_end(const std::string& text) {
    // The last dash counts because names may hold dashes themselves: "foo-bar-1.2" gives 7, so the
    // name is "foo-bar" and the version "1.2".
    const std::string::size_type dash = text.rfind('-');
    if (dash == std::string::npos || dash == 0) return std::string::npos;
    // When there is no NUL byte, find() returns npos, the largest value, which is never below the
    // dash. A NUL byte after the dash does not spoil the name.
    if (text.find('\0') < dash) return std::string::npos;
    return dash;
}

bool is_package_building_port(const std::string& origin) {
    for (const char* port : package_building_ports)
        if (origin == port) return true;
    return false;
}

// The directory below which the run's temporary files go.
std::string temp_root() {
    const char* dir = std::getenv("TMPDIR");
    // An unset, empty or relative TMPDIR falls back to /tmp, so the resulting path never depends
    // on the current directory.
    if (dir && dir[0] == '/') return dir;
    return "/tmp";
}

} // namespace

InstallPkg::InstallPkg(Repository* repository, checked_pointer<ComponentManager> components,
                       SystemSpecificConfigurator* configurator, SourceManager* sourceManager)
    : Installer(repository, components, configurator),
      portsConfigurator(dynamic_cast<PortsSystem*>(configurator)),
      sourceManager(sourceManager) {}

InstallPkg::~InstallPkg() {}

std::string InstallPkg::flattenOrigin(const std::string& origin) {
    std::string flat = origin;
    for (char& c : flat)
        if (c == '/') c = '_';
    return flat;
}

// The order matters: bootstrapper packages come first in the list, port options are set before the
// indexes are updated, and the INDEX is read before requirements are resolved, because readIndex()
// adds requirements of its own.
cpkgs_t& InstallPkg::resolveAll() {
    Repository& repo = *repository;
    ComponentManager& tree = *components;
    tree.getBootstrapperPackagesToInstall(bootstrapperList, &repo);
    // A list that already holds packages means the method ran before; appending again would double
    // the entries.
    if (!resolvedList.empty()) throw QV_INTERNAL_ERROR();
    resolvedList.insert(resolvedList.end(), bootstrapperList.begin(), bootstrapperList.end());
    tree.getPackagesToInstall(resolvedList, &repo, configurator);

    // The port options of the checked components.
    class setopt : public ComponentManager::Visitor {
    public:
        explicit setopt(PortsSystem& ports) : ports(ports) {}
        void visit(VcComponent* component) override {
            // Unchecked components are passed over, so their options do not reach the ports
            // configurator.
            if (!component->isChecked() || component->portsOptions.empty()) return;
            Log(3) << "set component specific option for " << component->name << "\n";
            ports.setPortsOptions(component->portsOptions);
        }

    private:
        PortsSystem& ports;
    } visitor(*portsConfigurator);
    tree.accept(visitor);

    portsConfigurator->updateIndexes();
    showProgressStep("searching_need_pkgs", Messages::get("searching_need_pkgs"));
    getPackagesFromIndex();
    repo.resolveRequires();

    PkgManager::Settings settings;
    settings.mode = 1;
    settings.upgradeSystemPackages = Options::instance().upgradeSystemPackages;
    PkgManager resolver(repo, resolvedList, settings);
    resolver.os_arch = Opsys()->arch;
    // A resolver failure may end in a warning here because install() clears this list and asks the
    // component tree again; what the resolver adds is not needed to build the ports. The list is
    // returned as far as it got.
    try {
        resolver.addUnresolvedToBlackList();
        resolver.findNecessaryPackages(false);
    } catch (const error& e) {
        Log(2) << "Warning: " << e.message() << "\n";
    }
    return resolvedList;
}

void InstallPkg::install(bool systemOnly) {
    // Comes first, so a refusal ends the run before ports are cleaned or packages touched.
    SourceTrust::requireForCode(packagesFromSource);
    Progress().stage(4, static_cast<uint32_t>(resolvedList.size()));
    const std::string& start = Messages::get("install_start");
    Progress().step("install_start", start);
    Log(0) << start << std::endl;
    portsConfigurator->cleanProductPorts();
    Log(0) << start << std::endl;

    // Drops the bootstrapper packages and the resolver's additions that resolveAll() put in, and
    // keeps just what the component tree asks for. Dependencies are left to the ports system.
    resolvedList.clear();
    Repository& repo = *repository;
    ComponentManager& tree = *components;
    tree.getPackagesToInstall(resolvedList, &repo, configurator);

    // BATCH keeps the ports from stopping for interactive dialogs. It is set in this process, so
    // each command started later inherits it.
    if (::setenv("BATCH", "yes", 1) != 0) {
        // errno is copied at once, since building the error message may call functions that
        // overwrite it.
        const int saved = errno;
        throw error(class_system, rep_again, sys_unsure, supp_maybe)
            << "failed to set environment variable with setenv() call: " << std::strerror(saved);
    }

    if (!systemOnly) installPrep();
    // The ports configurator is this installer's configurator.
    portsConfigurator.operator->();
    configurator->prepareSystem();

    withFailureActions([&] { installPackages(resolvedList, systemOnly); });

    if (!systemOnly) installPost();
    portsConfigurator->cleanProductPorts();
}

// Probes by running the target in the directory of the main component's first package. A non-zero
// exit status and an error while executing both count as "not offered", which makes
// installPackages() fall back to portupgrade; an empty main component is an error instead, as
// there is no port to ask.
bool InstallPkg::checkInstallTarget() {
    ComponentManager& tree = *components;
    const VcComponent* main = tree.getMainComponent(std::string());
    if (main->packages.empty()) throw error() << "Main component is empty!";
    const std::string origin = main->packages.front()->getFileName();
    const std::string command =
        "cd " + shell_quote(portsConfigurator->portsDirectory() + "/" + origin) + " && make ks-install-check";
    try {
        if (executeCommand(command.c_str(), false, false, nullptr) == 0) {
            Log(2) << "Make target ks-install-check success" << std::endl;
            return true;
        }
        Log(2) << "Make target ks-install-check failed" << std::endl;
    } catch (const error& e) {
        Log(2) << "Error while make ks-install-check: " << e.message() << std::endl;
    }
    return false;
}

const std::string& InstallPkg::portupgradeDir() {
    // The directory is made on first use and then shared by all ports of the run. The member is
    // set only after mkdtemp() succeeds, so a failed attempt leaves it empty and a later call
    // tries again.
    if (!portupgradeDir_.empty()) return portupgradeDir_;
    // A directory of this run that only root can reach: nobody can place
    // anything at the names portupgrade writes to.
    std::string templ = temp_root() + portupgrade_dir_template;
    // mkdtemp() replaces the XXXXXX in place, so it needs a writable buffer that ends in a NUL
    // byte; the finished name is read back from the same buffer.
    std::vector<char> buffer(templ.begin(), templ.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) {
        const int saved = errno;
        throw error(class_system, rep_none, sys_stable, supp_maybe)
            << "Can't create a directory for the portupgrade logs in " << temp_root() << ": "
            << std::strerror(saved);
    }
    portupgradeDir_ = buffer.data();
    Log(2) << "portupgrade logs and results files go to " << portupgradeDir_ << std::endl;
    return portupgradeDir_;
}

// Arguments from the options replace the default ones as a whole, including the log file; the
// results file is added in either case. For "kestro/tvx-spamassassin" that file is
// vc3_portupgrade_kestro_tvx-spamassassin.log, flattened because a '/' would point into a
// subdirectory that does not exist. The two %s in the log name are filled in by portupgrade with
// category and port name.
std::string InstallPkg::portupgradeCommand(const std::string& origin, bool installed, bool systemOnly) {
    const std::string& dir = portupgradeDir();
    std::string arguments = Options::instance().portupgradeArgs;
    if (arguments.empty())
        arguments = " --verbose --use-packages -w --log-file " + shell_quote(dir + "/vc3_port_%s::%s.log");
    std::string command = "portupgrade " + arguments + " --results-file " +
                          shell_quote(dir + "/vc3_portupgrade_" + flattenOrigin(origin) + ".log");
    // The pattern is quoted so that the shell passes the '*' on to portupgrade instead of
    // expanding it.
    if (systemOnly) command += " --exclude 'kestro/*'";
    // portupgrade needs -N to install a port that is not there yet. The "--" ends the options, so
    // the origin cannot be read as one.
    command += installed ? " -- " : " -N -- ";
    return command + shell_quote(origin);
}

void InstallPkg::installPackages(cpkgs_t& packages, bool systemOnly) {
    // Asked once before the loop: the answer of the main component's port decides the build method
    // for the whole list.
    const bool makeTarget = checkInstallTarget();
    const std::string portsdir = portsConfigurator->portsDirectory();

    for (const Package* package : packages) {
        // Gives a requested termination a chance to take effect between two ports.
        checkTermination();
        const std::string& origin = package->getFileName();
        // Only a name of the form "category/port" is a port origin. Records made from the INDEX
        // carry plain package names and are not built by themselves.
        if (origin.find('/') == std::string::npos) continue;
        set_packages_touched(true);

        std::string command;
        if (makeTarget) {
            showProgressStep("install_install_port", Messages::get("install_install_port") + origin);
            command = "cd " + shell_quote(portsdir + "/" + origin) + " && make" +
                      (systemOnly ? " -DSYSTEM_ONLY" : "") + " ks-install";
        } else {
            // Set just for the listed ports and removed again once the port is built, so the next
            // port in the list does not inherit it.
            if (is_package_building_port(origin)) ::setenv("PACKAGE_BUILDING", "yes", 1);
            // Must be looked up before the command is made: it decides both the -N flag and
            // whether the progress step speaks of an upgrade or an installation.
            const bool installed = repository->getInstalledPackage(package->getName()) != nullptr;
            command = portupgradeCommand(origin, installed, systemOnly);
            if (installed)
                showProgressStep("install_upgrade_port", Messages::get("install_upgrade_port") + origin);
            else
                showProgressStep("install_install_port", Messages::get("install_install_port") + origin);
        }

        int status = 0;
        try {
            status = executeCommand(command.c_str(), true, false, nullptr);
        } catch (error& e) {
            // After a termination the error goes up as it is, because naming the port as the
            // culprit would mislead. Otherwise the origin is appended to the same error object,
            // which the rethrow carries on.
            if (!isTerminated())
                e.push_back(class_system, rep_none, sys_stable, supp_maybe)
                    << message_format("err_port_inst_exec") % origin;
            throw;
        }
        if (status != 0)
            throw error(class_dependencies, rep_none, sys_broken, supp_maybe)
                << message_format("err_port_inst") % origin;

        ::unsetenv("PACKAGE_BUILDING");
        // Done after each port, not once at the end, because the build changes what is installed
        // on the system while the loop goes on.
        checked_pointer<SourceManager>(sourceManager)->reloadSystemSource();
    }
}

void InstallPkg::getPackagesFromIndex() {
    Log(3) << "DEBUG: InstallPkg::getPackagesFromIndex(): entry\n";
    const std::string index = portsConfigurator->getIndexFile();
    // A missing INDEX is no error: the repository stays as it is and resolveAll() carries on with
    // what it knows.
    if (!fileops::exists(index)) {
        Log(3) << "DEBUG: InstallPkg::getPackagesFromIndex: index not found\n";
        return;
    }
    std::ifstream in(index.c_str());
    readIndex(in, portsConfigurator->portsDirectory(), *repository);
    Log(3) << "DEBUG: InstallPkg::getPackagesFromIndex(): out\n";
}

// Works in three steps: collect records and run-dependencies from the lines, try every
// construction that may throw, then change the repository. For the line start
// "foo-1.2|/usr/ports/kestro/foo|" and the ports directory "/usr/ports", the name is "foo", the
// version "1.2" and the origin "kestro/foo".
void InstallPkg::readIndex(std::istream& in, const std::string& portsdir, Repository& repository) {
    // Owns the new records until they are handed over, so an exception or a termination while
    // reading frees them.
    std::vector<std::unique_ptr<Package>> made;
    // Keyed by package name without version; when several lines share a name, the dependencies of
    // the last one win.
    std::map<std::string, std::string> depends;
    // Without its trailing slashes the root has a known length, and one more character skips the
    // separator: both "/usr/ports" and "/usr/ports/" give a root of 10 characters, so the origin
    // starts at offset 11.
    std::string root = portsdir;
    strip_trailing(root, '/');

    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        checkTermination();
        ++number;
        const std::vector<std::string> fields = split_fields(line);
        if (fields.size() < index_fields) {
            Log(3) << "Warning: line " << number << " contains " << static_cast<int>(fields.size())
                   << " fields, less than 13, skip it\n";
            continue;
        }
        // Checked only when a line has enough fields, so an empty ports directory does no harm
        // while there is nothing to read.
        if (portsdir.empty()) throw QV_INTERNAL_ERROR();
        const std::string& nameVersion = fields[0];
        const std::string& dir = fields[1];
        if (dir.compare(0, portsdir.size(), portsdir) != 0) {
            Log(3) << "Warning: ports dir of " << nameVersion << " not in " << portsdir << ", skip\n";
            continue;
        }
        // One separator character follows the ports directory.
        const std::string origin = dir.size() > root.size() + 1 ? dir.substr(root.size() + 1) : std::string();
        if (origin.empty()) {
            Log(3) << "Warning: line " << number << ": port directory of " << nameVersion
                   << " is the ports directory itself, skip\n";
            continue;
        }
        // A '/' would make the record's file name look like a port origin.
        std::string::size_type dash = name_end(nameVersion);
        if (nameVersion.find('/') != std::string::npos) dash = std::string::npos;
        if (dash == std::string::npos) {
            Log(3) << "Warning: line " << number << ": name-ver field broken: " << nameVersion << ", skip\n";
            continue;
        }
        const std::string name = nameVersion.substr(0, dash);
        // The repository is not changed during this loop, so two lines with the same unknown name
        // both produce a record; addPackage() decides about them later.
        if (!repository.findNewestByName(name)) {
            std::unique_ptr<Package> package(new Package(name, nameVersion.substr(dash + 1)));
            package->setType(origin.compare(0, std::strlen(product_category_prefix), product_category_prefix) == 0
                                 ? 'b'
                                 : 'u');
            made.push_back(std::move(package));
        }
        // Recorded for names the repository already knows as well, so their packages also get the
        // requirements from the INDEX.
        depends[name] = fields[11];
    }

    // What can still fail is tried before the repository sees a record, so
    // a failed reading adds nothing.
    {
        // A scratch package on which each dependency is built and thrown away at once. Text that
        // cannot be turned into a dependency thus throws here, while the records are still owned
        // by this function.
        Package probe("probe", "0");
        for (const auto& entry : depends)
            for (const std::string& word : SpaceSeparatedValues(entry.second)) {
                const std::string::size_type dash = name_end(word);
                if (dash != std::string::npos) delete probe.createDependency(word.substr(0, dash));
            }
        for (const std::unique_ptr<Package>& package : made) {
            Repository::refuseOptionLike(package.get());
            delete probe.createDependency(package->getName().str() + " = " + package->getVersion()->toString());
        }
    }

    // The repository does not own the packages of its sources.
    for (std::unique_ptr<Package>& package : made) {
        // Ownership leaves the unique_ptr before the call; a record that the repository turns down
        // is deleted here, since nobody else holds it.
        Package* p = package.release();
        if (!repository.addPackage(p, nullptr)) delete p;
    }

    for (const auto& entry : depends) {
        Package* package = repository.findNewestByName(entry.first);
        // Each name was either known before or has just been offered to the repository, so finding
        // no package breaks an assumption of this function.
        if (!package) throw QV_INTERNAL_ERROR();
        // The package's own copy of its self-provide: the self-provide itself
        // belongs to the arena and must not be owned twice.
        package->addProvideDependency(
            package->createDependency(package->getName().str() + " = " + package->getVersion()->toString()));
        // The version in the word is dropped: "perl5-5.8.8" becomes a requirement on "perl5"
        // alone. Words without a usable name are warned about only here; the trial run above
        // passed over them silently.
        for (const std::string& word : SpaceSeparatedValues(entry.second)) {
            const std::string::size_type dash = name_end(word);
            if (dash == std::string::npos) {
                Log(3) << "Warning: name-ver field in run-depend of " << entry.first << " broken: " << word
                       << ", skip\n";
                continue;
            }
            package->addRequire(word.substr(0, dash).c_str());
        }
    }
}

const package_database::Family* InstallPkg::packageDatabase() const { return &package_database::pkg(); }
