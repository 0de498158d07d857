/*
 * Gets yum ready to install the product's packages and cleans up after the run. checkYum settles
 * whether the installed yum will do and updates it if needed; doConfigure then turns the source
 * manager's package sources into sections of one repository file, writes the helper script beside
 * it in the process and clears stale metadata. The sections are disabled, so they take effect only
 * for commands that enable them by id, and repoIds hands those ids to the yum back-end. Keys,
 * checked repositories and the list of cleaned ones are kept between calls, so reconfigure repeats
 * only what changed; doRestore removes the keys and the repository file.
 */
#include "configurators/yum_configurator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>

#include <boost/filesystem.hpp>

#include "catalogue/build_manager.h"
#include "catalogue/source_manager.h"
#include "catalogue/source_torvi.h"
#include "common/log.h"
#include "common/stop.h"
#include "components/component_manager.h"
#include "components/param_manager.h"
#include "configurators/restore_steps.h"
#include "configurators/rpm_keyring.h"
#include "configurators/source_type_name.h"
#include "configurators/yum_install_script.h"
#include "installers/build_loader.h"
#include "installers/install_rpm.h"
#include "installers/install_yum.h"
#include "installers/micro_update_manager.h"
#include "messages/messages.h"
#include "packages/package.h"
#include "packages/repository.h"
#include "packages/version.h"
#include "sources/file_fetcher.h"
#include "sources/source_sys_rpm.h"
#include "system/error_report.h"
#include "system/execute.h"
#include "system/fileops.h"
#include "system/secrets.h"
#include "system/opsys.h"
#include "system/options.h"
#include "system/regex.h"
#include "system/tool_wait.h"
#include "system/utils.h"

const char* const YumConfigurator::repository_file = "/etc/yum.repos.d/velocamp-sources.repo";
const char* const YumConfigurator::priorities_marker = "/etc/yum/pluginconf.d/priorities.conf";
const char* const YumConfigurator::yum_program = "/usr/bin/yum";

namespace {

// The lowest yum accepted on CentOS 5 when no build names a minimum of its own.
const char* const minimal_centos5_yum = "3.2.22";

error file_error(const char* key, const std::string& path, int err) {
    return error(class_system, rep_none, sys_stable, supp_maybe)
           << (boost::format(Messages::get(key)) % path % std::strerror(err));
}

// Makes `text` the whole content of `path`, with the mode: written into a
// temporary file beside it that replaces it once complete, so the file is
// never seen half-written and an old one stays as it was on failure.
void write_whole_file(const std::string& path, const std::string& text, mode_t mode) {
    // The temporary file lies in the same directory because rename replaces a file in one step
    // only within one file system. mkostemp overwrites the X's in place, so the string must be
    // writable.
    std::string name = path + ".XXXXXX";
    // mkostemp creates the file with mode 0600, so a password in the text is not readable by
    // others before fchmod sets the final mode. O_CLOEXEC keeps the descriptor out of started
    // commands.
    const int fd = ::mkostemp(&name[0], O_CLOEXEC);
    if (fd < 0) throw file_error("err_filewrite1", path, errno);
    const char* data = text.data();
    std::size_t left = text.size();
    int err = 0;
    while (left > 0 && err == 0) {
        // write may take only part of the text, so the loop moves on by what was taken. An
        // interrupted call is repeated, and a result of 0 counts as EIO so that the loop cannot
        // spin.
        const ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : EIO;
        } else {
            data += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    // Mode and data are settled before the rename, so the final name never shows a file with the
    // wrong permissions or, after a crash, without its content. Each step is skipped once an error
    // is held.
    if (err == 0 && ::fchmod(fd, mode) != 0) err = errno;
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    // Closes the descriptor in every case, but keeps the first error when there already is one.
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(name.c_str(), path.c_str()) != 0) err = errno;
    // The cause is held in `err`, since unlink may change errno before the message is made.
    if (err != 0) {
        ::unlink(name.c_str());
        throw file_error("err_filewrite2", path, err);
    }
}

// Ids and URLs go into the repository file as one line each.
void require_single_line(const std::string& text) {
    // A line break would let the rest of the value be read as another setting or section.
    if (text.find_first_of("\r\n") != std::string::npos)
        throw error(class_repository, rep_none, sys_stable, supp_maybe)
               << "A package source cannot be written to the yum repository file " << YumConfigurator::repository_file
               << ": its name or address holds a line break.";
}

// Runs a helper command of the configuration; its exit status does not
// matter, and a command that cannot be run is logged and passed over.
void run_quietly(const std::string& command) {
    std::istringstream input{std::string()};
    std::ostringstream output;
    try {
        PipedCommand run(command, &input, &output, &output);
        run.run(true);
    } catch (const run_stop&) {
        // Has to be passed on by name, as the catch-all below would swallow the stop and the
        // configuration would carry on.
        throw;
    } catch (...) {
        Log(1) << "doConfigureSystem" << ": " << command << "\n" << output.str() << "\n";
    }
}

} // namespace

