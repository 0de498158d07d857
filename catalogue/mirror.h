#ifndef QV_CATALOGUE_MIRROR_H
#define QV_CATALOGUE_MIRROR_H

#include <cstdint>
#include <istream>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "catalogue/build_inf_file.h"
#include "catalogue/build_manager.h"
#include "sources/file_fetcher.h"

class Addon;
class Build;
class Release;

// The mirror builder: a walk over the catalogue that matches the requested
// builds (release id, build name) and chooses the add-on builds for their
// systems, then copies every chosen build into the fetcher's target
// directory under the path it has on the update source. A build is named by
// the file name of its description, with or without ".inf3", or by its
// system as --show-os-list shows it ("Debian12") when the release has one
// build for it; case does not matter.
class Mirror : public BuildManager::Visitor {
public:
    typedef std::vector<std::pair<std::string, std::string>> requests_t;

    Mirror(const FileFetcher& fetcher, const requests_t& requested_builds);
    ~Mirror() override;

    // Turns the names the operator gave for the release's builds into the
    // file names of their descriptions.
    void visitRelease(boost::shared_ptr<Release> release) override;
    // Requests of the release that matched none of its builds are an error
    // that lists the release's builds.
    void leaveRelease(boost::shared_ptr<Release> release) override;
    // Requests whose release the catalogue does not have are an error;
    // otherwise the add-on's best builds for the chosen systems are taken.
    void visitAddon(const Addon* addon) override;
    void visitBuild(const Build* build) override;

    // Copies the chosen builds: the release builds in catalogue order, then
    // the add-on builds in the order chosen, each once. Requests left
    // unmatched after the walk fail before anything is copied.
    void update();

    // The requests that matched nothing so far.
    const requests_t& unmatched() const { return requested_builds; }

private:
    void reportUnknownReleases() const;

    FileFetcher fetcher;
    requests_t requested_builds;
    boost::shared_ptr<Release> current_release;
    // Each release with at least one match, in visit order, with its matched
    // builds in visit order.
    std::vector<std::pair<boost::shared_ptr<Release>, std::vector<const Build*>>> builds_to_mirror;
    // Add-on builds in the order first chosen, each once.
    std::vector<const Build*> addons_to_mirror;
};

// Copies one build description and what it names into the mirror.
class BuildMirror {
public:
    // Fetches and reads the description at `config` (relative to the
    // fetcher's offset).
    BuildMirror(const FileFetcher& fetcher, const std::string& config);
    ~BuildMirror();
    BuildMirror(const BuildMirror&) = delete;
    BuildMirror& operator=(const BuildMirror&) = delete;

    // Copies one patch catalogue and the files it lists; the path is
    // relative to the update source.
    void mirrorPatches(const std::string& path);
    // Copies the packages, headers files, package-manager indexes, ports
    // archives and included descriptions of the build.
    void run();

private:
    // An included description: `root` fetches the apt index, `fetcher`
    // carries the directory of the description that names it.
    BuildMirror(const FileFetcher& root, const FileFetcher& fetcher, const std::string& config);

    void mirrorAptRepository();
    void mirrorBuildPackages();
    void mirrorUpdates();
    void mirrorThirdparty();
    void mirrorRepodata();
    void mirrorPortsArchives();
    void mirrorIndexedFiles(const std::string& directory);

    FileFetcher fetcher;
    BuildInfFile inf;
    std::string dir;
    FileFetcher root;  // the fetcher of the top-level description, as given
};

namespace mirror_detail {

// Fetches one file into the mirror. From a network source, a failed fetch
// leaves no partial copy behind, and a copy of an earlier run fetched
// without a digest is put back.
std::string fetch(const FileFetcher& fetcher, const std::string& name, const std::string& md5, uint64_t max_size = 0);

// The names of the files a patch catalogue lists: the `name` of each `file`
// of the first `package` of every `patch` of every `product`, in document
// order. Throws tinybind::err for a document that cannot be read or whose
// root is not `patches`, and the internal error for a `patch` without a
// `package`.
std::vector<std::string> patchFileNames(const std::string& path);

// The words of an "index" file, separated by white space.
std::vector<std::string> indexWords(std::istream& in);

// The paths an apt Release file (or InRelease) lists in its checksum
// fields (MD5Sum, SHA1, SHA256, SHA512), each once, in the order first
// listed.
std::vector<std::string> releaseFiles(std::istream& in);

// A package file an apt Packages index names: its path below the
// repository's base (the Filename field), MD5 (MD5sum, may be empty) and
// size (Size, 0 when absent or not a number).
struct AptPackageFile {
    std::string name;
    std::string md5;
    std::uint64_t size = 0;
};
// The package files of a Packages index, plain or gzip-compressed, in
// index order; a stanza without a Filename names none. A file that cannot
// be read throws `error`.
std::vector<AptPackageFile> aptPackageFiles(const std::string& path);

} // namespace mirror_detail

// A mirror directory brought up to date so that its signed index always
// matches its files. The run fetches into a staging folder inside the
// mirror, which takes the mirror's unchanged package files as hard links.
// commit() then takes the old index away first, drops the files the new
// index no longer vouches for, moves the staged files over the old ones and
// puts the new index in place last. A mirror of an origin that is not
// authenticated gets no index but the marker file at its root, written
// before any file changes; a later authenticated update removes the marker
// only once its index is in place.
class MirrorTree {
public:
    // The staging folder's name at the mirror's root (the marker's is
    // SourceTrust::unauthenticated_mirror_marker).
    static const char* const staging_name;

    // Creates the mirror's directory when missing and an empty staging
    // folder in it, removing one that an earlier run left.
    explicit MirrorTree(const std::string& target);
    // Abandons an update that was not committed.
    ~MirrorTree();
    MirrorTree(const MirrorTree&) = delete;
    MirrorTree& operator=(const MirrorTree&) = delete;

    // The directory the run fetches into, with a trailing '/'.
    const std::string& staging() const { return staging_; }

    // Puts the staged files in place. `index` is the local copy of the
    // origin's verified signed index, empty when it has none;
    // `unauthenticated` says the origin was not authenticated. Files of the
    // mirror that this run did not fetch stay when the index lists them
    // with their content (or the origin has no index). Throws `error` or
    // filesystem_error; abandon() then says what the mirror holds.
    void commit(const std::string& index, bool unauthenticated);

    // Removes what the run staged and returns a sentence for the operator
    // saying what the mirror's directory holds now.
    std::string abandon();

    // The staged copy of a file fetched with a known MD5, where the mirror
    // already holds a file of that path and MD5: linked from there into
    // the staging folder. Nothing happens when no update is under way or
    // `staged` lies outside the staging folder.
    static void reuse(const std::string& staged, const std::string& md5);

private:
    std::string target_;   // without a trailing '/'
    std::string staging_;
    bool existed_ = false; // the mirror held files before the run
    bool created_ = false; // this run created the mirror's directory
    bool moving_ = false;  // commit() has begun to change the mirror
    bool done_ = false;

    static MirrorTree* current;
};

#endif
