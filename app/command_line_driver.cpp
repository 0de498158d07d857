#include "app/command_line_driver.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/algorithm/string/case_conv.hpp>

#include "app/catalogue_loading.h"
#include "app/components_reporter.h"
#include "app/inst_types_reporter.h"
#include "app/packages_reporter.h"
#include "app/program_exit.h"
#include "app/releases_reporter.h"
#include "app/reporter.h"
#include "app/status_server.h"
#include "app/summary_cache.h"
#include "app/system_choice.h"
#include "catalogue/build_manager.h"
#include "catalogue/product.h"
#include "catalogue/release.h"
#include "catalogue/releases_compatibility_checker.h"
#include "catalogue/source_manager.h"
#include "common/error.h"
#include "common/log.h"
#include "components/component_manager.h"
#include "components/param_manager.h"
#include "components/radio_group_pruning.h"
#include "components/selection_rules.h"
#include "components/vc_component.h"
#include "configurators/auto_configurator.h"
#include "configurators/bsd_ports_configurator.h"
#include "configurators/debian_apt_configurator.h"
#include "installers/build_loader.h"
#include "installers/deb_script_failures.h"
#include "installers/installer.h"
#include "installers/lazy_addon_processor.h"
#include "installers/micro_update_manager.h"
#include "installers/unfinished_steps.h"
#include "messages/messages.h"
#include "packages/repository.h"
#include "sources/file_fetcher.h"
#include "sources/source_sys_deb.h"
#include "sources/source_trust.h"
#include "system/diskspace.h"
#include "system/network_identity.h"
#include "system/options.h"
#include "system/progress.h"
#include "system/report_settings.h"
#include "system/saved_args.h"
#include "system/tool_wait.h"
#include "updates/self_upgrade.h"

namespace {

// One level-0 statement of the run, ended by a line end.
void tell(const std::string& text) {
    if (!text.empty() && text[text.size() - 1] == '\n')
        Log(0) << text;
    else
        Log(0) << text << "\n";
}

// The catalogue requires a newer installer: fetch it and become it.
[[noreturn]] void upgrade_self(const SourceUrl& source) {
    SelfUpgrade::downloadNewVersion(source);
    SelfUpgrade::restart(saved_argv);
}

// What the run's builds are once it has installed them, for the summary
// after it; kept once the run's objects are released (the package
// manager's files put back, the installed patches written).
summary_cache::JobFacts& learnt() {
    static summary_cache::JobFacts facts;
    return facts;
}

// Prints a query answer; the caller then leaves the run.
void answer(const Reporter& reporter) {
    reporter.put(std::cout);
}

// The objects of one run, released in the reverse order of their members
// when the run ends or fails: first the configurator (restoring the package
// manager), then the micro-updates (flushing their record), the installer,
// the builds, the settings (saving their file), the sources, the component
// tree, the catalogue, the fetcher and the repository.
struct Run {
    checked_autoclean_pointer<Repository> repository;
    checked_autoclean_pointer<FileFetcher> fetcher;
    checked_autoclean_pointer<BuildManager> catalogue;
    // Held as its own type: the tree's base has no virtual destructor.
    std::unique_ptr<ComponentManager> components;
    checked_autoclean_pointer<SourceManager> sources;
    checked_autoclean_pointer<ParamManager> settings;
    BuildLoader::guards_t builds;
    checked_autoclean_pointer<Installer> installer;
    checked_autoclean_pointer<MicroUpdateManager> microUpdates;
    std::unique_ptr<auto_configurator> configurator;

    // Lets go of the components taken for the summary's facts before the
    // tree goes, when the run learnt none.
    ~Run() {
        if (learnt().releases().empty()) learnt().forget();
    }

