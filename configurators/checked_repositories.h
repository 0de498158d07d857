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
// older release) in place of the one asked for, so it reads the repository
// through a server of the installer's own for the run instead: on
// 127.0.0.1, at a port and below a path prefix chosen at random, it answers
// only for these repositories, fetching each file the tool asks for from
// the source and handing it out only once it matches its checksum. A file
// that does not is refused (an HTTP error) and kept as the run's refusal
// (installers/refused_file.h). Metadata files stay staged in a private
// folder until the server ends; a package is deleted once it is served. A
// source trusted otherwise (HTTPS, a root-only local directory, accepted
// unauthenticated) is handed over as it is.
class CheckedRepositories {
public:
    CheckedRepositories();
    ~CheckedRepositories();
    CheckedRepositories(const CheckedRepositories&) = delete;
    CheckedRepositories& operator=(const CheckedRepositories&) = delete;

    // The address the package tool gets for the repository at `url`: `url`
    // itself, or the served address (ending in '/'), made on the first
    // call, when the repository's repomd.xml matches the signed index.
    // Throws `error` when the repository is not below the source's root,
    // its repomd.xml is not listed in the signed index or does not match it.
    std::string use(const std::string& url);
    // Whether `address` is a served address.
    bool isServed(const std::string& address) const;

    // Ends the server and removes every staged file.
    void clear();

    class Server;

private:
    std::unique_ptr<fileops::PrivateDir> dir;
    std::unique_ptr<Server> server;
    std::map<std::string, std::string> addresses;  // URL -> the served address
};

#endif
