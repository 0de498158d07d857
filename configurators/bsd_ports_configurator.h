#ifndef QV_CONFIGURATORS_BSD_PORTS_CONFIGURATOR_H
#define QV_CONFIGURATORS_BSD_PORTS_CONFIGURATOR_H

#include <map>
#include <string>
#include <vector>

#include "common/checked_pointer"
#include "components/system_specific_configurator.h"
#include "installers/ports_system.h"
#include "sources/file_fetcher.h"

class ComponentManager;
class Package;
class Repository;
class SourceManager;

// The ports settings the operator chose on the web interface's ports page.
// A fresh record (mode 0, empty texts) leaves every decision to the
// configurator.
class PortsOverride {
public:
    enum mode_t {
        mode_default = 0,  // the configurator decides
        mode_custom = 1,   // the archive in ports_tarball replaces the ports tree
        mode_system = 2,   // the installed ports tree is kept
    };

    // Stores the mode; mode 1 also stores the custom archive.
    void setMode(int value, const std::string& tarball);
    void setDistfiles(const std::string& value) { distfiles = value; }
    void setCvsupHost(const std::string& value) { cvsup_host = value; }
    // Stores the directory unless the one held already exists.
    void setPortsDir(const std::string& value);

    int mode = mode_default;
    std::string ports_tarball;
    std::string distfiles;
    std::string cvsup_host;
    std::string portsdir;
};

// The configurator of FreeBSD systems, which install the products from a
// ports tree: it settles the run's ports tree and settings, installs ports
// and the ports tools, prepares the system before the installation and puts
// the system's files back afterwards.
class BSDPortsConfigurator : public SystemSpecificConfigurator, public PortsSystem {
public:
    // The category of the product's own ports and its common port.
    static const char* const product_category;  // "kestro"
    static const char* const common_port;       // "kestro/ports-common"

    // Settles the run's ports settings: the ports directory, whether the
    // product's ports archive replaces the installed ports tree (asking the
    // operator on the console when the tree has no date mark) and the
    // distfile sites. Throws `error` without /etc/localtime or without a
    // repository.
    BSDPortsConfigurator(Repository* repository, ComponentManager* componentManager, const PortsOverride& settings,
                         SourceManager* sourceManager, const FileFetcher& fetcher);
    ~BSDPortsConfigurator() override;

    // Applies the web interface's ports settings (see PortsOverride).
    void overrideConfiguration(const PortsOverride& settings);

    // The ports back-end of the run, owned by the caller.
    Installer* createInstaller(checked_pointer<ComponentManager> components) override;
    // Re-applies make.conf, the pkgtools configuration and the product
    // ports after the set of package sources changed.
    void reconfigure() override;
    const std::string& portsDirectory() const override { return portsdir; }

    // The ports tree directory: $PORTSDIR, else make's PORTSDIR, else
    // "/usr/ports"; without trailing '/'.
    static std::string getPortsDir();
    // The value of a make variable as the ports make sees it in `dir` ("/"
    // when `dir` is empty or missing); empty when make fails.
    static std::string getMakeVar(const std::string& dir, const std::string& var);
    // Whether the ports tree has its top Makefile.
    bool hasPortsTree() const;
    // The ports archive date the tree's UPDATING file records (the last
    // "VC_EXTRACTED_PORTS_DATE: " line); empty when there is none.
    std::string readFileValue() const;
    // Rewrites blank-separated distfile sites so that each names
    // "${DIST_SUBDIR}", joined by single blanks.
    static void expandDistSubdir(std::string& sites);

    // Port installation and the package tools.

    // Installs a port from its precompiled package when the installed one is
    // older or absent, from its sources when the package cannot be added.
    void installPort(const std::string& origin);
    // Re-installs the product's common port, when the tree has it.
    void reinstallPortsCommon();
    // Runs "make <target>" in the port's directory; a missing directory or a
    // failing target is only logged.
    void executeTarget(const std::string& origin, const std::string& target);
    // Removes the packages that are installed; failures are only logged.
    void removePackage(const std::vector<std::string>& names);
    // Switches perl to the ports' perl when the tool is there.
    void runUsePerl();
    // "make clean" in the product's category; a failure is only logged.
    void cleanProductPorts() override;
    // Refreshes portupgrade's binary index and the package database.
    static void updateBinaryIndexes();
    // The ports INDEX file: make's INDEXFILE, else the first of INDEX-7,
    // INDEX-6, INDEX-5 and INDEX in the tree. One process-wide result that
    // keeps the last one found.
    std::string& getIndexFile() override;
    // Removes the pkgtools database and the INDEX database.
    void removeIndexDatabases();
    bool isPortupgradeInstalled();
    // The origin of the portupgrade port in the tree.
    std::string getPortupgradeOrigin() const;
    // Puts /etc/make.conf back from the backup the run made; never throws.
    void restore_make_conf();

    // Templates, stamps and small files.

