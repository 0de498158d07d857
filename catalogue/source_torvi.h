#ifndef QV_CATALOGUE_SOURCE_TORVI_H
#define QV_CATALOGUE_SOURCE_TORVI_H

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "sources/file_fetcher.h"
#include "sources/source.h"

class Build;

// One package directory of a build on the update server: the build ('b'),
// updates ('u') or thirdparty ('t') directory that the build description
// names. Its gzip-compressed headers file lists every package of the
// directory; the packages enter the repository with the full information.
class SourceTorvi : public Source {
public:
    // The build must have its description loaded. An unknown kind or an
    // empty directory for the kind is an internal error.
    SourceTorvi(Repository* repository, const FileFetcher& fetcher, const boost::shared_ptr<Build>& build,
                char kind);

    // Fetches the package file, checked against the record's MD5, and points
    // the package at the local copy. Packages of size 0 are left alone.
    void downloadPackage(Package* package) const override;
    bool needDownload() const override { return true; }
    // "TorviSource_", the kind, "_" and the release id.
    void putId(std::ostream& out) const override;

    void getFullFromHeaders();

    // Reads the package-cache records of an uncompressed headers file up to
    // its end (white space between records is skipped) into the
    // repository, each of type `kind` and of `source`. A record that cannot
    // be read throws its error; the records before it stay.
    static void readHeaders(FILE* in, Repository* repository, const RepositorySource* source, char kind);

    // The URL of the source's directory: the first source address and the
    // offset of its fetcher.
    std::string directoryUrl() const;

    FileFetcher fetcher;
    boost::shared_ptr<Build> build;
    std::string headersFile;
    std::int32_t kind;
    std::string name;

protected:
    void doGetBrief() override {}
    void doGetFull() override { getFullFromHeaders(); }

    // The directory part of the build description's location, "" when it
    // has none.
    std::string locationDir() const;
};

// The build directory of a build, with its FreeBSD ports archives.
class SourceDistTorvi : public SourceTorvi {
public:
    SourceDistTorvi(Repository* repository, const FileFetcher& fetcher, const boost::shared_ptr<Build>& build);

    // Paths of the ports archives, relative to the root of the source.
    std::vector<std::string> portsArchives;
};

#endif
