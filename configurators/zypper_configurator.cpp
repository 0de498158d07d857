#include "configurators/zypper_configurator.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <sstream>

#include "catalogue/source_manager.h"
#include "catalogue/source_torvi.h"
#include "common/error.h"
#include "common/log.h"
#include "common/stop.h"
#include "configurators/rpm_keyring.h"
#include "configurators/restore_steps.h"
#include "configurators/source_type_name.h"
#include "sources/source_trust.h"
#include "installers/install_zypper.h"
#include "messages/messages.h"
#include "packages/package.h"
#include "packages/repository.h"
#include "packages/version.h"
#include "system/error_report.h"
#include "system/execute.h"
#include "system/fileops.h"
#include "system/regex.h"
#include "system/secrets.h"
#include "system/tool_wait.h"
#include "system/utils.h"

const char* const ZypperConfigurator::zypperPath = "/usr/bin/zypper";
const char* const ZypperConfigurator::lowestVersion = "0.11.6";
const char* const ZypperConfigurator::credentialsDir = "/etc/zypp/credentials.d";

namespace {

// The repository file zypper writes names the address it reads (the
// checked reader's random port and prefix among them): it is written for
// root alone.
std::string addrepoCommand(const std::string& id, const std::string& url, bool checked) {
    return std::string("umask 077 && zypper addrepo -t rpm-md ") + (checked ? "--gpgcheck " : "--no-gpgcheck ") + shell_quote(url) + " " +
           shell_quote(id);
}

std::string removerepoCommand(const std::string& id) { return "zypper removerepo " + shell_quote(id); }

// zypper's file of a registered repository.
std::string repoFile(const std::string& id) { return ZypperConfigurator::reposDir + "/" + id + ".repo"; }

// A repository id as this configurator makes them: no path, no option, one
// word of a line.
bool isRecordableId(const std::string& id) {
    if (id.empty() || id[0] == '-' || id[0] == '.' || id.size() > 200) return false;
    for (char c : id)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
    return true;
}

// The ids the record holds; none when there is no record. Whoever may
// change the record could have the installer remove any repository.
std::set<std::string> readRepoRecord() {
    std::set<std::string> ids;
    for (const std::string& line :
         SourceTrust::root_only_lines(ZypperConfigurator::recordFile(), "The record of the repositories registered with zypper"))
        if (isRecordableId(line)) ids.insert(line);
    return ids;
}

// Writes the record, or removes it when it holds no id.
void writeRepoRecord(const std::set<std::string>& ids) {
    const std::string path = ZypperConfigurator::recordFile();
    if (ids.empty()) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            throw error(class_system, rep_none, sys_stable, supp_maybe)
                << "The record of the repositories registered with zypper " + path + " cannot be removed: " +
                       std::strerror(errno) + ".";
        return;
    }
    std::string text = "# The repositories this installer registered with zypper for a run; the next start removes them.\n";
    for (const std::string& id : ids) text += id + "\n";
    const std::string dir = fileops::dirname(path);
    if (!fileops::is_directory(dir)) boost::filesystem::create_directories(dir);
    fileops::write_private_file(path, text);
}

// Adds the id to the record, or takes it out of it.
void recordRepo(const std::string& id, bool registered) {
    try {
        std::set<std::string> ids = readRepoRecord();
        if (registered ? !ids.insert(id).second : ids.erase(id) == 0) return;
        writeRepoRecord(ids);
    } catch (const std::exception& e) {
        Log(1) << "Warning: " << e.what() << "\n";
    } catch (const error& e) {
        Log(1) << "Warning: " << e.message();
    }
}

// zypper would take a word beginning with '-' for an option, whatever the
// quoting, so such a repository id or address never reaches its command line.
void refuseOptionLike(const std::string& what, const std::string& word) {
    if (!word.empty() && word[0] != '-') return;
    throw error(class_repository, rep_none, sys_stable, supp_need)
        << "Unable to configure sources to zypper: the repository " << what << " '" << word
        << "' is empty or begins with '-'.";
}

}  // namespace

std::string ZypperConfigurator::credentialsName(const std::string& id) {
    std::string name = "velocamp_";
    for (char c : id) name += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' ? c : '_';
    return name;
}

