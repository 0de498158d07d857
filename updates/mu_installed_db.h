#ifndef QV_UPDATES_MU_INSTALLED_DB_H
#define QV_UPDATES_MU_INSTALLED_DB_H

#include <list>
#include <memory>
#include <set>
#include <string>

#include "packages/version.h"

class MUPatch;

// The patches applied so far, per product id and product version, kept
// across runs in ".velocamp/microupdates.xml" below the effective user's
// home. One object per process, loaded on first use and written back by
// flush only when it changed.
class MUInstalledDB {
public:
    struct PatchRecord {
        Version version;
        std::string timestamp;
    };
    struct RecordLess {
        bool operator()(const PatchRecord& a, const PatchRecord& b) const { return a.version < b.version; }
    };
    typedef std::set<PatchRecord, RecordLess> records_t;
    struct ProductEntry {
        std::string id;
        std::string version;
        records_t patches;
    };
    typedef std::list<ProductEntry> entries_t;

    // The process-wide database, made and loaded on the first call. A
    // failed load keeps nothing, so the next call tries again.
    static MUInstalledDB& instance();
    // get_home_dir() + "/" + ".velocamp/microupdates.xml"
    static std::string getDbPath();

    // Empty; then loads the file at `path` when it exists.
    explicit MUInstalledDB(const std::string& path);
    MUInstalledDB(const MUInstalledDB&) = delete;
    MUInstalledDB& operator=(const MUInstalledDB&) = delete;

    // Whether the entry of the patch's product id and version (texts) holds
    // a record of the patch's version or a higher one.
    bool isInstalled(const MUPatch& patch) const;
    // The entry for the pair, appended (unchanged flag untouched) when missing.
    ProductEntry& prod(const std::string& id, const std::string& version);
    // Appends the entry when missing and marks the database changed.
    void ensureProd(const std::string& id, const std::string& version);
    // Records the patch (an equal version keeps its first record); every
    // entry then keeps only its highest record.
    void setInstalled(const MUPatch& patch);
    // Writes the file when the database changed.
    void flush();

    // Reads the file: tinybind errors pass unchanged, a bad patch version
    // fails with its error and an added line.
    void load(const std::string& path);
    // Writes the highest product version of every id that holds records,
    // through a private temporary file that is synchronised to disk and
    // renamed over `path`.
    void save_db_to_file(const std::string& path);

    const entries_t& entries() const { return entries_; }
    bool isChanged() const { return changed; }

private:
    entries_t entries_;
    bool changed;

    static std::unique_ptr<MUInstalledDB> instance_;
};

#endif
