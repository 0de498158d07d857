#ifndef QV_CONFIGURATORS_CHECKED_REPOSITORIES_H
#define QV_CONFIGURATORS_CHECKED_REPOSITORIES_H

#include <map>
#include <memory>
#include <string>

#include "system/private_dir.h"

// The RPM repositories of an update source authenticated by its signed
// index, as zypper, yum and up2date get them. The index lists each
// repository's repodata/repomd.xml (its size and SHA-256); every other file
// is vouched for by a checksum of the repomd.xml (the metadata files) or of
// the package list (the packages). A package tool that fetched the
// repository itself could be served another genuine, signed repository (an
// older release) in place of the one asked for, so it gets a local copy
// instead, made of checked files only, in a directory only root can read.
// A source trusted otherwise (HTTPS, a root-only local directory, accepted
// unauthenticated) is handed over as it is.
class CheckedRepositories {
public:
    CheckedRepositories();
    ~CheckedRepositories();
    CheckedRepositories(const CheckedRepositories&) = delete;
    CheckedRepositories& operator=(const CheckedRepositories&) = delete;

    // The address the package tool gets for the repository at `url`: `url`
    // itself, or the directory (ending in '/') of its checked copy, made on
    // the first call. Throws `error` when the repository is not below the
    // source's root, its repomd.xml is not listed in the signed index or
    // does not match it, or a file differs from its checksum.
    std::string use(const std::string& url);
    // Whether `address` is the directory of a checked copy.
    bool isCopy(const std::string& address) const;

    // Removes the copies.
    void clear();

private:
    std::unique_ptr<fileops::PrivateDir> dir;
    std::map<std::string, std::string> copies;  // URL -> the copy's directory
};

#endif
