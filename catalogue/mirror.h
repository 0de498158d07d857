#ifndef QV_CATALOGUE_MIRROR_H
#define QV_CATALOGUE_MIRROR_H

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
// builds (release id, file name of the build description) and chooses the
// add-on builds for their systems, then copies every chosen build into the
// fetcher's target directory under the path it has on the update source.
class Mirror : public BuildManager::Visitor {
public:
    typedef std::vector<std::pair<std::string, std::string>> requests_t;

    Mirror(const FileFetcher& fetcher, const requests_t& requested_builds);
    ~Mirror() override;

    void visitRelease(boost::shared_ptr<Release> release) override;
    // Requests of the release that matched none of its builds are an error.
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

    void mirrorAptIndex();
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

} // namespace mirror_detail

#endif
