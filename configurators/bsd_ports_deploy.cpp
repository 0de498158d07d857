// Deployment of the ports archives: the system's ports collection and the
// products' own ports.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <memory>

#include "catalogue/source_manager.h"
#include "common/error.h"
#include "common/log.h"
#include "common/stop.h"
#include "configurators/bsd_ports_configurator.h"
#include "installers/installer.h"
#include "messages/messages.h"
#include "sources/downloader.h"
#include "sources/file_fetcher.h"
#include "sources/source_trust.h"
#include "system/execute.h"
#include "system/fileops.h"
#include "system/utils.h"

namespace {

// Brings ports archives onto the system. The system's collection is used from a local path or
// downloaded first, then either replaces the ports tree whole through a staging directory or is
// merged into it entry by entry; product archives are fetched through the source's fetcher and
// merged. A merge unpacks inside the ports directory and records its temporary directory in a
// member, which doRestore uses at the end of the run to remove it. In doConfigure the system's
// collection comes first, so that the product's ports land on top of it.
const char* const extract_template = "/tmp_extract_ports_XXXXXX";
// The leading slash lets each template be appended to a directory, and the six X at the end are
// what mkdtemp replaces. leftover_extractions looks for the extraction prefix without the slash,
// so the two spellings must change together.
const char* const staging_template = "/.ports_new_XXXXXX";
const char* const download_template = "/tmp/ports_download_XXXXXX";
const char* const date_mark = "VC_EXTRACTED_PORTS_DATE";
const char* const product_ports_stamp = "deployProductPorts";
const char* const last_product_ports = "LAST_PRODUCT_PORTS_URLS_FILE";
const std::string::size_type max_template = 4095;

// Removes the directory an archive was downloaded into, if any; a failure
// to is only logged, for the failure or stop that ended the step is the one
// to tell.
void drop_download(const std::string& download_dir) {
    if (download_dir.empty()) return;
    try {
        fileops::remove_all(download_dir);
    } catch (const std::exception&) {
        Log(1) << "Warning: unable to remove " << download_dir << std::endl;
    }
}

// A new directory from a mkdtemp template; empty on failure, errno kept.
std::string make_temp_dir(const std::string& templ) {
    if (templ.size() > max_template) {
        errno = ENAMETOOLONG;
        return std::string();
    }
    // mkdtemp writes the chosen name into its argument, so it gets a writable copy that includes
    // the terminating zero.
    std::unique_ptr<char[]> buffer(new char[templ.size() + 1]);
    std::memcpy(buffer.get(), templ.c_str(), templ.size() + 1);
    if (!::mkdtemp(buffer.get())) return std::string();
    return buffer.get();
}

// Builds the error for a failed make_temp_dir. It must be called straight after the failure,
// because errno is read first, before logging can change it; the reason goes to the log and not
// into the error.
error temp_dir_error() {
    const int saved = errno;
    Log(1) << Messages::get("err_tmp_portsdir") << ": " << std::strerror(saved) << std::endl;
    return error(class_system, rep_none, sys_stable, supp_maybe) << Messages::get("err_tmp_portsdir");
}

// Refuses a missing or empty archive before anything is created or moved for it, so that the user
// gets a message naming the archive and not a failure of tar.
void check_archive(const std::string& archive) {
    if (!fileops::is_file(archive))
        throw error(class_system, rep_again, sys_stable, supp_maybe)
            << boost::format(Messages::get("err_no_portbal")) % archive;
    if (fileops::file_size(archive) == 0)
        throw error(class_system, rep_none, sys_stable, supp_maybe)
            << boost::format(Messages::get("err_empty_portbal")) % archive;
}

// Unpacks a gzipped tar archive into an existing directory. A failed command keeps its own error
// and gets a line naming the archive; whatever was unpacked until then stays for the caller to
// clean up.
void unpack(const std::string& archive, const std::string& dir) {
    try {
        executeCommand(("tar xzf " + shell_quote(archive) + " -C " + shell_quote(dir)).c_str(), false, true,
                       nullptr);
    } catch (error& e) {
        e.push_back(class_system, rep_none, sys_stable, supp_maybe)
            << boost::format(Messages::get("err_unpack_ports")) % archive;
        throw;
    }
}

// The entries of a directory other than "." and "..", with whether each is
// a directory. Entries whose kind the listing leaves open are looked up.
std::vector<std::pair<std::string, bool>> list_dir(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        const int saved = errno;
        throw error(class_system, rep_none, sys_stable, supp_maybe)
            << boost::format(Messages::get("err_opendir")) % dir % std::strerror(saved);
    }
    std::vector<std::pair<std::string, bool>> entries;
    while (struct dirent* entry = ::readdir(d)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool directory = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st;
            // lstat does not follow links, so a link to a directory counts as a plain entry and is
            // moved as a link, not merged. An entry that can't be examined is treated the same
            // way.
            directory = ::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        entries.emplace_back(name, directory);
    }
    if (::closedir(d) != 0)
        Log(1) << "Warning: can't close dir " << dir << ": " << std::strerror(errno) << std::endl;
    return entries;
}

