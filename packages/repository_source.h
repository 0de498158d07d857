#ifndef QV_PACKAGES_REPOSITORY_SOURCE_H
#define QV_PACKAGES_REPOSITORY_SOURCE_H

#include <string>

class Package;
class Repository;

// What a repository asks of the sources that fill it. The package sources
// themselves (Source and its kinds) live in the sources library, which
// builds on this one; each package remembers the source that added it
// through this interface.
class RepositorySource {
public:
    virtual ~RepositorySource();

    // Loads the brief package list, respectively the full information, into
    // the repository, each at most once.
    virtual void getBrief() = 0;
    virtual void getFull() = 0;
    // Whether this source's package files must be fetched before they can
    // be installed, and the fetching of one of them.
    virtual bool needDownload() const = 0;
    virtual void downloadPackage(Package* package) const = 0;

    // True for the sources that ask the system's package database (RPM or
    // dpkg) directly; those answer getPkgVersionFromSystemDirectly.
    virtual bool readsSystemPackageDatabase() const { return false; }
    // The installed version of a package as the system reports it, or "".
    virtual std::string getPkgVersionFromSystemDirectly(const std::string& name) const;

    // Told by a repository that goes while this source is still registered
    // with it: a source that fills that repository must not touch it again.
    virtual void repositoryGone(const Repository* repository);
};

#endif
