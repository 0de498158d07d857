#include "ui/console/text_ui.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "app/catalogue_loading.h"
#include "app/program_entry.h"
#include "app/summary_cache.h"
#include "app/system_choice.h"
#include "catalogue/build_manager.h"
#include "catalogue/inst_types_data.h"
#include "catalogue/product.h"
#include "catalogue/product_inf3_file_guard.h"
#include "catalogue/release.h"
#include "catalogue/self_upgrade_state.h"
#include "catalogue/source_manager.h"
#include "common/error.h"
#include "common/error_flags.h"
#include "common/log.h"
#include "common/stop.h"
#include "components/component_manager.h"
#include "components/param_manager.h"
#include "components/radio_group_pruning.h"
#include "components/selection_rules.h"
#include "components/vc_component.h"
#include "configurators/auto_configurator.h"
#include "configurators/bsd_ports_configurator.h"
#include "configurators/debian_apt_configurator.h"
#include "installers/build_loader.h"
#include "installers/installer.h"
#include "installers/lazy_addon_processor.h"
#include "installers/micro_update_manager.h"
#include "installers/unfinished_steps.h"
#include "messages/messages.h"
#include "packages/repository.h"
#include "sources/downloader.h"
#include "sources/file_fetcher.h"
#include "system/error_report.h"
#include "system/fileops.h"
#include "system/network_identity.h"
#include "system/options.h"
#include "system/progress.h"
#include "system/runner.h"
#include "system/tool_wait.h"
#include "system/package_locks.h"
#include "ui/console/console_text.h"
#include "ui/console/dlg_maker.h"
#include "ui/console/text_wizard.h"
#include "updates/self_upgrade.h"

namespace {

// The RPM system source's list of the installed packages, written while the
// run reads the installed system.
const char* const system_packages_cache = "/tmp/velocamp_system_packages.cache";

// Runs a question made by `maker` and deletes it; the result.
template <class Dlg>
int ask(Dlg* dialog) {
    std::unique_ptr<Dlg> held(dialog);
    return held->run();
}

// Installations whose last steps were not run: the release page says so.
void tellSteps(DlgReleases& page, const std::string& target, const BuildManager* catalogue) {
    const unfinished_steps::state_t steps = unfinished_steps::state(target, catalogue);
    page.stepsPending = steps.pending;
    page.stepsBlocked = steps.blocked;
    // Without a noted release of its own, the refusal of any start.
    page.stepsRemedy = steps.blocked.empty() ? blocked_start(target, catalogue) : steps.remedy;
    // Judged anew each time the page would go on: the operator may mend
    // the packages meanwhile.
    page.refusal = [target, catalogue] { return blocked_start(target, catalogue); };
}

// The console's wait for another package tool. The wait names the tool;
// below it a line tells the key that leaves the wait (Enter), and the key
// ends it: the step is not done, and the wizard goes back to the release
// page with the choices kept, as it does when the wait reaches its bound.
// The tool the operator stopped waiting for: the rest of the step (putting
// the system's files back) does not wait for it either.
package_locks::tool waitLeft;
bool keyTold = false;
// The tool the last wait was for, for a stop that ends the wait.
package_locks::tool lastWaited;

error leftWaitError(const package_locks::tool& waited) {
    error left(class_user, rep_none, sys_stable, supp_none);
    left.flags.insert(error_flags::own_remedy);
    return left << (message_format("tool_wait_left") % waited.name % waited.pid).str();
}

void consoleWaitTold(const package_locks::tool& waited) {
    if (waited.pid == 0) {
        keyTold = false;
        return;
    }
    lastWaited = waited;
    if (waitLeft && waitLeft.pid == waited.pid) throw leftWaitError(waited);
    if (!keyTold) {
        keyTold = true;
        // Keys typed before the line was shown do not leave the wait.
        if (::isatty(0)) ::tcflush(0, TCIFLUSH);
        Log(0) << Messages::get("tool_wait_key") << "\n";
    }
    struct pollfd input = {0, POLLIN, 0};
    if (::poll(&input, 1, 0) <= 0 || !(input.revents & POLLIN)) return;
    char line[256];
    // The end of input is no key.
    if (::read(0, line, sizeof line) <= 0) return;
    waitLeft = waited;
    Log(1) << "The operator stopped waiting for " << waited.name << " (process " << waited.pid << ")\n";
    throw leftWaitError(waited);
}

// Whether the failure of a step is the end of a wait for another package
// tool that sends the wizard back to the release page (the key, or the
// bound): says so in its one line.
bool waitEnded(const error& failure) {
    const package_locks::tool left = waitLeft;
    waitLeft = package_locks::tool();
    keyTold = false;
    if (!left && !failure.flags.count(error_flags::tool_wait_bound)) return false;
    // The line the wait ended with (the first of the failure's), not the
    // steps' words around it.
    const std::string said = left ? leftWaitError(left).lines.front() : failure.lines.front();
    Log(0) << "\n" << said << "\n";
    return true;
}

// A stop during a wait for another package tool is answered with the wait's
// line in front (what the run waited for); the console tells it as a wait
// that ended, not as one that goes on.
void tellStoppedWait(error& failure) {
    const package_locks::tool waited = lastWaited;
    lastWaited = package_locks::tool();
    if (!waited || !isTerminated() || failure.lines.empty()) return;
    if (failure.lines.front() != (message_format("package_tool_wait") % waited.name % waited.pid).str()) return;
    failure.lines.front() = (message_format("tool_wait_stopped") % waited.name % waited.pid).str();
}

} // namespace