ZypperConfigurator::Repo::Repo(const std::string& id, const std::string& source, bool checked) : id(id) {
    refuseOptionLike("id", id);
    refuseOptionLike("address", source);
    // zypper would keep a login of the URL in its world-readable repository
    // file and show it in its command line: it gets the URL without it and
    // reads the login from a credentials file of its own.
    std::string url = source;
    const secrets::UrlCredentials login = secrets::split_url_credentials(source);
    if (login.present()) {
        if ((login.user + login.password).find_first_of("\r\n") != std::string::npos)
            throw error(class_repository, rep_none, sys_stable, supp_need)
                << "Unable to configure sources to zypper: the login of the source URL holds a line break.";
        const std::string name = credentialsName(id);
        if (!fileops::is_directory(credentialsDir)) boost::filesystem::create_directories(credentialsDir);
        fileops::write_private_file(std::string(credentialsDir) + "/" + name,
                                    "username=" + login.user + "\npassword=" + login.password + "\n");
        url = login.bare + (login.bare.find('?') == std::string::npos ? "?" : "&") + "credentials=" + name;
    }
    // Recorded first: a run killed while zypper registers it still leaves
    // it for the next start to remove.
    if (isRecordableId(id)) recordRepo(id, true);
    Log(3) << "DEBUG: try to add " << id << " to zypper repos.\n";
    const std::string add = addrepoCommand(id, url, checked);
    int status = 0;
    // zypper needs zypp's lock: the run waits for another tool that holds
    // it, and zypper's refusal for the lock that another tool took
    // meanwhile (status 7) sends it back to that wait.
    package_locks::wait_while_busy();
    try {
        package_locks::run_when_free([&] {
            status = executeCommand(add.c_str(), false, false, nullptr);
            return status != package_locks::zypper_locked;
        });
        if (status != 0) {
            Log(2) << "Info: zypper return non-zero code: try to remove this ID and add it again.\n";
            executeCommand(removerepoCommand(id).c_str(), false, true, nullptr);
            status = executeCommand(add.c_str(), false, false, nullptr);
        }
    } catch (error& e) {
        e.push_back(class_system, rep_none, sys_stable, supp_maybe) << Messages::get("err_addrepo_zypper");
        throw;
    }
    if (status != 0) {
        Log(3) << "DEBUG: Unable to add " << id << " to zypper: exit code is " << status << ".\n";
        throw error(class_system, rep_none, sys_stable, supp_maybe) << Messages::get("err_addrepo_zypper");
    }
}

ZypperConfigurator::ZypperConfigurator(const SourceUrl& sourceUrl, SourceManager* sourceManager,
                                       Repository* repository)
    : sourceUrl(sourceUrl), sourceManager(sourceManager), repository(repository) {}

ZypperConfigurator::~ZypperConfigurator() {}

void ZypperConfigurator::checkZypper() {
    if (!fileops::exists(zypperPath))
        throw error(class_system, rep_none, sys_stable, supp_maybe) << Messages::get("err_zypper_not_found");
    const Package* installed = repository->getInstalledPackage(InternedString("zypper"));
    if (installed && *installed->getVersion() < Version(lowestVersion)) {
        std::ostringstream version;
        installed->getVersion()->print(version);
        ConsoleLog(2) << "Info: zypper version is " << version.str() << "\n";
        throw error(class_system, rep_none, sys_stable, supp_maybe)
            << Messages::get("err_zypper_version_unsupported");
    }
    Log(2) << "Notice: seems zypper is ready to use\n";
}

void ZypperConfigurator::reconfigure() { doConfigure(); }

Installer* ZypperConfigurator::createInstaller(checked_pointer<ComponentManager> components) {
    return new InstallZypper(repository.get(), components, this);
}

void ZypperConfigurator::removeRepo(const std::string& id) {
    if (id.empty() || id[0] == '-') return;  // never registered: Repo refuses such ids
    executeCommand(removerepoCommand(id).c_str(), false, false, nullptr);
    const std::string credentials = std::string(credentialsDir) + "/" + credentialsName(id);
    if (::unlink(credentials.c_str()) != 0 && errno != ENOENT)
        Log(1) << "Warning: unable to remove " << credentials << ": " << std::strerror(errno) << "\n";
    if (isRecordableId(id) && !fileops::present(repoFile(id))) recordRepo(id, false);
}

std::string ZypperConfigurator::reposDir = "/etc/zypp/repos.d";

std::string ZypperConfigurator::recordFile() {
    std::string dir = reposDir;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return fileops::dirname(dir) + "/quorvance-installer-repos";
}

bool ZypperConfigurator::removeLeftovers() {
    struct stat st;
    if (::lstat(recordFile().c_str(), &st) != 0) return true;
    try {
        for (const std::string& id : readRepoRecord()) {
            if (fileops::present(repoFile(id)) && fileops::exists(zypperPath)) {
                Log(1) << "The repository " << id << " that an earlier run left registered with zypper is removed.\n";
                removeRepo(id);
            } else {
                recordRepo(id, false);
            }
        }
        return readRepoRecord().empty();
    } catch (const error& e) {
        Log(0) << "Warning: " << e.message() << "\n";
        return false;
    }
}

