// The rules of the release, installation-type and component pages that do
// not depend on how a page is drawn. Questions go through a console dialog
// factory made for the occasion.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/algorithm/string/join.hpp>
#include <boost/shared_ptr.hpp>

#include "catalogue/build.h"
#include "catalogue/build_manager.h"
#include "catalogue/product.h"
#include "catalogue/release.h"
#include "catalogue/releases_compatibility_checker.h"
#include "common/checked_pointer"
#include "common/error.h"
#include "common/log.h"
#include "components/component_manager.h"
#include "components/selection_rules.h"
#include "messages/messages.h"
#include "ui/console/dialog.h"
#include "ui/console/dlg_maker.h"

namespace {

// Runs one dialog of a fresh console factory and lets it go.
int run_once(Dialog* dialog) {
    // Ownership is taken before the run, so the dialog is freed even when run() throws.
    std::unique_ptr<Dialog> owned(dialog);
    return owned->run();
}

void show(const std::string& text) {
    std::unique_ptr<DlgMaker> maker(createTextDlgMaker());
    run_once(maker->createMessage(text));
}

// Anything but an explicit yes counts as a refusal.
bool ask(const std::string& question) {
    std::unique_ptr<DlgMaker> maker(createTextDlgMaker());
    return run_once(maker->createYesNo(question)) == Dialog::result_yes;
}

} // namespace

// The checks run from cheapest to most personal: the selection itself, the refusal, compatibility,
// then consent to each upgrade. The first one that fails ends the call with false, and the
// selection stays as the operator left it.
bool DlgReleases::canContinue() {
    checked_pointer<BuildManager> manager(build_manager);
    // Product id -> its selected release.
    std::map<std::string, boost::shared_ptr<Release>> selected;
    for (const boost::shared_ptr<Release>& release : manager->releases) {
        if (!release->selected) continue;
        // emplace fails when the product already has an entry, so a second selected release of one
        // product is an internal error and not a message to the operator.
        if (!selected.emplace(release->prod()->id, release).second) throw internal_error("DlgReleases", __LINE__);
    }
    if (selected.empty()) {
        show(Messages::get("releases_no_selected"));
        return false;
    }
    // Called afresh on each attempt, so a refusal whose cause is gone no longer holds the page.
    if (refusal) {
        const std::string refused = refusal();
        if (!refused.empty()) {
            show(refused);
            return false;
        }
    }

    Log(3) << "DlgReleases::canContinue: ReleasesCompatibilityChecker \n";
    checked_pointer<Repository> repo(repository);
    ReleasesCompatibilityChecker checker(manager.get(), &*repo);
    // The checker gathers its findings during this pass; its errors and warnings are read only
    // afterwards.
    manager->accept(checker);
    if (checker.isError()) {
        Log(3) << "DlgReleases::canContinue: bwc.isError() \n";
        show(checker.getErrors() + "\n");
        return false;
    }
    // Errors have already ended the call, so what is left here the operator may overrule.
    if (checker.isWarning()) {
        Log(3) << "DlgReleases::canContinue: bwc.isWarning() \n";
        if (!ask(checker.getWarnings() + "\n\n" + Messages::get("question_continue"))) return false;
    }

    // An upgrade replaces what is installed: the operator confirms each.
    for (const boost::shared_ptr<Release>& release : manager->releases) {
        // Answers are not remembered: with two upgrades, yes to the first and no to the second
        // returns false, and the next attempt asks about both again.
        if (!release->selected || release->update_mode() != "upgrade") continue;
        if (!ask(Messages::get("releases_upgrade_request1") + release->prod()->name + " " +
                 release->installed_version() + Messages::get("releases_upgrade_request2")))
            return false;
    }
    return true;
}

DlgInstTypes::DlgInstTypes(BuildManager*, ComponentManager* component_manager)
    : component_manager(component_manager), view_components(false) {
    // Without a component tree there is nothing to choose from yet.
    if (!component_manager) return;
    // Each product starts with its first listed type; one without types keeps an empty name. The
    // reference is written before the next selectedType() call, which could invalidate it.
    for (const InstTypesData::ProductTypes& product : component_manager->instTypes().products()) {
        std::string& type = selectedType(product.product_id);
        if (!product.types.empty()) type = product.types.front().name;
    }
}

DlgComponents::DlgComponents(ComponentManager* component_manager) : component_manager(component_manager) {
    checked_pointer<ComponentManager> manager(component_manager);
    // The main component is marked before the pass below, so that pass already meets it as
    // required.
    if (manager->getMainComponent(std::string())->getStatus() == VcComponent::status_install)
        manager->markMainComponentRequired();
    ComponentManager::MarkNeedForRequired required(manager);
    manager->accept(required);
}

// Toggles one component and, with the operator's consent, the ones tied to it. A refusal is thrown
// as `error`, which the text page's loop turns into a message.
void DlgComponents::changeSelection(VcComponent* component) {
    checked_pointer<VcComponent> chosen(component);
    checked_pointer<ComponentManager> manager(component_manager);
    // An installed component cannot be toggled. In a radio group, choosing it just checks it
    // again, with no question; elsewhere the choice is refused.
    if (chosen->getStatus() == VcComponent::status_up2date) {
        if (chosen->getRadioGroup()) {
            chosen->setChecked(true);
            return;
        }
        throw error(class_user, rep_none, sys_stable, supp_none)
            << message_format("err_comp_instalr") % chosen->name;
    }

    // Read once, before others are marked, so the direction cannot change midway: a checked
    // component gives true, asks for the components to uncheck with it, and ends unchecked.
    const bool uncheck = chosen->isChecked();
    const std::vector<std::string> others =
        uncheck ? manager->getComponentsForUncheckWith(&*chosen) : manager->getComponentsForCheckWith(&*chosen);
    if (!others.empty()) {
        const std::string question =
            Messages::get(uncheck ? "components_uncheck_also" : "components_need_also") + "\n\n" +
            boost::algorithm::join(others, ", ") + "\n\n" +
            Messages::get(uncheck ? "components_deselect_them" : "components_select_them");
        // Declining leaves both the chosen component and the others untouched.
        if (!ask(question)) return;
        // The marker is given names and not nodes, so it also needs the product, reached from the
        // component's build through its release.
        const std::string product = checked_pointer<Product>(
            checked_pointer<Release>(checked_pointer<Build>(chosen->getBuild().get())->parent.get())->prod().get())->id;
        ComponentManager::MarkSpecifiedNamesComponents marker(
            &*manager, product, others,
            uncheck ? ComponentManager::MarkSpecifiedNamesComponents::mode_uncheck
                    : ComponentManager::MarkSpecifiedNamesComponents::mode_check);
        manager->accept(marker);
    }
    // Reached with or without companions; the chosen component itself changes last.
    chosen->setChecked(!uncheck);
}
