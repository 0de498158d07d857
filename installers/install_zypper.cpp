#include "installers/install_zypper.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <sys/wait.h>

#include <tinyxml.h>

#include "catalogue/products_progress.h"
#include "common/error.h"
#include "common/log.h"
#include "components/component_manager.h"
#include "components/system_specific_configurator.h"
#include "installers/installed_check.h"
#include "installers/package_database.h"
#include "installers/refused_file.h"
#include "installers/zypper_repositories.h"
#include "messages/messages.h"
#include "packages/dependency.h"
#include "packages/package.h"
#include "sources/source_trust.h"
#include "system/error_report.h"
#include "system/execute.h"
#include "system/fileops.h"
#include "system/options.h"
#include "system/progress.h"
#include "system/systemcmd.h"
#include "system/tool_wait.h"
#include "system/package_locks.h"
#include "system/utils.h"

// Both end with "--": what follows is names (a removal "-name" included),
// never an option.
const char* const InstallZypper::dryRunOptions =
    "--non-interactive --xmlout install --dry-run --force-resolution -- ";
const char* const InstallZypper::installOptions =
    "--non-interactive install --auto-agree-with-licenses --force-resolution -- ";
const char* const InstallZypper::refreshOptions = "--non-interactive refresh -r ";

ZypperRepositories::~ZypperRepositories() {}

namespace {

const char* const summaryGroups[] = {"to-install",  "to-remove", "to-upgrade", "to-downgrade",
                                     "to-upgrade-change-arch", "to-downgrade-change-arch", "to-reinstall",
                                     "to-change-arch"};

// zypper reads a word beginning with '-' as an option or a removal, so a
// name that already begins so never reaches its command line.
const std::string& checkedName(const std::string& name) {
    if (name.empty() || name[0] == '-')
        throw error(class_repository, rep_none, sys_stable, supp_need)
            << "The package name '" << name << "' cannot be passed to zypper: it is empty or begins with '-'.";
    return name;
}

// TinyXML's process-wide white-space setting, put back when the read is over.
class WhiteSpaceKept {
public:
    WhiteSpaceKept() : saved(TiXmlBase::IsWhiteSpaceCondensed()) { TiXmlBase::SetCondenseWhiteSpace(false); }
    ~WhiteSpaceKept() { TiXmlBase::SetCondenseWhiteSpace(saved); }
    WhiteSpaceKept(const WhiteSpaceKept&) = delete;
    WhiteSpaceKept& operator=(const WhiteSpaceKept&) = delete;

private:
    bool saved;
};

// zypper's exit status 106: it did its work, but skipped a repository it
// could not refresh. The product's repositories were refreshed on their
// own before (a failure there ends the run), so what was skipped is one of
// the machine's own, which keep their signature checks and are left out
// by zypper rather than used. Whatever was skipped, the packages rpm lists
// afterwards decide whether the installation did its work.
const int repositoriesSkipped = 106;

int withoutSkippedRepositories(int status) {
    if (status != repositoriesSkipped) return status;
    Log(1) << "Warning: zypper skipped a repository it could not refresh (exit code " << status
           << "); see zypper's output above.\n";
    return 0;
}

// What one zypper run left: its exit status, its output and its errors.
struct ZypperRun {
    int status = 0;
    std::string output;
    std::string errors;
};

// Runs zypper in a process group of its own that ends with the installer:
// a stop of the run (a signal to the installer or to its whole group) is
// passed on to zypper alone as SIGINT, the installer waits for it and what
// it started to end and then stops with the signal's own message. A zypper ended by a signal for
// another reason has not done its work: that is an error naming the signal,
// not an answer to read.
ZypperRun runZypper(const std::string& command, bool echo) {
    std::ostringstream output, errors;
    int raw = 0;
    // zypper needs zypp's lock: the run waits for another tool that holds
    // it, and zypper's refusal for the lock that another tool took
    // meanwhile sends it back to that wait.
    package_locks::run_when_free([&] {
        std::istringstream input{std::string()};
        output.str(std::string());
        errors.str(std::string());
        try {
            PipedCommand run(command, &input, &output, &errors, true);
            raw = run.run(echo, true);
        } catch (error& e) {
            if (!isTerminated())
                e.push_back(class_system, rep_none, sys_stable, supp_maybe) << Messages::get("err_pkginst_zypper_exec");
            throw;
        }
        checkTermination();
        return raw == -1 || !WIFEXITED(raw) || WEXITSTATUS(raw) != package_locks::zypper_locked;
    });
    ZypperRun result;
    result.output = output.str();
    result.errors = errors.str();
    if (!result.errors.empty()) Log(2) << "zypper's errors:\n" << result.errors << "\n";
    if (raw != -1 && WIFEXITED(raw)) {
        result.status = WEXITSTATUS(raw);
        return result;
    }
    Log(1) << "zypper (" << command << ") ended without an exit status"
           << (raw != -1 && WIFSIGNALED(raw) ? ": killed by signal " + std::to_string(WTERMSIG(raw)) : std::string())
           << ".\n";
    throw error(class_system, rep_none, sys_unsure, supp_maybe) << Messages::get("err_pkginst_zypper_exec");
}

}  // namespace

