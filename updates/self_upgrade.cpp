/*
 * Decides whether another build of the program should run in place of this one, and starts it. A
 * catalogue element fills the required_ strings, which are shared by the whole process, and raises
 * NeedSelfUpgrade when this build is too old. Separately, switchToCachedBinary puts a binary found
 * in the cache through a chain of checks and hands over to restart if it is newer. Both it and
 * restart build the path from getCacheDir and getBinaryName, so the file that was checked and the
 * file that is executed have the same name.
 */
#include "updates/self_upgrade.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <vector>

#include "system/saved_args.h"
#include "common/error.h"
#include "common/log.h"
#include "common/stop.h"
#include "messages/messages.h"
#include "packages/version.h"
#include "system/digest.h"
#include "system/execute.h"
#include "system/fileops.h"
#include "system/lock.h"
#include "system/options.h"
#include "system/opsys.h"
#include "system/utils.h"
#include "updates/self_upgrade_detail.h"

namespace SelfUpgrade {

const char* own_version = "3.10.0";

std::string required_version;
std::string required_binary_directory;
std::string required_binary_name;
std::string required_md5;

namespace detail {

// Shortens the system version to the part that the binary name carries. CentOS "5.8" on x86_64
// becomes quorvance_installer_CentOS_5_x86_64, and Ubuntu "12.04.3" becomes 12.04. Other vendors,
// and systems whose name is not Linux, keep the full version text.
std::string binaryNameOf(const std::string& name, const std::string& vendor, const std::string& version,
                         const std::string& arch) {
    std::string a = arch;
    if (a == "i486" || a == "i586" || a == "i686") a = "i386";

    std::string v = version;
    if (name == "Linux") {
        // Every '.' splits, so empty pieces count.
        std::vector<std::string> pieces(1);
        for (char c : version) {
            if (c == '.')
                pieces.emplace_back();
            else
                pieces.back() += c;
        }
        // The minimum piece counts ensure that keep never exceeds what is there: Debian "6.0" has
        // two pieces and stays as it is, and only "6.0.7" loses its last one.
        size_t keep = pieces.size();
        if ((vendor == "Debian" || vendor == "Ubuntu") && pieces.size() >= 3)
            keep = 2;
        else if ((vendor == "RedHat" || vendor == "CentOS" || vendor == "CloudLinux") && pieces.size() >= 2)
            keep = 1;
        if (keep != pieces.size()) {
            v = pieces[0];
            for (size_t i = 1; i < keep; ++i) v += "." + pieces[i];
        }
    }
    return "quorvance_installer_" + vendor + "_" + v + "_" + a;
}

// Returns the reason for an objection, so callers read an empty text as acceptance.
std::string untrusted(const std::string& path, bool directory) {
    return fileops::unsafe_for_root(path, directory);
}

// A trailing slash would make lstat follow a symbolic link and describe its target instead of the
// link. A path of slashes alone shrinks to "/" and never to nothing.
std::string without_trailing_slash(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

} // namespace detail

std::string getCacheDir() {
    std::string path = detail::cache_directory;
    if (!fileops::exists(path)) {
        // Only the owner may reach the binaries kept here.
        const mode_t previous = ::umask(077);
        // The umask belongs to the whole process, so it is put back on the failing path too;
        // otherwise files created later would lose their group and other permissions.
        try {
            fileops::create_directory(path);
        } catch (...) {
            ::umask(previous);
            throw;
        }
        ::umask(previous);
    }
    add_trailing(path, '/');
    return path;
}

// This runs the file it is asked about, so a caller must finish its checks on the file first.
std::string getBinaryVersion(const std::string& path) {
    try {
        const std::string version = getCommandOutputLine(shell_quote(path), "--print-version-of-this-binary");
        Log(3) << "DEBUG: SelfUpgrade: version is " << version << std::endl;
        return version;
    } catch (const run_stop&) {
        // A stop of the run has to get past the catch-all below, which would turn it into an empty
        // version.
        throw;
    } catch (...) {
        Log(3) << "Warning: unable to get version from VC executable " << path << std::endl;
        return std::string();
    }
}

std::string readMd5sum(const std::string& path) {
    std::ifstream in(path.c_str());
    std::string word;
    // Reading just the first word accepts a bare sum as well as a line with the file name after
    // it. A file of nothing but white space fails like a missing one.
    if (!in || !(in >> word))
        throw error(class_repository, rep_none, sys_stable, supp_need) << Messages::get("err_self_upgrade_no_md5sum");
    return word;
}

std::string getBinaryName() {
    Opsys os;
    return detail::binaryNameOf(os->name, os->vendor, os->version, os->arch);
}

void check_required_VC_version(const tinybind::Element& root) {
    Log(3) << "DEBUG: SelfUpgrade::check_required_VC_version entry\n";
    try {
        TiXmlElement* element = root.get() ? root->FirstChildElement("required_velocamp") : nullptr;
        if (!element && root.get()) element = root->FirstChildElement("required_installer");
        // Without either element the strings keep what an earlier catalogue file stated.
        if (!element) return;

        required_version = tinybind::getAttribute(element, "version");
        if (required_version.empty()) return;

        const std::string directory = tinybind::getAttribute(element, "binary_directory");
        required_binary_directory = directory.empty() ? std::string("Quorvance_Installer") : directory;
        const std::string name = tinybind::getAttribute(element, "binary_name");
        required_binary_name = name.empty() ? getBinaryName() : name;
        required_md5 = tinybind::getAttribute(element, "md5");

        // The strings are filled before the comparison, so whoever catches NeedSelfUpgrade can
        // already read them. An installer equal to or newer than the requirement passes without a
        // message.
        const Version own(own_version);
        const Version required(required_version);
        if (own < required) {
            // NeedSelfUpgrade is not derived from error, so the handler below does not touch it
            // and it reaches the caller without the failure line.
            if (Options::instance().allowSelfUpgrade) throw NeedSelfUpgrade();
            Log(1) << "Current velocamp version '" << own_version << "', required = '" << required_version
                   << "', but won't upgrade self due --disable-self-upgrade" << std::endl;
        }
    } catch (error& e) {
        e.push_back() << Messages::get("err_self_upgrade_failed");
        throw;
    }
    Log(3) << "DEBUG: SelfUpgrade::check_required_VC_version out\n";
}

} // namespace SelfUpgrade

namespace SelfUpgrade {

// Returning means that this process carries on as it is. The order of the steps matters:
// ownership, check sum and source are examined before getBinaryVersion, the first step that
// executes the cached file.
void switchToCachedBinary() {
    const Version own(own_version);
    Log(3) << "DEBUG: SelfUpgrade: current version VC is " << own << std::endl;

    const std::string cache = getCacheDir();
    const std::string cache_path = detail::without_trailing_slash(cache);
    struct stat st;
    if (::lstat(cache_path.c_str(), &st) != 0) {
        Log(3) << "DEBUG: SelfUpgrade: unable to get status of cache directory.\n";
        return;
    }
    // What runs from here runs as root: the directory must be a real one
    // that nobody but root can change.
    const std::string unsafe_dir = detail::untrusted(cache_path, true);
    if (!unsafe_dir.empty()) {
        Log(2) << "DEBUG: SelfUpgrade: cache directory is unsecure, avoid to using it.\n";
        Log(3) << "DEBUG: SelfUpgrade: " << cache_path << ": " << unsafe_dir << std::endl;
        return;
    }

    const std::string path = cache + getBinaryName();
    // restart puts this same path into the first argument, so the new process recognises itself
    // here and does not start itself again in a loop.
    if (saved_argv && saved_argc > 0 && saved_argv[0] && path == saved_argv[0]) {
        Log(3) << "DEBUG: SelfUpgrade: already runing from cache." << std::endl;
        return;
    }
    Log(3) << "DEBUG: SelfUpgrade: search cached VC binary in " << path << std::endl;
    if (!fileops::exists(path)) {
        Log(3) << "DEBUG: SelfUpgrade: not exists, return " << std::endl;
        return;
    }
    Log(3) << "DEBUG: SelfUpgrade: exists, checking md5sum for it" << std::endl;
    const std::string unsafe_file = detail::untrusted(path, false);
    if (!unsafe_file.empty()) {
        Log(2) << "DEBUG: SelfUpgrade: cached binary is unsecure, avoid to using it.\n";
        Log(3) << "DEBUG: SelfUpgrade: " << path << ": " << unsafe_file << std::endl;
        return;
    }
    const std::string check_file = path + ".md5sum";
    if (!fileops::exists(check_file)) {
        Log(3) << "DEBUG: SelfUpgrade: md5sum file is not exists, return " << std::endl;
        return;
    }
    std::string expected;
    try {
        expected = readMd5sum(check_file);
    } catch (const error& e) {
        // A check file without a sum only keeps the cached binary unused;
        // the program goes on as it is.
        Log(1) << "Warning: SelfUpgrade: " << check_file << ": " << e.message();
        return;
    }
    const std::string sum = md5_file_string(path);
    // A failed digest gives an empty sum, which counts as a mismatch. The comparison is by exact
    // text.
    if (sum.empty() || sum != expected) {
        Log(2) << "SelfUpgrade: md5 missmatch, do not execute this file.\n";
        return;
    }
    // A binary from a source that was not authenticated runs only in a run
    // that accepts such sources.
    std::string trust;
    {
        std::ifstream record((path + detail::trust_suffix).c_str());
        std::getline(record, trust);
    }
    if (trust != detail::trust_authenticated && !Options::instance().allowUnauthenticated) {
        Log(1) << "Warning: the installer binary cached in " << path
               << " did not come from an authenticated update source, so it is not started. Give "
                  "--allow-unauthenticated to start it, or remove it."
               << std::endl;
        return;
    }
    const std::string version = getBinaryVersion(path);
    Log(3) << "DEBUG: SelfUpgrade: version VC in cache is " << version << std::endl;
    if (version.empty()) return;

    try {
        // The comparison is strict: with 3.10.0 running, a cached 3.10.0 is removed rather than
        // started. A version text that cannot be parsed throws into the catch-all below, and the
        // cached file stays.
        if (Version(version) > own) {
            Log(3) << "DEBUG: SelfUpgrade: in cache is more recent, switch to it" << std::endl;
            if (saved_argv && saved_argc > 0) restart(saved_argv);
            // restart does not return, so this is reached only when no arguments were saved. The
            // first slot is left for restart to fill and the second ends the vector.
            char* alone[] = {nullptr, nullptr};
            restart(alone);
        }
        Log(3) << "DEBUG: SelfUpgrade: not execute from cache, clean it." << std::endl;
        fileops::remove(path);
    } catch (const run_stop&) {
        throw;
    } catch (...) {
        Log(3) << "Warning: unable to execute version from VC self-upgrade cache." << std::endl;
    }
}

// Changes the caller's vector in place and needs room for at least one argument and the closing
// null pointer.
void restart(char** arguments) {
    Log(0) << "Doing restart of Quorvance Installer..." << std::endl;
    const std::string path = getCacheDir() + getBinaryName();
    arguments[0] = ::strdup(path.c_str());
    // Counted after the first slot is filled; a vector of two null pointers would otherwise count
    // as empty and log no path.
    int count = 0;
    while (arguments[count]) ++count;
    // Arguments can carry secrets, so the log gets the masked form.
    Log(3) << "DEBUG: try to do execv with following args: " << Options::maskedArguments(count, arguments)
           << std::endl;
    // Secrets this process inherited through its environment reach the
    // new one the same way.
    Options::passSecretArguments(std::vector<std::string>());
    {
        // A successful execv discards buffered output without running destructors, so the log and
        // the standard streams are flushed beforehand.
        boost::recursive_mutex::scoped_lock lock(Log::mutex);
        if (Log::stream) Log::stream->flush();
    }
    std::cout.flush();
    std::cerr.flush();
    // Has to come before execv, since nothing after that call runs when it succeeds.
    Lock::keepAcrossExec();
    ::execv(path.c_str(), arguments);
    // execv returns only on failure; errno is saved before the stream output can change it.
    const int reason = errno;
    std::cerr << "Can't re-run Velocamp: " << std::strerror(reason) << std::endl;
    std::exit(1);
}

} // namespace SelfUpgrade
