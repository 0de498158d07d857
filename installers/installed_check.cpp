/*
 * Confirms, once a package tool has run, that rpm's database lists the resolved builds. A package
 * list is first cut down to the records worth asking about. Their names go into a single rpm
 * query, whose text is parsed into entries, and each wanted record is compared with the entries of
 * its own name. One matching entry is enough; the first record without one ends the check with an
 * error.
 */
#include "installers/installed_check.h"

#include <set>
#include <sstream>

#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "packages/package.h"
#include "packages/rpm_adapter.h"
#include "packages/version.h"
#include "system/execute.h"
#include "system/progress.h"
#include "system/utils.h"

namespace installed_check {

// The result points at the caller's records, so it must not outlive them.
std::vector<const Package*> expected(const cpkgs_t& packages, bool systemOnly) {
    std::vector<const Package*> found;
    std::set<std::string> names;
    for (const Package* p : packages) {
        if (!p) continue;
        const Package::type_t type = p->getType();
        if (type == 's' || type == 'd' || (systemOnly && type == 'b')) continue;
        if (dynamic_cast<const StdPackage*>(p)) continue;
        const std::string name = p->getName().str();
        // The type tests come before this insert, so a skipped record does not use up its name: a
        // removal request for foo followed by a foo to install still yields the second one.
        if (name.empty() || !names.insert(name).second) continue;
        found.push_back(p);
    }
    return found;
}

bool sameBuild(const Package& resolved, const Installed& installed) {
    const Version& want = *resolved.getVersion();
    const std::string arch = resolved.getArch().str();
    // A resolved 1.2 without epoch or release matches an installed 0:1.2-5, but not 1:1.2-5.
    return installed.name == resolved.getName().str() && installed.epoch == (want.hasEpoch ? want.epoch : 0) &&
           rpmadapter::versionCompare(want.version, installed.version) == 0 &&
           (want.release.empty() || rpmadapter::versionCompare(want.release, installed.release) == 0) &&
           (arch.empty() || arch == installed.arch);
}

std::vector<Installed> parseQuery(const std::string& output) {
    std::vector<Installed> found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        Installed entry;
        std::string epoch, more;
        if (!(words >> entry.name >> epoch >> entry.version >> entry.release >> entry.arch) || (words >> more))
            continue;
        // rpm's line "package foo is not installed" has five words too and is dropped here,
        // because foo is no number. The limit of nine digits keeps stoul from throwing and the
        // value within 32 bits.
        if (epoch.empty() || epoch.size() > 9 || epoch.find_first_not_of("0123456789") != std::string::npos) continue;
        entry.epoch = static_cast<std::uint32_t>(std::stoul(epoch));
        found.push_back(entry);
    }
    return found;
}

void require(const cpkgs_t& packages, bool systemOnly) { require(expected(packages, systemOnly)); }

void require(const std::vector<const Package*>& wanted) {
    if (wanted.empty()) return;
    std::string names;
    for (const Package* p : wanted) names += " " + shell_quote(p->getName().str());
    // The doubled backslash leaves the \n for rpm to expand, and "--" keeps a name that begins
    // with a dash from being read as an option.
    const std::string command =
        "rpm -q --qf '%{NAME} %{EPOCHNUM} %{VERSION} %{RELEASE} %{ARCH}\\n' --" + names;
    std::ostringstream output;
    int status = 0;
    try {
        status = executeCommand(command.c_str(), false, false, &output);
    } catch (error& e) {
        if (!isTerminated()) e.push_back(class_system, rep_none, sys_unsure, supp_maybe) << Messages::get("err_pkg_check_exec");
        throw;
    }
    checkTermination();
    // The shell gives 127 when it cannot find rpm. Other non-zero statuses pass, since rpm also
    // ends with one for a name that is not installed, and the comparison below names that package.
    if (status == 127)
        throw error(class_system, rep_none, sys_unsure, supp_maybe) << Messages::get("err_pkg_check_exec");
    const std::vector<Installed> listed = parseQuery(output.str());
    for (const Package* p : wanted) {
        const std::string name = p->getName().str();
        std::string seen;
        bool found = false;
        for (const Installed& entry : listed) {
            if (entry.name != name) continue;
            // Collects text such as "0:1.2-3.x86_64, 0:1.3-1.x86_64" for the log; the verdict
            // rests on sameBuild alone.
            seen += (seen.empty() ? "" : ", ") + std::to_string(entry.epoch) + ":" + entry.version + "-" +
                    entry.release + "." + entry.arch;
            found = found || sameBuild(*p, entry);
        }
        if (found) continue;
        const std::string arch = p->getArch().str();
        const std::string build = p->getVersion()->toString() + (arch.empty() ? "" : "." + arch);
        Log(1) << "The package " << name << " " << build << " is not installed; rpm lists "
               << (seen.empty() ? std::string("no version of it") : seen) << ".\n";
        throw error(class_packages, rep_none, sys_broken, supp_need)
            << (message_format("err_pkg_not_installed") % name % build);
    }
    Log(2) << "rpm lists every resolved package installed at its version and architecture.\n";
}

} // namespace installed_check
