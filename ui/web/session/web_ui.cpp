#include "ui/web/session/web_ui.h"

#include <openssl/rand.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/catalogue_loading.h"
#include "app/program_entry.h"
#include "app/summary_cache.h"
#include "app/system_choice.h"
#include "app/web_handover.h"
#include "catalogue/build_manager.h"
#include "catalogue/product.h"
#include "catalogue/release.h"
#include "catalogue/releases_compatibility_checker.h"
#include "catalogue/self_upgrade_state.h"
#include "catalogue/source_manager.h"
#include "common/error.h"
#include "common/error_flags.h"
#include "common/log.h"
#include "common/stop.h"
#include "common/tinybind.h"
#include "components/param.h"
#include "components/vc_component.h"
#include "components/component_manager.h"
#include "components/param_manager.h"
#include "components/radio_group_pruning.h"
#include "components/selection_rules.h"
#include "components/vc_component.h"
#include "configurators/auto_configurator.h"
#include "configurators/bsd_ports_configurator.h"
#include "installers/build_loader.h"
#include "installers/installer.h"
#include "installers/lazy_addon_processor.h"
#include "installers/micro_update_manager.h"
#include "installers/unfinished_steps.h"
#include "messages/messages.h"
#include "packages/repository.h"
#include "sources/curl_downloader.h"
#include "sources/downloader.h"
#include "sources/file_fetcher.h"
#include "sources/source_trust.h"
#include "system/diskspace.h"
#include "system/error_report.h"
#include "system/options.h"
#include "system/progress.h"
#include "system/secrets.h"
#include "system/package_locks.h"
#include "system/tool_wait.h"
#include "system/utils.h"
#include "ui/web/session/backend_protocol.h"
#include "ui/web/session/background_jobs.h"
#include "ui/web/session/wait_board.h"
#include "ui/web/session/web_server_process.h"
#include "updates/self_upgrade.h"

#include <tinyxml.h>

namespace {

typedef BackendProtocol BP;

// A command that does not belong to the current page or job state.
struct bad_page {};

// The ordered list of pages the operator went through; the last is the
// current one.
struct web_ui_pages {
    std::vector<std::string> ids;

    void reset() {
        ids.assign(1, "releases");
        Log(3) << "web_ui: pages: reset\n";
    }
    std::string list() const {
        std::string text;
        for (const std::string& id : ids) text += " '" + id + "'";
        return text;
    }
    void set_current(const std::string& id) {
        Log(3) << "web_ui: pages: set current: " << id << "(" << list() << ")\n";
        if (contains(id)) {
            Log(3) << "web_ui: pages: set current: " << id << " skipped (" << list() << ")\n";
            return;
        }
        ids.push_back(id);
    }
    bool contains(const std::string& id) const {
        for (const std::string& page : ids)
            if (page == id) return true;
        return false;
    }
    std::string current() const { return ids.empty() ? std::string() : ids.back(); }
};

typedef web_failure_record<std::string> web_ui_failure;

bool contains_nocase(const std::string& text, const char* part) {
    std::string lower;
    for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find(part) != std::string::npos;
}

bool equal_nocase(const std::string& a, const char* b) {
    std::string lower;
    for (char c : a) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == b;
}

// Hides the session id and any password of a request before it is logged.
void scrub_secrets(TiXmlElement* element) {
    for (TiXmlAttribute* a = element->FirstAttribute(); a; a = a->Next())
        if (std::string(a->Name()) == "session_id" || contains_nocase(a->Name(), "password")) a->SetValue("***");
    for (TiXmlElement* child = element->FirstChildElement(); child; child = child->NextSiblingElement()) {
        if (contains_nocase(child->Value(), "password")) {
            child->Clear();
            child->LinkEndChild(new TiXmlText("***"));
            continue;
        }
        scrub_secrets(child);
    }
}

std::string loggable_request(const TiXmlDocument& document) {
    TiXmlDocument copy(document);
    if (copy.RootElement()) scrub_secrets(copy.RootElement());
    TiXmlPrinter printer;
    copy.Accept(&printer);
    return printer.Str();
}

// Whether the stop error `e` comes from a signal that an operator (or the
// system on the operator's behalf) sends to end a program.
bool operatorStop(const error& e) {
    if (e.lines.empty()) return false;
    for (int signo : {SIGTERM, SIGHUP, SIGINT})
        if (e.lines.front() == terminationText(signo)) return true;
    return false;
}

// Starts the turn over after a warning was put into the answer.
struct restart_turn {};

// Whether the command works on the catalogue; the others are answered
// without it.
bool needsCatalogue(const std::string& command) {
    static const char* const without[] = {"get_current_page", "set_locale", "get_preferences", "set_preferences",
                                          "get_progress", "get_progress_delta", "get_log", "cancel", "clear",
                                          "exit"};
    for (const char* name : without)
        if (command == name) return false;
    return true;
}

// The whole state of one web session. The members are destroyed in the
// reverse order of their declaration: page list and selections, the web
// server child, the link, the answer, the self-upgrade record, the job,
// then the installation's objects down to the repository.
class Session {
public:
    Session();
    void run();

private:
    // ---- object groups
    void dropSelection();
    void dropCatalogue();
    void dropAll();

    // ---- the turn
    void deferredSteps();
    void dispatchRequest(const std::string& text);
    void dispatch(const tinybind::Element& root, const std::string& command);
    bool awaitRequest();
    void endWithTheJob();
    void awaitDownload();
    void selfUpgradeGate(const std::string& command);
    [[noreturn]] void restartSelf();
    void startSelfUpgrade();
    bool jobRunning() const { return job && !job->finished; }

    // ---- deferred steps
    void makeRepository();
    void prepareCatalogue();
    void configureSystem(bool ownSourcesAsFound);
    void ensureSystem();
    void releaseSystem();
    void buildCatalogue();
    void takeKeptSummary();
    void selectReleases();
    void loadBuilds();
    void loadBuildsBody();
    void buildsUnavailable(const error& e);
    void applyInstallationTypes();
    void sendReleasesList();
    void sendComponentTree();
    void sendComponents();
    void applyComponentChoice();
    void checkChoice();
    void enterSettingsStage();
    void applySettingValues();
    void startJob();
    std::string blockedStart() const;
    void refuseBlockedStart();

    // ---- commands
    void cmdSetLocale(const tinybind::Element& root);
    void cmdGetReleasesList();
    void cmdSetPreferences(const tinybind::Element& root);
    void cmdGetComponentsForUpdate();
    void cmdGetProgress(bool delta);
    void cmdCancel();

