#ifndef QV_UI_CONSOLE_TEXT_WIZARD_H
#define QV_UI_CONSOLE_TEXT_WIZARD_H

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/checked_pointer"
#include "installers/build_loader.h"
#include "installers/unfinished_steps.h"
#include "system/source_url.h"
#include "ui/console/dialog.h"

class error;

class auto_configurator;
class DlgMaker;
class FileFetcher;
class Installer;
class MicroUpdateManager;
class Options;
class SourceManager;

namespace summary_cache {
class JobFacts;
}

// The console wizard: eleven pages (welcome, source, proxy, releases,
// builds, installation types, components, disk space, settings, packages,
// installation) walked forward and back until the operator quits or the
// installation ends. The work of a page (its set-up before the dialog and
// its commit after "next") runs only while the page lies beyond the
// furthest page whose work is done and still valid; a page whose data the
// operator changed drops the furthest page below itself, so it and every
// later page do their work again.
//
// The work that touches the system, the catalogue and the component tree
// is done by the virtual steps below, so the page rules can be exercised
// over stand-ins.
class TextWizard {
public:
    enum { first_page = 1, last_page = 11 };

    // The dialogs come from `maker`, which is borrowed.
    TextWizard(Options& options, DlgMaker* maker);
    virtual ~TextWizard();
    TextWizard(const TextWizard&) = delete;
    TextWizard& operator=(const TextWizard&) = delete;

    // Starts at a later page when the options say so (a restarted
    // installer), then runs the page loop to its end. Returns at a quit,
    // a refused host name check or the end of the installation; any other
    // end is an exception.
    void run();

    // The page loop alone, from the current page.
    void loop();

    // Run state, public for the driver's tests.
    int page;
    int furthest;
    int result;
    // Set by a step that ends the run.
    bool finished;
    // Where the run's job keeps what it learns of its builds for the summary
    // after it (borrowed; none: nothing is learnt). Its installed
    // components are taken as the installation types' page inspects them,
    // and learnt at the end of the step that ended the run, with the
    // package manager still prepared.
    summary_cache::JobFacts* facts = nullptr;

    // The update source and the target directory the run works with.
    const SourceUrl& sourceChosen() const { return source; }
    const std::string& targetChosen() const { return target; }

protected:
    // Page steps that reach outside the dialogs.
    virtual void checkHostname();
    virtual void applyProxy(const std::string& host, std::int32_t port, const std::string& user,
                            const std::string& password);
    virtual void loadCatalogue();
    virtual std::vector<std::string> selectedReleaseIds();
    // Page 5: the component tree, sources, settings and configurator.
    virtual void buildComponents();
    // Page 6 set-up before the dialog is made.
    virtual void inspectInstalled();
    // The products whose releases are selected, in catalogue order.
    virtual std::vector<std::string> selectedProducts();
    virtual void applyInstallationType(const std::string& product, const std::string& type);
    virtual std::vector<std::string> componentSelection();
    // The commit of page 7; may end the run (`finished`).
    virtual void prepare();
    virtual DlgDiskSpace::required_t diskSpaceNeeds();
    virtual int componentsWithSettings();
    virtual DlgPackages* makePackagesDialog();
    // Page 11; ends the run.
    virtual void install();
    // A catalogue that needs a newer installer: replaces the process.
    virtual void selfUpgrade();
    // Selects the releases the options name (a restarted installer).
    virtual void selectReleasesFromOptions();
    // An error escaped a page: shows it and sends it to the error report.
    virtual void reportFailure(const error& failure);
    // Records the failure for those who watch the run's progress.
    virtual void recordFailure(const error& failure);

    Options& options;
    DlgMaker* maker;

    // Released in the reverse order: the dialogs first, then the
    // micro-updates, the installer, the builds, the configurator (restoring
    // the package manager), the settings, the sources, the component tree,
    // the catalogue, the fetcher and the repository.
    checked_autoclean_pointer<Repository> repository;
    checked_autoclean_pointer<FileFetcher> fetcher;
    checked_autoclean_pointer<BuildManager> catalogue;
    // Held as its own type: the tree's base has no virtual destructor.
    std::unique_ptr<ComponentManager> components;
    checked_autoclean_pointer<SourceManager> sources;
    checked_autoclean_pointer<ParamManager> settings;
    std::unique_ptr<auto_configurator> configurator;
    BuildLoader::guards_t builds;
    checked_autoclean_pointer<Installer> installer;
    checked_autoclean_pointer<MicroUpdateManager> microUpdates;

    std::unique_ptr<DlgHello> welcomeDlg;
    std::unique_ptr<DlgSource> sourceDlg;
    std::unique_ptr<DlgProxy> proxyDlg;
    std::unique_ptr<DlgReleases> releasesDlg;
    std::unique_ptr<DlgInstTypes> instTypesDlg;
    std::unique_ptr<DlgComponents> componentsDlg;
    std::unique_ptr<DlgOptions> settingsDlg;
    std::unique_ptr<DlgPackages> packagesDlg;
    std::unique_ptr<DlgDiskSpace> diskSpaceDlg;

    SourceUrl source;
    std::string target;
    std::string proxyHost;
    std::int32_t proxyPort = 0;
    std::string proxyUser;
    std::string proxyPassword;
    std::vector<std::string> releaseIds;
    DlgInstTypes::selection_t instTypes;
    std::vector<std::string> selectionSnapshot;
    std::set<std::string> productsToReview;
    // Nothing to install: the installation's end runs the last steps an
    // earlier run of it left (the packages page has nothing to list).
    bool lastStepsOnly = false;

private:
    // The installation's end, as every front end has it; `stepsNotRun` as
    // unfinished_steps::end sets it.
    unfinished_steps::ended_t end(bool* stepsNotRun = nullptr);
    // Tells how the installation ended.
    void tellEnd(unfinished_steps::ended_t ended);
    void step();
    void welcomePage();
    void sourcePage();
    void proxyPage();
    void releasesPage();
    void buildsPage();
    void instTypesPage();
    void componentsPage();
    void diskSpacePage();
    void settingsPage();
    void packagesPage();
    void startLater();
    // Has `facts` learn what the run's builds are now.
    void learnFacts();
    // An error escaped a page: true to go on at the source page.
    bool recover(const error& failure);
};


#endif