TextWizard::TextWizard(Options& options, DlgMaker* maker)
    : page(first_page),
      furthest(0),
      result(0),
      finished(false),
      options(options),
      maker(maker),
      configurator(new auto_configurator(nullptr, !options.skipCleanup)),
      source(options.source),
      target(options.target) {}

TextWizard::~TextWizard() {
    // The components taken for the facts go before the tree, when the run
    // learnt none.
    if (facts && facts->releases().empty()) facts->forget();
}

void TextWizard::run() {
    startLater();
    loop();
}

void TextWizard::startLater() {
    if (!options.userInteractionModeSet) return;
    furthest = 3;
    page = 4;
    result = Dialog::result_next;
    if (options.releaseSelections.empty()) return;
    loadCatalogue();
    releasesDlg.reset(maker->createReleases(catalogue.get(), repository.get()));
    tellSteps(*releasesDlg, target, catalogue.get());
    selectReleasesFromOptions();
    furthest = 4;
    page = 5;
    releaseIds = selectedReleaseIds();
}

void TextWizard::loop() {
    while (!finished) {
        const int before = page;
        bool apply = true;
        try {
            // A stop is recorded and told as the wizard's failures are.
            stop_answered([&] { step(); });
            // The step that ended the run ended its job (an installation, the
            // last steps or the patches alone, or nothing left to do): what
            // its builds are now is learnt for the summary after it.
            if (finished) learnFacts();
            // A wait left in a step that went on all the same is over.
            waitLeft = package_locks::tool();
        } catch (const SelfUpgrade::NeedSelfUpgrade&) {
            selfUpgrade();
        } catch (error& failure) {
            tellStoppedWait(failure);
            if (waitEnded(failure)) {
                // The step was not done: it and the pages after the
                // releases' own do their work again, with the choices kept.
                furthest = std::min(furthest, std::min(before, 7) - 1);
                page = 4;
                apply = false;
                continue;
            }
            if (!recover(failure)) throw;
            page = 2;
            apply = false;
        }
        if (finished) return;
        // A page that sent the wizard elsewhere has set the page itself.
        if (!apply || page != before) continue;
        switch (result) {
        case Dialog::result_next:
            ++page;
            break;
        case Dialog::result_back:
            if (page > first_page) --page;
            break;
        case Dialog::result_quit:
            finished = true;
            break;
        default:
            break;
        }
    }
}