    void busy() const {
        if (job)
            throw error(class_internal, rep_none, sys_stable, supp_need) << "background installation task in progress";
    }
    // The pages that lead to a job, asked while one exists (a page that
    // was left as its job started, loaded again): the progress page shows
    // the job instead.
    void jobShown() const {
        if (job) throw bad_page();
    }
    void needComponents() const {
        if (!components)
            throw error(class_internal, rep_none, sys_stable, supp_need) << "releases not selected yet";
    }
    // The message without the line end that ends its last line: replayed
    // as an error's only line, it reads the same as the first time.
    void saveFailure(const error& e) {
        std::string text = e.message();
        if (!text.empty() && text.back() == '\n') text.pop_back();
        save_failure(failure, pages.ids, text, e.flags.count(error_flags::source_refused) != 0);
    }
    // A download from the source that failed is answered as the source's
    // failure: the page offers to try reconnecting. A source that was
    // refused is answered as refused: asking it again does not mend that.
    void answerError(const error& e) {
        if (e.flags.count(error_flags::source_refused))
            protocol.sendRefusedSourceError(e.message(), e.class_name());
        else if (downloadFailed(e))
            protocol.sendSourceError(e.message(), e.class_name());
        else
            protocol.sendError(e.message(), e.class_name());
    }
    static bool downloadFailed(const error& e) {
        if (waitBounded(e)) return false;
        if (dynamic_cast<const http_error*>(&e) || dynamic_cast<const BP::source_failure*>(&e) ||
            FileFetcher::listedFileFailed(e))
            return true;
        const BuildLoader::ErrLoadRelease* load = dynamic_cast<const BuildLoader::ErrLoadRelease*>(&e);
        return load && load->download;
    }
    // Whether the selected releases are those whose builds the source
    // failed to give: they are loaded again once the operator asks for
    // them, not by every request that comes meanwhile.
    bool selectionFailed() const {
        return !failedSelection.empty() && catalogue->getSelectedReleaseIds() == failedSelection;
    }
    static void logError(const error& e) { Log(0) << "Error: " << e.message() << "\n"; }
    // Every answer names the update source (its login hidden): a page that
    // waits long for an answer says whose answer it waits for.
    void nameSource() {
        TiXmlElement* root = protocol.answer().RootElement();
        if (root && !sourceUrl.empty()) root->SetAttribute("update_source", secrets::mask_source_url(sourceUrl));
    }
    // The session's update source from now on; the web server names it
    // (its secrets hidden) while a request to it is pending.
    void setSource(const std::string& url) {
        sourceUrl = url;
        wait_board::set_source(secrets::mask_source_url(sourceUrl));
    }
    // The operator stopped the step's wait for another package tool: the
    // run goes on, the step is answered as not done and nothing of it is
    // kept, so that the same choice does it again. False for any other
    // failure.
    bool waitStopped() {
        package_locks::tool waited;
        if (!wait_board::stopped_waiting(&waited)) return false;
        resetTermination();
        Log(1) << "The operator stopped waiting for " << waited.name << " (process " << waited.pid << ")\n";
        protocol.sendError((message_format("web_tool_wait_stopped") % waited.name % waited.pid).str(),
                           error(class_user, rep_none, sys_stable, supp_none).class_name());
        return true;
    }
    // The operator left the page that asked for the installation (its
    // cancel, or the installer's exit) before the installation started:
    // nothing starts, the run goes on, and the summary says that nothing
    // was installed. False when the page asked for no cancel.
    bool startCancelled() {
        if (!wait_board::cancel_taken()) return false;
        // A wait for another tool that the cancel stopped is over with it.
        if (wait_board::stopped_waiting()) resetTermination();
        installationPending = false;
        cancelledStart = servedPage;
        pages.reset();
        Log(1) << "The operator left the page before the installation started: nothing was installed\n";
        protocol.sendError(Messages::get("web_start_cancelled"),
                           error(class_user, rep_none, sys_stable, supp_none).class_name());
        return true;
    }
    // A cancel that came when no installation was about to start: a job
    // that started meanwhile stops as the progress page's cancel stops it;
    // otherwise nothing started, as the summary says.
    void takeCancel() {
        if (!wait_board::cancel_taken()) return;
        if (jobRunning())
            requestTermination(0);
        else
            cancelledStart = servedPage;
    }
    // Whether the step ended at the bound of its wait for another package
    // tool: nothing of the session is lost by it, and the same request, sent
    // again once the tool has ended, goes on.
    static bool waitBounded(const error& e) { return e.flags.count(error_flags::tool_wait_bound) != 0; }
    // A deferred step that failed: logged, saved for the commands that need
    // its result (but for the wait's bound, which ends the request alone),
    // and answered.
    void failStep(const error& e) {
        logError(e);
        if (!waitBounded(e)) saveFailure(e);
        answerError(e);
    }

