#include "ui/console/dlg_maker.h"

#include "common/error.h"
#include "ui/console/text_components.h"
#include "ui/console/text_questions.h"
#include "ui/console/text_releases.h"

DlgMaker::~DlgMaker() {}

DlgMaker* createTextDlgMaker() {
    return new TextDlgMaker;
}

// The console pages below are not part of this build yet: asking for one is
// a state that must not occur.

DlgSource* TextDlgMaker::createSource(const std::string&, const std::string&) {
    throw QV_INTERNAL_ERROR();
}

DlgProxy* TextDlgMaker::createProxy(const std::string&, std::int32_t, const std::string&, const std::string&) {
    throw QV_INTERNAL_ERROR();
}

DlgReleases* TextDlgMaker::createReleases(BuildManager* build_manager, Repository* repository) {
    return new TextDlgReleases(build_manager, repository);
}

DlgInstTypes* TextDlgMaker::createInstTypes(BuildManager* unused, ComponentManager* component_manager) {
    return new TextDlgInstTypes(unused, component_manager);
}

DlgComponents* TextDlgMaker::createComponents(ComponentManager* component_manager, BuildManager* build_manager) {
    return new TextDlgComponents(component_manager, build_manager);
}

DlgOptions* TextDlgMaker::createOptions(ParamManager*, Repository*) {
    throw QV_INTERNAL_ERROR();
}

DlgPackages* TextDlgMaker::createPackages(const cpkgs_t&, Repository*, bool) {
    throw QV_INTERNAL_ERROR();
}

DlgDiskSpace* TextDlgMaker::createDiskSpace(const DlgDiskSpace::required_t&) {
    throw QV_INTERNAL_ERROR();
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
