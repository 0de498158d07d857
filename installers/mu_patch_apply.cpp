// The part of applying a patch that asks the installation back-end: under
// one whose patches go only onto the product version they were made for
// (the container agent's), the installed version decides.

#include "catalogue/build.h"
#include "catalogue/product.h"
#include "catalogue/release.h"
#include "common/log.h"
#include "components/vc_component.h"
#include "installers/installer.h"
#include "updates/mu_patch.h"

bool MUPatch::apply(const VcComponent* component, const Installer* installer, const Repository* repository) {
    if (installer && installer->patchesOwnVersionOnly()) {
        const boost::shared_ptr<Build> build = component ? component->getBuild() : boost::shared_ptr<Build>();
        const boost::shared_ptr<Release> release = build ? build->getRelease() : boost::shared_ptr<Release>();
        if (!release || !release->prod()) throw internal_error("MUPatch", __LINE__);
        // The query only reads the system's package database.
        const Product::GetPkgVerDirectlyFromSystem query(const_cast<Repository*>(repository));
        const std::string installed = release->prod()->detectInstalledVersion(query);
        if (installed != productVersion) {
            Log(2) << "INFO: skip applying patch " + getName() + " because currently in system" +
                          " installed product version " + installed + "\n";
            return false;
        }
        Log(3) << "DEBUG: MUPatch::apply: version of patch and installed into system product"
               << " is match (" << installed << "), apply patch." << std::endl;
    }
    applyItems();
    return true;
}