    Options& options;
    // Installation objects.
    checked_autoclean_pointer<Repository> repository;
    checked_autoclean_pointer<FileFetcher> fetcher;
    checked_autoclean_pointer<BuildManager> catalogue;
    std::unique_ptr<ComponentManager> components;
    checked_autoclean_pointer<SourceManager> sources;
    checked_autoclean_pointer<ParamManager> settings;
    auto_configurator configurator;
    BuildLoader::guards_t buildFileGuards;
    checked_autoclean_pointer<Installer> installer;
    checked_autoclean_pointer<MicroUpdateManager> microUpdates;
    std::unique_ptr<InstallationThread> job;
    std::shared_ptr<bg_self_upgrade_state> selfUpgrade;
    // The link and the answer.
    BackendProtocol protocol;
    bool haveAnswer = false;
    WebUiTransport link;
    std::unique_ptr<WebServerProcess> server;
    // Choices and progress of the session.
    PortsOverride portsOverride;
    web_ui_failure failure;
    std::string sourceUrl;
    std::string targetDirectory;
    std::vector<BP::product_selection_t> productSelection;
    BP::component_selection_t componentSelection;
    BP::component_selection_t warnedSelection;
    BP::component_params_t settingValues;
    std::vector<std::string> presetProductIds;
    web_ui_pages pages;
    std::string defaultPageOverride;
    // The selected releases when the source failed to give their builds;
    // empty when the last load did not fail so.
    std::vector<std::string> failedSelection;
    bool releasesListPending = false;
    bool componentTreePending = false;
    bool selectionCheckPending = false;
    bool settingsStagePending = false;
    bool installationPending = false;
    // The page whose request is served now (its ticket; empty for a request
    // of no page).
    std::string servedPage;
    // The page whose cancel stopped an installation before it started (its
    // ticket, which that page hands on to the summary it goes to): the
    // summary of that tab says so, another tab's does not. None when no
    // cancel stopped a start since the last job started.
    std::optional<std::string> cancelledStart;
    bool exitRequested = false;
    // Whether any request has come yet.
    bool browserCame = false;
    // The key of the summary's kept facts for the installed releases (empty
    // when none can be kept), those releases, and whether the facts came
    // from the kept ones: then the builds are loaded only once a command
    // needs more than the summary.
    std::string summaryKey;
    std::vector<std::string> summaryReleases;
    bool summaryKept = false;
    // The package databases as the repository was made from them: a
    // summary after they changed (the administrator's dpkg or rpm) reads
    // the installed packages and the catalogue anew.
    std::string readDatabases;
    // The facts of the loaded tree, which its job learns as it ends, and
    // those of the finished job, kept for the summary after it.
    summary_cache::JobFacts jobFacts;
    summary_cache::JobFacts finishedJobFacts;
};

Session::Session()
    : options(Options::instance()),
      configurator(nullptr, !Options::instance().skipCleanup),
      link(1),
      server(new WebServerProcess()) {
    setSource(options.source.url);
    targetDirectory = options.target;
    defaultPageOverride = options.webUiDefaultPage;
    // The page to go to is known before the catalogue is read.
    pages.reset();
    if (!defaultPageOverride.empty()) pages.set_current(defaultPageOverride);
    // The page asks the web server what the installer waits for while a
    // request takes long: the waits tell it there.
    package_locks::wait_told = wait_board::tool_waited;
    // The page's request is refused at the wait's bound: Continue, sent
    // again, is enough.
    package_locks::bound_text = "web_tool_wait_bound";
    Downloader::asking = wait_board::source_asked;
    Downloader::working = wait_board::source_work;
}

void Session::dropSelection() {
    microUpdates = nullptr;
    installer = nullptr;
    buildFileGuards.clear();
    configurator.reset(nullptr);
    settings = nullptr;
    sources = nullptr;
    jobFacts.forget();
    components.reset();
    settingsStagePending = false;
}

void Session::dropCatalogue() {
    dropSelection();
    catalogue = nullptr;
    fetcher = nullptr;
}

void Session::dropAll() {
    dropCatalogue();
    repository = nullptr;
}

void Session::startSelfUpgrade() {
    // A record replaced here keeps its thread's share and ends with it.
    selfUpgrade = bg_self_upgrade_state::start(SourceUrl(sourceUrl));
}

// ---------------------------------------------------------------- steps

void Session::makeRepository() {
    Log(3) << "DEBUG: web_ui: initialization: create repository.\n";
    readDatabases = summary_cache::package_database_lines(summary_cache::rpm_database_dirs());
    repository = new Repository();
    // Every repository of the session gets a system source of its own: one
    // made again after a clean-up must see the installed packages too.
    make_system_source(repository.get(), false);
    repository->getBrief();
}

// The catalogue, read when a command needs it: the pages' other questions
// (the page to show, the preferences) are answered at once, also while the
// source does not answer.
void Session::prepareCatalogue() {
    if (!repository) makeRepository();
    if (!fetcher) buildCatalogue();
}

// The package manager prepared for the loaded builds' sources; with
// `ownSourcesAsFound`, for looking only: the machine's own sources are not
// fetched again (the summary's facts do not depend on them).
void Session::configureSystem(bool ownSourcesAsFound) {
    configurator.reset(make_system_configurator(repository.get(), fetcher.get(), SourceUrl(sourceUrl),
                                                components.get(), portsOverride, sources.get()));
    configurator->ownSourcesAsFound = ownSourcesAsFound;
    if (BSDPortsConfigurator* ports = dynamic_cast<BSDPortsConfigurator*>(configurator.get())) {
        portsOverride.setDistfiles(ports->distfiles);
        ports->overrideConfiguration(portsOverride);
    }
    configurator->configure();
}

// A step that changes the system needs the package manager prepared again,
// with every source fetched, when it was put back or prepared for looking
// only while the operator looked at the lists.
void Session::ensureSystem() {
    if (configurator->isConfigured() && !configurator->ownSourcesAsFound) return;
    Log(3) << "DEBUG: web_ui: prepare the package manager again.\n";
    configureSystem(false);
}

// Puts the package manager's files back while nothing is being installed:
// the loaded component tree stays, and ensureSystem prepares the package
// manager again for the step that needs it.
void Session::releaseSystem() {
    // Files the operator asked to keep are not put back anyway.
    if (job || options.skipCleanup || !configurator->isConfigured()) return;
    Log(3) << "DEBUG: web_ui: put the package manager's files back.\n";
    configurator.reset(nullptr);
}

void Session::buildCatalogue() {
    failure.pages.clear();
    failure.pages.assign(1, "releases");
    failure.text.clear();
    pages.reset();
    presetProductIds.clear();
    failedSelection.clear();
    // Reading the catalogue anew after a job keeps the job's outcome in the
    // status record: the service is idle until the next job starts. Before
    // its first job the session awaits its operator, idle too.
    if (!Progress().outcomeRecorded()) {
        Progress().stage(0, 0);
        Progress().awaitFirstJob();
    }
    if (!defaultPageOverride.empty()) {
        pages.set_current(defaultPageOverride);
        defaultPageOverride.clear();
    }
    dropSelection();
    catalogue = nullptr;
    try {
        stop_answered([&] {
            Log(3) << "DEBUG: web_ui: create FileFetcher, source=" << sourceUrl << "\n";
            const SourceUrl source(sourceUrl);
            SourceTrust::establish(source, targetDirectory);
            fetcher = new FileFetcher(SourceUrl(source.getDirectory()), targetDirectory);
            catalogue = new BuildManager(fetcher.get(), source.getFileName());
            catalogue->calculateReleasesStatus(repository.get());
            catalogue->removeNotActualReleases();
            Log(3) << "DEBUG: web_ui: select current releases\n";
            for (const auto& release : std::vector<boost::shared_ptr<Release>>(catalogue->releases))
                if (release->is_installed()) catalogue->selectRelease(release->prod()->id, release->id);
            takeKeptSummary();
        });
    } catch (const SelfUpgrade::NeedSelfUpgrade&) {
        startSelfUpgrade();
    } catch (const error& e) {
        logError(e);
        saveFailure(e);
    }
}

void Session::takeKeptSummary() {
    summaryKey.clear();
    summaryKept = false;
    summaryReleases = catalogue->getSelectedReleaseIds();
    if (summaryReleases.empty()) {
        finishedJobFacts.forget();
        return;
    }
    const std::vector<std::string> words = summary_cache::option_words(options.additionalSources);
    summaryKey = summary_cache::key(sourceUrl, targetDirectory, *catalogue, words);
    // The facts the job before learnt, for the installed releases it loaded.
    std::vector<std::string> learnt = finishedJobFacts.releases(), installed = summaryReleases;
    std::sort(learnt.begin(), learnt.end());
    std::sort(installed.begin(), installed.end());
    if (!learnt.empty() && learnt == installed) finishedJobFacts.store(targetDirectory, summaryKey);
    finishedJobFacts.forget();
    summaryKept = summary_cache::apply(targetDirectory, summaryKey, *catalogue);
}

static bool same_ids(const std::vector<std::string>& a, const std::vector<std::string>& b) { return a == b; }

bool same_selection(const BP::component_selection_t& a, const BP::component_selection_t& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].product_id != b[i].product_id || a[i].component_ids != b[i].component_ids) return false;
    return true;
}

void Session::selectReleases() {
    try {
        stop_answered([&] {
            warnedSelection.clear();
            Log(3) << "DEBUG: web_ui: select requested releases\n";
            const std::vector<std::string> before = catalogue->getSelectedReleaseIds();
            catalogue->deselectAll();
            for (const BP::product_selection_t& entry : productSelection)
                catalogue->selectRelease(entry.product_id, entry.release_id);
            const std::vector<std::string> after = catalogue->getSelectedReleaseIds();
            if (same_ids(before, after)) {
                Log(3) << "DEBUG: web_ui:  builds selection not changed\n";
                return;
            }
            {
                Log log(3);
                log << "DEBUG: web_ui: builds selection changed: new selection is ";
                for (const std::string& id : after) log << " '" << id << "'";
                log << ", re-create objects\n";
            }
            dropSelection();
            ReleasesCompatibilityChecker checker(catalogue.get(), repository.get());
            catalogue->accept(checker);
            // Products that declare each other incompatible are never installed
            // together: the choice is refused as the other front ends refuse it,
            // and nothing stays selected.
            if (checker.isError()) {
                catalogue->deselectAll();
                throw error(class_user, rep_none, sys_stable, supp_none) << checker.getErrors();
            }
            if (!checker.getBestWithInfo().empty()) {
                protocol.sendReleases(*catalogue, *fetcher);
                protocol.sendBestWithWarnings(checker.getBestWithInfo());
                productSelection.clear();
                throw restart_turn();
            }
            if (checker.isWarning()) {
                productSelection.clear();
                catalogue->deselectAll();
                protocol.sendReleases(*catalogue, *fetcher);
                protocol.sendWarning(checker.getWarnings());
                throw restart_turn();
            }
        });
    } catch (const error& e) {
        productSelection.clear();
        answerError(e);
    }
}