// Clears the target before the rename, since a directory can't be renamed over a filled one.
// Between the two steps the target does not exist, so this is not an atomic replacement.
void replace_with(const std::string& from, const std::string& to) {
    fileops::remove_all(to);
    fileops::rename(from, to);
}

// Reads one name per line. A file that can't be opened gives an empty list, which
// deployProductPorts sees as different from any list that has names.
std::vector<std::string> read_names(const std::string& path) {
    std::vector<std::string> names;
    std::ifstream in(path.c_str());
    std::string line;
    while (std::getline(in, line)) names.push_back(line);
    return names;
}

} // namespace

void BSDPortsConfigurator::extractProductArchive(const std::string& archive) {
    // The slot is added before the extraction, so that a temporary directory left by a failed one
    // is still recorded for doRestore. The reference to the last element stays valid as long as
    // nothing else is added to the list during the call.
    extracted_product.push_back(std::string());
    try {
        extractPortsArchive(archive, extracted_product.back());
    } catch (error& e) {
        e.push_back(class_system, rep_none, sys_stable, supp_maybe) << Messages::get("err_prodports_install");
        throw;
    }
}

// Merges an archive into the ports tree: unpacks it in a temporary directory, finds the "ports"
// directory in it and moves its entries over. The caller's tmpdir is set as soon as the directory
// exists, and the directory is left in place on success as well as on failure; removing it is up
// to doRestore.
void BSDPortsConfigurator::extractPortsArchive(const std::string& archive, std::string& tmpdir) {
    const std::time_t start = std::time(nullptr);
    check_archive(archive);
    fileops::create_directory(portsdir);
    // Made inside the ports directory itself, so that the entries are moved within one tree and
    // need no copying.
    const std::string created = make_temp_dir(portsdir + extract_template);
    if (created.empty()) throw temp_dir_error();
    tmpdir = created;

    unpack(archive, tmpdir);
    const std::time_t extracted = std::time(nullptr);

    std::string ports;
    try {
        // A depth of 2 accepts "ports" at the top of the archive or one level below it, as in
        // "ports" or "release/ports"; anything deeper is not found.
        ports = getCommandOutputLine("find " + shell_quote(tmpdir) + " -maxdepth 2 -name ports -type d",
                                     std::string());
    } catch (const error& e) {
        Log(2) << "Can't find ports directory in extracted archive: " << e.message() << std::endl;
        throw error(class_repository, rep_none, sys_stable, supp_need)
            << boost::format(Messages::get("err_unpack_noports")) % archive;
    }

    for (const auto& entry : list_dir(ports)) {
        const std::string source = ports + "/" + entry.first;
        const std::string target = portsdir + "/" + entry.first;
        // Plain files and links at the top of the collection, such as Makefile, replace their
        // namesakes whole.
        if (!entry.second) {
            replace_with(source, target);
            continue;
        }
        // A category merges into the tree's one, each port replacing its
        // old directory.
        fileops::create_directory(target);
        // With "lang/foo" in the archive, an existing "lang/foo" is removed and replaced, while
        // "lang/bar", which the archive lacks, stays.
        for (const auto& port : list_dir(source)) replace_with(source + "/" + port.first, target + "/" + port.first);
    }
    const std::time_t moved = std::time(nullptr);

    // Checked on the merged tree and not on the archive, so an error here comes after the entries
    // have been moved, and they are not moved back.
    if (!hasPortsTree())
        throw error(class_repository, rep_none, sys_stable, supp_need)
            << boost::format(Messages::get("err_ports_makefile")) % portsdir;

    Log(3) << "Extracting of " << archive << " takes " << std::difftime(extracted, start) << " sec.\n"
           << "Moving extracted dirs to " << portsdir << " takes " << std::difftime(moved, extracted) << " sec.\n"
           << "Total time of extracting and moving is " << std::difftime(moved, start) << " sec." << std::endl;
}

