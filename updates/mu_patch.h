#ifndef QV_UPDATES_MU_PATCH_H
#define QV_UPDATES_MU_PATCH_H

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "common/error.h"
#include "packages/version.h"

class Installer;
class Repository;
class TiXmlElement;
class VcComponent;

// One item of a micro-update: a file to put in place or a command to run.
// Items are prepared (everything fetched and checked) before any item of
// any patch is applied.
class MUEntity {
public:
    enum state_t { state_new = 0, state_prepared = 1, state_skipped = 2, state_applied = 3 };

    MUEntity() : state(state_new) {}
    virtual ~MUEntity();
    MUEntity(const MUEntity&) = delete;
    MUEntity& operator=(const MUEntity&) = delete;

    virtual void prepare() = 0;
    virtual void apply() = 0;
    // Takes back what a completed apply changed on the system, when a later
    // item of the same patch fails. Throws `error` when it cannot.
    virtual void undo() {}
    // The patch ended well: drops what undo would have needed.
    virtual void finish() {}
    // Whether apply did something that undo cannot take back.
    virtual bool irreversible() const { return false; }

    int getState() const { return state; }

protected:
    int state;
};

// The failure of a patch command (a non-zero exit status or a signal): it
// fails its own patch but leaves the other patches of the run to go on.
class MUCommandFailed : public error {
public:
    MUCommandFailed() : error(class_system, rep_none, sys_unsure, supp_maybe) {}
};

// An item that runs one shell command line under "/bin/sh".
class MUEntityCmd : public MUEntity {
public:
    explicit MUEntityCmd(const std::string& command) : command(command), ran(false) {}

    void prepare() override;
    // Runs the command with an empty input, its output shown and kept for
    // the log. A stop of the run ends the command and is thrown as the stop
    // error. Otherwise a non-zero exit status or a signal is logged with the
    // output at level 0 and thrown as MUCommandFailed.
    void apply() override;
    bool irreversible() const override { return ran; }

    const std::string& getCommand() const { return command; }

private:
    std::string command;
    bool ran;
};

// One patch: the items published for one version of one product, applied
// in order and recorded in the installed-patches database once all of them
// went through.
class MUPatch {
public:
    typedef std::vector<boost::shared_ptr<MUEntity>> items_t;

    // The patch version is parsed at once; an empty text fails with the
    // version's error.
    MUPatch(const std::string& productId, const std::string& productVersion, const std::string& patchVersion,
            const std::string& timestamp);
    MUPatch(const MUPatch&) = delete;
    MUPatch& operator=(const MUPatch&) = delete;

    void addEntity(const boost::shared_ptr<MUEntity>& item);

    // "<product id>-<product version>~patch<patch version>" (the version
    // with its release part).
    std::string getName() const;

    // Prepares every item in order; the first failure stops and is passed
    // on with the patch's name added.
    void prepare();

    // Under an installer whose patches go only onto the product version
    // they were made for (the container agent's), first compares the
    // product version installed in the system with the patch's product
    // version and skips the patch (logged, nothing recorded) when they
    // differ; then applyItems. Whether the patch was applied (false:
    // skipped). Defined with the installation back-ends, which it asks.
    bool apply(const VcComponent* component, const Installer* installer, const Repository* repository);

    // Applies the items in order, logs the summary and records the patch.
    // When an item fails, the items applied before it are taken back (files
    // restored or removed), the failure gets the line "can't apply patch "
    // and the name, and the patch is not recorded. Commands that ran cannot
    // be taken back; the failure names them.
    void applyItems();

    const std::string& getProductId() const { return productId; }
    const std::string& getProductVersion() const { return productVersion; }
    const Version& getVersion() const { return version; }
    const std::string& getTimestamp() const { return timestamp; }
    const items_t& getItems() const { return items; }

private:
    void undoApplied(std::size_t count, error* failure);

    std::string productId;
    std::string productVersion;
    Version version;
    std::string timestamp;
    items_t items;
};

// Patches ordered by their versions.
struct MUPatchVersionLess {
    bool operator()(const boost::shared_ptr<MUPatch>& a, const boost::shared_ptr<MUPatch>& b) const {
        return a->getVersion() < b->getVersion();
    }
};

// " (line <row> column <column>)", both counted from 1.
std::string xmlPositionText(const TiXmlElement* element);

// A file mode in octal with a leading "0" ("0644"; 0 gives "0").
std::string modeText(unsigned int mode);

#endif
