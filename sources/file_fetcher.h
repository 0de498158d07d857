#ifndef QV_SOURCES_FILE_FETCHER_H
#define QV_SOURCES_FILE_FETCHER_H

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "system/source_url.h"

// Turns the name of a file of the installation source into the path of a
// local copy. Files of a local source are used where they lie; files of a
// network source are downloaded into the target directory, and a copy
// already there is reused when its MD5 sum matches the expected one.
// Copyable; a copy is independent of its original.
class FileFetcher {
public:
    FileFetcher(const SourceUrl& main_source, const std::string& target_dir);

    // Appends a sub-directory to the offset put before every requested name.
    void addSubdir(const std::string& subdir);

    // The path of the local copy of the file `name` (below the offset). The
    // expected MD5 is 32 hexadecimal digits in either case, or empty for no
    // check. A name that is absolute or climbs above the source with ".."
    // is refused.
    // A download is bounded by `max_size` bytes (0: the downloader's
    // default bound).
    // When the source's signed index lists the file, a failure (not there,
    // refused, not as listed) carries listed_file_flag and a line naming the
    // file: whoever reads it may not go on without it.
    std::string getFile(const std::string& name, const std::string& md5, uint64_t max_size = 0) const;

    // The flag (error::flags, beside error's own 0 and 1) of a failure to
    // get a file the source's signed index lists.
    static constexpr int listed_file_flag = 2;
    // Whether `failure` is such a failure.
    static bool listedFileFailed(const error& failure) { return failure.flags.count(listed_file_flag) != 0; }

    // The bound of the catalogue's own files: product lists, product, add-on
    // and build descriptions, patch catalogues.
    static constexpr uint64_t catalogue_max_size = 8ull * 1024 * 1024;

    // Whether getFile takes the name: not absolute, and no ".." segment
    // climbs above the source.
    static bool isSafeName(const std::string& name);

    const std::vector<std::string>& getSources() const { return sources; }
    const SourceUrl& getMainSource() const { return mainSource; }
    const std::string& getTargetDir() const { return targetDir; }
    const std::string& getSubdirs() const { return subdirs; }

    bool quiet = false;
    // The caller checks each file it gets against a digest of its own that
    // is not MD5 (a repository's checksums): a signed source's index then
    // need not list the file, but a file it lists must still match it.
    bool checkedByCaller = false;
    // A download is tried once (see Downloader::setSingleAttempt).
    bool singleAttempt = false;
    std::string user;  // empty: no HTTP authentication
    std::string password;

private:
    std::string fetch(const std::string& relative, const std::string& md5, uint64_t max_size) const;

    std::vector<std::string> sources;
    SourceUrl mainSource;
    std::string targetDir;
    std::string subdirs;
};

#endif