InstallZypper::InstallZypper(Repository* repository, checked_pointer<ComponentManager> components,
                             SystemSpecificConfigurator* configurator)
    : Installer(repository, components, configurator) {}

std::string InstallZypper::commandStart() {
    // No switch of the whole command turns signature checks off: the
    // product's repositories are registered with theirs off when the source
    // is trusted otherwise, and the machine's own keep every check they have.
    return std::string("zypper ") + (Options::instance().debug ? "--verbose " : "");
}

std::string InstallZypper::getPackageList(const cpkgs_t& packages, bool withRemovals, bool systemOnly) {
    std::string text;
    for (const Package* p : packages) {
        const Dependency* removed = p->getType() == 'd' ? p->getObsolete(0) : nullptr;
        if (removed) {
            text += shell_quote("-" + checkedName(removed->getKey())) + " ";
            continue;
        }
        if (systemOnly && p->getType() == 'b') continue;
        text += shell_quote(checkedName(p->getName().str())) + " ";
    }
    if (withRemovals)
        for (const std::string& name : components->getPackagesToRemove(repository.get()))
            text += shell_quote("-" + checkedName(name)) + " ";
    return text;
}

cpkgs_t& InstallZypper::resolveAll() {
    components->getBootstrapperPackagesToInstall(bootstrapperList, repository.get());
    resolvedList.insert(resolvedList.end(), bootstrapperList.begin(), bootstrapperList.end());
    components->getPackagesToInstall(resolvedList, repository.get(), configurator);
    if (resolvedList.empty()) return resolvedList;

    showProgressStep("searching_need_pkgs", Messages::get("searching_need_pkgs"));
    refreshProductRepositories();
    const std::string command = commandStart() + dryRunOptions + getPackageList(resolvedList, true);
    const ZypperRun dryRun = runZypper(command, false);
    refused_file::check(Messages::get("err_installation_stopped"));

    int status = dryRun.status;
    if (status != 0) ConsoleLog(2) << "zypper exited with code " << status << "\n";
    status = withoutSkippedRepositories(status);
    try {
        readDryRunOutput(dryRun.output, status, command);
    } catch (const tinybind::err& e) {
        // A cut-short or damaged answer: zypper was ended half-way, or
        // wrote something else.
        Log(1) << "zypper's answer to the dry run:\n" << dryRun.output << "\n";
        throw error(class_dependencies, rep_none, sys_stable, supp_need)
            << Messages::get("err_installation_stopped") << "\n"
            << (message_format("err_zypper_answer") % e.text);
    } catch (...) {
        Log(1) << "zypper's answer to the dry run:\n" << dryRun.output << "\n";
        throw;
    }
    return resolvedList;
}

void InstallZypper::refreshProductRepositories() {
    const ZypperRepositories* zypper = dynamic_cast<const ZypperRepositories*>(configurator);
    if (!zypper) return;
    // One repository a run, so that the failing one is named.
    for (const std::string& id : zypper->productRepositoryIds()) {
        const std::string command = commandStart() + refreshOptions + shell_quote(checkedName(id));
        const ZypperRun refresh = runZypper(command, false);
        Log(2) << refresh.output;
        refused_file::check(Messages::get("err_installation_stopped"));
        if (refresh.status == 0) continue;
        ConsoleLog(0) << refresh.output << refresh.errors;
        throw error(class_repository, rep_none, sys_stable, supp_need)
            << (message_format("err_zypper_refresh") % id % refresh.status);
    }
}

void InstallZypper::readDryRunOutput(const std::string& xml, int status, const std::string& command) {
    WhiteSpaceKept whiteSpace;
    tinybind::Document document(xml, tinybind::Document::text_t());
    TiXmlElement* stream = document.root("stream");

    if (status != 0) {
        ConsoleLog(0) << "\n";
        for (TiXmlElement* e = stream->FirstChildElement(); e; e = e->NextSiblingElement()) {
            if (e->ValueStr() == "message") {
                ConsoleLog(0) << tinybind::getElementText(e, false) << "\n";
            } else if (e->ValueStr() == "prompt") {
                if (TiXmlElement* description = e->FirstChildElement("description"))
                    ConsoleLog(0) << tinybind::getElementText(description, false) << "\n";
            }
        }
        ConsoleLog(0) << "\n";
        std::ostringstream report;
        report << "Zypper failed to resolve packages:" << "\n"
               << "Command line: " << command << "\n"
               << "Return code: " << status << "\n";
        ConsoleLog(-1) << report.str();
        throw error(class_dependencies, rep_none, sys_stable, supp_need) << Messages::get("err_installation_stopped");
    }

    TiXmlElement* summary = stream->FirstChildElement("install-summary");
    if (!summary) throw internal_error("InstallZypper", 135);
    for (const char* group : summaryGroups)
        readSummaryGroup(summary, group, std::string(group) == "to-remove");
}

