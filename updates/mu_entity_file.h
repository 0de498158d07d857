#ifndef QV_UPDATES_MU_ENTITY_FILE_H
#define QV_UPDATES_MU_ENTITY_FILE_H

#include <string>

#include "updates/mu_patch.h"

class FileFetcher;

// A patch item that creates or replaces one file of the system with a file
// published beside the patch catalogue. prepare decides whether the item
// applies and fetches the file (MD5 checked); apply writes it to a private
// temporary file in the target's directory, gives it its owner and mode,
// synchronises it and renames it over the target. The replaced file is
// kept under another name in the same directory until the patch ends, so a
// failure later in the patch can put it back.
class MUEntityFile : public MUEntity {
public:
    MUEntityFile(const FileFetcher* fetcher, const std::string& name, const std::string& target,
                 const std::string& md5, bool createNew);
    ~MUEntityFile() override;

    // The owner (-1: unchanged), group (-1: unchanged) and mode to give the
    // new file. Without it a replaced regular file's owner, group and mode
    // are kept, and a new file gets the installer's user and 0644.
    void setPermissions(int uid, int gid, unsigned int mode);

    void prepare() override;
    void apply() override;
    // Puts the replaced file back, or removes the file this item created.
    void undo() override;
    // Removes the kept copy of the replaced file.
    void finish() override;

    // Puts the content of `source` in place of the target. A failure throws
    // `error` and leaves the target and its directory as they were.
    void replaceFile(const std::string& source);

    const std::string& getName() const { return name; }
    const std::string& getTarget() const { return target; }
    const std::string& getMd5() const { return md5; }
    const std::string& getLocalCopy() const { return localCopy; }
    bool isCreateNew() const { return createNew; }
    int getUid() const { return uid; }
    int getGid() const { return gid; }
    unsigned int getMode() const { return mode; }
    bool hasPermissions() const { return permissionsGiven; }

private:
    const FileFetcher* fetcher;  // not owned
    std::string name;
    std::string localCopy;
    std::string target;
    std::string md5;
    bool createNew;
    int uid;
    int gid;
    unsigned int mode;
    bool permissionsGiven;
    std::string kept;  // the replaced file under its keeping name, or empty
    bool created;      // nothing was at the target before apply
};

#endif
