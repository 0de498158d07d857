#ifndef QV_CONFIGURATORS_UP2DATE_CONFIGURATOR_H
#define QV_CONFIGURATORS_UP2DATE_CONFIGURATOR_H

#include <string>

#include "common/checked_pointer"
#include "components/system_specific_configurator.h"
#include "configurators/checked_repositories.h"
#include "configurators/rpm_keyring.h"
#include "system/source_url.h"

class ComponentManager;
class Repository;
class SourceManager;

// The configurator of Red Hat systems registered with the vendor's network
// that install through up2date: up2date's own settings are adjusted by a
// generated Python script, and the product's package directories are
// appended to up2date's sources file (after a backup that restore puts back)
// when the source's index vouches for them, as the loopback reader's
// addresses of checked files. Those of a source trusted otherwise are not
// added: the product's files are installed with rpm.
class Up2dateConfigurator : public SystemSpecificConfigurator {
public:
    // Keeps the three values (the source manager and the repository are not
    // owned), then puts back a sources file left backed up by an interrupted
    // run; a failure of that restore passes out.
    Up2dateConfigurator(const SourceUrl& sourceUrl, SourceManager* sourceManager, Repository* repository);
    ~Up2dateConfigurator() override;

    // Puts the sources file back, then configures again.
    void reconfigure() override;
    Installer* createInstaller(checked_pointer<ComponentManager> components) override;

    static const char* const sourcesFile;
    static const char* const sourcesBackup;
    static const char* const up2dateConfig;
    // The configure script's text.
    static const char* const configureScript;

    // The line of up2date's sources file naming one package directory:
    // "dir" (local installation source) or "yum", the label
    // "<release id>-<type name>-rpms" and the directory's URL.
    static std::string sourceLine(bool local, const std::string& releaseId, char kind, const std::string& url);

protected:
    // No package is known through up2date.
    Package* queryPackage(const std::string&) override { return nullptr; }
    void doConfigure() override;
    void doRestore() override;

private:
    void restoreSources();
    void runConfigureScript();

    SourceUrl sourceUrl;
    checked_pointer<SourceManager> sourceManager;
    Repository* repository;
    RpmKeyring keyring;
    bool keysImported = false;
    CheckedRepositories checkedRepositories;
};

#endif