// Deploys the system's collection from one of three kinds of location: a file below the first
// source's root, another URL, or an absolute local path, which is used where it lies. An empty
// name means there is nothing to deploy. A download directory exists only for the first two and is
// removed on success, on an error and on a stop.
void BSDPortsConfigurator::installSystemPorts(const std::string& archive) {
    if (archive.empty()) return;
    std::string path = archive;
    std::string download_dir;
    const std::string& root = fetcher.getSources().front();
    try {
        // The archive must be longer than the root, so that the name handed to the fetcher is
        // never empty: with a root of 20 characters and an archive of 35, getFile gets the last
        // 15. An empty root would match every archive and is therefore excluded.
        if (!root.empty() && archive.compare(0, root.size(), root) == 0 && archive.size() > root.size()) {
            // The source's own collection: code that runs as root once the
            // ports are built. It is fetched and checked against the
            // source's signed index like every file of the source, and taken
            // only from an authenticated source (or one accepted as it is).
            SourceTrust::requireForCode("the system's ports collection");
            download_dir = make_temp_dir(download_template);
            if (download_dir.empty()) throw temp_dir_error();
            FileFetcher own(fetcher.getMainSource(), download_dir);
            own.user = fetcher.user;
            own.password = fetcher.password;
            path = own.getFile(archive.substr(root.size()), std::string());
        } else if (archive[0] != '/') {
            const std::string base = fileops::file_part(archive);
            const std::string dir = fileops::dir_part(archive);
            // The last component becomes a file name inside the download directory, so it has to
            // be a real name. "ports.tgz" without a slash has no place to load from, and a
            // location ending in "/" has no file name; both are refused.
            if (base.empty() || dir.empty() || base == "." || base == ".." || archive.find('/') == std::string::npos)
                throw error(class_user, rep_none, sys_stable, supp_none) << Messages::get("err_bad_ports_url");
            // A directory of our own: nobody else can put anything at the
            // path the archive is written to.
            download_dir = make_temp_dir(download_template);
            if (download_dir.empty()) throw temp_dir_error();
            path = download_dir + "/" + base;
            std::unique_ptr<Downloader> downloader(Downloader::create(path, base));
            downloader->addSource(dir);
            downloader->enableProgress();
            Log(0) << Messages::get("download_file") << archive << ": ";
            downloader->download();
        }

        Log(3) << "Extract system ports archive from file " << path << std::endl;
        showProgressStep("deploying_sysports", Messages::get("deploying_sysports"));

        // A ports directory that ends in "/ports" has the name of the archive's own top directory,
        // so the unpacked tree can take its place whole. Under another name the entries are merged
        // into whatever is there.
        if (ends_with(portsdir, "/ports")) {
            // replacePortsTree does not check the archive itself, while extractPortsArchive does,
            // so only this branch needs the call.
            check_archive(path);
            replacePortsTree(path);
        } else {
            extractPortsArchive(path, system_ports_tmpdir);
        }

        // Only the build's own tarball has a known date, so only then is the mark added. It is
        // appended after the deployment because a replaced tree brings its own UPDATING.
        if (archive == build_ports_tarball) {
            const std::string updating = portsdir + "/UPDATING";
            std::ofstream out(updating.c_str(), std::ios::app);
            if (out) out << "\n" << date_mark << ": " << source_manager->portsDate << "\n";
            // The flush forces the text out of the buffer, so that a full disk shows up here and
            // not unnoticed when the stream is destroyed.
            if (!out || !out.flush())
                throw error(class_system, rep_none, sys_stable, supp_maybe) << "Can't write to " << updating;
        }

        if (!download_dir.empty()) fileops::remove_all(download_dir);
        Log(0) << Messages::get("process_done") << std::endl;
    } catch (const run_stop&) {
        // A stop leaves no downloaded archive behind either.
        drop_download(download_dir);
        throw;
    } catch (error& e) {
        drop_download(download_dir);
        e.push_back(class_system, rep_none, sys_stable, supp_maybe) << Messages::get("err_sysports_install");
        throw;
    }
}

