/*
 * Ties the abstract dialog factory to the console: each creator allocates one text dialog, passes
 * its arguments through and returns it under its abstract type. Callers hold only the abstract
 * pointer and delete through it, which works because Dialog's destructor is virtual. The page
 * rules also come here, making a factory for each question or notice they put to the operator.
 */
#include "ui/console/dlg_maker.h"

#include "common/error.h"
#include "ui/console/text_components.h"
#include "ui/console/text_options_page.h"
#include "ui/console/text_package_pages.h"
#include "ui/console/text_questions.h"
#include "ui/console/text_releases.h"
#include "ui/console/text_source_pages.h"

// Virtual, so that a factory held as DlgMaker, as the page rules hold it, is destroyed as its real
// type.
DlgMaker::~DlgMaker() {}

DlgMaker* createTextDlgMaker() {
    return new TextDlgMaker;
}

DlgSource* TextDlgMaker::createSource(const std::string& source, const std::string& target) {
    return new TextDlgSource(source, target);
}

DlgProxy* TextDlgMaker::createProxy(const std::string& host, std::int32_t port, const std::string& user,
                                     const std::string& password) {
    return new TextDlgProxy(host, port, user, password);
}

DlgReleases* TextDlgMaker::createReleases(BuildManager* build_manager, Repository* repository) {
    return new TextDlgReleases(build_manager, repository);
}

DlgInstTypes* TextDlgMaker::createInstTypes(BuildManager* unused, ComponentManager* component_manager) {
    return new TextDlgInstTypes(unused, component_manager);
}

// The page reads the selected releases while it is being built, so the selection must be settled
// before this call; with no release selected the constructor throws.
DlgComponents* TextDlgMaker::createComponents(ComponentManager* component_manager, BuildManager* build_manager) {
    return new TextDlgComponents(component_manager, build_manager);
}

DlgOptions* TextDlgMaker::createOptions(ParamManager* param_manager, Repository* repository) {
    return new TextDlgOptions(param_manager, repository);
}

// DlgPackages keeps the list by reference, so the caller's vector must live as long as the dialog.
DlgPackages* TextDlgMaker::createPackages(const cpkgs_t& packages, Repository* repository, bool kernel) {
    return new TextDlgPackages(packages, repository, kernel);
}

DlgDiskSpace* TextDlgMaker::createDiskSpace(const DlgDiskSpace::required_t& required) {
    return new TextDlgDiskSpace(required);
}

DlgHello* TextDlgMaker::createHello() {
    return new TextDlgHello;
}

DlgYesNo* TextDlgMaker::createYesNo(const std::string& question) {
    return new TextDlgYesNo(question);
}

DlgStrongYesNo* TextDlgMaker::createStrongYesNo(const std::string& question) {
    return new TextDlgStrongYesNo(question);
}

DlgMessage* TextDlgMaker::createMessage(const std::string& message) {
    return new TextDlgMessage(message);
}

DlgPrompt* TextDlgMaker::createPrompt(const std::string& question, const std::string& default_answer) {
    return new TextDlgPrompt(question, default_answer);
}
