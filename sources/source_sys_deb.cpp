#include "sources/source_sys_deb.h"

#include <sstream>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "system/execute.h"
#include "system/progress.h"
#include "system/systemcmd.h"
#include "system/utils.h"

namespace {

// Every package dpkg knows is printed as a record with its status line in
// front; awk keeps the records of installed packages and grep takes the
// status lines out again. A package selected for installation counts
// whatever dpkg has done of it: one that a failed script or an interrupted
// run left unpacked, half-configured or half-installed is there (the
// installation that would go on is refused until dpkg has finished it),
// one of which only the configuration files are left is not. A held
// package, or one selected for removal, counts while it is installed.
const char* const briefListCommand =
    "dpkg-query --show '--showformat=s:${Status}\\nF:${Package}_installed.deb\\nN:${Package}\\nV:${Version}"
    "\\nA:${Architecture}\\nX:\\n'| awk '/^s:install ok (unpacked|half-configured|half-installed)$/ || "
    "/^s:[a-z]+ ok (installed|triggers-awaited|triggers-pending)$/,/^X:/ { print $0}'| grep -v '^s:' ";

const char* const statusListCommand = "dpkg-query --show '--showformat=${Status} ${Package}\\n'";

const char* const versionQueryCommand = "dpkg-query --show '--showformat=${Status}\\n${Version}\\n' ";

void logNotInstalled(const std::string& name) {
    Log(3) << "DEBUG: SourceSysDeb::getPkgVersionFromSystemDirectly " << name << " not installed in system"
           << std::endl;
}

// "<selection> ok installed" (or a triggers state): the package's files are
// on the system and configured, whether it is held or selected for removal.
bool isInstalledStatus(const std::string& status) {
    std::istringstream words(status);
    std::string want, flag, state, more;
    if (!(words >> want >> flag >> state) || (words >> more)) return false;
    if (flag != "ok" || (state != "installed" && state != "triggers-awaited" && state != "triggers-pending"))
        return false;
    for (char c : want)
        if (c < 'a' || c > 'z') return false;
    return true;
}

} // namespace

SourceSysDeb::SourceSysDeb(Repository* r) : Source(r) {}

SourceSysDeb::~SourceSysDeb() {}

void SourceSysDeb::doGetBrief() {
    const std::string& title = Messages::get("check_system_packages");
    Progress().step("check_system_packages", title);
    Log(0) << title << std::endl;
    Log(1) << "DebRepository: readSystemPackagesBrief: execute " << briefListCommand << std::endl;

    try {
        // The exit status is looked at here, once; the command object does
        // not report it again when it closes.
        SystemCmd cmd(briefListCommand, SystemCmd::mode_read, false);
        // A list the stop cut short is the stop, however it reads.
        cmd.read([&](FILE* in) { repository->addFromCache(in, 's', Repository::dups_append, this); });
        if (cmd.wait() != 0)
            throw error(class_system, rep_again, sys_unsure, supp_maybe) << "dpkg-query command failed";
    } catch (error& e) {
        e.push_back() << Messages::get("err_deb_info_brief");
        throw;
    }
}

void SourceSysDeb::doGetFull() {}

std::string SourceSysDeb::getPkgVersionFromSystemDirectly(const std::string& name) const {
    // The name goes to the shell as one quoted word; dpkg-query would still
    // take a word beginning with '-' for an option, so such a name is not
    // asked.
    if (name.empty() || name[0] == '-') {
        logNotInstalled(name);
        return std::string();
    }
    std::vector<std::string> lines;
    try {
        lines = getCommandOutput(versionQueryCommand + shell_quote(name) + " 2>/dev/null", "");
    } catch (const error&) {
        logNotInstalled(name);
        return std::string();
    }
    if (lines.size() != 2 || !isInstalledStatus(lines[0])) {
        logNotInstalled(name);
        return std::string();
    }
    const std::string version = lines[1].substr(0, lines[1].find('-'));
    Log(3) << "DEBUG: SourceSysDeb::getPkgVersionFromSystemDirectly " << name << " version " << version
           << " installed in system" << std::endl;
    return version;
}

std::vector<std::pair<std::string, std::string>> SourceSysDeb::unfinishedList() {
    std::vector<std::string> lines;
    try {
        lines = getCommandOutput(std::string(statusListCommand) + " 2>/dev/null", "");
    } catch (const error& e) {
        if (isTerminated()) throw;
        Log(1) << "dpkg-query failed: " << e.message();
        return {};
    }
    std::vector<std::pair<std::string, std::string>> found;
    for (const std::string& line : lines) {
        std::istringstream words(line);
        std::string want, flag, state, name;
        if (!(words >> want >> flag >> state >> name)) continue;
        const bool unfinished =
            flag == "reinstreq" || state == "half-installed" || state == "unpacked" || state == "half-configured";
        if (unfinished) found.emplace_back(name, state);
    }
    return found;
}

std::string SourceSysDeb::describeUnfinished(const std::vector<std::pair<std::string, std::string>>& unfinished) {
    std::string found;
    for (const auto& package : unfinished)
        found += (found.empty() ? "" : ", ") + package.first + " (" + package.second + ")";
    return found;
}

std::string SourceSysDeb::unfinishedPackages() { return describeUnfinished(unfinishedList()); }
