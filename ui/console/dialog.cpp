/*
 * Fills in the data the abstract dialogs share, so the front end's classes add only drawing and
 * reading. Strings and the disk-space map are copied, while managers and the repository are kept
 * as plain pointers.
 */
#include "ui/console/dialog.h"

Dialog::~Dialog() {}

DlgSource::DlgSource(const std::string& source, const std::string& target) : source(source), target(target) {}

DlgProxy::DlgProxy(const std::string& host, std::int32_t port, const std::string& user, const std::string& password)
    : host(host), port(port), user(user), password(password) {}

DlgReleases::DlgReleases(BuildManager* build_manager, Repository* repository)
    : build_manager(build_manager), repository(repository) {}

// Searches the list linearly and hands back a reference into the vector. A later call that appends
// another product may move the entries, so use the reference before asking for the next one.
std::string& DlgInstTypes::selectedType(const std::string& product_id) {
    for (auto& entry : selection)
        if (entry.first == product_id) return entry.second;
    selection.emplace_back(product_id, std::string());
    return selection.back().second;
}

DlgOptions::DlgOptions(ParamManager* param_manager) : param_manager(param_manager) {}

DlgDiskSpace::DlgDiskSpace(const required_t& required) : required(required) {}

DlgYesNo::DlgYesNo(const std::string& question) : question(question) {}

DlgStrongYesNo::DlgStrongYesNo(const std::string& question) : question(question) {}

DlgMessage::DlgMessage(const std::string& message) : message(message) {}

DlgPrompt::DlgPrompt(const std::string& question, const std::string& default_answer)
    : question(question), default_answer(default_answer) {}