    // The whole road. True when a query was answered.
    bool go();

private:
    void loadBuilds(const SourceUrl& source);
    void learnFacts();
    unfinished_steps::ended_t end(const std::string& target);
    void selectComponents(Options& options);
    void checkDiskSpace(const Options& options, const SourceUrl& source, const std::string& target);
    bool typeMeansInstalled(const std::string& product, const std::string& target);
};

bool Run::go() {
    Options& options = Options::instance();
    const int command = options.command;

    // 1. Another program may watch the run.
    startStatusServer();

    // 2. Host name.
    try {
        check_hostname();
    } catch (const error& e) {
        Log(0) << (message_format("ignored_hostname_chk") % e.message()).str();
        ::setenv("TORVI_DISABLE_HOSTNAME_CHECKING", "1", 1);
    }
    checkTermination();

    // 3. The repository with the installed system as a source.
    repository = new Repository();
    make_system_source(repository.get(), true);

    // 4. The fetcher for the source's directory.
    const SourceUrl source = options.source;
    const std::string target = options.target;
    SourceTrust::establish(source, target);
    fetcher = new FileFetcher(SourceUrl(source.getDirectory()), target);

    // 5. The catalogue.
    try {
        catalogue = new BuildManager(fetcher.get(), source.getFileName());
    } catch (const SelfUpgrade::NeedSelfUpgrade&) {
        upgrade_self(source);
    }
    checkTermination();

    // 6.
    if (command == Options::cmd_show_all_releases) {
        answer(ReleasesReporter(catalogue.get(), 0));
        return true;
    }

    // 7. Release states.
    if (command != Options::cmd_show_os_list) {
        repository->getBrief();
        catalogue->calculateReleasesStatus(repository.get());
        catalogue->removeNotActualReleases();
    }
    checkTermination();

    // 8, 9. Release selection.
    if (options.releaseSelections.empty())
        throw error(class_user, rep_none, sys_stable, supp_maybe) << Messages::get("releases_no_selected");
    try {
        select_releases_from_options(catalogue.get());
    } catch (const error&) {
        if (command != Options::cmd_show_releases) throw;
        answer(ReleasesReporter(catalogue.get(), 0));
        return true;
    }

    // 10.
    if (command == Options::cmd_show_os_list) {
        answer(OSListReporter(catalogue.get()));
        return true;
    }

    // 11. The selected releases must fit together.
    {
        ReleasesCompatibilityChecker checker(catalogue.get(), repository.get());
        catalogue->accept(checker);
        if (checker.isWarning()) tell("Warning: " + checker.getWarnings());
        if (checker.isError()) throw error(class_user, rep_none, sys_stable, supp_none) << checker.getErrors();
    }
    checkTermination();

    // 12, 13. The component tree of the selected builds.
    components.reset(new ComponentManager());
    sources = new SourceManager(repository.get());
    settings = new ParamManager();
    microUpdates = new MicroUpdateManager(fetcher.get(), components.get());
    loadBuilds(source);
    checkTermination();

    // 14.
    if (command == Options::cmd_show_installation_types) {
        answer(InstallationTypesReporter(components.get()));
        return true;
    }

    // A mistyped installation type or component id is refused before any
    // source or package work.
    for (const auto& entry : options.componentSelections) {
        if (entry.second.kind == Options::components_listed)
            check_component_ids(components.get(), entry.second.componentIds, entry.first);
        if (entry.second.kind != Options::components_by_type) continue;
        if (typeMeansInstalled(entry.first, target)) continue;
        check_installation_type(components.get(), entry.second.installationType, entry.first);
    }

    // 15. The sources of the run.
    if (components->getMainComponent(std::string())->isStdBased())
        sources->addSysStdSource(components.get());
    sources->addAdditionalSources(options.additionalSources, target);

    // apt-get refuses to work until dpkg has finished a package that an
    // interrupted run or a failed script left: that is the operator's to do
    // before an installation touches anything.
    if (command == Options::cmd_install && dynamic_cast<SourceSysDeb*>(last_system_source())) {
        // The packages a dpkg at work has in hand (the administrator's
        // dpkg -i or apt-get, apt's daily jobs) are listed unfinished too:
        // they are that dpkg's, and the run waits for it first.
        std::vector<std::pair<std::string, std::string>> unfinished;
        package_locks::run_when_free([&unfinished] {
            unfinished = SourceSysDeb::unfinishedList();
            return unfinished.empty();
        });
        // What the interrupted run added to apt's files goes first: the
        // operator's dpkg --configure -a and apt-get see the machine's own
        // sources. Packages that a failed package script left (the
        // installer noted them when it failed) are named with that script
        // and the remedy: nothing was interrupted.
        if (!unfinished.empty()) {
            DebianAPTConfigurator::restoreLeftovers();
            throw error(class_packages, rep_none, sys_broken, supp_none) << unfinished_packages_refusal(unfinished);
        }
        // What a failed script left is finished: the note tells nothing more.
        failed_scripts_note::forget();
    }

    // 16. The package manager.
    configurator.reset(new auto_configurator(
        make_system_configurator(repository.get(), fetcher.get(), source, components.get(), PortsOverride(),
                                 sources.get()),
        !options.skipCleanup));
    (*configurator)->configure();
    repository->getBrief();
    checkTermination();

    // 17. What is installed already.
    {
        ComponentManager::CheckInstalled check(repository.get(), configurator->get());
        components->accept(check);
    }
    if (command == Options::cmd_install) learnt().take(*components);
    {
        ComponentManager::ShriveledRadioGroupsRemover pruning(components.get());
        components->accept(pruning);
    }
    microUpdates->markComponentsWithMicroUpdates();
    checkTermination();

    // 18.
    if (requireAllPanelComponents) components->markAllAsRequired("torvi");

    // 19.
    if (command == Options::cmd_show_components) {
        if (options.showOptions) settings->loadFromOptions();
        answer(ComponentsReporter(repository.get(), catalogue.get(), components.get(), settings.get()));
        return true;
    }
    if (command == Options::cmd_show_releases) {
        answer(ReleasesReporter(catalogue.get(), 0));
        return true;
    }
    if (command == Options::cmd_check_updates) {
        answer(ReleasesReporter(catalogue.get(), 1));
        return true;
    }

    // 20, 21. The components to install. Nothing to install anew, the same
    // installation still runs the last steps an earlier run did not. The
    // listing tells those, and an installation's refusal, as well.
    selectComponents(options);
    unfinished_steps::to_do_t steps;
    if (command == Options::cmd_show_packages) {
        steps = unfinished_steps::toDo(target, catalogue->getSelectedReleaseIds(), catalogue.get(),
                                       dynamic_cast<SourceSysDeb*>(last_system_source()) != nullptr,
                                       components.get());
        if (!steps.refusal.empty()) {
            answer(Reporter(Reporter::status_error, steps.refusal, "packages"));
            return true;
        }
    }
    if (!components->isAnySelected() && steps.releases.empty() &&
        (command != Options::cmd_install || unfinished_steps::pending(target, catalogue->getSelectedReleaseIds()).empty())) {
        tell(Messages::get("components_allready_installed"));
        return false;
    }
    checkTermination();

    // 22. Resolution.
    {
        ComponentManager::MarkNeedForChecked needs(components.get());
        components->accept(needs);
    }
    {
        LazyAddonProcessor lazy(repository.get(), fetcher.get(), sources.get(), configurator->get());
        components->accept(lazy);
        lazy.finish();
    }
    // The settings of components whose last steps are left are taken for
    // those steps.
    unfinished_steps::markStepsPending(target, *catalogue, *components);
    settings->investigateComponentsStatus(components.get());
    settings->loadFromOptions();
    Progress().stage(2, 3);
    installer = installer_factory(repository.get(), components.get(), configurator->get());
    if (!installer)
        throw error(class_user, rep_none, sys_stable, supp_maybe) << Messages::get("err_opsys_define");
    const cpkgs_t& resolved = installer->resolveAll();
    if (!resolved.empty()) microUpdates->setForceReinstall();
    checkTermination();

    // 23.
    if (command == Options::cmd_show_packages) {
        answer(PackagesReporter(&resolved, repository.get(), steps.releases, steps.steps));
        return true;
    }

    // 24. Nothing to install but perhaps the last steps of the same
    // installation that an earlier run did not run, or micro-updates.
    if (resolved.empty()) {
        switch (end(target)) {
        case unfinished_steps::steps_run:
            learnFacts();
            tell(Messages::get("install_steps_run"));
            return false;
        case unfinished_steps::post_actions_left:
            learnFacts();
            // Never told as run while a step is left.
            tell(unfinished_steps::postActionsLeft(target, catalogue->getSelectedReleaseIds()));
            return false;
        case unfinished_steps::patches_applied:
            learnFacts();
            return false;
        default:
            break;
        }
        tell(Messages::get("components_allready_installed"));
        return false;
    }

    // 25.
    if (options.disableMajorUpdates) {
        tell(Messages::get("major_updates_skipped"));
        return false;
    }

    // 26. The hold list, and what the selection brings along.
    installer->checkPackageSet(options.holdPackages);
    const std::vector<std::string> added = components->needAlso(resolved);
    if (!added.empty()) {
        Log log(0);
        log << Messages::get("added_comps_by_deps");
        for (const std::string& name : added) log << " '" << name << "'";
        log << "\n";
    }

    // 27.
    if (installer->isKernelInResolvedList() && !options.allowKernelInstall)
        throw error(class_dependencies, rep_none, sys_stable, supp_maybe) << Messages::get("err_kern_inst");

    // 28.
    if (options.checkDiskSpace) checkDiskSpace(options, source, target);
    checkTermination();

    // 29. Installation.
    end(target);
    learnFacts();
    tell(Messages::get("install_ok"));
    if (options.installSystemOnly) {
        const std::string left = unfinished_steps::postActionsLeft(target, catalogue->getSelectedReleaseIds());
        if (!left.empty()) tell(left);
    }
    return false;
}

// The installation's end, as every front end has it.
unfinished_steps::ended_t Run::end(const std::string& target) {
    bool stepsNotRun = false;
    return unfinished_steps::end(target,
                                 unfinished_steps::run_t{*installer, *microUpdates, *catalogue, *components,
                                                         *repository, settings.get(),
                                                         Options::instance().installSystemOnly},
                                 stepsNotRun);
}

void Run::learnFacts() {
    learnt().learn(*repository, configurator->get(), *components, *microUpdates);
}

void Run::loadBuilds(const SourceUrl& source) {
    BuildLoader loader(repository.get(), components.get(), fetcher.get(), sources.get(), settings.get(),
                       microUpdates.get(), &builds);
    loader.loomsmithSelected = catalogue->isProductSelected("loomsmith");
    try {
        catalogue->accept(loader);
        loader.commit();
    } catch (const SelfUpgrade::NeedSelfUpgrade&) {
        upgrade_self(source);
    }
}

void Run::selectComponents(Options& options) {
    for (auto& entry : options.componentSelections) {
        const std::string& product = entry.first;
        Options::component_selection_t& selection = entry.second;
        Log(3) << "Component selection from command line: product '" << product << "' ";
        switch (selection.kind) {
        case Options::components_all:
            Log(3) << "all components selected\n";
            ComponentManager::setAllChecked(components->nodes().begin(), components->nodes().end(), true,
                                            std::string());
            break;
        case Options::components_upgrade: {
            Log(3) << "select upgradable components\n";
            ComponentManager::MarkComponentsForUpgrade upgrade;
            components->accept(upgrade);
            break;
        }
        case Options::components_by_type:
            if (typeMeansInstalled(product, options.target)) {
                Log(3) << "installation type '" << selection.installationType
                       << "' of the installed release: its installed components\n";
                ComponentManager::MarkComponentsForUpgrade upgrade;
                components->accept(upgrade);
                break;
            }
            Log(3) << "mark component by preset '" << selection.installationType << "'\n";
            select_by_installation_type(components.get(), selection.installationType, product);
            break;
        case Options::components_listed: {
            {
                Log log(3);
                log << "specified list: ";
                for (const std::string& name : selection.componentIds) log << " '" << name << "'";
                log << "\n";
            }
            ComponentManager::MarkSpecifiedNamesComponents mark(
                components.get(), product, selection.componentIds,
                ComponentManager::MarkSpecifiedNamesComponents::mode_check);
            components->accept(mark);
            break;
        }
        default:
            throw error(class_user, rep_none, sys_stable, supp_maybe) << Messages::get("err_no_command");
        }
    }
}

// An installation type chooses the components of a product that is not
// installed (false). For the installed release whose last steps an earlier
// run of it left, it stands for that release's installed components (true):
// the same command line runs them, where the type is the one that release
// was installed by. Else it is refused, naming the pending steps of the
// product and the command line that runs them.
bool Run::typeMeansInstalled(const std::string& product, const std::string& target) {
    if (catalogue->getInstalledVersion(product).empty()) return false;
    std::vector<std::string> ofProduct;
    for (const std::string& id : unfinished_steps::state(target, catalogue.get()).pending) {
        const boost::shared_ptr<Release> release = catalogue->findRelease(id);
        if (release && release->prod() && release->prod()->id == product) ofProduct.push_back(id);
    }
    const std::vector<std::string> selected = catalogue->getSelectedReleaseIds();
    const std::string asked =
        boost::algorithm::to_lower_copy(Options::instance().componentSelections[product].installationType);
    bool another = false;
    for (const std::string& id : ofProduct) {
        if (std::find(selected.begin(), selected.end(), id) == selected.end()) continue;
        // The type it was installed by stands for it; another type would
        // install other components over the pending steps.
        const std::string installed = unfinished_steps::installationType(target, id);
        if (installed.empty() || installed == asked) return true;
        another = true;
    }
    error refused(class_user, rep_none, sys_stable, supp_none);
    refused << Messages::get("err_no_inst_types");
    if (another) {
        const std::string steps =
            unfinished_steps::toDo(target, ofProduct, catalogue.get(), false, components.get()).steps;
        if (!steps.empty()) refused << " " << steps;
    }
    const std::string advice = unfinished_steps::pendingAdvice(target, ofProduct);
    if (!advice.empty()) refused << " " << advice;
    throw refused;
}

void Run::checkDiskSpace(const Options&, const SourceUrl& source, const std::string& target) {
    ComponentManager::diskspace_t needs;
    if (!source.isLocal() && installer->getNeededSpace() != 0) needs[target] = installer->getNeededSpace();
    components->collectDiskSpaceNeeds(needs);
    if (needs.empty()) return;
    std::map<std::string, int> required;
    for (const auto& need : needs)
        required[need.first] = need.second > INT_MAX ? INT_MAX : need.second < INT_MIN ? INT_MIN : int(need.second);
    // In XML-output mode standard output carries only the answer document.
    std::ostream& report = ReportSettings::xml_output ? std::cerr : std::cout;
    std::vector<std::string> short_dirs;
    if (!check_disk_space(required, report, &short_dirs)) {
        // The directories on the file systems that are short, not the target.
        std::string named;
        for (const std::string& dir : short_dirs) named += (named.empty() ? "" : ", ") + dir;
        throw error(class_system, rep_none, sys_stable, supp_maybe)
            << (message_format("err_no_space") % (named.empty() ? target : named)).str();
    }
}

} // namespace

namespace driver {

void command_line() {
    bool answered = false;
    {
        Run run;
        answered = run.go();
    }
    const Options& options = Options::instance();
    learnt().keep(options.source.url, options.target, options.additionalSources);
    // A stop that came while the run's objects were released (the restore
    // of the package tool's sources runs to its end under it) is the run's
    // answer: the run did not end as a run that goes to its end does.
    checkTermination();
    // A query ends the program only after the run's objects are released,
    // and the record shows that it ended: as a failure when the answer was
    // an error (no releases for the system, say).
    if (answered && Reporter::errorAnswered()) {
        Progress().fail(Reporter::answeredError());
        exit_with_error();
    }
    if (answered) {
        Progress().finish();
        exit_with_success();
    }
}

} // namespace driver
