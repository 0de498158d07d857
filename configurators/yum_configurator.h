#ifndef QV_CONFIGURATORS_YUM_CONFIGURATOR_H
#define QV_CONFIGURATORS_YUM_CONFIGURATOR_H

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/checked_pointer"
#include "components/system_specific_configurator.h"
#include "configurators/checked_repositories.h"
#include "configurators/rpm_keyring.h"
#include "installers/yum_repositories.h"
#include "system/source_url.h"

class Package;
class Repository;
class SourceManager;

// The configurator of the RPM systems whose packages yum installs. It makes
// sure a usable yum is there (installing a newer one from the update server
// when a build demands it), writes one disabled yum repository per product
// package source and the helper script that the yum back-end runs, and
// removes the repository file again at restore. The repositories of a
// source signed with its index are written with yum's signature checks on
// and the source's key, which rpm's keyring holds for the run, and point
// at their copies checked against the index.
class YumConfigurator : public SystemSpecificConfigurator, public YumRepositories {
public:
    static const char* const repository_file;   // "/etc/yum.repos.d/velocamp-sources.repo"
    static const char* const priorities_marker; // "/etc/yum/pluginconf.d/priorities.conf"
    static const char* const yum_program;       // "/usr/bin/yum"

    // Nothing of the system is touched here. The source manager and the
    // repository are not owned.
    YumConfigurator(const SourceUrl& sourceUrl, SourceManager* sourceManager, Repository* repository);
    ~YumConfigurator() override;

    // Throws when yum cannot be used. When a loaded build demands a newer yum
    // than the installed one, installs it first through a nested
    // installation of the catalogue product "yum".
    void checkYum();

    // Writes the repository file and the script again, relabels the script
    // and cleans yum's cache of the product's repositories new to the run.
    void reconfigure() override;
    Installer* createInstaller(checked_pointer<ComponentManager> components) override;

    // The section ids of the last repository file, in ascending order.
    const std::set<std::string>& repositoryIds() const override { return repoIds; }

protected:
    // The version "yum info" reports for the name (of the last package it
    // lists), or null. The record stays the configurator's.
    Package* queryPackage(const std::string& name) override;
    void doConfigure() override;
    void doRestore() override;

private:
    void checkYumInstalled();
    void checkYumVersion();
    void selfUpdateYum();
    void upgradeYum();
    void installPrioritiesPlugin();

    SourceUrl sourceUrl;  // kept, not read
    checked_pointer<SourceManager> sourceManager;
    checked_pointer<Repository> repository;
    std::set<std::string> repoIds;
    std::set<std::string> cleanedRepos;  // id and address of each repository cleaned in this run
    std::vector<std::unique_ptr<Package>> answers;  // what queryPackage gave out
    RpmKeyring keyring;
    bool keysImported = false;
    CheckedRepositories checkedRepositories;
};

#endif
