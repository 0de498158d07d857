#include "updates/self_upgrade.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "system/saved_args.h"
#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "packages/version.h"
#include "sources/file_fetcher.h"
#include "sources/source_trust.h"
#include "system/digest.h"
#include "system/fileops.h"
#include "system/options.h"
#include "system/secrets.h"
#include "system/utils.h"
#include "updates/self_upgrade_detail.h"

namespace SelfUpgrade {

namespace {

// A private directory inside the cache where a new binary is fetched and
// tried before it takes the canonical name; removed with everything left
// in it when the object goes.
class Staging {
public:
    explicit Staging(const std::string& cache) {
        std::string name = cache + ".download-XXXXXX";
        std::vector<char> buffer(name.begin(), name.end());
        buffer.push_back('\0');
        if (!::mkdtemp(buffer.data())) {
            const int reason = errno;
            throw error(class_system, rep_again, sys_stable, supp_need)
                << (message_format("err_mkdir") % name % std::strerror(reason));
        }
        path_ = buffer.data();
    }
    ~Staging() {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(path_, ignored);
    }
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

error system_failure(const std::string& text) {
    return error(class_system, rep_again, sys_stable, supp_need) << text;
}

void make_executable(const std::string& path) {
    if (::chmod(path.c_str(), 0500) != 0)
        throw system_failure("Unable to change permissions on fresh Quorvance Installer file.");
}

// Atomically gives `from` the name `to`, replacing what is there.
void move_into_place(const std::string& from, const std::string& to) {
    Log(3) << "DEBUG: SelfUpgrade: rename " << from << " to " << to << std::endl;
    if (::rename(from.c_str(), to.c_str()) != 0) {
        const int reason = errno;
        throw system_failure("Unable to put the new Quorvance Installer file in place as " + to + ": " +
                             std::strerror(reason));
    }
}

// Writes a file beside the binary (its name and `suffix`) through a file of
// the staging directory renamed over it.
void write_beside(const Staging& staging, const std::string& target, const std::string& suffix,
                  const std::string& text) {
    const std::string temporary = staging.file("beside" + suffix);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0 && ::fsync(fd) != 0) written = false;
    if (fd >= 0 && ::close(fd) != 0) written = false;
    if (!written) {
        const int reason = errno;
        throw error(class_system, rep_none, sys_stable, supp_maybe)
            << (message_format("err_filewrite2") % temporary % std::strerror(reason));
    }
    move_into_place(temporary, target + suffix);
}

// The check file: the sum, without a line end.
void write_check_file(const Staging& staging, const std::string& target, const std::string& sum) {
    write_beside(staging, target, ".md5sum", sum);
}

// How the source that vouched for the binary was trusted, for the start-up
// switch of later runs.
void write_trust_record(const Staging& staging, const std::string& target) {
    write_beside(staging, target, detail::trust_suffix,
                 std::string(SourceTrust::authenticated() ? detail::trust_authenticated : "unauthenticated") +
                     "\n" + SourceTrust::describe() + "\n");
}

// The version the binary reports must reach the required one.
void check_version(const std::string& path) {
    if (required_version.empty()) return;
    const std::string answer = getBinaryVersion(path);
    const Version available(answer);
    if (available < Version(required_version))
        throw error(class_repository, rep_none, sys_stable, supp_need)
            << (message_format("err_selfupg_avail_ver_too_low") % answer);
    Log(3) << "DEBUG: SelfUpgrade: just downloaded version is satisfy requires from product's config\n";
}

// The texts of the process-wide argument vector; each call replaces them.
std::deque<std::string> argumentTexts;

char* copy(const std::string& text) {
    argumentTexts.push_back(text);
    return &argumentTexts.back()[0];
}

} // namespace

void downloadNewVersion(const SourceUrl& source) {
    Log(0) << "Getting new version of Quorvance Installer...\n";
    // The new binary runs as root, even to tell its version.
    SourceTrust::requireForCode("a new installer binary");
    try {
        const std::string cache = getCacheDir();
        // The binary kept here runs as root: never through a directory that
        // someone else could change under it.
        const std::string cache_path = detail::without_trailing_slash(cache);
        const std::string unsafe = detail::untrusted(cache_path, true);
        if (!unsafe.empty())
            throw error(class_system, rep_none, sys_stable, supp_need)
                << "The self-upgrade cache directory " << cache_path << " cannot be used: " << unsafe << ".";

        std::string directory = source.getDirectory() + required_binary_directory;
        add_trailing(directory, '/');
        const Staging staging(cache);
        FileFetcher fetcher(SourceUrl(directory), staging.path());

        if (required_md5.empty()) {
            const std::string sum_file = fetcher.getFile(required_binary_name + ".md5sum", std::string());
            required_md5 = readMd5sum(sum_file);
            Log(2) << "SelfUpgrade: the new binary is checked against the MD5 sum in the server's file "
                   << required_binary_name << ".md5sum, which guards the transfer only\n";
        } else {
            Log(2) << "SelfUpgrade: the new binary is checked against the MD5 sum given by the catalogue\n";
        }
        // Sums are compared in the letter case md5_file_string gives.
        std::string expected = required_md5;
        to_lower(expected);

        const std::string target = cache + getBinaryName();
        if (md5_file_string(target) == expected) {
            Log(2) << "SelfUpgrade: " << target << " already holds the required binary\n";
            make_executable(target);
            check_version(target);
            std::string recorded;
            try {
                recorded = readMd5sum(target + ".md5sum");
            } catch (const error&) {
            }
            if (recorded != expected) write_check_file(staging, target, expected);
            // The binary is vouched for by this run's source now: held to
            // its signed index too, when that lists it.
            SourceTrust::checkFetched(directory + required_binary_name, target, true);
            write_trust_record(staging, target);
        } else {
            const std::string fetched = fetcher.getFile(required_binary_name, expected);
            // A local source's file is copied: the source keeps it, and what
            // is checked and run is the private copy.
            std::string staged = fetched;
            if (!starts_with(fetched, staging.path() + "/")) {
                staged = staging.file("binary");
                fileops::copy_contents(fetched, staged);
            }
            if (md5_file_string(staged) != expected)
                throw error(class_system, rep_none, sys_stable, supp_maybe)
                    << (message_format("err_mk5check") % fetched);
            make_executable(staged);
            check_version(staged);
            // Until here the cache kept its previous binary; the running
            // program's file, even when it is that one, is never written.
            // The record of a binary that was there before goes first: at
            // no time does it vouch for the new one.
            ::unlink((target + detail::trust_suffix).c_str());
            move_into_place(staged, target);
            write_check_file(staging, target, expected);
            write_trust_record(staging, target);
        }
    } catch (error& e) {
        e.push_back(class_repository, rep_none, sys_stable, supp_need)
            << (message_format("err_unable_to_satisfy_version") % required_version);
        throw;
    }
    Log(0) << "Getting done, Quorvance Installer is ready to restart.\n";
}

char** get_arguments_with_state(const char* mode, const SourceUrl& source, const std::string& target,
                                const Downloader::Proxy& proxy, const SelectedReleases* catalogue) {
    Log(3) << "DEBUG: SelfUpgrade::get_arguments_with_state entry.\n";
    static std::vector<char*> arguments;
    arguments.clear();
    argumentTexts.clear();

    for (int i = 0; saved_argv && i < saved_argc && saved_argv[i]; ++i) arguments.push_back(saved_argv[i]);

    // Secrets travel in the environment of the new process, never on its
    // command line, which every user can read.
    std::vector<std::string> secret;
    if (secrets::mask_url_credentials(source.url) != source.url) {
        secret.push_back("--source");
        secret.push_back(source.url);
    } else {
        arguments.push_back(copy("--source"));
        arguments.push_back(copy(source.url));
    }
    arguments.push_back(copy("--target"));
    arguments.push_back(copy(target));
    if (!proxy.host.empty()) {
        arguments.push_back(copy("--proxy-host"));
        arguments.push_back(copy(proxy.host));
        arguments.push_back(copy("--proxy-port"));
        arguments.push_back(copy(std::to_string(proxy.port)));
        if (!proxy.user.empty()) {
            arguments.push_back(copy("--proxy-user"));
            arguments.push_back(copy(proxy.user));
            secret.push_back("--proxy-password");
            secret.push_back(proxy.password);
        }
    }

    if (catalogue) {
        std::string product_added;
        catalogue->walk([&](const std::string& product_id, const std::string& release_id) {
            if (product_id.empty()) throw QV_INTERNAL_ERROR();
            // The control panel is the default product of a release
            // selection; another product is named once for its releases.
            const bool implied = product_added.empty() && product_id == "torvi";
            if (!implied && product_id != product_added) {
                product_added = product_id;
                arguments.push_back(copy("--select-product-id"));
                arguments.push_back(copy(product_id));
            }
            arguments.push_back(copy("--select-release-id"));
            arguments.push_back(copy(release_id));
        });
    }

    arguments.push_back(copy("--disable-browser"));
    arguments.push_back(copy("--set-user-interaction-mode"));
    arguments.push_back(copy(mode));
    arguments.push_back(nullptr);
    if (!secret.empty()) Options::passSecretArguments(secret);
    return arguments.data();
}

} // namespace SelfUpgrade