YumConfigurator::YumConfigurator(const SourceUrl& sourceUrl, SourceManager* sourceManager, Repository* repository)
    : sourceUrl(sourceUrl), sourceManager(sourceManager), repository(repository) {}

YumConfigurator::~YumConfigurator() {}

void YumConfigurator::checkYum() {
    // A minimum demanded by a build must already be in the source manager when this runs;
    // otherwise only the general check is made.
    if (!sourceManager->yumMinimalVersion.empty())
        checkYumVersion();
    else
        checkYumInstalled();
    Log(2) << "Notice: seems yum is ready to use\n.";
}

void YumConfigurator::checkYumInstalled() {
    if (!fileops::exists(yum_program))
        throw error(class_system, rep_none, sys_stable, supp_maybe) << Messages::get("err_yum_not_found");

    Opsys os;
    if (os->vendor != "CentOS" || os->version.empty()) return;
    const Version version(os->version);
    // Lets through 5.0 up to but not including 6.0: 5.5 goes on to the version check, 6.0 returns
    // here.
    if (version < Version("5.0") || !(version < Version("6.0"))) return;

    const Package* yum = repository->getInstalledPackage("yum");
    // A yum program that belongs to no known package is accepted as it is.
    if (!yum || !(*yum->getVersion() < Version(minimal_centos5_yum))) return;

    selfUpdateYum();
    // The record above was fetched before the update, so the version is asked for anew. This
    // answer, not the update command's exit status, decides; an empty one counts as too old.
    const std::string now = repository->getPkgVersionFromSystemDirectly("yum");
    if (now.empty() || Version(now) < Version(minimal_centos5_yum)) {
        ConsoleLog(2) << "Yum version " << now << " not supported" << "\n";
        throw error(class_system, rep_none, sys_stable, supp_maybe) << Messages::get("err_yum_version_unsupported");
    }
}

void YumConfigurator::checkYumVersion() {
    const Package* yum = repository->getInstalledPackage("yum");
    // An equal version is enough: with 3.2.22 demanded, 3.2.22 passes. A yum that is not installed
    // as a package leads to the upgrade like one that is too old.
    if (yum && !(*yum->getVersion() < Version(sourceManager->yumMinimalVersion))) {
        Log(3) << "DEBUG: yum version is satisfied to minimal required.\n";
        return;
    }
    Log(3) << "DEBUG: need install/upgrade yum.\n";
    upgradeYum();
}

// Works with the repositories the machine already has. A failure is only a warning here, because
// the caller checks the resulting version itself.
void YumConfigurator::selfUpdateYum() {
    Log(0) << Messages::get("process_update_yum") << "\n";
    package_locks::wait_while_busy();
    if (executeCommand("yum -y install yum", false, false, nullptr) != 0)
        ConsoleLog(2) << "Warning: Attemt to update Yum utility failed.\n";
}

// Runs a small installation of its own with separate managers, so that its releases and components
// do not mix with those of the main run. The catalogue gives the release, the loader fills the
// managers from its builds, and the packages are then resolved, checked and installed.
void YumConfigurator::upgradeYum() {
    Log(0) << Messages::get("process_update_yum") << "\n";

    // Declared in the reverse order of their deletion; every object of the
    // nested run goes when this call ends, also on an error.
    std::unique_ptr<Repository> nestedRepository;
    std::unique_ptr<FileFetcher> fetcher;
    std::unique_ptr<BuildManager> builds;
    std::unique_ptr<ComponentManager> components;
    std::unique_ptr<SourceManager> sources;
    // Made while the run's own settings manager lives, it is a nested one:
    // it neither saves nor touches the operator's settings file.
    std::unique_ptr<ParamManager> settings;
    std::unique_ptr<BuildLoader::guards_t> guards;
    std::unique_ptr<Installer> installer;
    std::unique_ptr<MicroUpdateManager> microUpdates;
    std::unique_ptr<SourceSysRPM> systemSource;

    nestedRepository.reset(new Repository());
    systemSource.reset(new SourceSysRPM(nestedRepository.get()));

    // The address names the catalogue file itself: its directory becomes the fetcher's base, and
    // its file name is what the build manager opens.
    const SourceUrl catalogue(sourceManager->yumSource);
    fetcher.reset(new FileFetcher(SourceUrl(catalogue.getDirectory()), Options::instance().target));
    builds.reset(new BuildManager(fetcher.get(), catalogue.getFileName()));
    builds->calculateReleasesStatus(nestedRepository.get());
    builds->removeNotActualReleases();
    // Chosen after the removal above, so the latest release is picked from those that remain.
    builds->selectRelease("yum", builds->getLatestReleaseId("yum"));

    components.reset(new ComponentManager());
    sources.reset(new SourceManager(nestedRepository.get()));
    settings.reset(new ParamManager());
    microUpdates.reset(new MicroUpdateManager(fetcher.get(), components.get()));
    guards.reset(new BuildLoader::guards_t());
    {
        BuildLoader loader(nestedRepository.get(), components.get(), fetcher.get(), sources.get(), settings.get(),
                           microUpdates.get(), guards.get());
        builds->accept(loader);
        loader.commit();
    }

    showProgressStep("checking_comps_status", Messages::get("checking_comps_status"));
    {
        ComponentManager::CheckInstalled check(nestedRepository.get(), nullptr);
        components->accept(check);
    }
    ComponentManager::setAllChecked(components->nodes().begin(), components->nodes().end(), true, "");

    // Installs through rpm, as a usable yum is the very thing that is lacking, and without a
    // configurator, which is the null argument.
    installer.reset(new InstallRPM(nestedRepository.get(), components.get(), nullptr));
    installer->resolveAll();
    installer->checkPackageSet(Options::instance().holdPackages);
    installer->install(false);

    Log(0) << "Yum was successfully installed/upgraded.\n";
    // The main run's view of the system dates from before the nested installation and has to be
    // read again.
    sourceManager->reloadSystemSource();
}

