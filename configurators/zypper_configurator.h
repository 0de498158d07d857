#ifndef QV_CONFIGURATORS_ZYPPER_CONFIGURATOR_H
#define QV_CONFIGURATORS_ZYPPER_CONFIGURATOR_H

#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "common/checked_pointer"
#include "components/system_specific_configurator.h"
#include "configurators/checked_repositories.h"
#include "configurators/rpm_keyring.h"
#include "installers/zypper_repositories.h"
#include "system/source_url.h"

class ComponentManager;
class Repository;
class SourceManager;

// The configurator of SUSE systems: registers one zypper repository per
// product package source ("zypper addrepo") for the run and unregisters
// them again at restore ("zypper removerepo"); the zypper back-end installs
// from them. Package queries are answered by "zypper info". The
// repositories of a source signed with its index are checked by zypper
// against the source's key, put into rpm's keyring for the run, and zypper
// gets their copies checked against the index.
class ZypperConfigurator : public SystemSpecificConfigurator, public ZypperRepositories {
public:
    // One repository registered with zypper by this configurator.
    class Repo {
    public:
        // Registers the repository; when zypper refuses, an id left by an
        // earlier run is removed and the registration tried once more.
        // Throws `error` ("err_addrepo_zypper") when it still fails. The
        // login of a URL with credentials goes to a credentials file of
        // zypper's, readable by root only, named in the URL zypper gets.
        // A `checked` repository is registered with its signature checks on.
        Repo(const std::string& id, const std::string& url, bool checked = false);

        std::string id;
    };

    // The three values are kept; the source manager and the repository are
    // not owned. Nothing on the system is touched.
    ZypperConfigurator(const SourceUrl& sourceUrl, SourceManager* sourceManager, Repository* repository);
    ~ZypperConfigurator() override;

    // Refuses a system without "/usr/bin/zypper" or with an installed zypper
    // older than 0.11.6.
    void checkZypper();

    // Brings the registered repositories in line with the current sources.
    void reconfigure() override;
    Installer* createInstaller(checked_pointer<ComponentManager> components) override;

    // Unregisters one repository; zypper's exit status is not consulted.
    // Its id leaves the record of registered repositories once zypper's
    // repository file of it is gone.
    static void removeRepo(const std::string& id);

    // zypper's folder of repository files: "/etc/zypp/repos.d".
    static std::string reposDir;
    // Each repository is recorded on disk before it is registered, so that
    // one a killed run left registered is removed by the next start: the
    // root-only file "quorvance-installer-repos" beside zypper's folder of
    // repository files.
    static std::string recordFile();
    // Unregisters the repositories that a run which did not end recorded.
    // True when none is left registered (a failure is logged). For the
    // start of a run, under the installer's lock.
    static bool removeLeftovers();

    // The repositories this configurator answers for, in registration order.
    const std::vector<boost::shared_ptr<Repo>>& getRepos() const { return repos; }
    // Their ids.
    std::vector<std::string> productRepositoryIds() const override;

    static const char* const zypperPath;
    static const char* const lowestVersion;
    // Where the credentials files go: this directory, and a name that
    // `credentialsName` makes from the repository id.
    static const char* const credentialsDir;  // "/etc/zypp/credentials.d"
    static std::string credentialsName(const std::string& id);

protected:
    // A package record with the version zypper reports, or null. The record
    // stays this configurator's, like every configurator's answers.
    Package* queryPackage(const std::string& name) override;
    void doConfigure() override;
    void doRestore() override;

private:
    SourceUrl sourceUrl;
    checked_pointer<SourceManager> sourceManager;
    checked_pointer<Repository> repository;
    std::vector<boost::shared_ptr<Repo>> repos;
    // Ids registered by this configurator that a later reconfigure no longer
    // names; restore unregisters them with the others.
    std::vector<std::string> dropped;
    std::vector<std::unique_ptr<Package>> answers;  // what queryPackage gave out
    RpmKeyring keyring;
    bool keysImported = false;
    CheckedRepositories checkedRepositories;
};

#endif
