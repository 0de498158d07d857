#ifndef QV_SOURCES_SOURCE_H
#define QV_SOURCES_SOURCE_H

#include <cstdint>
#include <ostream>

#include "packages/repository.h"
#include "packages/repository_source.h"

class Package;

// One origin of package records: the installed system, a part of a product
// build, an additional repository, a local directory, a build
// configuration. A source registers with its repository when it is made and
// takes its packages out of it when it goes. It loads its records in two
// levels, a brief list and then the full information, each at most once: a
// load that fails is tried again on the next call.
class Source : public RepositorySource {
public:
    // Registers with the repository. Loads nothing. A repository that goes
    // first detaches the source: its drop and its end touch nothing then.
    explicit Source(Repository* repository);
    ~Source() override;
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    // Fetches a package file of this source; the base has nothing to fetch.
    void downloadPackage(Package* package) const override;
    // The base's packages need no download.
    bool needDownload() const override;
    // "Package_source_" and the object's address.
    virtual void putId(std::ostream& out) const;

    void getBrief() final;
    // Loads the brief list first when that has not been done.
    void getFull() final;
    // Marks this source's packages 'z' and has the repository purge them.
    void dropPackages();
    // Drops the packages loaded so far and loads the brief list anew (the
    // full information again when asked): what an installation changed of
    // the source is then seen.
    void readAgain();
    void repositoryGone(const Repository* gone) override;

    Repository* getRepository() const { return repository; }
    bool isBriefLoaded() const { return briefLoaded; }
    bool isFullLoaded() const { return fullLoaded; }
    std::int32_t getPriority() const { return priority; }

protected:
    virtual void doGetBrief() = 0;
    virtual void doGetFull() = 0;

    Repository* repository;  // null once the repository has gone
    bool briefLoaded;
    bool fullLoaded;
    std::int32_t priority;
};

#endif