// The helper script gives the product's repositories a priority one below the lowest it finds, and
// yum heeds priorities only with this plugin. If the lowest is 10, they get 9 and win over the
// machine's own. The plugin's settings file serves as the sign that it is there.
void YumConfigurator::installPrioritiesPlugin() {
    if (fileops::exists(priorities_marker)) {
        Log(3) << "Yum priorities plugin is already installed" << "\n";
        return;
    }
    package_locks::wait_while_busy();
    std::istringstream input{std::string()};
    std::ostringstream output;
    PipedCommand run("yum -y install yum-priorities", &input, &output, &output);
    run.run(true);
}

void YumConfigurator::doConfigure() {
    installPrioritiesPlugin();
    // Emptied first and filled only once the file is written, so after a failure no ids are
    // offered from a run that did not finish.
    repoIds.clear();

    // The whole text is put together in memory, so a source that is refused leaves the existing
    // repository file untouched.
    std::string text =
        "\n"
        "## This is temporary appended by Quorvance from Kestro for \n"
        "## specify source of product's packages for yum.\n";
    std::set<std::string> ids;
    std::map<std::string, std::string> urls;
    bool holdsLogin = false;
    bool servesChecked = false;
    // Signed repositories are checked by yum with the source's key, which
    // rpm's keyring holds for the run.
    const bool checked = sourceRepositoriesSigned();
    std::string keys;
    if (checked) {
        if (!keysImported) {
            keyring.importSourceKeys();
            keysImported = true;
        }
        keys = RpmKeyring::keyUrls();
        require_single_line(keys);
    }
    for (const boost::shared_ptr<Source>& source : sourceManager->getSources()) {
        const SourceTorvi* torvi = dynamic_cast<const SourceTorvi*>(source.get());
        if (!torvi || torvi->kind == 'u') continue;
        const std::string kindName = sourceTypeName(static_cast<char>(torvi->kind));
        // For example, the name "app-1" with kind 't' gives "app-1-thirdparty".
        const std::string id = torvi->name + "-" + kindName;
        // Section ids must be unique in the file, so the first source with an id wins and later
        // ones are dropped.
        if (ids.count(id)) continue;
        std::string url = checkedRepositories.use(torvi->directoryUrl());
        servesChecked = servesChecked || checkedRepositories.isServed(url);
        if (!url.empty() && url[0] == '/') url = "file://" + url;
        // The login of the URL goes to yum's own fields, and the file is
        // then readable by root only.
        const secrets::UrlCredentials login = secrets::split_url_credentials(url);
        if (login.present()) url = login.bare;
        require_single_line(id);
        require_single_line(url);
        text += "[" + id + "]\n";
        text += "name=Quorvance product " + torvi->name + " " + kindName + "\n";
        text += "baseurl=" + url + "\n";
        if (login.present()) {
            require_single_line(login.user);
            require_single_line(login.password);
            text += "username=" + login.user + "\n";
            text += "password=" + login.password + "\n";
            holdsLogin = true;
        }
        // Keeps ordinary yum runs on the machine away from these repositories; the clean command
        // below and the helper script enable them by id.
        text += "enabled=0\n";
        if (checked) {
            // gpgcheck covers the packages and repo_gpgcheck the repository's metadata, so both
            // are needed for a full check.
            text += "gpgcheck=1\n";
            text += "repo_gpgcheck=1\n";
            text += "gpgkey=" + keys + "\n";
        } else {
            // Written out because a section without it takes the value from yum's main settings,
            // where checking may be on and would refuse unsigned packages.
            text += "gpgcheck=0\n";
        }
        text += "\n";
        ids.insert(id);
        urls[id] = url;
    }
    // A login or the checked reader's address (its random port and
    // prefix) is for root alone.
    write_whole_file(repository_file, text, holdsLogin || servesChecked ? 0600 : 0644);
    repoIds = ids;

    const std::string dir = fileops::dirname(yum_install_path);
    // Needed before the write, as the temporary file is created in this same directory.
    if (!fileops::is_directory(dir)) boost::filesystem::create_directories(dir);
    write_whole_file(yum_install_path, yum_install_script, 0700);

    // Gives the script the SELinux type of rpm's own programs. Where SELinux is not in use the
    // command may fail, which run_quietly passes over.
    run_quietly(std::string("chcon system_u:object_r:rpm_exec_t:s0 ") + yum_install_path);
    // The machine's own repositories keep yum's metadata: only the product's
    // repositories new to this run (or at a new address) are cleaned, once.
    std::string clean;
    // insert reports whether the pair is new: the same id and address on a reconfigure add
    // nothing, a changed address is cleaned again. Neither part can hold a line break, as both
    // were checked above, so the joined key is unambiguous.
    for (const auto& repo : urls)
        if (cleanedRepos.insert(repo.first + "\n" + repo.second).second)
            clean += " --enablerepo=" + shell_quote(repo.first);
    // Disabling everything first limits the cleaning to the repositories named after it. The
    // quotes keep the shell from expanding the star.
    if (!clean.empty()) run_quietly("yum --disablerepo='*'" + clean + " clean all");
}