void TextWizard::step() {
    switch (page) {
    case 1: welcomePage(); break;
    case 2: sourcePage(); break;
    case 3: proxyPage(); break;
    case 4: releasesPage(); break;
    case 5: buildsPage(); break;
    case 6: instTypesPage(); break;
    case 7: componentsPage(); break;
    case 8: diskSpacePage(); break;
    case 9: settingsPage(); break;
    case 10: packagesPage(); break;
    case 11: install(); break;
    default: break;
    }
}

void TextWizard::welcomePage() {
    if (!welcomeDlg) welcomeDlg.reset(maker->createHello());
    result = welcomeDlg->run();
    if (result != Dialog::result_next || furthest >= 1) return;
    try {
        checkHostname();
    } catch (const error& e) {
        Log(1) << "Hostname check failed: " << e.message() << "\n";
        if (ask(maker->createStrongYesNo(Messages::get("hostname_check_failed"))) != Dialog::result_yes) {
            finished = true;
            return;
        }
        ::setenv("TORVI_DISABLE_HOSTNAME_CHECKING", "1", 1);
    }
    furthest = 1;
}

void TextWizard::sourcePage() {
    if (!sourceDlg) sourceDlg.reset(maker->createSource(source.url, target));
    result = sourceDlg->run();
    if (result != Dialog::result_next) return;
    if (sourceDlg->source.url != source.url || sourceDlg->target != target) furthest = 1;
    if (furthest >= 2) return;
    source = SourceUrl(sourceDlg->source.url);
    target = sourceDlg->target;
    Log(2) << "Sources page: source=" << source.url << ", target_dir=" << target << "\n";
    furthest = 2;
}

void TextWizard::proxyPage() {
    if (source.isLocal()) return;
    if (!proxyDlg)
        proxyDlg.reset(maker->createProxy(options.proxy.host, options.proxy.port, options.proxy.user,
                                          options.proxy.password));
    proxyHost = proxyDlg->host;
    proxyPort = proxyDlg->port;
    proxyUser = proxyDlg->user;
    proxyPassword = proxyDlg->password;
    result = proxyDlg->run();
    if (result != Dialog::result_next) return;
    if (proxyDlg->host != proxyHost || proxyDlg->port != proxyPort || proxyDlg->user != proxyUser ||
        proxyDlg->password != proxyPassword)
        furthest = 2;
    if (furthest >= 3) return;
    applyProxy(proxyDlg->host, proxyDlg->port, proxyDlg->user, proxyDlg->password);
    furthest = 3;
}

void TextWizard::releasesPage() {
    if (furthest < 4) {
        try {
            loadCatalogue();
        } catch (const SelfUpgrade::NeedSelfUpgrade&) {
            throw;
        } catch (const error& e) {
            ask(maker->createMessage(e.report()));
            page = 2;
            return;
        }
        releasesDlg.reset(maker->createReleases(catalogue.get(), repository.get()));
        tellSteps(*releasesDlg, target, catalogue.get());
    }
    releaseIds = selectedReleaseIds();
    result = releasesDlg->run();
    if (result != Dialog::result_next) return;
    const std::vector<std::string> now = selectedReleaseIds();
    if (now != releaseIds) furthest = 3;
    if (furthest >= 4) return;
    releaseIds = now;
    Log log(2);
    log << "Product page: selected releases: ";
    for (const std::string& id : releaseIds) log << " '" << id << "'";
    log << "\n";
    furthest = 4;
}

void TextWizard::buildsPage() {
    if (furthest >= 5) return;
    buildComponents();
    furthest = 5;
}

void TextWizard::instTypesPage() {
    if (furthest < 6) {
        inspectInstalled();
        instTypesDlg.reset(maker->createInstTypes(nullptr, components.get()));
    }
    for (const std::string& product : selectedProducts()) productsToReview.insert(product);
    if (instTypesDlg->selection.empty()) return;
    instTypes = instTypesDlg->selection;
    result = instTypesDlg->run();
    if (result != Dialog::result_next) return;
    if (instTypesDlg->selection != instTypes) furthest = 5;
    if (furthest >= 6) return;
    for (const auto& chosen : instTypesDlg->selection) {
        Log(2) << "Installation types page: product: " << chosen.first << ", installation type: " << chosen.second
               << "\n";
        applyInstallationType(chosen.first, chosen.second);
        if (chosen.second == "Custom")
            productsToReview.insert(chosen.first);
        else
            productsToReview.erase(chosen.first);
        if (instTypesDlg->view_components) productsToReview.insert(chosen.first);
    }
    furthest = 6;
}

