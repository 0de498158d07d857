// Installation of one install group with the package tools: the rpm command
// (a trial run with "--test" first, then the real run), a librpm
// transaction in a child for a group that removes and installs at once, or
// "sh" for a shell-script package. A failed command is reported on the
// console with its command line, return code and output.

#include <iostream>
#include <sstream>
#include <string>

#include <boost/format.hpp>

#include "common/error.h"
#include "common/log.h"
#include "installers/installer.h"
#include "messages/messages.h"
#include "packages/dependency.h"
#include "packages/package.h"
#include "packages/version.h"
#include "sources/source_trust.h"
#include "system/error_report.h"
#include "system/execute.h"
#include "system/opsys.h"
#include "system/options.h"
#include "system/progress.h"
#include "system/tool_wait.h"
#include "system/utils.h"

namespace {

bool isRemover(const Package* p) { return p->getType() == 'd' && p->getObsolete(0) != nullptr; }

bool holdsRemover(const cpkgs_t& group) {
    for (const Package* p : group)
        if (isRemover(p)) return true;
    return false;
}

std::string printed(const Package* p) {
    std::ostringstream out;
    p->print(out);
    return out.str();
}

// What one group installation ran last, for the failure report.
struct LastRun {
    std::string commandLine;  // empty until a command is built
    int returnCode = -1;      // -1 until a command has run
    std::ostringstream output;

    // Runs the command with its output logged loudly and collected; a
    // runner failure gets the context line given, unless the run was
    // stopped by a termination request. A termination request taken while
    // the command ran stops the run.
    int run(const std::string& line, const char* failureKey, int e_class, int e_rep, int e_sys, int e_supp) {
        commandLine = line;
        try {
            returnCode = executeCommand(commandLine.c_str(), true, false, &output);
        } catch (error& e) {
            if (!isTerminated()) e.push_back(e_class, e_rep, e_sys, e_supp) << Messages::get(failureKey);
            throw;
        }
        // rpm ends at a safe point of its own when it is asked to stop, so
        // the command may end normally after a termination request: the
        // run stops here all the same.
        checkTermination();
        return returnCode;
    }
};

} // namespace

void showFailureReport(const std::string& text) {
    std::cout << text << std::flush;
    ConsoleLog(-1) << text;
}

bool Installer::groupHasKernel(const cpkgs_t& packages) {
    for (const Package* p : packages)
        if (p->providesKernel()) return true;
    return false;
}

bool Installer::needsRpmInstallFlag(const cpkgs_t& group) {
    if (group.empty()) return false;
    const Opsys os;
    if (os->vendor != "FedoraCore" || os->version != "7") return false;
    const Package* first = group.front();
    if (first->getName().str() != "xml-commons-apis" || first->getVersion()->version != "1.3.03")
        return false;
    Log(3) << "Notice: install xml-commons-apis-1.3.03 with rpm -i flag\n";
    return true;
}

void Installer::installPackageGroup(cpkgs_t& group) {
    if (group.empty()) throw QV_INTERNAL_ERROR();
    // rpm (and librpm's transaction) waits for its lock without a word:
    // the run waits first for another tool at work, naming it.
    package_locks::wait_while_busy();
    const bool debug = Options::instance().debug;
    auto prefixOf = [debug](const char* command) { return std::string(command) + (debug ? "-v " : ""); };

    std::string prefix = prefixOf("rpm -U ");
    std::string packageList;
    const bool removals = holdsRemover(group);

    if (removals && group.size() > 1) {
        std::string text = Messages::get("install_remove");
        for (const Package* p : group) text += p->getName().str() + " ";
        Progress().step("removing", text);
        installWithRpmTransaction(group);
        updateSystemRepository(group);
        return;
    }

    if (removals) {
        const Dependency* erased = group.front()->getObsolete(0);
        if (!erased) throw internal_error("Installer", 478);
        prefix = prefixOf("rpm -e ");
        Log(3) << "installPackages: removers found in installGroup, use 'rpm -e'\n";
        packageList = shell_quote(erased->getKey());
        const std::string text = Messages::get("install_remove") + erased->getKey();
        Progress progress;
        progress.step("removing", text);
        progress.step("install_remove", text);
        Log(0) << text << "\n";
    } else {
        if (groupHasKernel(group)) {
            for (const Package* p : group)
                if (!p->providesKernel())
                    throw error(class_dependencies, rep_none, sys_stable, supp_need)
                        << Messages::get("err_kernel_depsproblem");
            prefix = prefixOf("rpm -i ");
            Log(3) << "installPackages: kernel installation detected, use 'rpm -i'\n";
        } else if (needsRpmInstallFlag(group)) {
            prefix = prefixOf("rpm -i ");
        }
        std::string text = Messages::get("install_install_package");
        for (std::size_t i = 0; i < group.size(); ++i) {
            packageList += shell_quote(group[i]->getFileName()) + " ";
            if (i > 0) text += ", ";
            text += printed(group[i]);
        }
        showProgressStep("install_install_package", text);
    }

    LastRun last;
    try {
        const Package* first = group.front();
        if (dynamic_cast<const RPMPackage*>(first) || isRemover(first)) {
            // "--" ends the options: no name or file name is read as one.
            if (last.run(prefix + " --test -- " + packageList, "err_inst_rpms_cmd_exec", class_system, rep_none,
                         sys_unsure, supp_maybe) != 0)
                throw error(class_dependencies, rep_none, sys_unsure, supp_need)
                    << Messages::get("err_installation_stopped");
            last.output.str(std::string());
            if (last.run(prefix + "-- " + packageList, "err_inst_rpms_cmd_exec", class_system, rep_none, sys_unsure,
                         supp_maybe) != 0)
                throw error(class_system, rep_none, sys_broken, supp_need) << Messages::get("err_inst_rpms_cmd");
        } else if (dynamic_cast<const StdPackage*>(first)) {
            if (group.size() != 1)
                throw error(class_dependencies, rep_none, sys_stable, supp_need) << Messages::get("err_inst_msh");
            SourceTrust::requireForCode("shell-script packages");
            if (last.run("sh -- " + packageList, "err_exec_shpkg", class_system, rep_none, sys_stable, supp_need) != 0) {
                Log(1) << Messages::get("install_error") << packageList << "\n";
                throw error(class_packages, rep_none, sys_broken, supp_need)
                    << boost::format(Messages::get("err_inst_shpkg")) % printed(first);
            }
        } else {
            Log(1) << "First package in install group is unknown type, can't install it (" << *first << ")" << "\n";
            throw error(class_internal, rep_none, sys_stable, supp_need) << Messages::get("err_unkn_pkgtype");
        }
    } catch (const error& e) {
        if (isTerminated()) throw;
        showFailureReport("Rpm failed to install packages:\n");
        showFailureReport("Error: " + e.message() + "\n");
        showFailureReport("Command line: " + last.commandLine + "\n");
        showFailureReport("Return code: " + std::to_string(last.returnCode) + "\n");
        showFailureReport("Output:\n" + last.output.str() + "\n");
        throw;
    }
}
