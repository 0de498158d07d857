#ifndef QV_CONFIGURATORS_DEBIAN_APT_CONFIGURATOR_H
#define QV_CONFIGURATORS_DEBIAN_APT_CONFIGURATOR_H

#include <ostream>
#include <set>
#include <streambuf>
#include <string>
#include <vector>

#include "components/system_specific_configurator.h"
#include "installers/apt_requests.h"
#include "installers/apt_sources.h"
#include "sources/downloader.h"
#include "system/secrets.h"
#include "system/source_url.h"

class Repository;
class SourceManager;

// The release check's reading of "apt-cache policy", line by line: whether
// a source carries the running release, which components ("c=") the
// release records name, and whether a CD or DVD source is listed.
class AptPolicyScan {
public:
    // From Debian 7 on, the number after the first '.' counts point
    // releases, which the archive's own version moves past: there the major
    // number names the release; elsewhere the version up to its second '.'
    // is a prefix of the archive's version.
    AptPolicyScan(const std::string& vendor, const std::string& release);
    void line(const std::string& text);

    std::string wanted;
    bool byMajor;
    bool found = false;
    bool cdrom = false;
    std::set<std::string> sections;
};

// Which files of apt's lists directory belong to a set of sources, from
// what "apt-get indextargets" names: each index (kept compressed or with
// its patches beside it) and the Release files of its folder.
class AptIndexFiles {
public:
    // One line "<path of the index> <its key in the Release file>".
    void addTarget(const std::string& line);
    bool holds(const std::string& name) const;

private:
    std::set<std::string> targets;
    std::set<std::string> releases;
};

// Copies apt-get update's output to `collector` and to the log (level 0
// when `loud`, else 2) and tells the front end what apt-get does, as its
// lines say: a request to the update source (one of `addresses`, the
// addresses of the product's network source lines it reads) is pending
// from apt's request until the source's answer, as apt's trace of its
// download methods tells (apt-get runs with apt_request_trace(); the trace
// reaches neither the collector nor the log); once the source has answered
// a request, and from "Reading package lists" on, until the object's end,
// apt-get works on what came. Its fetch is over at "Reading package lists".
class AptUpdatePhases : public std::streambuf {
public:
    AptUpdatePhases(std::ostream& collector, const std::vector<std::string>& addresses, bool loud);
    ~AptUpdatePhases() override;

protected:
    int overflow(int c) override;
    std::streamsize xsputn(const char* data, std::streamsize n) override;

private:
    void take(const std::string& text);

    std::ostream& collector;
    const bool loud;
    std::string line;
    AptRequests requests;
    Downloader::Asked asked;
    Downloader::Working working;
};

// The configurator of Debian and Ubuntu. Around one run it makes apt aware
// of the product's package repositories (lines appended to
// "/etc/apt/sources.list" after a backup, or the product list file in
// "/etc/apt/sources.list.d"), hands the proxy to apt, refreshes the package
// index, checks that apt has a source for the running release, answers
// package queries from "apt-cache policy", and puts apt's files back at the
// end. Its back-end is InstallDeb.
class DebianAPTConfigurator : public SystemSpecificConfigurator, public AptSources {
public:
    static const char* const sources_list;         // "/etc/apt/sources.list"
    static const char* const sources_list_backup;  // "/etc/apt/sources.list.vc_back"
    static const char* const sources_list_dir;     // "/etc/apt/sources.list.d"
    static const char* const product_list;         // "/etc/apt/sources.list.d/50ks_velocamp.list"
    // The login of a source URL with credentials, readable by root only;
    // the source lines themselves never hold them.
    static const char* const auth_dir;             // "/etc/apt/auth.conf.d"
    static const char* const auth_file;            // "/etc/apt/auth.conf.d/50ks_velocamp.conf"
    // apt's downloaded indexes, one file per index of each source.
    static const char* const lists_dir;            // "/var/lib/apt/lists"

    // Puts back what a run that could not restore them (a killed one) left
    // in apt's files: the sources list from its backup, the product's list
    // file and its login file. A run that goes on does the same when it
    // writes its sources; a run refused before that calls it first.
    static void restoreLeftovers();

    // Stores its arguments; nothing on disk changes. The source manager and
    // the repository are not owned.
    DebianAPTConfigurator(SourceUrl sourceUrl, SourceManager* sourceManager, Repository* repository);
    ~DebianAPTConfigurator() override;

    // Puts the sources back, writes them again and refreshes the index.
    void reconfigure() override;
    // A new InstallDeb over this configurator; the caller owns it.
    Installer* createInstaller(checked_pointer<ComponentManager> components) override;

    bool isCdromSourceFound() const override { return cdromSourceFound; }
    std::string signatureComplaints() const override { return signatureComplaints_; }
    std::string sourceFetchFailures(const std::string& output) const override;
    std::string sourceUpdateFailures() const override { return sourceUpdateFailures_; }
    std::string updateSourceName() const override { return sourceUrl.url; }
    bool networkSource() const override { return !sourceUrl.isLocal(); }
    std::vector<std::string> sourceAddresses() const override;

    // The apt source line of one repository record of the source manager.
    // A line that would hold a line break is refused.
    std::string getSourceLine(std::string apt_repository, std::string apt_source,
                              const std::string& path_prefix) const;

protected:
    // A record of the candidate version apt would install, or null. The
    // configurator keeps the records it gives out until it goes.
    Package* queryPackage(const std::string& name) override;
    // Proxy, sources, index update, release check.
    void doConfigure() override;
    void doRestore() override;

private:
    static void restoreSourcesList();
    void writeSources();
    void writeAuth();
    void removeAuth();
    void setProxyVariable();
    // Refreshes apt's index: of every source now written when `full`,
    // otherwise of the product's lines apt has not read yet in this run
    // only (the machine's own sources are not fetched again).
    void aptGetUpdate(bool loud, bool full);
    void updateProductSources(bool loud);
    // Runs apt-get update; `lines` are the product's lines it reads (none:
    // only the machine's own). False when apt-get failed, or failed to
    // fetch from the update source.
    bool runUpdate(const std::string& options, bool loud, const std::vector<std::string>& lines);
    // Takes away the indexes that only the product's lines gave, leaving
    // those of the machine's own sources; without fetching, where apt can
    // name its index files.
    void removeProductLists();
    // The index files of the sources apt reads with these options; false
    // when apt cannot list them.
    bool indexTargets(const std::string& options, AptIndexFiles& files);
    void checkSourceForCurrentRelease();

    SourceManager* sourceManager;
    bool sourcesListModified;
    bool apt_conf_d_used;
    SourceUrl sourceUrl;  // without its credentials
    secrets::UrlCredentials credentials;
    bool authWritten = false;
    bool authDirMade = false;
    bool cdromSourceFound;
    Repository* repository;
    std::vector<Package*> answers;  // owned: the records queryPackage gave out
    std::string signatureComplaints_;
    std::string sourceUpdateFailures_;
    // The lines of the last writeSources that only the product gives (not
    // in the machine's own sources), all such lines of this run, and those
    // (trimmed) whose indexes apt has read in this run.
    std::vector<std::string> productLines;
    std::set<std::string> productEver;
    std::set<std::string> fetchedLines;
    bool fullUpdateDone = false;  // apt read all sources, the machine's own included
    bool indexTouched = false;    // an index refresh ran in this run
};

#endif