    // The full path of a configuration template ("/local/etc/make.conf")
    // from the re-installed common port or the extracted product archives.
    std::string getTemplatePath(const std::string& rel);
    // Whether a step kept to one run per period is due: its stamp is
    // missing, does not count (not a regular file of root's) or is older
    // than `seconds`.
    static bool isStampFresh(const std::string& name, int seconds);
    // Sets the step's stamp to now, creating it when needed.
    static void touchStamp(const std::string& name);
    // The package sites configured for the pkgtools, in order; empty when
    // they cannot be read.
    static std::vector<std::string> readPkgSites();
    // Escapes '&', '/' and '\' for the replacement of a sed "s" command.
    static void escapeSedReplacement(std::string& text);

    // The stamp file of a step.
    static std::string stampPath(const std::string& name);

    // Ports tree deployment.

    // Unpacks a ports archive into a new temporary directory inside the
    // ports tree (its path stored in `tmpdir` as soon as it exists) and
    // moves the archive's ports into the tree: categories merge port by
    // port, top files are replaced.
    void extractPortsArchive(const std::string& archive, std::string& tmpdir);
    // Extracts a product ports archive into a new extraction directory
    // (remembered for the clean-up); a failure says product ports failed.
    void extractProductArchive(const std::string& archive);
    // Replaces or updates the system's ports tree from a local archive or
    // a URL; nothing for an empty text.
    void installSystemPorts(const std::string& archive);
    // Extracts the product ports archives of the selected builds, unless
    // the same archives were deployed less than an hour ago.
    void deployProductPorts();
    // Fetches (once per run) and extracts the product ports archives of the
    // selected builds, whatever the stamp of the last deployment says.
    void extractProductArchives();

    // Settings files of the ports tools.

    // Cleans /etc/make.conf of old blocks, adds the include block, keeps a
    // backup and appends the run's site lines.
    void prepareMakeConf();
    void installProductMakeConf();
    void installTorviInstallMk();
    // Writes the pkgtools configuration with the run's package sites.
    void preparePkgtoolsConf();
    void createSupfile();
    void runCvsup();

    // Indexes and port options.

    typedef PortsSystem::port_options_t port_options_t;
    void indexProductPorts();
    void updateIndexes() override;
    // Fetches or builds the ports INDEX, at most once an hour.
    void updatePortsIndex();
    // Adds the port's default options to `values`; failures are logged.
    static void getDefaultPortOptions(const std::string& portDir, std::map<std::string, std::string>& values);
    // Writes the options files of the ports named in `opts`; failures are
    // logged per port.
    void setPortsOptions(const port_options_t& opts) override;
    // Upgrades portupgrade from the ports tree when the installed one is
    // too old.
    void checkPortupgrade();

    // The pure parts of the settings files, for the readers of downloaded
    // data.

    // The text of "/etc/make.conf" without the blocks this program appended.
    static std::string cleanMakeConf(const std::string& text);
    // The pkgtools template with its marker line replaced by `array`;
    // throws `error` for no or several markers (`templ` names the template).
    static std::string substitutePkgSites(const std::string& templateText, const std::string& array,
                                          const std::string& templ);
    // A Ruby single-quoted literal's content for `text`.
    static std::string rubyQuote(const std::string& text);
    // The PKG_SITES array of the pkgtools configuration.
    std::string pkgSitesArray() const;
    // The (name, default) pairs of an OPTIONS value; throws `error` when it
    // does not hold triples.
    static std::vector<std::pair<std::string, std::string>> parseDefaultOptions(const std::string& line,
                                                                                const std::string& portDir);

    checked_pointer<Repository> repository;
    std::string ports_tarball;
    std::string distfiles;
    std::string cvsup_host;
    std::string portsdir;
    std::string build_ports_tarball;
    std::string system_ports_tmpdir;
    std::vector<std::string> extracted_product;
    std::map<std::string, std::string> product_ports_archives;
    bool ports_common_reinstalled;
    bool system_ports_current;
    checked_pointer<ComponentManager> component_manager;
    checked_pointer<SourceManager> source_manager;
    FileFetcher fetcher;
    // The directory holding the product's "ports" and "local" directories,
    // found by the first template lookup of this configurator.
    std::string templates_root;

protected:
    // A package record of a port origin, kind 'u'; null for a name that is
    // no origin. The configurator owns the records it hands out.
    Package* queryPackage(const std::string& name) override;
    // Cleans the product's ports, then runs the main port's "all-conflicts"
    // and "product-pre-cmd" targets.
    void doPrepareSystem() override;
    // Removes the packages the builds want gone, deploys the ports trees,
    // writes the ports settings and installs the ports tools.
    void doConfigure() override;
    // Puts /etc/make.conf back and removes the run's extraction directories
    // (and those an earlier run left in the ports tree).
    void doRestore() override;

private:
    void decidePortsTarball(const PortsOverride& settings);
    // Replaces the whole ports tree by the archive's one, for a ports
    // directory named "ports".
    void replacePortsTree(const std::string& path);
    std::string portPath(const std::string& origin) const { return portsdir + "/" + origin; }

    std::vector<Package*> answers;  // owned: the records queryPackage gave out
};

#endif
