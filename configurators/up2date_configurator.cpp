/*
 * Prepares up2date for one run and takes the preparation back afterwards. doConfigure brings the
 * source's key into rpm's keyring when its repositories are signed, runs the generated Python
 * script and then, for signed repositories only, appends the package directories to the sources
 * file. The backup on disk is the state that links the methods: while it exists, the sources file
 * counts as changed, and restoreSources puts the original back. It therefore has to run before
 * each new configuration, as the constructor and reconfigure do.
 */
#include "configurators/up2date_configurator.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>
#include <vector>

#include "catalogue/source_manager.h"
#include "catalogue/source_torvi.h"
#include "common/error.h"
#include "common/log.h"
#include "configurators/restore_steps.h"
#include "configurators/rpm_keyring.h"
#include "configurators/source_type_name.h"
#include "installers/install_up2date.h"
#include "messages/messages.h"
#include "system/digest.h"
#include "system/execute.h"
#include "system/fileops.h"
#include "system/opsys.h"
#include "system/options.h"
#include "system/private_dir.h"
#include "system/utils.h"
#include "system/secrets.h"

const char* const Up2dateConfigurator::sourcesFile = "/etc/sysconfig/rhn/sources";
const char* const Up2dateConfigurator::sourcesBackup = "/etc/sysconfig/rhn/sources.vcback";
const char* const Up2dateConfigurator::up2dateConfig = "/etc/sysconfig/rhn/up2date";

// Valid for the Python 2 of the systems up2date runs on and for Python 3.
const char* const Up2dateConfigurator::configureScript =
    "#!/usr/bin/python -u\n"
    "import sys\n"
    "sys.path.insert(0, \"/usr/share/rhn/\")\n"
    "from up2date_client.config import NetworkConfig\n"
    "\n"
    "try:\n"
    "    string_types = basestring\n"
    "except NameError:\n"
    "    string_types = str\n"
    "\n"
    "SKIP = \"dummy-selinux-*\"\n"
    "\n"
    "cfg = NetworkConfig()\n"
    "cfg.load(\"/etc/sysconfig/rhn/up2date\")\n"
    "\n"
    "if cfg[\"noReplaceConfig\"] == 1:\n"
    "    sys.stdout.write(\"Notice: turn 'noReplaceConfig' option off\\n\")\n"
    "    cfg[\"noReplaceConfig\"] = 0\n"
    "\n"
    "skip = cfg[\"pkgSkipList\"]\n"
    "if skip is None:\n"
    "    skip = []\n"
    "if \"skip-dummy-selinux\" in sys.argv[1:]:\n"
    "    if isinstance(skip, string_types):\n"
    "        if skip:\n"
    "            skip = [skip]\n"
    "        else:\n"
    "            skip = []\n"
    "    if SKIP not in skip:\n"
    "        skip.append(SKIP)\n"
    "    cfg[\"pkgSkipList\"] = skip\n"
    "else:\n"
    "    if isinstance(skip, string_types):\n"
    "        if skip == SKIP:\n"
    "            cfg[\"pkgSkipList\"] = []\n"
    "    elif SKIP in skip:\n"
    "        skip.remove(SKIP)\n"
    "        cfg[\"pkgSkipList\"] = skip\n"
    "\n"
    "if \"debug\" in sys.argv[1:]:\n"
    "    cfg[\"debug\"] = 2\n"
    "\n"
    "cfg.save()\n";

namespace {

const char* const scriptName = "velocamp_up2date_configure.py";

// The caller passes errno's value as `code` at the point of failure, so later library calls cannot
// change what the message reports.
error writeError(const char* key, const std::string& path, int code) {
    return error(class_system, rep_none, sys_stable, supp_maybe)
           << (message_format(key) % path % std::strerror(code));
}

bool hasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

}  // namespace

Up2dateConfigurator::Up2dateConfigurator(const SourceUrl& sourceUrl, SourceManager* sourceManager,
                                         Repository* repository)
    : sourceUrl(sourceUrl), sourceManager(sourceManager), repository(repository) {
    // Must come before the first doConfigure, which would otherwise replace the good backup with a
    // file that still holds the interrupted run's lines.
    restoreSources();
}

Up2dateConfigurator::~Up2dateConfigurator() {}

// Without the restore, doConfigure would save the already extended sources file as the backup, and
// the product's lines would survive the final restore. The keys stay imported between the two
// calls.
void Up2dateConfigurator::reconfigure() {
    restoreSources();
    doConfigure();
}

Installer* Up2dateConfigurator::createInstaller(checked_pointer<ComponentManager> components) {
    return new InstallUp2date(repository, components, this);
}