void ZypperConfigurator::doConfigure() {
    Log(0) << Messages::get("process_configure_zypper_sources") << "\n";
    const std::list<boost::shared_ptr<Source>>& sources = sourceManager->getSources();
    // Signed repositories are checked with the source's key, which rpm's
    // keyring holds for the run; zypper never imports a key itself.
    const bool checked = sourceRepositoriesSigned();
    if (checked && !keysImported) {
        keyring.importSourceKeys();
        keysImported = true;
    }

    std::set<std::string> seen;
    for (const boost::shared_ptr<Source>& source : sources) {
        const SourceTorvi* torvi = dynamic_cast<const SourceTorvi*>(source.get());
        if (!torvi || torvi->kind == 'u') continue;
        const std::string id = torvi->name + "-" + sourceTypeName(static_cast<char>(torvi->kind));
        if (!seen.insert(id).second)
            throw error(class_repository, rep_none, sys_stable, supp_need)
                << "Unable to configure sources to zypper: Used Release and Addons have not uniq IDs.";
        bool known = false;
        for (const boost::shared_ptr<Repo>& repo : repos) known = known || repo->id == id;
        if (known) continue;
        try {
            repos.push_back(
                boost::shared_ptr<Repo>(new Repo(id, checkedRepositories.use(torvi->directoryUrl()), checked)));
        } catch (const run_stop&) {
            // zypper may have registered it before it heard the stop: the
            // restore takes it back all the same.
            dropped.push_back(id);
            throw;
        }
        for (auto it = dropped.begin(); it != dropped.end();)
            it = *it == id ? dropped.erase(it) : it + 1;
    }

    std::vector<boost::shared_ptr<Repo>> kept;
    for (const boost::shared_ptr<Repo>& repo : repos) {
        if (seen.count(repo->id)) {
            kept.push_back(repo);
            continue;
        }
        bool listed = false;
        for (const std::string& id : dropped) listed = listed || id == repo->id;
        if (!listed) dropped.push_back(repo->id);
    }
    repos.swap(kept);
}

std::vector<std::string> ZypperConfigurator::productRepositoryIds() const {
    std::vector<std::string> ids;
    for (const boost::shared_ptr<Repo>& repo : repos) ids.push_back(repo->id);
    return ids;
}

void ZypperConfigurator::doRestore() {
    Log(0) << Messages::get("process_restore_zypper_sources") << "\n";
    // One step that fails leaves the others to run.
    for (const boost::shared_ptr<Repo>& repo : repos) restore_steps::run([&] { removeRepo(repo->id); });
    for (const std::string& id : dropped) restore_steps::run([&] { removeRepo(id); });
    restore_steps::run([&] { keyring.removeImported(); });
    // Each repository the run registered is gone, or named with its remedy.
    std::vector<std::string> ids = dropped;
    for (const boost::shared_ptr<Repo>& repo : repos) ids.push_back(repo->id);
    for (const std::string& id : ids)
        if (fileops::present(repoFile(id)))
            restore_steps::left("The repository " + id + " that this run registered with zypper",
                                removerepoCommand(id));
    keysImported = false;
    checkedRepositories.clear();
}

Package* ZypperConfigurator::queryPackage(const std::string& name) {
    if (name.empty() || name[0] == '-') {
        Log(2) << "Package " << name << " is not found in zypper repos\n";
        return nullptr;
    }
    package_locks::wait_while_busy();
    try {
        const std::vector<std::string> lines =
            getCommandOutput("env LANG=C LC_ALL=C zypper --non-interactive info " + shell_quote(name) + " 2>/dev/null",
                             std::string());
        Regexp field("^([[:alpha:]]+) *: (.+)$", true);
        std::string version;
        for (const std::string& line : lines) {
            Log(3) << "Zypper output: " << line << "\n";
            if (field.matchSub(line) && field.getMatch(1) == "Version") version = field.getMatch(2);
        }
        if (version.empty()) {
            Log(2) << "Package " << name << " is not found in zypper repos\n";
            return nullptr;
        }
        std::unique_ptr<Package> package(new RPMPackage(name, version));
        package->setFileName("package_from_zypper_info");
        package->setType('u');
        answers.push_back(std::move(package));
        return answers.back().get();
    } catch (const error& e) {
        Log(2) << "Error: " << e.message() << "\n";
        return nullptr;
    }
}