void TextWizard::componentsPage() {
    if (furthest < 7) componentsDlg.reset(maker->createComponents(components.get(), catalogue.get()));
    if (!productsToReview.empty()) {
        selectionSnapshot = componentSelection();
        componentsDlg->products = productsToReview;
        // Where dpkg keeps the packages, any package it lists unfinished
        // refuses the installation, as the command line does. Judged when
        // the page opens and afresh each time it would go on: the operator
        // may mend the packages while the page refuses.
        const bool dpkgSystem = dynamic_cast<DebianAPTConfigurator*>(configurator->get()) != nullptr;
        componentsDlg->judgeSteps = [this, dpkgSystem](DlgComponents& page) {
            const unfinished_steps::state_t steps = unfinished_steps::state(target, catalogue.get(), dpkgSystem);
            const std::vector<std::string> ids = selectedReleaseIds();
            page.stepsPending = std::any_of(steps.pending.begin(), steps.pending.end(), [&](const std::string& id) {
                return std::find(ids.begin(), ids.end(), id) != ids.end();
            });
            page.stepsBlocked = steps.remedy;
        };
        componentsDlg->judgeSteps(*componentsDlg);
        result = componentsDlg->run();
        // A blocked installation goes back to the releases page, which
        // tells it with the remedy.
        if (result == Dialog::result_back && !componentsDlg->stepsBlocked.empty()) {
            if (releasesDlg) tellSteps(*releasesDlg, target, catalogue.get());
            page = 4;
            return;
        }
        if (result != Dialog::result_next) return;
        if (componentSelection() != selectionSnapshot) furthest = 6;
    }
    if (furthest >= 7) return;
    prepare();
    if (finished) return;
    furthest = 7;
    result = Dialog::result_next;
}

void TextWizard::diskSpacePage() {
    // Only the set-up fills the map (the last steps alone install nothing
    // and need none): once passed, the page passes on in either direction
    // of travel.
    DlgDiskSpace::required_t needs;
    if (furthest < 8 && !lastStepsOnly) {
        needs = diskSpaceNeeds();
        diskSpaceDlg.reset(maker->createDiskSpace(needs));
    }
    result = Dialog::result_next;
    if (!needs.empty()) result = diskSpaceDlg->run();
    if (result == Dialog::result_next && furthest < 8) furthest = 8;
}

void TextWizard::settingsPage() {
    if (componentsWithSettings() == 0) {
        Log(3) << "DEBUG: Skipping the component options page because no components need to be set up\n";
        return;
    }
    if (furthest < 9) {
        Log(2) << "Custom configuration page: create\n";
        settingsDlg.reset(maker->createOptions(settings.get(), repository.get()));
    }
    result = settingsDlg->run();
    Log(2) << "Custom configuration page: close\n";
}

void TextWizard::packagesPage() {
    // Only the last steps left to run: no package to list.
    if (lastStepsOnly) {
        result = Dialog::result_next;
        return;
    }
    if (furthest < 10) packagesDlg.reset(makePackagesDialog());
    result = packagesDlg->run();
    if (result == Dialog::result_back) page = 7;
}

// The steps that reach the system.

void TextWizard::checkHostname() {
    check_hostname();
}

void TextWizard::applyProxy(const std::string& host, std::int32_t port, const std::string& user,
                            const std::string& password) {
    setup_proxy_environment(std::string(host), port, std::string(user), std::string(password));
    Log(2) << "Proxy page: proxy host is '" << Downloader::getProxy().host << "', "
           << "proxy port is " << Downloader::getProxy().port << "\n";
}

