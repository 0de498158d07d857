#ifndef QV_UI_CONSOLE_DLG_MAKER_H
#define QV_UI_CONSOLE_DLG_MAKER_H

#include <cstdint>
#include <string>

#include "ui/console/dialog.h"

// The factory of the wizard's pages and questions. Each creator makes a new
// dialog; the caller owns it and deletes it after use (normally after one
// run). A factory keeps no state: any number of dialogs may come from one.
class DlgMaker {
public:
    virtual DlgHello* createHello() = 0;
    virtual DlgSource* createSource(const std::string& source, const std::string& target) = 0;
    virtual DlgProxy* createProxy(const std::string& host, std::int32_t port, const std::string& user,
                                  const std::string& password) = 0;
    virtual DlgReleases* createReleases(BuildManager* build_manager, Repository* repository) = 0;
    // The first argument is not used (callers pass null).
    virtual DlgInstTypes* createInstTypes(BuildManager* unused, ComponentManager* component_manager) = 0;
    virtual DlgComponents* createComponents(ComponentManager* component_manager, BuildManager* build_manager) = 0;
    // The repository is not used.
    virtual DlgOptions* createOptions(ParamManager* param_manager, Repository* repository) = 0;
    virtual DlgPackages* createPackages(const cpkgs_t& packages, Repository* repository, bool kernel) = 0;
    virtual DlgDiskSpace* createDiskSpace(const DlgDiskSpace::required_t& required) = 0;
    virtual DlgYesNo* createYesNo(const std::string& question) = 0;
    virtual DlgStrongYesNo* createStrongYesNo(const std::string& question) = 0;
    virtual DlgMessage* createMessage(const std::string& message) = 0;
    virtual DlgPrompt* createPrompt(const std::string& question, const std::string& default_answer) = 0;

    virtual ~DlgMaker();
};

// The console's dialogs: text on the standard output, answers read line by
// line from the standard input (see TextDialog).
class TextDlgMaker : public DlgMaker {
public:
    DlgHello* createHello() override;
    DlgSource* createSource(const std::string& source, const std::string& target) override;
    DlgProxy* createProxy(const std::string& host, std::int32_t port, const std::string& user,
                          const std::string& password) override;
    DlgReleases* createReleases(BuildManager* build_manager, Repository* repository) override;
    DlgInstTypes* createInstTypes(BuildManager* unused, ComponentManager* component_manager) override;
    DlgComponents* createComponents(ComponentManager* component_manager, BuildManager* build_manager) override;
    DlgOptions* createOptions(ParamManager* param_manager, Repository* repository) override;
    DlgPackages* createPackages(const cpkgs_t& packages, Repository* repository, bool kernel) override;
    DlgDiskSpace* createDiskSpace(const DlgDiskSpace::required_t& required) override;
    DlgYesNo* createYesNo(const std::string& question) override;
    DlgStrongYesNo* createStrongYesNo(const std::string& question) override;
    DlgMessage* createMessage(const std::string& message) override;
    DlgPrompt* createPrompt(const std::string& question, const std::string& default_answer) override;
};

// A new console factory; the caller owns it.
DlgMaker* createTextDlgMaker();

#endif
