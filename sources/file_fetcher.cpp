#include "sources/file_fetcher.h"

#include <unistd.h>

#include <memory>

#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "sources/downloader.h"
#include "sources/source_trust.h"
#include "system/digest.h"
#include "system/fileops.h"
#include "system/progress.h"
#include "system/utils.h"

namespace {

// Whether the relative name stays below the directory it is taken from:
// not absolute, and no ".." segment leads above its start.
bool stays_below(const std::string& name) {
    if (!name.empty() && name[0] == '/') return false;
    int depth = 0;
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type slash = name.find('/', start);
        const std::string segment = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (segment == "..") {
            if (--depth < 0) return false;
        } else if (!segment.empty() && segment != ".") {
            ++depth;
        }
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

} // namespace

FileFetcher::FileFetcher(const SourceUrl& main_source, const std::string& target_dir)
    : mainSource(main_source), targetDir(target_dir) {
    sources.push_back(main_source.getDirectory());
    add_trailing(targetDir, '/');
    Log(2) << "FileFetcher new object: " << "target_dir=" << targetDir << ", "
           << "main_source_url=" << url_without_password(sources.front()) << std::endl;
}

void FileFetcher::addSubdir(const std::string& subdir) {
    if (subdir.empty()) return;
    subdirs += subdir;
    add_trailing(subdirs, '/');
    Log(3) << "FileFetcher: current subdirs offset is " << subdirs << std::endl;
}

bool FileFetcher::isSafeName(const std::string& name) {
    return stays_below(name);
}

std::string FileFetcher::getFile(const std::string& name, const std::string& md5, uint64_t max_size) const {
    Log(2) << "FileFetcher: get file (" << subdirs << ")/" << name << std::endl;

    const std::string relative = subdirs + name;
    if (!stays_below(relative))
        throw error(class_repository, rep_none, sys_stable, supp_maybe)
            << (message_format("err_fetch_name") % relative);
    try {
        return fetch(relative, md5, max_size);
    } catch (error& e) {
        // A file the signed index lists is one the source vouches for: a
        // man in the middle must not make it look optional by withholding
        // or swapping it. A fetch that a stop of the run ended is the stop.
        if (terminationAsked()) throw;
        if (SourceTrust::listed(sources.front() + relative)) {
            e.flags.insert(listed_file_flag);
            e.push_back(class_repository, rep_none, sys_stable, supp_maybe)
                << (message_format("err_listed_file") % relative);
        }
        throw;
    }
}

std::string FileFetcher::fetch(const std::string& relative, const std::string& md5, uint64_t max_size) const {
    std::string local_name = relative;
    for (char& c : local_name) {
        if (std::string(":*?<>|").find(c) != std::string::npos) c = '_';
    }
    const std::string local_path = targetDir + local_name;

    std::string expected = md5;
    to_lower(expected);

    // What the source holds is checked against its signed index (when it
    // has one) before anyone reads it.
    const std::string location = sources.front() + relative;

    std::string result;
    std::string written_sum;
    if (mainSource.isLocal()) {
        result = location;
        if (SourceTrust::needsPrivateCopy(location) && fileops::is_file(result)) {
            // Others may change the directory: what is checked and used is
            // a copy of the file.
            fileops::create_directory(fileops::dirname(local_path));
            fileops::copy_contents(result, local_path);
            result = local_path;
        }
    } else {
        if (!quiet) Log(0) << Messages::get("download_file") << relative << ": ";
        if (!expected.empty()) {
            Log(3) << "FileFetcher: calculate md5sum of " << local_path << std::endl;
            if (md5_file_string(local_path) == expected) {
                try {
                    SourceTrust::checkFetched(location, local_path, true);
                } catch (...) {
                    // The progress line ends before the failure is told.
                    Log(0) << std::endl;
                    throw;
                }
                Log(0) << Messages::get("download_completed") << std::endl;
                return local_path;
            }
        }
        // The name is a file name, not a piece of URL: a "?", "#", "%" or
        // blank in it must reach the server as part of the path.
        std::unique_ptr<Downloader> downloader(Downloader::create(local_path, url_path_encode(relative)));
        for (const std::string& source : sources) downloader->addSource(source);
        downloader->setMaxSize(max_size);
        if (singleAttempt) downloader->setSingleAttempt();
        if (!user.empty()) {
            Log(3) << "FileFetcher: set auth for downloader: user=" << user << std::endl;
            downloader->setAuth(user, password);
        }
        if (!quiet) downloader->enableProgress();
        try {
            downloader->download();
        } catch (...) {
            // The progress line ends before the failure is told.
            if (!quiet) Log(0) << std::endl;
            throw;
        }
        result = local_path;
        written_sum = downloader->writtenMd5();
    }

    if (!fileops::is_file(result))
        throw error(class_system, rep_again, sys_stable, supp_none) << (message_format("err_misfile") % result);
    try {
        SourceTrust::checkFetched(location, result, !expected.empty() || checkedByCaller);
    } catch (...) {
        // A refused file is not kept in the target as if it were the
        // source's.
        if (result == local_path) ::unlink(local_path.c_str());
        throw;
    }
    if (expected.empty()) return result;

    // A downloaded file's digest was taken while it was written; the file
    // is not read a second time.
    const std::string sum = written_sum.empty() ? md5_file_string(result) : written_sum;
    if (!sum.empty() && sum == expected) return result;
    Log(2) << "MD5 missmatch: " << sum << "\n";
    throw error(class_system, rep_none, sys_stable, supp_maybe) << (message_format("err_mk5check") % result);
}