void Session::loadBuildsBody() {
    {
        Log log(3);
        log << "DEBUG: web_ui: load builds from selected releases: ";
        for (const std::string& id : catalogue->getSelectedReleaseIds()) log << " '" << id << "'";
        log << "\n";
    }
    dropSelection();
    components.reset(new ComponentManager());
    sources = new SourceManager(repository.get());
    settings = new ParamManager();
    microUpdates = new MicroUpdateManager(fetcher.get(), components.get());
    {
        BuildLoader loader(repository.get(), components.get(), fetcher.get(), sources.get(), settings.get(),
                           microUpdates.get(), &buildFileGuards);
        loader.loomsmithSelected = catalogue->isProductSelected("loomsmith");
        catalogue->accept(loader);
        loader.commit();
    }
    if (components->getMainComponent(std::string())->isStdBased()) sources->addSysStdSource(components.get());
    sources->addAdditionalSources(options.additionalSources, targetDirectory);
    configureSystem(true);
    repository->getBrief();
    {
        ComponentManager::CheckInstalled check(repository.get(), configurator.get());
        components->accept(check);
    }
    jobFacts.take(*components);
    ComponentManager::ShriveledRadioGroupsRemover pruning(components.get());
    components->accept(pruning);
    components->markMainComponentRequired();
    microUpdates->markComponentsWithMicroUpdates();
    {
        ComponentManager::MarkComponentsForUpgrade upgrade;
        components->accept(upgrade);
    }
    {
        ComponentManager::MarkNeedForRequired need(components.get());
        components->accept(need);
    }
}

void Session::loadBuilds() {
    summaryKept = false;
    if (catalogue->getSelectedReleaseIds().empty()) return;
    try {
        stop_answered([&] {
            loadBuildsBody();
            // The installed releases' facts, for the next summary of the same
            // source and machine.
            if (catalogue->getSelectedReleaseIds() == summaryReleases)
                summary_cache::store(targetDirectory, summaryKey, *catalogue);
        });
    } catch (const BuildLoader::ErrLoadRelease& e) {
        if (waitBounded(e)) return buildsUnavailable(e);
        boost::shared_ptr<Release> release = e.release.lock();
        // A release whose file the source's signed index lists is not
        // dropped for want of that file: the source withholds it.
        if (SourceUrl(sourceUrl).url != SourceUrl(Options::default_source_url).url && release &&
            release->is_installed() && !FileFetcher::listedFileFailed(e)) {
            Log(2) << "Info: Recover on error during working without current release in repository.\n(Error was: "
                   << e.message() << ")\n";
            catalogue->removeRelease(e.release);
            return;
        }
        if (e.download || (release && BP::sourceFailed(*fetcher, *release, e))) return buildsUnavailable(e);
        failStep(e);
    } catch (const SelfUpgrade::NeedSelfUpgrade&) {
        startSelfUpgrade();
    } catch (const error& e) {
        if (waitStopped()) {
            dropSelection();
            productSelection.clear();
            failedSelection = catalogue->getSelectedReleaseIds();
            return;
        }
        if (downloadFailed(e) || waitBounded(e)) return buildsUnavailable(e);
        logError(e);
        if (!isTerminated()) {
            ConsoleLog console(0);
            console << "ERROR: " << "\n" << e.report() << "\n";
            console.analyseErrorReport(e.message());
        }
        saveFailure(e);
        answerError(e);
    }
}

// The source failed to give the selected builds, or another package tool
// outlasted the wait's bound: the failure is answered but not kept, so that
// the operator's next choice (the same one, once the source is back or the
// tool has ended) loads them again and the lists are asked of the source
// anew. Nothing of the failed load stays.
void Session::buildsUnavailable(const error& e) {
    logError(e);
    dropSelection();
    productSelection.clear();
    failedSelection = catalogue->getSelectedReleaseIds();
    answerError(e);
}

void Session::applyInstallationTypes() {
    try {
        stop_answered([&] {
            Log(3) << "DEBUG: web_ui: select components by product install types preset\n";
            presetProductIds.clear();
            bool custom = false;
            for (BP::product_selection_t& entry : productSelection) {
                // An installed product is upgraded as it stands: its installed
                // components, marked when the builds were loaded, as the
                // command line's --upgrade-installed-components does. The
                // release list offers the new release's own types for it too,
                // but they only describe a first installation.
                const bool upgrade = !catalogue->getInstalledVersion(entry.product_id).empty();
                if (upgrade && !entry.installation_type.empty() && entry.installation_type != "Custom" &&
                    !equal_nocase(entry.installation_type, "full")) {
                    Log(3) << "DEBUG: web_ui: installed product " << entry.product_id << ": type '"
                           << entry.installation_type << "' upgrades its installed components\n";
                } else if (!entry.installation_type.empty()) {
                    std::string type = entry.installation_type;
                    try {
                        select_by_installation_type(components.get(), type, entry.product_id);
                    } catch (const error& e) {
                        // The custom choice only proposes a first selection: a
                        // product without installation types (an installed
                        // one) goes to the components page as it is.
                        if (entry.installation_type != "Custom") throw;
                        Log(3) << "DEBUG: web_ui: no preset for a custom choice: " << e.message();
                    }
                }
                if (entry.customize || entry.installation_type == "Custom")
                    custom = true;
                else
                    presetProductIds.push_back(entry.product_id);
            }
            pages.set_current("components");
            if (!custom) selectionCheckPending = true;
            productSelection.clear();
        });
    } catch (const error& e) {
        productSelection.clear();
        saveFailure(e);
        answerError(e);
    }
}

void Session::sendReleasesList() {
    releasesListPending = false;
    try {
        stop_answered([&] {
            Log(3) << "DEBUG: web_ui: cmd_get_releases, send release list.\n";
            if (!fetcher || !catalogue) throw QV_INTERNAL_ERROR();
            protocol.sendReleases(*catalogue, *fetcher);
            // An installation whose last steps were not run: the summary
            // offers to run them, or, while dpkg must first finish packages a
            // failed script left, says the installation is not finished.
            const unfinished_steps::state_t steps = unfinished_steps::state(targetDirectory, catalogue.get());
            protocol.markUnfinished(*catalogue, steps.pending);
            protocol.markNotFinished(*catalogue, steps.blocked, steps.remedy);
            // Where no product's row tells it, a start refused all the same
            // (dpkg lists packages that a failed script left, with no
            // release of this catalogue noted) is told above the list.
            if (std::none_of(steps.blocked.begin(), steps.blocked.end(),
                             [&](const std::string& id) { return static_cast<bool>(catalogue->findRelease(id)); })) {
                const std::string refusal = blockedStart();
                if (!refusal.empty()) protocol.sendNotFinished(refusal);
            }
            if (cancelledStart && *cancelledStart == servedPage) {
                protocol.sendStartCancelled();
                cancelledStart.reset();
            }
        });
    } catch (const SelfUpgrade::NeedSelfUpgrade&) {
        startSelfUpgrade();
        protocol.sendPrepareSelfUpgrade();
    } catch (const BP::source_failure& e) {
        // Not kept: the next look at the list asks the source again.
        logError(e);
        answerError(e);
    } catch (const error& e) {
        saveFailure(e);
        answerError(e);
    }
}

