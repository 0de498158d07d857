#ifndef QV_UI_CONSOLE_DIALOG_H
#define QV_UI_CONSOLE_DIALOG_H

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "system/source_url.h"

class BuildManager;
class ComponentManager;
class Package;
class ParamManager;
class Repository;
class VcComponent;

typedef std::vector<const Package*> cpkgs_t;

// One dialog with the operator. Running it shows the dialog, takes the
// operator's answer and returns one of the result codes below. A dialog may
// throw `error` (end of input, a termination request, a failure inside a
// page); its data outlive run(), so the caller reads them afterwards.
class Dialog {
public:
    enum result_t {
        result_next = 200,  // go on to the next step
        result_back = 201,  // return to the previous page
        result_quit = 202,  // cancel the installation
        result_yes = 203,
        result_no = 204,
        result_done = 205  // the message was read or the prompt answered
    };

    virtual ~Dialog();
    virtual int run() = 0;
};

// The abstract pages and questions. Each holds what the page shows or edits
// and the rules that do not depend on how it is drawn; how it is drawn and
// read is left to the front end's class. Borrowed pointers are neither owned
// nor freed and must outlive the dialog.

// The welcome page.
class DlgHello : public Dialog {};

// The installation source and the directory for downloaded files.
class DlgSource : public Dialog {
public:
    DlgSource(const std::string& source, const std::string& target);

    SourceUrl source;
    std::string target;
};

// The proxy settings.
class DlgProxy : public Dialog {
public:
    DlgProxy(const std::string& host, std::int32_t port, const std::string& user, const std::string& password);

    std::string host;
    std::int32_t port;
    std::string user;
    std::string password;
};

// The release selection; it lives in the catalogue (each release's
// selected flag).
class DlgReleases : public Dialog {
public:
    DlgReleases(BuildManager* build_manager, Repository* repository);

    // Whether the release page may be left: one release at most per
    // product, at least one in all, and the selection installable together
    // (a warning asks the operator).
    bool canContinue();

    BuildManager* build_manager;
    Repository* repository;
    // The releases whose installation's last steps were not run: pending
    // (they can run now) and blocked (dpkg must first finish packages, as
    // `stepsRemedy` says). The page tells them, and the remedy alone where
    // dpkg lists packages to finish that no listed release names.
    std::vector<std::string> stepsPending, stepsBlocked;
    std::string stepsRemedy;
    // Why no installation may start now (dpkg must first finish the
    // packages a failed script left: the command line's refusal), asked
    // each time the page would go on, before anything is fetched; the page
    // shows a refusal and stays. Null: nothing is refused.
    std::function<std::string()> refusal;
};

// The installation type of each product installed anew.
class DlgInstTypes : public Dialog {
public:
    typedef std::vector<std::pair<std::string, std::string>> selection_t;

    // The first argument is not used.
    DlgInstTypes(BuildManager* unused, ComponentManager* component_manager);

    // The type name chosen for the product (ids compare exactly); a product
    // not met yet is appended with an empty name.
    std::string& selectedType(const std::string& product_id);

    ComponentManager* component_manager;
    // (product id, installation type name), in the order products were
    // first set.
    selection_t selection;
    // Set by the page when the operator asks to view or change the
    // components.
    bool view_components;
};

// The component tree of the products in `products`, which the wizard fills
// before running the page.
class DlgComponents : public Dialog {
public:
    explicit DlgComponents(ComponentManager* component_manager);

    // Checks or unchecks the chosen component together with the components
    // that must follow it (the operator is asked first). Throws `error`
    // when the choice is refused.
    void changeSelection(VcComponent* component);

    ComponentManager* component_manager;
    std::set<std::string> products;
    // The selected releases have last steps that were not run: the page
    // goes on without a new choice, and the installation runs them.
    bool stepsPending = false;
    // Why the selected installation cannot go on while dpkg must first
    // finish the packages a failed script left (the command line's
    // refusal); empty when it can. The page says so and does not go on.
    std::string stepsBlocked;
    // Sets the two above as the system is now; the page asks it again
    // before it goes on. Null: they stay as set.
    std::function<void(DlgComponents&)> judgeSteps;
};

// The settings of the chosen components.
class DlgOptions : public Dialog {
public:
    explicit DlgOptions(ParamManager* param_manager);

    ParamManager* param_manager;
};

// The packages the installation handles.
class DlgPackages : public Dialog {
public:
    DlgPackages(const cpkgs_t& packages, Repository* repository, bool kernel);

    // Whether the package page may be left: a new kernel is installed only
    // when the operator agrees.
    bool canContinue();

    const cpkgs_t& packages;
    Repository* repository;
    // The packages to install, upgrade and remove.
    std::int32_t to_install;
    std::int32_t to_upgrade;
    std::int32_t to_remove;
    // A package of the list brings a new kernel.
    bool kernel;
};

// The disk space the installation needs.
class DlgDiskSpace : public Dialog {
public:
    // Directory path -> kilobytes required there.
    typedef std::map<std::string, std::uint32_t> required_t;

    explicit DlgDiskSpace(const required_t& required);

    // Whether every file system has the space needed.
    bool canContinue();

    required_t required;
};

// A question answered yes (result_yes) or no (result_no).
class DlgYesNo : public Dialog {
public:
    explicit DlgYesNo(const std::string& question);

    std::string question;
};

// A question that only the whole word "Yes" answers with yes.
class DlgStrongYesNo : public Dialog {
public:
    explicit DlgStrongYesNo(const std::string& question);

    std::string question;
};

// A notice the operator acknowledges.
class DlgMessage : public Dialog {
public:
    explicit DlgMessage(const std::string& message);

    std::string message;
};

// A one-line question with a default answer; `answer` holds the reply
// once run() returned result_done.
class DlgPrompt : public Dialog {
public:
    DlgPrompt(const std::string& question, const std::string& default_answer);

    std::string question;
    std::string default_answer;
    std::string answer;
};

#endif