void TextWizard::loadCatalogue() {
    load_catalogue(source, target, repository, fetcher, catalogue);
}

std::vector<std::string> TextWizard::selectedReleaseIds() {
    return catalogue->getSelectedReleaseIds();
}

void TextWizard::buildComponents() {
    components.reset(new ComponentManager());
    sources = new SourceManager(repository.get());
    settings = new ParamManager();
    microUpdates = new MicroUpdateManager(fetcher.get(), components.get());
    {
        BuildLoader loader(repository.get(), components.get(), fetcher.get(), sources.get(), settings.get(),
                           microUpdates.get(), &builds);
        loader.loomsmithSelected = catalogue->isProductSelected("loomsmith");
        catalogue->accept(loader);
        loader.commit();
    }
    if (components->getMainComponent(std::string())->isStdBased()) {
        Log(3) << "mainComponent is std based, create SysStdSource\n";
        sources->addSysStdSource(components.get());
    }
    sources->addAdditionalSources(options.additionalSources, target);
    configurator->reset(make_system_configurator(repository.get(), fetcher.get(), source, components.get(),
                                                 PortsOverride(), sources.get()));
    (*configurator)->configure();
}

void TextWizard::inspectInstalled() {
    repository->getBrief();
    {
        ComponentManager::CheckInstalled check(repository.get(), configurator->get());
        components->accept(check);
    }
    if (facts) facts->take(*components);
    {
        ComponentManager::ShriveledRadioGroupsRemover pruning(components.get());
        components->accept(pruning);
    }
    microUpdates->markComponentsWithMicroUpdates();
    if (components->getMainComponent(std::string())->getStatus() == 2) components->markMainComponentRequired();
    if (requireAllPanelComponents) components->markAllAsRequired("torvi");
}

std::vector<std::string> TextWizard::selectedProducts() {
    std::vector<std::string> products;
    for (const auto& release : catalogue->releases)
        if (release->selected) products.push_back(release->prod()->id);
    return products;
}

void TextWizard::applyInstallationType(const std::string& product, const std::string& type) {
    ComponentManager::setAllChecked(components->nodes().begin(), components->nodes().end(), false, product);
    if (type == "Full") {
        ComponentManager::setAllChecked(components->nodes().begin(), components->nodes().end(), true, product);
        return;
    }
    const InstTypesData::ProductTypes& types = components->instTypes().getProductTypes(product);
    std::vector<std::string> names;
    if (type == "Custom") {
        if (!types.types.empty()) names = types.types.front().components;
        if (names.empty()) {
            ComponentManager::setAllChecked(components->nodes().begin(), components->nodes().end(), true,
                                            product);
            return;
        }
    } else {
        names = InstTypesData::getType(types, type).components;
    }
    ComponentManager::MarkSpecifiedNamesComponents mark(components.get(), product, names,
                                                        ComponentManager::MarkSpecifiedNamesComponents::mode_check);
    components->accept(mark);
}

std::vector<std::string> TextWizard::componentSelection() {
    return components->getSelection();
}

void TextWizard::prepare() {
    lastStepsOnly = false;
    {
        Log log(2);
        log << "The following components were selected: ";
        for (const std::string& name : components->getSelection()) log << " '" << name << "'";
        log << "\n";
    }
    {
        LazyAddonProcessor lazy(repository.get(), fetcher.get(), sources.get(), configurator->get());
        components->accept(lazy);
        lazy.finish();
    }
    // The settings of components whose last steps are left are asked and
    // taken for those steps.
    unfinished_steps::markStepsPending(target, *catalogue, *components);
    settings->investigateComponentsStatus(components.get());
    settings->loadFromOptions();
    installer = nullptr;
    installer = installer_factory(repository.get(), components.get(), configurator->get());
    if (!installer)
        throw error(class_user, rep_none, sys_stable, supp_maybe) << Messages::get("err_opsys_define");
    const cpkgs_t& resolved = installer->resolveAll();
    if (resolved.empty()) {
        // The last steps of the same installation, stopped once its packages
        // were in place, run at the installation's end, after the settings
        // page: the operator's settings are exported for them. Without
        // them only micro-updates can apply, and they do at once.
        lastStepsOnly = !unfinished_steps::pending(target, selectedReleaseIds()).empty();
        if (lastStepsOnly) {
            unfinished_steps::markStepsPending(target, *catalogue, *components, true);
            return;
        }
        tellEnd(end());
        finished = true;
        return;
    }
    microUpdates->setForceReinstall();
    installer->checkPackageSet(options.holdPackages);
    const std::vector<std::string> added = components->needAlso(resolved);
    if (!added.empty()) {
        std::string text = Messages::get("need_also_message");
        for (std::size_t i = 0; i < added.size(); ++i) text += (i ? ", " : "") + added[i];
        ask(maker->createMessage(text));
    }
}