// The component tree, after the failure a deferred step saved for it; the
// components page becomes the current one unless a job runs.
void Session::sendComponents() {
    rethrow_saved_failure(failure);
    needComponents();
    protocol.sendComponents(components.get(), presetProductIds);
    if (!job) {
        pages.reset();
        pages.set_current("components");
    }
}

void Session::sendComponentTree() {
    componentTreePending = false;
    try {
        stop_answered([&] { sendComponents(); });
    } catch (const error& e) {
        saveFailure(e);
        answerError(e);
    }
}

void Session::applyComponentChoice() {
    try {
        stop_answered([&] {
            if (!failure.text.empty()) {
                failure.pages.assign(1, "releases");
                failure.text.clear();
            }
            Log(3) << "DEBUG: web_ui: select specified components\n";
            for (const BP::component_selection_entry_t& entry : componentSelection) {
                ComponentManager::setAllChecked(components->nodes().begin(), components->nodes().end(), false,
                                                entry.product_id);
                ComponentManager::MarkSpecifiedNamesComponents mark(
                    components.get(), entry.product_id, entry.component_ids,
                    ComponentManager::MarkSpecifiedNamesComponents::mode_check);
                components->accept(mark);
            }
            ComponentManager::NeedAlsoForSelected needs;
            components->accept(needs);
            const auto pairs = needs.getRequirementPairs();
            if (!pairs.empty()) {
                if (!same_selection(componentSelection, warnedSelection)) {
                    protocol.sendComponents(components.get(), presetProductIds);
                    protocol.sendDependenciesWarning(pairs);
                    warnedSelection = componentSelection;
                    componentSelection.clear();
                    throw restart_turn();
                }
                for (const auto& pair : pairs) {
                    VcComponent* required = pair.second;
                    if (required->getStatus() == 4) {
                        Log(2) << "Skipping installation of the required  component " << required->getFullName()
                               << " because it is unavailable.\n";
                        continue;
                    }
                    required->setChecked(true);
                }
            }
            componentSelection.clear();
            warnedSelection.clear();
            ensureSystem();
            {
                LazyAddonProcessor lazy(repository.get(), fetcher.get(), sources.get(), configurator.get());
                components->accept(lazy);
                // Its failures (a source it could not bring in) are this step's.
                lazy.finish();
            }
            selectionCheckPending = true;
        });
    } catch (const error& e) {
        if (!waitStopped()) failStep(e);
    }
}

void Session::checkChoice() {
    selectionCheckPending = false;
    try {
        stop_answered([&] {
            if (!components->isAnySelected())
                throw error(class_user, rep_none, sys_stable, supp_need) << Messages::get("components_allready_installed");
            settingsStagePending = true;
        });
    } catch (const error& e) {
        failStep(e);
    }
}

namespace {

// The settings of the checked components, which the settings page shows.
int settingsToAsk(ParamManager& settings) {
    struct Counter : ParamManager::Visitor {
        int count = 0;
        void visit(boost::shared_ptr<Param>) override { ++count; }
    } counter;
    settings.accept(counter, boost::shared_ptr<Param>(), true);
    return counter.count;
}

} // namespace

void Session::enterSettingsStage() {
    settingsStagePending = false;
    try {
        stop_answered([&] {
            settings->investigateComponentsStatus(components.get());
            settings->loadFromOptions();
            // Settings of components that are not installed now (an upgrade
            // that leaves them out) are not asked: the page would show nothing.
            if (settings->countComponentsWithParams() > 0 && settingsToAsk(*settings) > 0) {
                pages.set_current("params");
            } else {
                installationPending = true;
                Log(3) << "DEBUG: web_ui: all comp params have answer, jump to installation.\n";
            }
        });
    } catch (const error& e) {
        failStep(e);
    }
}

namespace {

// The settings page gets no password back (see ParamSender): an empty
// password in its answer means the one in force, so it is not given again.
void keepPasswordsInForce(ParamManager& settings, BP::component_params_t& values) {
    struct Finder : ParamManager::Visitor {
        BP::component_params_t& values;
        explicit Finder(BP::component_params_t& values) : values(values) {}
        void visit(boost::shared_ptr<Param> param) override {
            if (std::string(param->getTypeName()) != "password" || !param->Param::isSet()) return;
            if (param->getOwners().empty() || !param->getOwners().front()) return;
            const auto section = values.find(param->getOwners().front()->getProductName());
            if (section == values.end()) return;
            const auto entry = section->second.find(param->getId());
            if (entry != section->second.end() && entry->second.empty()) section->second.erase(entry);
        }
    } finder(values);
    settings.accept(finder, boost::shared_ptr<Param>(), true);
}

} // namespace

void Session::applySettingValues() {
    try {
        stop_answered([&] {
            Log(3) << "DEBUG: web_ui: apply 'component_params' values from user.\n";
            BP::component_params_t values = settingValues;
            settingValues.clear();
            keepPasswordsInForce(*settings, values);
            ParamManager::ParamLoader loader(values);
            settings->accept(loader, boost::shared_ptr<Param>(), true);
            if (loader.errorCount > 0) {
                Log(3) << "DEBUG: web_ui: error while processing component_params, stay on params page.\n";
                protocol.sendComponentParams(settings.get());
            } else {
                installationPending = true;
            }
        });
    } catch (const error& e) {
        failStep(e);
    }
}

namespace {

// The status record's account of the session, as it was before a job's
// start began: a start that does not happen puts it back, so that the
// status query tells no stage of a job that never ran.
class RecordBeforeStart {
public:
    RecordBeforeStart() {
        if (Progress::lastRunsRecordKept()) return;
        try {
            StatusShm shm;
            saved_ = *shm.record();
            taken_ = true;
        } catch (...) {
            Log(2) << "The status record could not be read before the job's start\n";
        }
    }
    ~RecordBeforeStart() { putBack(); }
    RecordBeforeStart(const RecordBeforeStart&) = delete;
    RecordBeforeStart& operator=(const RecordBeforeStart&) = delete;

    // The job started: the record is the job's from now on.
    void keep() { taken_ = false; }
    // Puts the record back (once); the status server's cookie is left as
    // it is now.
    void putBack() {
        if (!taken_) return;
        taken_ = false;
        try {
            StatusShm shm;
            std::memcpy(shm.record(), &saved_, offsetof(status_record_t, secure_cookie));
            shm.record()->awaiting_job = saved_.awaiting_job;
        } catch (...) {
            Log(2) << "The status record could not be put back after a start that did not happen\n";
        }
    }

private:
    status_record_t saved_{};
    bool taken_ = false;
};

} // namespace

// The command line's refusal of any installation while dpkg must first
// finish the packages a failed script (or an interrupted run) left; empty
// when an installation may start.
std::string Session::blockedStart() const { return blocked_start(targetDirectory, catalogue.get()); }