// Swaps the whole tree by two renames: the old one moves into the staging directory, then the new
// one moves to its place. For "/usr/ports" the staging directory is made in "/usr". The caller
// must have checked the archive.
void BSDPortsConfigurator::replacePortsTree(const std::string& path) {
    const std::string parent = fileops::dir_part(portsdir);
    const std::time_t start = std::time(nullptr);
    Log(2) << "Ports dir is " << portsdir << ", exract ports archive to it directly\n";

    // The new tree is unpacked beside the old one and only takes its place
    // once it is complete; a broken archive leaves the old tree as it was.
    if (!parent.empty()) fileops::create_directory(parent);
    const std::string staging = make_temp_dir(parent + staging_template);
    if (staging.empty()) throw temp_dir_error();
    std::uintmax_t removed_count = 0;
    std::time_t extracted = start;
    std::time_t swapped = start;
    try {
        unpack(path, staging);
        extracted = std::time(nullptr);
        const std::string fresh = staging + "/ports";
        if (!fileops::is_directory(fresh))
            throw error(class_repository, rep_none, sys_stable, supp_need)
                << boost::format(Messages::get("err_unpack_noports")) % path;
        struct stat st;
        // The Makefile is looked for in the staged tree, before the old one is touched, so an
        // archive without it changes nothing.
        if (::stat((fresh + "/Makefile").c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            throw error(class_repository, rep_none, sys_stable, supp_need)
                << boost::format(Messages::get("err_ports_makefile")) % portsdir;

        Log(3) << "Remove old ports dir\n";
        const std::string old = staging + "/old";
        // On a first deployment there is no old tree, so there is nothing to set aside and nothing
        // to bring back.
        const bool had_tree = fileops::present(portsdir);
        if (had_tree) fileops::rename(portsdir, old);
        try {
            fileops::rename(fresh, portsdir);
        } catch (...) {
            // The old tree has to go back before the exception reaches the outer handler, which
            // deletes the staging directory and everything in it.
            if (had_tree) fileops::rename(old, portsdir);
            throw;
        }
        swapped = std::time(nullptr);
    } catch (...) {
        // A failure to clean up is swallowed so that the exception that ended the swap is the one
        // the caller sees.
        try {
            fileops::remove_all(staging);
        } catch (...) {
        }
        throw;
    }
    // Deletes the old tree along with the staging directory. The new tree is already in place, so
    // an error from here on does not undo the swap.
    removed_count = fileops::remove_all(staging);
    const std::time_t removed = std::time(nullptr);

    Log(3) << "Removing of " << portsdir << " takes " << std::difftime(removed, swapped) << " sec. ("
           << removed_count << " files removed)\n"
           << "Extracting of " << path << " takes " << std::difftime(extracted, start) << " sec.\n"
           << std::difftime(removed, start) << " sec. total.\n";
}

// Fetches and extracts every product archive. The reference into product_ports_archives creates an
// empty entry for a new name, and storing the fetched path through it is what makes a later call
// skip the fetch; the source is still checked on each pass.
void BSDPortsConfigurator::extractProductArchives() {
    for (const std::string& name : source_manager->getDistDirectories()) {
        std::string& path = product_ports_archives[name];
        // Each archive is fetched once per run; every call extracts it anew.
        // The product's ports are code that runs as root.
        SourceTrust::requireForCode("the product's ports");
        if (path.empty()) path = fetcher.getFile(name, std::string());
        extractProductArchive(path);
    }
}

// Extracts the product's ports unless that was done lately for the same archives. A changed list
// of names, or a different order, forces a new extraction whatever the stamp says.
void BSDPortsConfigurator::deployProductPorts() {
    const std::vector<std::string> names = source_manager->getDistDirectories();

    // The skip needs isStampFresh to return false for the 3600 seconds and the saved list to equal
    // the current one.
    if (!isStampFresh(product_ports_stamp, 3600) && read_names(last_product_ports) == names) {
        Log(1) << "skip extract products ports- it was done less than 60 minutes ago\n";
        return;
    }

    showProgressStep("deploying_prodports", Messages::get("deploying_prodports"));
    if (names.empty()) throw internal_error("BSDPortsConfigurator", 599);

    extractProductArchives();

    {
        // One name a line: the list compares as a list, not as joined text.
        std::ofstream out(last_product_ports);
        for (const std::string& name : names) out << name << "\n";
    }
    // The list and the stamp are written only after every archive has been extracted, so a run
    // that fails midway is not taken for a finished one next time.
    touchStamp(product_ports_stamp);
    Log(0) << Messages::get("process_done") << std::endl;
}