void Up2dateConfigurator::doRestore() {
    // Each step runs whatever the others did.
    restore_steps::run([&] { restoreSources(); });
    restore_steps::run([&] { keyring.removeImported(); });
    // Lets a later doConfigure import the keys again, now that this run's keys have been taken
    // out.
    keysImported = false;
    checkedRepositories.clear();
}

void Up2dateConfigurator::restoreSources() {
    // No backup means there is nothing to undo, so a repeated call does nothing.
    if (!fileops::exists(sourcesBackup)) return;
    // The rename uses up the backup, which ends the changed state. A run killed between these two
    // steps still leaves the backup, so the next start finds it.
    fileops::remove(sourcesFile);
    fileops::rename(sourcesBackup, sourcesFile);
}

// For example, false, "app-1" and 'b' give "yum app-1-dist-rpms " followed by the URL.
std::string Up2dateConfigurator::sourceLine(bool local, const std::string& releaseId, char kind,
                                            const std::string& url) {
    return std::string(local ? "dir" : "yum") + " " + releaseId + "-" + sourceTypeName(kind) + "-rpms " + url;
}

void Up2dateConfigurator::runConfigureScript() {
    // In a directory of the installer's own in its private base, removed
    // with the script when the run of it is over; python reads the file
    // this process wrote, whatever becomes of the directory's name.
    fileops::PrivateDir place(fileops::temp_base() + "/qv-up2date-XXXXXX", "up2date's configuration script");
    place.write(scriptName, configureScript);
    std::string command = "python " + shell_quote(place.handOn(scriptName));
    // The script acts on the missing word too: without it, "dummy-selinux-*" is taken out of
    // pkgSkipList again.
    if (Opsys()->environment != "qz") command += " skip-dummy-selinux";
    if (Options::instance().debug) command += " debug";
    executeCommand(command.c_str(), true, true, nullptr);
}

void Up2dateConfigurator::doConfigure() {
    try {
        // up2date checks the packages of signed repositories against rpm's
        // keyring, which holds the source's key for the run.
        if (sourceRepositoriesSigned() && !keysImported) {
            keyring.importSourceKeys();
            // Set only after the import succeeded, so a failed one is tried again by the next
            // call.
            keysImported = true;
        }
        runConfigureScript();
        // The product's packages of a source trusted otherwise are installed
        // from their files, not through up2date (see InstallUp2date):
        // up2date's sources keep the machine's channels alone.
        if (!sourceRepositoriesSigned()) return;
        if (fileops::exists(sourcesFile)) {
            fileops::remove(sourcesBackup);
            // The copy has to be made before anything is appended, as restoreSources takes it for
            // the untouched original.
            fileops::copy_file(sourcesFile, sourcesBackup);
        }
        const bool local = sourceUrl.isLocal();
        std::vector<std::string> lines;
        for (const boost::shared_ptr<Source>& source : sourceManager->getSources()) {
            const SourceTorvi* torvi = dynamic_cast<const SourceTorvi*>(source.get());
            if (!torvi || torvi->kind == 'u') continue;
            // An rpm-md repository on the loopback reader of checked files.
            const std::string url = checkedRepositories.use(torvi->directoryUrl());
            const bool served = checkedRepositories.isServed(url);
            // A served directory is reached over the loopback reader, so even a local source gets
            // "yum" then; "dir" is left for a local one that is not served.
            const std::string line = sourceLine(local && !served, torvi->name, static_cast<char>(torvi->kind), url);
            // One source is one line of the file, never more.
            if (hasLineBreak(line))
                throw error(class_repository, rep_none, sys_stable, supp_need)
                    << "The package source line '" << line << "' holds a line break.";
            // The lines are only collected here. The file is opened after all of them passed the
            // check above, so a bad source leaves it unchanged.
            if (!file_has_line(sourcesFile, line.c_str())) lines.push_back(line);
        }
        if (lines.empty()) return;
        std::ofstream out(sourcesFile, std::ios::app | std::ios::binary);
        if (!out) throw writeError("err_filewrite1", sourcesFile, errno);
        // The leading line break keeps the comment off the file's last line when that one has no
        // line end.
        out << "\n"
            << "## This is temporary appended by Velocamp for \n"
            << "## specify source of product's packages for up2date.\n";
        for (const std::string& line : lines) {
            // Only the log masks the login; the file needs the full URL.
            Log(1) << "add line '" << secrets::mask_url_credentials(line) << "' to up2date's sources\n";
            out << line << "\n";
        }
        // Buffered text may reach the disk only now, so the stream is tested after the close. EIO
        // stands in when errno names no cause.
        out.flush();
        out.close();
        if (out.fail()) throw writeError("err_filewrite2", sourcesFile, errno ? errno : EIO);
    } catch (error& e) {
        e.push_back() << Messages::get("err_up2date_configure_failed");
        throw;
    }
}
