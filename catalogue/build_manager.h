#ifndef QV_CATALOGUE_BUILD_MANAGER_H
#define QV_CATALOGUE_BUILD_MANAGER_H

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "common/tinybind.h"

class Addon;
class Build;
class FileFetcher;
class Product;
class Release;
class Repository;

// One entry of the root catalogue file: a product file or an add-on file.
struct CatalogueEntry {
    std::string id;
    std::string name;
    std::string reference;  // the file, relative to the update source
    bool lazy = false;      // a lazy add-on
    std::vector<std::string> incompatible_with;  // product ids (product entries only)
};

// The product catalogue of one run: the releases of every product and the
// add-ons, read from the root file of the update source and the product and
// add-on files it names. After construction only releases leave the list
// and their selected flags change.
class BuildManager {
public:
    // A walk over the catalogue: each release with its builds, then the
    // add-ons.
    class Visitor {
    public:
        virtual void visitRelease(boost::shared_ptr<Release> release) = 0;
        virtual void leaveRelease(boost::shared_ptr<Release> release);
        virtual void visitAddon(const Addon* addon) = 0;
        virtual void visitBuild(const Build* build) = 0;
        virtual ~Visitor();
    };

    std::vector<boost::shared_ptr<Release>> releases;  // catalogue order
    std::vector<boost::shared_ptr<Addon>> addons;      // in the order read

    // Fetches and reads the catalogue. An empty root file name tries
    // "products.inf3", then "versions.inf3".
    BuildManager(FileFetcher* fetcher, const std::string& root_file_name);
    // Lets the releases go: their builds point back at them.
    ~BuildManager();
    BuildManager(const BuildManager&) = delete;
    BuildManager& operator=(const BuildManager&) = delete;

    void accept(Visitor& visitor) const;

    void calculateReleasesStatus(Repository* repository);
    // Drops the releases that are not actual and those that conflict with
    // an installed product.
    void removeNotActualReleases();
    // Drops that release from the list; a release that is gone already, or
    // no longer held anywhere, changes nothing.
    void removeRelease(const boost::weak_ptr<Release>& release);
    // The releases taken out of the list, in the order they were.
    const std::vector<boost::shared_ptr<Release>>& droppedReleases() const { return dropped; }

    // An empty product id takes part with every product.
    void selectRelease(const std::string& product_id, const std::string& release_id);
    void deselectAll();
    void deselectProduct(const std::string& product_id);
    bool isProductSelected(const std::string& product_id) const;
    std::vector<std::string> getSelectedReleaseIds() const;

    boost::shared_ptr<Release> findRelease(const std::string& release_id) const;
    boost::shared_ptr<Product> findProduct(const std::string& product_id) const;
    std::string getInstalledVersion(const std::string& product_id) const;
    std::string getInstalledReleaseId(const std::string& product_id) const;
    std::string getInstalledReleaseVersion(const std::string& product_id) const;
    std::string getLatestReleaseId(const std::string& product_id) const;

    // The readers of the catalogue files, used while the manager is built.

    // The product entries of a `vendors` root; appends the add-on entries.
    std::vector<CatalogueEntry> parseProductsList(tinybind::Document& document, std::vector<CatalogueEntry>& addon_entries);
    void parseIncompatibleWith(CatalogueEntry& entry, const tinybind::Element& element);
    // Appends the releases of the product file at the local path.
    void parseProduct(const CatalogueEntry& entry, const std::string& path);
    void parseRelease(TiXmlElement* element, const boost::shared_ptr<Product>& product, const std::string& base_dir);
    boost::shared_ptr<Build> parseBuild(const boost::shared_ptr<Release>& parent, TiXmlElement* element,
                                        const std::string& base_dir);
    void parseBestWith(TiXmlElement* element, const boost::shared_ptr<Release>& release);
    // Appends the add-ons of the add-on file; a broken file is logged and
    // skipped from the point of the fault, never thrown.
    void parseAddon(const CatalogueEntry& entry, const std::string& path);
    // A catalogue of one release made of the build description at the path.
    void loadBuildFile(const std::string& path);

    // The address of a product icon that the catalogue file `file` (named
    // relative to the source directory `source`, which ends in "/") gives as
    // `src`. An http, https or ftp URL stays as it is; a relative address is
    // taken from the file's directory, "." and ".." worked out, and becomes
    // a path below a local source or a URL below a network one (the name
    // percent-encoded as the fetcher asks for files). Empty for an empty
    // `src` and for one refused: another scheme, an absolute path, or ".."
    // climbing above the source.
    static std::string resolveIcon(const std::string& source, const std::string& file, const std::string& src);

private:
    void load(FileFetcher* fetcher, const std::string& fetched);

    std::string current_file;  // the catalogue file being read
    std::string source_dir;    // where the catalogue's relative addresses start, ending in "/"
    // The releases taken out of the list: a build met earlier may still
    // name one, so they go only with the manager.
    std::vector<boost::shared_ptr<Release>> dropped;
};

// Empties the release's build list and clears the builds' references back
// to it, so that a release nobody lists any more is freed.
void unlinkBuilds(Release& release);

#endif
