/*
 * Chooses which registered patches to install, applies them and keeps the installed-patches
 * database in step. accept() is the single place where the choice is made: the queries, the
 * marking and both passes of apply() are visitors of it, so they share one rule. That rule depends
 * on the judged names, the database and the force flag, so a change to one of these alters the
 * answer of a later walk. Names of patches applied here gather in the applied map, which accept()
 * does not read. Catalogues must be added before walks can find anything.
 */
#include "installers/micro_update_manager.h"

#include <algorithm>

#include "catalogue/build.h"
#include "catalogue/build_manager.h"
#include "catalogue/product.h"
#include "catalogue/products_progress.h"
#include "catalogue/release.h"
#include "common/error.h"
#include "common/log.h"
#include "common/tinybind.h"
#include "components/component_manager.h"
#include "messages/messages.h"
#include "sources/source_trust.h"
#include "system/execute.h"
#include "system/fileops.h"
#include "system/options.h"
#include "system/progress.h"
#include "updates/mu_installed_db.h"

namespace {

// For log texts only: id "abc" and version "1.2" give "abc-1.2".
std::string productKey(const MicroUpdateManager::ProductEntry& entry) {
    return entry.id + "-" + entry.version;
}

bool named(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Never returns null: a component without a build, or a build without a release, is an internal
// error, so callers use the result unchecked.
boost::shared_ptr<Release> releaseOf(const VcComponent* component) {
    const boost::shared_ptr<Build> build = component->getBuild();
    const boost::shared_ptr<Release> release = build ? build->getRelease() : boost::shared_ptr<Release>();
    if (!release) throw internal_error("MicroUpdateManager", __LINE__);
    return release;
}

} // namespace

MicroUpdateManager::Visitor::~Visitor() = default;

MicroUpdateManager::MicroUpdateManager(const FileFetcher* f, ComponentManager* c)
    : fetcher(f), components(c), forceReinstall(false) {
    if (Options::instance().reinstallPatch) setForceReinstall();
}

MicroUpdateManager::~MicroUpdateManager() {
    Log(3) << "MicroUpdateManager::~MicroUpdateManager entry" << std::endl;
    // Patches recorded before a failure reach the file here; a failing
    // write is reported and the run ends as it would have.
    try {
        // A destructor must not let an exception out, least of all while another one is unwinding,
        // so the handlers below end with a catch-all.
        MUInstalledDB::instance().flush();
    } catch (const error& e) {
        Log(0) << "Unable to save the installed patches database: " << e.message() << std::endl;
    } catch (const tinybind::err& e) {
        Log(0) << "Unable to save the installed patches database: " << e.text << std::endl;
    } catch (const std::exception& e) {
        Log(0) << "Unable to save the installed patches database: " << e.what() << std::endl;
    } catch (...) {
        Log(0) << "Unable to save the installed patches database." << std::endl;
    }
}

void MicroUpdateManager::setForceReinstall() {
    Log(3) << "DEBUG: set force reinstall patches flag" << std::endl;
    forceReinstall = true;
}

void MicroUpdateManager::accept(Visitor& visitor) const {
    Log(3) << "DEBUG: MicroUpdateManager::accept entry: iterate patches" << std::endl;
    const MUInstalledDB& db = MUInstalledDB::instance();
    for (const ProductEntry& entry : entries) {
        VcComponent* component = components->getMainComponent(entry.id);
        const boost::shared_ptr<Release> release = releaseOf(component);
        // Entries can outnumber the loaded releases, since several versions of one product may be
        // registered. Only the version that matches the main component's release goes on.
        if (!(Version(entry.version) == release->version)) {
            Log log(2);
            log << "Skip patches for product " << productKey(entry)
                << "because loaded components for release version ";
            std::ostringstream v;
            release->version.print(v);
            log << v.str() << std::endl;
            continue;
        }
        Log(3) << "DEBUG: MicroUpdateManager::accept: iterate patches for " << productKey(entry) << std::endl;
        // parseUrl creates an entry together with its first patch and prune leaves one, so an
        // empty set means a broken invariant.
        if (entry.patches.empty()) throw internal_error("MicroUpdateManager", 410);
        if (entry.patches.size() > 1)
            Log(3) << "DEBUG: Warning: product " << productKey(entry) << " contains " << entry.patches.size()
                   << " patches, must be only one." << std::endl;
        // Presence in the map decides, not the content: a release judged with an empty list has
        // none of its patches applied.
        const auto installation = judged.find(release->id);
        for (const boost::shared_ptr<MUPatch>& patch : entry.patches) {
            // The patch and its entry were built from the same id and version texts, so plain text
            // comparison is enough here.
            if (patch->getProductId() != entry.id) throw internal_error("MicroUpdateManager", 424);
            if (patch->getProductVersion() != entry.version) throw internal_error("MicroUpdateManager", 425);
            if (installation != judged.end()) {
                // For a judged release the database is not asked at all. A patch missing from the
                // list falls through to the visit, and so does a listed one under the force flag.
                if (named(installation->second, patch->getName()) && !forceReinstall) {
                    Log(3) << "DEBUG: patch " << patch->getName() << " was applied by this installation, skip it."
                           << std::endl;
                    continue;
                }
            } else if (!db.isInstalled(*patch)) {
                Log(3) << "DEBUG: patch " << patch->getName() << " not installed, accept." << std::endl;
            } else if (!forceReinstall) {
                Log(3) << "DEBUG: patch " << patch->getName() << " is allready installed, skip it." << std::endl;
                continue;
            } else {
                Log(3) << "DEBUG: accept patch " << patch->getName() << " because force_reinstall flag." << std::endl;
            }
            // The visitor runs inside the loops over entries and patches, so it must not add or
            // remove either.
            visitor.visit(boost::weak_ptr<MUPatch>(patch), component);
        }
    }
}

void MicroUpdateManager::judgeByInstallation(const std::string& release, const std::vector<std::string>& names) {
    // Replaces an earlier list for the release instead of adding to it.
    judged[release] = names;
}

std::vector<std::string> MicroUpdateManager::appliedOf(const std::string& release) const {
    // Uses find because operator[] would insert an entry and cannot be called in a const method. A
    // release without applied patches gives an empty list.
    const auto found = applied.find(release);
    return found == applied.end() ? std::vector<std::string>() : found->second;
}

std::vector<std::string> MicroUpdateManager::chosenOf(const std::string& release) const {
    class Chosen : public Visitor {
    public:
        // Keeps a reference to the caller's string, which holds because the visitor lives only
        // within chosenOf.
        explicit Chosen(const std::string& r) : release(r) {}
        void visit(const boost::weak_ptr<MUPatch>& patch, VcComponent* component) override {
            const boost::shared_ptr<MUPatch> p = patch.lock();
            // accept() walks all loaded products, so patches of other releases are filtered out
            // here by release id.
            if (p && releaseOf(component)->id == release) names.push_back(p->getName());
        }
        const std::string& release;
        std::vector<std::string> names;
    } chosen(release);
    accept(chosen);
    return chosen.names;
}

bool MicroUpdateManager::needsPatch() const {
    class Check : public Visitor {
    public:
        // The walk cannot be cut short, so it goes on after the first hit; the flag is only ever
        // set, never cleared.
        void visit(const boost::weak_ptr<MUPatch>&, VcComponent*) override { found = true; }
        bool found = false;
    } check;
    Log(3) << "DEBUG: MicroUpdateManager::needsPatch entry" << std::endl;
    accept(check);
    Log(3) << "DEBUG: MicroUpdateManager::needsPatch: exited with " << (check.found ? "true" : "false") << std::endl;
    return check.found;
}

void MicroUpdateManager::markComponentsWithMicroUpdates() const {
    class Mark : public Visitor {
    public:
        void visit(const boost::weak_ptr<MUPatch>&, VcComponent* component) override {
            Log(3) << "DEBUG: MicroUpdateManager::markComponentsWithMicroUpdates: mark " + component->name + " " +
                          component->description + "\n";
            component->setMicroUpdateAvailable();
        }
    } mark;
    Log(3) << "DEBUG: MicroUpdateManager::markComponentsWithMicroUpdates entry" << std::endl;
    if (entries.empty()) Log(3) << "No any patches" << std::endl;
    accept(mark);
    Log(3) << "DEBUG: MicroUpdateManager::markComponentsWithMicroUpdates exit" << std::endl;
}

void MicroUpdateManager::apply(const Installer* installer, const Repository* repository) {
    class Prepare : public Visitor {
    public:
        void visit(const boost::weak_ptr<MUPatch>& patch, VcComponent*) override {
            const boost::shared_ptr<MUPatch> p = patch.lock();
            if (!p) throw internal_error("MicroUpdateManager", __LINE__);
            // Runs for every chosen patch before the first one is applied, so a preparation that
            // throws ends apply() with no patch applied.
            p->prepare();
        }
    } prepare;
    class Apply : public Visitor {
    public:
        // The map is the manager's own member, taken by reference, so names recorded before a
        // later patch throws are still there for appliedOf().
        Apply(const Installer* i, const Repository* r, std::map<std::string, std::vector<std::string>>& a)
            : installer(i), repository(r), applied(a) {}
        void visit(const boost::weak_ptr<MUPatch>& patch, VcComponent* component) override {
            const boost::shared_ptr<MUPatch> p = patch.lock();
            if (!p) throw internal_error("MicroUpdateManager", __LINE__);
            // Checked before each patch starts, so a stop requested meanwhile takes effect between
            // two patches.
            checkTermination();
            const std::string name = component->name + " patches";
            ProductsProgress* progress = ProductsProgress::get_instance();
            if (progress) progress->add_product_package(releaseOf(component), name);
            // A patch replaces files of installed packages.
            set_packages_touched(true);
            try {
                // Only a true result records the name. Other exceptions than MUCommandFailed are
                // not caught here and end the whole walk.
                if (p->apply(component, installer, repository)) {
                    std::vector<std::string>& names = applied[releaseOf(component)->id];
                    // Guards against a duplicate when the same manager applies a patch again, as
                    // the force flag allows.
                    if (!named(names, p->getName())) names.push_back(p->getName());
                }
            } catch (const MUCommandFailed& e) {
                // The patch's files went back and it stays unrecorded, so
                // the next run tries it again; the other patches go on. The
                // log keeps the whole command; the operator's text names
                // the patch.
                Log(0) << e.message();
                failures.push_back((message_format("err_mu_patch_failed") % p->getName()).str());
                if (progress) progress->set_progress(ProductsProgress::stage_failed, name);
                // Returns normally so that accept() moves on to the next patch, and skips the
                // installed stage below.
                return;
            }
            if (progress) progress->set_progress(ProductsProgress::stage_installed, name);
        }
        const Installer* installer;
        const Repository* repository;
        std::map<std::string, std::vector<std::string>>& applied;
        std::vector<std::string> failures;
    } applier(installer, repository, applied);

    // Patch items run commands and write files as root.
    SourceTrust::requireForCode("patch items");
    Log(0) << Messages::get("process_install_patches") << std::endl;
    // The source check above comes before this pass, so a refusal ends the method before any patch
    // is prepared. Preparing and applying are two separate walks, each making the choice anew.
    accept(prepare);
    accept(applier);
    // Done even when some patches failed, so those that succeeded are saved before the failure is
    // thrown. If the walk itself threw, the destructor's flush takes over.
    MUInstalledDB::instance().flush();
    // Comes before the stop check and the failure report, so the restart is attempted after a
    // partly successful run too.
    restartControlPanel();
    checkTermination();
    if (applier.failures.empty()) {
        Log(0) << Messages::get("process_patches_installed") << std::endl;
        return;
    }
    // A patch left out is a run that did not do what it set out to do.
    error failure(class_system, rep_none, sys_unsure, supp_maybe);
    // One error carries all failed patches, one line each, in the order of the walk.
    failure << Messages::get("err_mu_patches_left");
    for (const std::string& line : applier.failures) failure << "\n  " << line;
    throw failure;
}

bool MicroUpdateManager::willInstallPatches() const {
    VcComponent* main = components->getMainComponent(std::string());
    const std::string installed = main->getInstVer();
    const std::string available = main->getAvailVer();
    // With 1.0 installed and 1.1 available, an unchecked component gives false: the patches belong
    // to the available release, not to the older installed one. With 1.1 on both sides it gives
    // true without a selection.
    const bool proceed = main->isChecked() || installed == available;
    Log(3) << "DEBUG: " + main->name + " v." + installed + " was installed, and we " +
                  (main->isChecked() ? "did" : "did not") + " upgraded to v." + available + "\n";
    // The walk over the patches takes place only when the component qualifies.
    return proceed && needsPatch();
}

void MicroUpdateManager::requireTrustedSource() const {
    // Asks the same question as installPatches, so a refusal comes early only when patches are
    // due. apply() repeats the check for itself.
    if (willInstallPatches()) SourceTrust::requireForCode("patch items");
}

bool MicroUpdateManager::installPatches(const Installer* installer, const Repository* repository) {
    // The choice is made at this moment, after the packages, and may differ from an answer given
    // before them.
    if (willInstallPatches()) {
        apply(installer, repository);
        return true;
    }
    // Only selects the log text; the result is false either way.
    if (hasAppliedPatch())
        Log(1) << "Patch will not be installed since it is already applied." << std::endl;
    else
        Log(1) << "Patch will not be installed since there are no patches available." << std::endl;
    return false;
}

void MicroUpdateManager::cleanInstalledMUDB(const BuildManager* catalogue) {
    class V : public BuildManager::Visitor {
    public:
        void visitRelease(boost::shared_ptr<Release> release) override {
            // Goes by the selected flag alone, whether or not the release has patches registered.
            // Add-ons and builds are visited without effect.
            if (release->selected) MUInstalledDB::instance().ensureProd(release->prod()->id, release->version.version);
        }
        void visitAddon(const Addon*) override {}
        void visitBuild(const Build*) override {}
    } v;
    catalogue->accept(v);
    // One flush after the walk covers all releases.
    MUInstalledDB::instance().flush();
}

bool MicroUpdateManager::hasAppliedPatch() const {
    for (const ProductEntry& entry : entries) {
        const boost::shared_ptr<Release> release = releaseOf(components->getMainComponent(entry.id));
        // Looks only at registered entries and the loaded version; neither the database nor the
        // applied map is asked. One matching entry is enough.
        if (Version(entry.version) == release->version) return true;
    }
    return false;
}

void MicroUpdateManager::restartControlPanel() {
    std::string script;
    if (fileops::exists("/etc/init.d/tvx"))
        script = "/etc/init.d/tvx";
    else if (fileops::exists("/usr/local/etc/rc.d/tvx.sh"))
        script = "/usr/local/etc/rc.d/tvx.sh";
    // With neither script present there is nothing to restart, and that is no error. When both
    // exist, the first one is used.
    if (script.empty()) return;
    executeCommand((script + " restart").c_str(), false, false, nullptr);
}