// A choice that leads to an installation (the products, the components to
// add) is refused at once while no installation can start: nothing is
// asked of the source and the package manager is left alone, and the
// session and its pages stay as they were. A refused start is no job: the
// status query keeps telling the last job's outcome.
void Session::refuseBlockedStart() {
    const std::string refusal = blockedStart();
    if (refusal.empty()) return;
    error refused(class_packages, rep_none, sys_broken, supp_none);
    refused << refusal;
    logError(refused);
    throw refused;
}

void Session::startJob() {
    RecordBeforeStart record;
    // The command line's refusal while dpkg must first finish packages; the
    // status query keeps telling the last job's outcome.
    std::string refusal;
    try {
        stop_answered([&] {
            Log(3) << "DEBUG: web_ui: start background installation job here.\n";
            if (startCancelled()) return;
            installationPending = false;
            Progress().stage(2, 3);
            if (options.checkDiskSpace) {
                ComponentManager::diskspace_t needs;
                components->collectDiskSpaceNeeds(needs);
                std::map<std::string, int> required;
                for (const auto& need : needs)
                    required[need.first] =
                        need.second > INT_MAX ? INT_MAX : need.second < INT_MIN ? INT_MIN : int(need.second);
                std::ostringstream report;
                const bool enough = required.empty() || check_disk_space(required, report);
                Log(0) << report.str();
                // Short of space, the job would fail half-way through the
                // packages: it does not start.
                if (!enough)
                    throw error(class_system, rep_none, sys_stable, supp_maybe) << report.str();
            }
            // While dpkg must first finish the packages a failed script (or an
            // interrupted run) left, no job starts: the answer is the command
            // line's refusal, before the package manager is prepared, and
            // again after a wait for another tool there.
            refusal = blockedStart();
            if (!refusal.empty()) throw error(class_packages, rep_none, sys_broken, supp_none) << refusal;
            ensureSystem();
            refusal = blockedStart();
            if (!refusal.empty()) throw error(class_packages, rep_none, sys_broken, supp_none) << refusal;
            installer = installer_factory(repository.get(), components.get(), configurator.get());
            (void)*installer;  // a null back-end is the checked pointer's error
            // The last look before the job: a cancel that came while the
            // system was being prepared (a wait for its source) starts nothing.
            if (startCancelled()) return;
            job.reset(new InstallationThread(installer.get(), components.get(), microUpdates.get(), catalogue.get(),
                                             repository.get()));
            job->system = &configurator;
            job->facts = &jobFacts;
            job->target = targetDirectory;
            job->start();
            record.keep();
            // A cancel's notice is over once a job has started.
            cancelledStart.reset();
            Log(0) << "Installation started in background\n";
            pages.set_current("installation");
        });
    } catch (const error& e) {
        // A start that did not happen leaves the session as it was: the
        // releases, the choices and the page stay, and the same request,
        // sent again once its cause is over (the other tool has ended,
        // dpkg has finished its packages), goes on.
        installationPending = false;
        if (startCancelled() || waitStopped()) return;
        logError(e);
        // A refused start is no job: the record stays the last job's.
        if (!refusal.empty()) record.putBack();
        // The request that asked for the installation learns at once that
        // it did not start.
        answerError(e);
    }
}

void Session::deferredSteps() {
    if (failure.text.empty() && catalogue && !productSelection.empty()) selectReleases();
    // The installed builds are loaded, and the package manager prepared for
    // them, once a browser asks: until then the machine's files are left
    // as they are.
    if (failure.text.empty() && catalogue && !components && browserCame && !selectionFailed() && !summaryKept)
        loadBuilds();
    if (failure.text.empty() && components && !productSelection.empty()) applyInstallationTypes();
    if (failure.text.empty() && releasesListPending) sendReleasesList();
    if (componentTreePending) sendComponentTree();
    if (components && !componentSelection.empty() && (failure.text.empty() || [&] {
            for (const std::string& p : failure.pages)
                if (p == "components") return true;
            return false;
        }()))
        applyComponentChoice();
    if (failure.text.empty() && components && selectionCheckPending) checkChoice();
    if (failure.text.empty() && components && settingsStagePending) enterSettingsStage();
    if (failure.text.empty() && components && !settingValues.empty()) applySettingValues();
    if (failure.text.empty() && !job && installationPending) startJob();
}

// ---------------------------------------------------------------- commands

void Session::cmdSetLocale(const tinybind::Element& root) {
    busy();
    const std::string name = BP::parseLocale(root);
    Log(3) << "DEBUG: web_ui: set locale command. Try to set new locale: " << name << "\n";
    Messages::setLocale(name);
}

void Session::cmdGetReleasesList() {
    Log(3) << "DEBUG: web_ui: get_releases_list command arrives.\n";
    if (!fetcher || !catalogue) rethrow_saved_failure(failure);
    if (job && !job->finished) throw bad_page();
    if (job && !job->final_status_asked) {
        job->final_status_asked = true;
        throw bad_page();
    }
    // The list after a finished job, or after packages were installed or
    // removed beside the installer since the catalogue was read: the
    // installed packages and the catalogue are read anew, so that the
    // summary tells them as they are now.
    bool anew = true;
    if (job) {
        Log(3) << "DEBUG: web_ui: clean-up bg_installation_job and all objects.\n";
        finishedJobFacts = job->succeeded ? jobFacts : summary_cache::JobFacts();
    } else if (readDatabases != summary_cache::package_database_lines(summary_cache::rpm_database_dirs())) {
        Log(2) << "The package databases changed: the installed packages and the catalogue are read anew\n";
    } else {
        anew = false;
    }
    if (anew) {
        pages.reset();
        presetProductIds.clear();
        job.reset();
        dropAll();
        prepareCatalogue();
        if (selfUpgrade) {
            protocol.sendPrepareSelfUpgrade();
            return;
        }
        if (!catalogue) rethrow_saved_failure(failure);
    }
    releasesListPending = true;
}

void Session::cmdSetPreferences(const tinybind::Element& root) {
    busy();
    TiXmlElement* element = root.get() ? root.get()->FirstChildElement("preferences") : nullptr;
    if (!element)
        throw tinybind::notfound(1, std::string("There is no child element '") + "preferences" + "' in tag '" +
                                        root.get()->Value() + "'");
    BP::preferences_t values;
    values.source = sourceUrl;
    values.target = targetDirectory;
    const Downloader::Proxy& proxy = Downloader::getProxy();
    values.proxy_host = proxy.host;
    values.proxy_port = proxy.port;
    values.proxy_user = proxy.user;
    values.proxy_password = proxy.password;
    if (BSDPortsConfigurator* ports = dynamic_cast<BSDPortsConfigurator*>(configurator.get())) {
        values.ports_tarball = ports->ports_tarball;
        values.cvsup_host = ports->cvsup_host;
        values.master_site_override = ports->distfiles;
    }
    if (!protocol.parsePreferences(values, tinybind::Element(element))) return;
    bool changed = false;
    if (!values.source.empty() && values.source != sourceUrl) {
        setSource(SourceUrl(values.source).url);
        changed = true;
    }
    if (!values.target.empty() && values.target != targetDirectory) {
        targetDirectory = values.target;
        changed = true;
    }
    if (changed) dropCatalogue();
    setup_proxy_environment(values.proxy_host, values.proxy_port, values.proxy_user, values.proxy_password);
    if (values.ports_use == "custom")
        portsOverride.setMode(1, values.ports_tarball);
    else
        portsOverride.setMode(values.ports_use == "system" ? 2 : 0, std::string());
    portsOverride.setDistfiles(values.master_site_override);
    portsOverride.setCvsupHost(values.cvsup_host);
    portsOverride.setPortsDir(values.ports_dir);
    pages.reset();
}