DlgDiskSpace::required_t TextWizard::diskSpaceNeeds() {
    DlgDiskSpace::required_t required;
    ComponentManager::diskspace_t needs;
    if (!source.isLocal() && installer->getNeededSpace() != 0) needs[target] = installer->getNeededSpace();
    if (options.checkDiskSpace) components->collectDiskSpaceNeeds(needs);
    for (const auto& need : needs)
        required[need.first] = need.second < 0 ? 0 : need.second > 0xffffffffLL ? 0xffffffffu
                                                                                  : std::uint32_t(need.second);
    return required;
}

int TextWizard::componentsWithSettings() {
    return settings->countComponentsWithParams();
}

DlgPackages* TextWizard::makePackagesDialog() {
    return maker->createPackages(installer->getResolvedList(), repository.get(),
                                 installer->isKernelInResolvedList());
}

namespace {

// Says at once, on the console, what a stop (Ctrl+C) of the installation
// does: the package manager is not stopped half-way, so the run may go on
// for minutes before it ends. Watches from its making to its end.
class StopNotice {
public:
    StopNotice() : watcher_([this] { watch(); }) {}
    ~StopNotice() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            over_ = true;
        }
        wake_.notify_all();
        watcher_.join();
    }
    StopNotice(const StopNotice&) = delete;
    StopNotice& operator=(const StopNotice&) = delete;

private:
    void watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        // A signal handler cannot wake the watcher: it looks every 50 ms,
        // and once more at the end, for a stop that came since it last
        // looked.
        for (;; wake_.wait_for(lock, std::chrono::milliseconds(50))) {
            if (terminationAsked()) {
                // Only a package tool of the run at work finishes first: one
                // at work now, or one that heard the stop and may have
                // finished already.
                if (runner::package_tool_at_work() || runner::package_tool_stops() != stops_before_)
                    Log(0) << "\n" << Messages::get("install_stopping") << "\n";
                return;
            }
            if (over_) return;
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool over_ = false;
    const unsigned long stops_before_ = runner::package_tool_stops();
    std::thread watcher_;
};

} // namespace

void TextWizard::install() {
    furthest = 11;
    unfinished_steps::ended_t ended = unfinished_steps::nothing_to_do;
    {
        const StopNotice notice;
        bool stepsNotRun = false;
        try {
            stop_answered([&] { ended = end(&stepsNotRun); });
        } catch (error& e) {
            // Stopped once the packages were in place (dpkg finishes every
            // package it has): the end says so, and how to run the last
            // steps.
            if (stepsNotRun) {
                // The stop's answer says it in a line of its own: the console
                // gives it wrapped to the screen, apt-get's words left out.
                for (const std::string& told : {"\n" + Messages::get("err_deb_stop_installed"),
                                                "\n" + unfinished_steps::stepsLeft(unfinished_steps::way_command_line)})
                    for (std::string& line : e.lines)
                        for (size_t at = line.find(told); at != std::string::npos; at = line.find(told))
                            line.erase(at, told.size());
                e << "\n" << console_text::wrapped(unfinished_steps::stepsLeft(unfinished_steps::way_command_line));
            }
            throw;
        }
    }
    tellEnd(ended);
    if (ended == unfinished_steps::packages_installed) fileops::remove(system_packages_cache);
    finished = true;
}

