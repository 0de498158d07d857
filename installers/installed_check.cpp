#include "installers/installed_check.h"

#include <set>
#include <sstream>

#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "packages/package.h"
#include "packages/version.h"
#include "system/execute.h"
#include "system/progress.h"
#include "system/utils.h"

namespace installed_check {

std::vector<const Package*> expected(const cpkgs_t& packages, bool systemOnly) {
    std::vector<const Package*> found;
    std::set<std::string> names;
    for (const Package* p : packages) {
        if (!p) continue;
        const Package::type_t type = p->getType();
        if (type == 's' || type == 'd' || (systemOnly && type == 'b')) continue;
        if (dynamic_cast<const StdPackage*>(p)) continue;
        const std::string name = p->getName().str();
        if (name.empty() || !names.insert(name).second) continue;
        found.push_back(p);
    }
    return found;
}

bool sameVersion(const Version& resolved, const std::string& installed) {
    Version have(0, false, std::string(), std::string());
    try {
        have.parse(installed.c_str());
    } catch (const error&) {
        return false;
    }
    // rpm prints no epoch for epoch 0.
    if (resolved.hasEpoch && (have.hasEpoch ? have.epoch : 0) != resolved.epoch) return false;
    if (Version::rpmCompare(resolved.version.c_str(), have.version.c_str()) != 0) return false;
    return resolved.release.empty() || Version::rpmCompare(resolved.release.c_str(), have.release.c_str()) == 0;
}

std::vector<std::pair<std::string, std::string>> parseQuery(const std::string& output) {
    std::vector<std::pair<std::string, std::string>> found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string name, version, more;
        if (!(words >> name >> version) || (words >> more)) continue;
        found.emplace_back(name, version);
    }
    return found;
}

void require(const cpkgs_t& packages, bool systemOnly) { require(expected(packages, systemOnly)); }

void require(const std::vector<const Package*>& wanted) {
    if (wanted.empty()) return;
    std::string names;
    for (const Package* p : wanted) names += " " + shell_quote(p->getName().str());
    // Without an epoch rpm prints none: "(none)" would not read as a version.
    const std::string command =
        "rpm -q --qf '%{NAME} %|EPOCH?{%{EPOCH}:}:{}|%{VERSION}-%{RELEASE}\\n' --" + names;
    std::ostringstream output;
    int status = 0;
    try {
        status = executeCommand(command.c_str(), false, false, &output);
    } catch (error& e) {
        if (!isTerminated()) e.push_back(class_system, rep_none, sys_unsure, supp_maybe) << Messages::get("err_pkg_check_exec");
        throw;
    }
    checkTermination();
    if (status == 127)
        throw error(class_system, rep_none, sys_unsure, supp_maybe) << Messages::get("err_pkg_check_exec");
    const std::vector<std::pair<std::string, std::string>> listed = parseQuery(output.str());
    for (const Package* p : wanted) {
        const std::string name = p->getName().str();
        std::string seen;
        bool found = false;
        for (const auto& entry : listed) {
            if (entry.first != name) continue;
            seen += (seen.empty() ? "" : ", ") + entry.second;
            found = found || sameVersion(*p->getVersion(), entry.second);
        }
        if (found) continue;
        Log(1) << "The package " << name << " " << p->getVersion()->toString() << " is not installed; rpm lists "
               << (seen.empty() ? std::string("no version of it") : seen) << ".\n";
        throw error(class_packages, rep_none, sys_broken, supp_need)
            << (message_format("err_pkg_not_installed") % name % p->getVersion()->toString());
    }
    Log(2) << "rpm lists every resolved package installed at its version.\n";
}

} // namespace installed_check