void Session::cmdGetComponentsForUpdate() {
    rethrow_saved_failure(failure);
    if (job) throw bad_page();
    if (!catalogue) throw QV_INTERNAL_ERROR();
    failedSelection.clear();
    const std::vector<std::string> before = catalogue->getSelectedReleaseIds();
    catalogue->deselectAll();
    for (const auto& release : std::vector<boost::shared_ptr<Release>>(catalogue->releases))
        if (release->is_installed()) catalogue->selectRelease(release->prod()->id, release->id);
    if (catalogue->getSelectedReleaseIds() != before) dropSelection();
    componentTreePending = true;
}

void Session::cmdGetProgress(bool delta) {
    if (!job) throw bad_page();
    Log(3) << "DEBUG: web_ui: begin of 'get_progress' command processing.\n";
    // Package scripts write what they like: both conversions escape the
    // markup characters, so the page shows the text as text.
    const std::string console = delta ? to_js_html_string(job->consoleMessages.get_new_messages())
                                      : text_to_html(job->consoleMessages.get_messages());
    const bool finished = job->finished;
    protocol.sendProgress(console, finished, job->succeeded, catalogue.get(), components.get());
    if (finished && !job->succeeded && !job->failure.empty())
        protocol.sendFailureReason(job->failure, job->sourceFailed);
    // A page loaded again while the job stops still says so.
    if (!finished && terminationAsked()) protocol.sendStopping();
    if (finished && job->stepsNotRun) protocol.sendStepsNotRun();
    if (finished && job->succeeded && job->stepsRun) protocol.sendStepsRun();
    if (!finished && job->stepsRunning) protocol.sendStepsRunning();
    Log(3) << "DEBUG: web_ui: bg_installation_job: finished = " << (finished ? 1 : 0) << "\n";
    if (finished) {
        // A signal's stop ends the service once the job's thread is over.
        if (terminationSignal() == 0) resetTermination();
        job->final_status_asked = true;
        Log(3) << "DEBUG: web_ui: bg_installation_job->final_status_asked = true in get_progress.\n";
    }
    Log(3) << "DEBUG: web_ui: end of 'get_progress' command processing.\n";
}

// The cancel is answered at once: while the job stops (the package manager
// finishes the packages it has, which may take minutes) the loop goes on
// answering the page's polls, which say that it stops and then how it
// ended.
void Session::cmdCancel() {
    if (!job) throw bad_page();
    requestTermination(0);
    if (!job->finished) protocol.sendStopping();
}

void Session::dispatch(const tinybind::Element& root, const std::string& command) {
    if (command == "get_current_page") {
        protocol.sendCurrentPage(pages.current());
    } else if (command == "set_locale") {
        cmdSetLocale(root);
    } else if (command == "get_releases_list") {
        cmdGetReleasesList();
    } else if (command == "get_preferences") {
        protocol.sendPreferences(sourceUrl, targetDirectory, Downloader::getProxy());
    } else if (command == "set_preferences") {
        cmdSetPreferences(root);
    } else if (command == "product_selection") {
        jobShown();
        rethrow_saved_failure(failure);
        const std::vector<BP::product_selection_t> chosen = BP::parseProductSelection(root);
        // A choice that goes on to the installation without the components
        // page is refused here; the components page's choice is refused
        // when it is sent.
        if (std::none_of(chosen.begin(), chosen.end(), [](const BP::product_selection_t& entry) {
                return entry.customize || entry.installation_type == "Custom";
            }))
            refuseBlockedStart();
        productSelection = chosen;
        // The operator's choice: loaded again even where the source failed
        // to give it last time.
        failedSelection.clear();
        pages.reset();
    } else if (command == "get_components_list") {
        jobShown();
        sendComponents();
    } else if (command == "get_components_for_update") {
        cmdGetComponentsForUpdate();
    } else if (command == "component_selection") {
        jobShown();
        if (!pages.contains("components") && !pages.contains("params")) throw bad_page();
        Log(3) << "DEBUG: web_ui: component_select = wur.parseComponentSelection(root)  - before \n";
        const BP::component_selection_t chosen = BP::parseComponentSelection(root);
        refuseBlockedStart();
        componentSelection = chosen;
        Log(3) << "DEBUG: web_ui: component_select = wur.parseComponentSelection(root)  - after \n";
    } else if (command == "get_components_settings") {
        jobShown();
        rethrow_saved_failure(failure);
        needComponents();
        protocol.sendComponentParams(settings.get());
        pages.reset();
        pages.set_current("components");
        pages.set_current("params");
    } else if (command == "set_component_params") {
        jobShown();
        if (!pages.contains("params")) throw bad_page();
        settingValues = BP::parseComponentParams(root);
    } else if (command == "get_progress" || command == "get_progress_delta") {
        cmdGetProgress(command == "get_progress_delta");
    } else if (command == "get_log") {
        if (!job) throw bad_page();
        const long limit = BP::parseLogRequest(root);
        protocol.sendLog(job->consoleMessages.get_log(limit));
    } else if (command == "get_product_icon") {
        if (!catalogue) throw QV_INTERNAL_ERROR();
        protocol.sendProductIcon(*catalogue, BP::parseProductIconRequest(root));
    } else if (command == "cancel") {
        cmdCancel();
    } else if (command == "clear") {
        // After a finished job ("Try reconnecting" on its page) the job goes
        // with everything read from the source.
        if (jobRunning()) throw bad_page();
        job.reset();
        dropAll();
        pages.reset();
        presetProductIds.clear();
    } else if (command == "exit") {
        exitRequested = true;
    } else if (command == "another_command") {
        throw error(class_internal, rep_none, sys_stable, supp_need) << "not implemented yet";
    } else {
        throw error(class_internal, rep_none, sys_stable, supp_need) << "Unknown command '" + command + "'";
    }
}

void Session::restartSelf() {
    protocol.sendStartSelfUpgrade();
    link.sendAnswer(protocol.answer());
    ::sleep(2);
    // The listening sockets stay open through the replacement: the port
    // never becomes free for another program to take, and the browser's
    // requests wait in the sockets' queue for the new build's server.
    server->keepListeners();
    server.reset();
    // The new build's server would take the one-time secret of this run
    // again: it gets a secret nobody knows. The browser's session goes on
    // through the kept session, and with a secret still set the new
    // process stays the web interface whatever its arguments say.
    if (WebServerProcess::secretSet()) generate_web_secret();
    char** arguments = SelfUpgrade::get_arguments_with_state("webUI", SourceUrl(sourceUrl), targetDirectory,
                                                             Downloader::getProxy(), catalogue);
    // The session and the listening sockets reach the new build alone:
    // nothing runs between here and the replacement.
    web_handover::pass_session_on();
    WebServerProcess::passListenersOn();
    SelfUpgrade::restart(arguments);
}