void YumConfigurator::reconfigure() { doConfigure(); }

Installer* YumConfigurator::createInstaller(checked_pointer<ComponentManager> components) {
    return new InstallYum(repository.operator->(), components, this);
}

Package* YumConfigurator::queryPackage(const std::string& name) {
    try {
        // The C locale keeps the field names in English, which the comparisons below depend on.
        const std::vector<std::string> lines =
            getCommandOutput("env LANG=C LC_ALL=C yum info " + shell_quote(name) + " 2>/dev/null", "");
        // "Version    : 3.2" gives "Version" and "3.2". Names with a blank in them and
        // continuation lines without a name do not match.
        Regexp field("^([[:alpha:]]+) *: (.+)$", true);
        std::string version, release;
        bool haveVersion = false, haveRelease = false;
        for (const std::string& line : lines) {
            if (!field.matchSub(line)) continue;
            const std::string key = field.getMatch(1);
            if (key == "Version") {
                version = field.getMatch(2);
                haveVersion = true;
            } else if (key == "Release") {
                release = field.getMatch(2);
                haveRelease = true;
            }
        }
        if (!haveVersion) {
            Log(2) << "Package " << name << " is not found in yum repos" << "\n";
            return nullptr;
        }
        // Version "1.2" and release "3" become "1.2-3"; without a release the version stands
        // alone.
        std::unique_ptr<Package> package(new RPMPackage(name, haveRelease ? version + "-" + release : version));
        package->setFileName("package_from_yum_info");
        package->setType('u');
        // The vector owns the record, and the pointer given out stays valid when the vector grows,
        // since only the owning pointers move. Records pile up until the configurator is
        // destroyed.
        answers.push_back(std::move(package));
        return answers.back().get();
    } catch (const error& e) {
        Log(2) << "Error: " << e.message() << "\n";
        // To the caller a failed query looks the same as a package that was not found; only the
        // log tells them apart.
        return nullptr;
    }
}

void YumConfigurator::doRestore() {
    // Each step runs whatever the others did.
    restore_steps::run([&] { keyring.removeImported(); });
    // Lets a later doConfigure import the keys again.
    keysImported = false;
    checkedRepositories.clear();
    restore_steps::run([&] {
        try {
            fileops::remove(repository_file);
        } catch (const boost::filesystem::filesystem_error& e) {
            // Turns the file system library's exception into the program's own error, with the
            // path and the cause in the message.
            throw error(class_system, rep_none, sys_stable, supp_maybe)
                << (boost::format(Messages::get("err_rmfile2")) % repository_file % e.code().message());
        }
    });
    // The repository file the run wrote is gone, or named with its remedy.
    if (fileops::present(repository_file))
        restore_steps::left(std::string("The repository file ") + repository_file + " that this run wrote for yum",
                            "rm -f " + shell_quote(repository_file));
}