unfinished_steps::ended_t TextWizard::end(bool* stepsNotRun) {
    bool notRun = false;
    const unfinished_steps::ended_t ended = unfinished_steps::end(
        target,
        unfinished_steps::run_t{*installer, *microUpdates, *catalogue, *components, *repository, settings.get(),
                                options.installSystemOnly},
        stepsNotRun ? *stepsNotRun : notRun);
    return ended;
}

void TextWizard::tellEnd(unfinished_steps::ended_t ended) {
    switch (ended) {
    case unfinished_steps::post_actions_left:
        // Never told as run while a step is left.
        Log(0) << unfinished_steps::postActionsLeft(target, selectedReleaseIds()) << "\n";
        return;
    case unfinished_steps::steps_run:
        Log(0) << Messages::get("install_steps_run") << "\n";
        return;
    case unfinished_steps::nothing_to_do:
        Log(0) << Messages::get("components_allready_installed") << "\n";
        return;
    default:
        break;
    }
    Log(0) << Messages::get("install_ok") << "\n";
    if (ended == unfinished_steps::packages_installed && options.installSystemOnly) {
        const std::string left = unfinished_steps::postActionsLeft(target, selectedReleaseIds());
        if (!left.empty()) Log(0) << left << "\n";
    }
}

void TextWizard::learnFacts() {
    if (facts && repository && components && microUpdates && configurator->get())
        facts->learn(*repository, configurator->get(), *components, *microUpdates);
}

void TextWizard::selfUpgrade() {
    SelfUpgrade::downloadNewVersion(source);
    char** arguments =
        SelfUpgrade::get_arguments_with_state("textUI", source, target, Downloader::getProxy(), catalogue);
    // The new process starts from scratch: a package manager configured for
    // the builds loaded before must not stay so behind it.
    configurator->reset(nullptr);
    SelfUpgrade::restart(arguments);
}

void TextWizard::selectReleasesFromOptions() {
    select_releases_from_options(catalogue.get());
}

void TextWizard::reportFailure(const error& failure) {
    // In the error report's transcript, not in the log. The terminal shows
    // the failure once: as the program's answer when the wizard ends, or
    // before the question whether to start again.
    const std::string text = "ERROR: \n" + failure.report() + "\n";
    ConsoleLog log(-1);
    log << text;
    log.analyseErrorReport(failure.message());
}

void TextWizard::recordFailure(const error& failure) {
    Progress().fail(failure.report());
}

bool TextWizard::recover(const error& failure) {
    if (!isTerminated()) reportFailure(failure);
    if (newBuildAvailable) {
        std::cout << failure.report() << "\n" << std::flush;
        if (ask(maker->createYesNo(Messages::get("install_again"))) == Dialog::result_yes) {
            Log(2) << "The product configuration was changed. This could happen because there is a new "
                      "version available.\n";
            return true;
        }
        return false;
    }
    recordFailure(failure);
    return false;
}

namespace driver {

void text_ui() {
    Options& options = Options::instance();
    // The factory outlives the wizard: it is never deleted.
    static DlgMaker* maker = createTextDlgMaker();
    Progress progress;
    progress.stage(1, 10);
    progress.step("check_system_packages", Messages::get("check_system_packages"));
    package_locks::wait_told = consoleWaitTold;
    // The wait's bound sends the wizard back to the release page, whose N
    // goes on once the tool has ended.
    package_locks::bound_text = "tool_wait_bound";
    // What the other parts of the run log on the terminal breaks at
    // blanks, as the wizard's own texts do.
    const console_text::WrappedLog wrappedLog;
    summary_cache::JobFacts facts;
    SourceUrl source;
    std::string target;
    {
        TextWizard wizard(options, maker);
        wizard.facts = &facts;
        wizard.run();
        source = wizard.sourceChosen();
        target = wizard.targetChosen();
    }
    // Kept once the package manager's files are put back: the summary after
    // the job answers from them.
    facts.keep(source.url, target, options.additionalSources);
}

} // namespace driver