void Session::selfUpgradeGate(const std::string& command) {
    if (command == "set_locale") return;
    // The summary shows the self-upgrade's screens: a browser that asks
    // where to go is sent there.
    if (command == "get_current_page") protocol.sendCurrentPage("releases");
    switch (selfUpgrade->state.load()) {
    case bg_self_upgrade_state::running:
        protocol.sendPrepareSelfUpgrade();
        break;
    case bg_self_upgrade_state::failed:
        protocol.sendError(Messages::get("err_self_upgrade_failed") + selfUpgrade->message,
                           selfUpgrade->errorClass.c_str());
        break;
    case bg_self_upgrade_state::done:
        // Only the summary's own request restarts the installer: it carries
        // the browser's session, which the new build takes over, and the
        // page waits for the new build once it has this answer. Any other
        // request (the login's question for the current page among them)
        // is answered at once, and its browser is sent to the summary.
        if (command != "get_releases_list") {
            protocol.sendStartSelfUpgrade();
            break;
        }
        restartSelf();
    default:
        break;
    }
}

void Session::dispatchRequest(const std::string& text) {
    try {
        stop_answered([&] {
            TiXmlDocument document;
            document.Parse(text.c_str());
            Log(3) << "DEBUG: web_ui: command arrives:\n" << loggable_request(document) << "\n  =======\n";
            TiXmlElement* root = document.RootElement();
            if (!root) throw error(class_internal, rep_none, sys_stable, supp_need) << "no XML root node in request package";
            if (std::string(root->Value()) != "request")
                throw error(class_internal, rep_none, sys_stable, supp_need)
                    << "XML root node in request must have named 'request'.";
            const tinybind::Element request(root);
            const std::string command = BP::parseCommandName(request);
            if (command == "get_releases_list") {
                const char* session = root->FirstChildElement("command")->Attribute("session_id");
                web_handover::keep_session(session ? session : "");
            }
            // The web server's word that the browser logged out: its session
            // does not outlive a restart.
            if (command == "logout") {
                web_handover::keep_session("");
                return;
            }
            // A cancel is of the page that sent it: only this request's
            // page takes its mark (a page that a cancel left hands its
            // ticket on to the summary it goes to).
            const char* page = root->FirstChildElement("command")->Attribute("page");
            servedPage = page ? page : "";
            wait_board::serving(servedPage);
            // The pages that start anew after a cancel: the cancel is taken
            // here if no start took it.
            if (command == "get_releases_list" || command == "product_selection") takeCancel();
            if (!selfUpgrade && needsCatalogue(command)) prepareCatalogue();
            // The summary's kept facts serve the summary and its icons; any
            // other command of the catalogue needs the builds themselves.
            if (needsCatalogue(command) && command != "get_releases_list" && command != "get_product_icon")
                summaryKept = false;
            if (selfUpgrade)
                selfUpgradeGate(command);
            else
                dispatch(request, command);
        });
    } catch (const bad_page&) {
        protocol.sendBadPage(pages.current());
    } catch (const tinybind::err& e) {
        protocol.sendError(e.text, "user");
    } catch (const error& e) {
        answerError(e);
    }
}

// Waits for the next request; false when the service ends, stopped while no
// installation ran. While a job runs its stop is the job's to carry out: the
// loop goes on answering the pages (which say that the job stops) and looks
// again once the job's thread is over. A job that has finished is looked at
// before any further request.
bool Session::awaitRequest() {
    for (;;) {
        const bool running = jobRunning();
        if (job && !running) {
            job->awaitOver();
            if (job->endedUnderSignal) endWithTheJob();
            // The operator's cancel (or a stopped wait) was the job's, and
            // is over with it.
            if (terminationAsked() && terminationSignal() == 0) resetTermination();
        }
        try {
            if (stop_answered([&] { return link.waitRequest(!running, running ? job->endedFd() : -1); }))
                return true;
        } catch (const WebUiTransport::timeout&) {
            if (jobRunning()) continue;
            throw;
        } catch (const error& e) {
            // The operator stops an idle interface (SIGTERM to the service,
            // or to its web server; a hang-up; Ctrl+C): it ends as its exit
            // ends it, and no run has failed. A stop while a job runs is
            // that job's failure, and a server child that crashed is a
            // failure too.
            if (!isTerminated() || jobRunning() || !operatorStop(e)) throw;
            Log(1) << "The web interface was stopped (" << e.lines.front() << ") while no installation ran.\n";
            awaitDownload();
            return false;
        }
    }
}

// The job ended under the stop a signal asked for (the service's own stop,
// as systemctl sends it): the service ends with it, as stopped, and the
// job's outcome, recorded with the steps it left, is the run's.
void Session::endWithTheJob() {
    Log(1) << "The web interface ends with its installation, which the stop ended.\n";
    Progress().runEnded();
    raiseTermination();
}

// A download of a newer build of the installer sees the stop too: the
// process ends once it has given up.
void Session::awaitDownload() {
    if (selfUpgrade && selfUpgrade->thread && selfUpgrade->thread->joinable()) selfUpgrade->thread->join();
}

void Session::run() {
    for (;;) {
        if (exitRequested) {
            if (jobRunning()) {
                protocol.sendError("Unable to exit now. Background job is active", "user");
                exitRequested = false;
            } else {
                ::sleep(1);
                return;
            }
        }
        try {
            deferredSteps();
        } catch (const restart_turn&) {
            continue;
        }
        // A stop of a wait for another tool that no step answered as such
        // ends with the request: the session goes on.
        if (!job && wait_board::stopped_waiting()) resetTermination();
        if (haveAnswer) {
            nameSource();
            link.sendAnswer(protocol.answer());
        }
        protocol.resetAnswer();
        haveAnswer = true;
        // Between requests nothing needs the package manager: its files are
        // as found while the installer waits for the browser, and the next
        // step that needs them prepares them again.
        releaseSystem();
        // A stop that a request's step took and answered as that step's
        // end, while no job runs and none waits for its end to be shown, is
        // the service's: it ends as the wait would end it.
        if (isTerminated() && (!job || job->final_status_asked)) keepStopPending();
        if (!awaitRequest()) return;
        browserCame = true;
        dispatchRequest(link.getRequest());
    }
}

} // namespace

namespace driver {

void check_web_ui_available() {
    if (!WebServerProcess::run_server)
        throw error(class_user, rep_none, sys_stable, supp_none)
            << "The web interface is not available in this build of the installer. "
               "Run it with command-line options instead (--help lists them).";
}

void web_ui() {
    check_web_ui_available();
    // Without TLS the login's password and the session cross the network
    // in clear.
    if (Options::instance().sslCert.empty()) Log(0) << Messages::get("err_ssl_strong_recomended");
    Session session;
    // The link exists and the server listens: a service mode waiting for
    // this run may show the address and the secret now.
    web_handover::report_started(WebServerProcess::url(), WebServerProcess::fingerprint());
    session.run();
}

} // namespace driver

void generate_web_secret() {
    // 26 letters do not divide 256: bytes from 234 up are drawn again, so
    // every letter is equally likely.
    const size_t length = 20;
    std::string secret;
    while (secret.size() < length) {
        unsigned char bytes[32];
        if (RAND_bytes(bytes, sizeof bytes) != 1)
            throw error(class_system, rep_again, sys_stable, supp_maybe)
                << "Unable to generate a secret for the web interface: no random bytes.";
        for (unsigned char b : bytes) {
            if (b >= 234 || secret.size() == length) continue;
            secret += static_cast<char>('a' + b % 26);
        }
    }
    if (::setenv("WEB_SECRET", secret.c_str(), 1) != 0)
        throw error(class_system, rep_none, sys_stable, supp_maybe)
            << "Unable to put the web interface's secret into the environment.";
}