void InstallZypper::readSummaryGroup(const tinybind::Element& summary, const std::string& group, bool removal) {
    TiXmlElement* list = summary->FirstChildElement(group.c_str());
    if (!list) return;
    for (TiXmlElement* s = list->FirstChildElement("solvable"); s; s = s->NextSiblingElement("solvable")) {
        if (tinybind::getAttribute(s, "type") != "package") continue;
        const std::string name = tinybind::getAttribute(s, "name");
        if (name.empty()) {
            // Nothing to install or remove by: the entry is left out.
            Log(2) << "  skip a " << group << " entry without a name\n";
            continue;
        }
        if (removal) {
            Package* remover = repository->addRemoverFor(name);
            Log(2) << "  add to remove list " << *remover << "\n";
            resolvedList.push_back(remover);
            continue;
        }
        bool listed = false;
        for (const Package* p : resolvedList) listed = listed || p->getName().str() == name;
        if (listed) continue;
        Package* package = new Package(name, tinybind::getAttribute(s, "edition"));
        // Checked once zypper is done: another architecture is no match.
        const std::string arch = tinybind::getAttribute(s, "arch");
        if (!arch.empty()) package->setArch(arch);
        package->setType('u');
        resolvedList.push_back(package);
        Log(2) << "  add to install list " << *package << "\n";
    }
}

void InstallZypper::install(bool systemOnly) {
    SourceTrust::requireForCode(packagesFromSource);
    Progress().stage(4, 1);
    Progress().step("install", Messages::get("installling_pkgs"));
    if (!systemOnly) installPrep();
    withFailureActions([&] { installWithZypper(resolvedList, true, systemOnly); });
    if (!systemOnly) installPost();
}

void InstallZypper::installPackages(cpkgs_t& packages, bool systemOnly) {
    installWithZypper(packages, false, systemOnly);
}

void InstallZypper::installWithZypper(cpkgs_t& packages, bool withRemovals, bool systemOnly) {
    int code = 0;
    std::string command;
    // zypper needs zypp's lock: the run waits for another tool that holds
    // it before it counts as touching anything.
    package_locks::wait_while_busy();
    try {
        std::string arguments;
        try {
            arguments = getPackageList(packages, withRemovals, systemOnly);
            command = commandStart() + installOptions + arguments;
            if (!arguments.empty()) {
                if (ProductsProgress* progress = ProductsProgress::get_instance()) progress->set_started();
                set_packages_touched(true);
                // zypper runs in a session of its own: a signal to the
                // installer's group never reaches it nor rpm's scripts. A
                // stop reaches zypper alone as SIGINT; it finishes the
                // package in hand with its scripts, and the run waits for it
                // before anything is restored.
                code = executeCommand(command.c_str(), true, false, nullptr);
                // Refused for the lock that another tool took after the
                // look above: nothing was done, and that tool is waited for.
                for (int again = 0; again < 2 && code == package_locks::zypper_locked && !isTerminated() &&
                                    package_locks::at_work();
                     ++again) {
                    package_locks::wait_while_busy();
                    code = executeCommand(command.c_str(), true, false, nullptr);
                }
            } else {
                Log(2) << "Nothing for zypper to install.\n";
            }
            // A stop that came while zypper ran ends the run here, whatever
            // zypper's status.
            checkTermination();
        } catch (error& e) {
            if (!isTerminated())
                e.push_back(class_system, rep_none, sys_stable, supp_maybe) << Messages::get("err_pkginst_zypper_exec");
            throw;
        }
        refused_file::check(Messages::get("err_pkginst_zypper"));
        if (withoutSkippedRepositories(code) != 0)
            throw error(class_packages, rep_none, sys_broken, supp_need) << Messages::get("err_pkginst_zypper");
        if (!arguments.empty()) installed_check::require(packages, systemOnly);
    } catch (const error& e) {
        if (isTerminated()) throw;
        std::ostringstream report;
        report << "Zypper failed to install packages:" << "\n"
               << "Error: " << e.message() << "\n"
               << "Command line: " << command << "\n"
               << "Return code: " << code << "\n";
        ConsoleLog(-1) << report.str();
        throw;
    }
}

const package_database::Family* InstallZypper::packageDatabase() const { return &package_database::rpm(); }
