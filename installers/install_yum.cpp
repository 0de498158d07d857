#include "installers/install_yum.h"

#include <sys/wait.h>

#include <iostream>
#include <sstream>

#include "common/error.h"
#include "common/log.h"
#include "components/component_manager.h"
#include "components/system_specific_configurator.h"
#include "installers/installed_check.h"
#include "installers/package_database.h"
#include "installers/yum_repositories.h"
#include "installers/refused_file.h"
#include "messages/messages.h"
#include "packages/dependency.h"
#include "packages/package.h"
#include "sources/source_trust.h"
#include "system/error_report.h"
#include "system/execute.h"
#include "system/progress.h"
#include "system/tool_wait.h"
#include "system/utils.h"

const char* const yum_install_path = "/usr/local/tvx/bin/yum_install";

YumRepositories::~YumRepositories() {}

namespace {

// A run counts as successful only when the script ended by itself with
// status 0: a script killed by a signal has not done its work.
bool succeeded(int status) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

error yum_failed() {
    return error(class_packages, rep_none, sys_broken, supp_need) << Messages::get("err_pkginst_yum");
}

// A failure report goes to standard output and to the transcript of the
// error report, not to the log.
void report(const std::string& text) {
    std::cout << text << std::flush;
    ConsoleLog(-1) << text;
}

} // namespace

InstallYum::InstallYum(Repository* repository, checked_pointer<ComponentManager> components,
                       SystemSpecificConfigurator* configurator)
    : Installer(repository, components, configurator) {}

void InstallYum::splitPackageList(const cpkgs_t& packages, std::set<std::string>& install,
                                  std::set<std::string>& remove, bool systemOnly) {
    for (const Package* p : packages) {
        const Dependency* obsoleted = p->getType() == 'd' ? p->getObsolete(0) : nullptr;
        if (obsoleted) {
            remove.insert(obsoleted->getKey());
        } else if (!(systemOnly && p->getType() == 'b')) {
            install.insert(p->getName().str());
        }
    }
}

std::string InstallYum::getCommand(const std::string& mode, const std::set<std::string>& install,
                                   const std::set<std::string>& remove) const {
    std::string command = yum_install_path;
    checked_pointer<SystemSpecificConfigurator> checked(configurator);
    const YumRepositories* yum = dynamic_cast<const YumRepositories*>(checked.operator->());
    if (!yum) throw internal_error("InstallYum", 115);
    for (const std::string& id : yum->repositoryIds()) command += " -e " + shell_quote(id);
    command += " " + mode;
    command += " -l " + shell_quote(Log::get_file_name());
    for (const std::string& name : install) command += " -i " + shell_quote(name);
    for (const std::string& name : remove) command += " -r " + shell_quote(name);
    return command;
}

cpkgs_t& InstallYum::resolveAll() {
    Repository* repo = repository.operator->();
    components->getBootstrapperPackagesToInstall(bootstrapperList, repo);
    resolvedList.insert(resolvedList.end(), bootstrapperList.begin(), bootstrapperList.end());
    components->getPackagesToInstall(resolvedList, repo, configurator);

    std::set<std::string> install, remove;
    splitPackageList(resolvedList, install, remove);
    const std::string command = getCommand("-s", install, remove);
    // yum waits for its lock and rpm's without a word: the run waits first
    // for another tool at work, naming it.
    package_locks::wait_while_busy();

    std::istringstream input{std::string()};
    std::ostringstream output, errors;
    int status;
    {
        // In a group of its own that ends with the installer: a stop of
        // the run reaches the script alone as SIGTERM, and the run stops
        // once the script and what it started have ended.
        PipedCommand run(command, &input, &output, &errors, true);
        status = run.run(true, true);
    }
    try {
        checkTermination();
        refused_file::check(Messages::get("err_pkginst_yum"));
        if (!succeeded(status)) throw yum_failed();
    } catch (const error& e) {
        if (!isTerminated()) {
            report("Yum failed to resolve packages:\nError: " + e.message() + "\nCommand line: " + command +
                   "\nInput:\n" + input.str() + "\nOutput:\n" + output.str() + errors.str() + "\n");
        }
        throw;
    }
    Log(3) << output.str() << errors.str() << "\n";

    // Only the packages yum would take away matter here: the dry run's "+ "
    // lines repeat what was asked and what yum adds by itself.
    std::istringstream lines(output.str());
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, 2, "- ") == 0) remove.insert(line.substr(2));
    }
    for (const std::string& name : remove) {
        const Package* remover = repository->addRemoverFor(name);
        {
            Log log(2);
            log << "  add to remove list ";
            std::ostringstream printed;
            remover->print(printed);
            log << printed.str() << "\n";
        }
        resolvedList.push_back(remover);
    }
    return resolvedList;
}

void InstallYum::install(bool systemOnly) {
    SourceTrust::requireForCode(packagesFromSource);
    Progress().stage(4, 1);
    Progress().step("install", Messages::get("installling_pkgs"));
    if (!systemOnly) installPrep();
    withFailureActions([&] { installPackages(resolvedList, systemOnly); });
    if (!systemOnly) installPost();
}

void InstallYum::installPackages(cpkgs_t& packages, bool systemOnly) {
    package_locks::wait_while_busy();
    std::string command;
    std::istringstream input{std::string()};
    std::ostringstream output;
    try {
        std::set<std::string> install, remove;
        splitPackageList(packages, install, remove, systemOnly);
        command = getCommand("-p", install, remove);
        set_packages_touched(true);
        int status;
        {
            PipedCommand run(command, &input, &output, &output, true);
            status = run.run(true, true);
        }
        Log(3) << output.str() << "\n";
        checkTermination();
        refused_file::check(Messages::get("err_pkginst_yum"));
        if (!succeeded(status)) throw yum_failed();
        if (!install.empty()) installed_check::require(packages, systemOnly);
    } catch (error& e) {
        if (isTerminated()) throw;
        e.push_back(class_system, rep_none, sys_stable, supp_maybe) << Messages::get("err_pkginst_yum_exec");
        report("Yum failed to install packages:\nError: " + e.message() + "\nCommand line: " + command +
               "\nInput:\n" + input.str() + "\nOutput:\n" + output.str() + "\n");
        throw;
    }
}

const package_database::Family* InstallYum::packageDatabase() const { return &package_database::rpm(); }
