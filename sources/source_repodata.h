#ifndef QV_SOURCES_SOURCE_REPODATA_H
#define QV_SOURCES_SOURCE_REPODATA_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/tinybind.h"
#include "sources/file_fetcher.h"
#include "sources/metadata_stream.h"
#include "sources/source.h"

// An additional repository laid out as yum metadata: "repodata/repomd.xml"
// below the repository URL names the primary and the filelists metadata.
// The index is read when the source is made, the package records with their
// dependencies on the brief load, their file lists on the full load.
//
// Every file taken from the repository is checked before it is used: the
// primary and filelists files against the checksums the index gives for
// them, each package file against the checksum of its primary record.
class SourceRepodata : public Source {
public:
    // A checksum as the metadata states it: its type ("sha256", "sha",
    // "sha1", "md5", ...) and its hexadecimal value.
    struct Checksum {
        std::string type;
        std::string value;
    };

    // Fetches and reads the index; every failure leaves as an exception.
    // `indexSize`, when not 0, is the index's known size: its download
    // stops there.
    SourceRepodata(Repository* repository, const std::string& url, const std::string& user,
                   const std::string& password, const std::string& localDir, std::uint64_t indexSize = 0);
    ~SourceRepodata() override;

    // Fetches the package's file, checks it against its primary record's
    // checksum and makes the local copy the package's file name.
    void downloadPackage(Package* package) const override;
    bool needDownload() const override { return true; }

    // The dependency text of one rpm:entry element.
    std::string parseEntry(const tinybind::Element& entry) const;
    std::string parseEntry(const metadata_stream::Element& entry) const;

    // A file of the repository, the checksum that vouches for it and its
    // listed size in bytes (0: none listed).
    struct File {
        std::string href;
        Checksum checksum;
        std::uint64_t size = 0;
    };
    // Every metadata file repodata/repomd.xml names.
    const std::vector<File>& metadataFiles() const { return metadata; }
    // The file of each package, once the brief load has read them.
    const std::vector<File>& packageFiles() const { return packages; }
    // The local copy of the file, checked against its checksum; a file
    // already checked is not fetched again. A download stops at the listed
    // size.
    std::string fetchChecked(const File& file) const;
    // The local copy of repodata/repomd.xml, as the fetcher handed it out.
    const std::string& indexPath() const { return indexFile; }
    // Fetches without a progress line on the console.
    void setQuiet() { fetcher.quiet = true; }

    // Whether an href of the metadata names a file of the repository: not
    // empty, not absolute, no URL, no ".." segment.
    static bool staysInRepository(const std::string& href);

    const std::string& getPrimaryHref() const { return primaryHref; }
    const std::string& getFilelistsHref() const { return filelistsHref; }

    // Whether the digest of `type` of the file is `expected` (hexadecimal,
    // either case). An unknown type gives false with `known` false.
    static bool fileMatches(const std::string& path, const Checksum& expected, bool& known);

protected:
    void doGetBrief() override;
    void doGetFull() override;

private:
    // Fetches one metadata file, checks it against the index and reads it
    // (decompressed on the fly when its name says gzip), handing each
    // `package` record and the local path to `onRecord`.
    void readMetadata(const std::string& href, const Checksum& checksum, bool primary, const std::string& root,
                      const std::function<void(const metadata_stream::Tree&, const std::string&)>& onRecord) const;
    // Throws when the file differs from the checksum; `href` names it.
    void verify(const std::string& path, const std::string& href, const Checksum& checksum) const;
    void readPackage(const metadata_stream::Element& element, const std::string& shownPath);
    void readFileList(const metadata_stream::Element& element);
    // The repository's URL without credentials, for messages.
    std::string repositoryName() const;

    FileFetcher fetcher;
    std::string indexFile;
    std::vector<File> metadata;
    std::vector<File> packages;
    // The checked local copy of each file fetchChecked handed out, by href.
    mutable std::map<std::string, std::string> checked;
    std::string primaryHref;
    std::string filelistsHref;
    Checksum primaryChecksum;
    Checksum filelistsChecksum;
    // The primary records' checksums (pkgid) and their packages; the map
    // does not own them.
    std::map<std::string, Package*> packagesByPkgid;
    // The checksum of each package's file, by package.
    std::unordered_map<const Package*, Checksum> fileChecksums;
};

// The URL without the user information part (user and password).
std::string url_without_credentials(const std::string& url);

#endif
