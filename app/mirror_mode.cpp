#include "app/mirror_mode.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "catalogue/build_manager.h"
#include "catalogue/mirror.h"
#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "sources/file_fetcher.h"
#include "sources/signed_index.h"
#include "sources/source_trust.h"
#include "system/fileops.h"
#include "system/private_dir.h"
#include "system/options.h"
#include "system/secrets.h"

namespace {

} // namespace

void mirror_mode() {
    const Options& options = Options::instance();
    if (options.source.isLocal())
        throw error(class_user, rep_none, sys_stable, supp_maybe) << Messages::get("err_mirr_src");

    // The mirror is served to other machines and read by later runs as
    // root: it holds only what the source's trust vouches for. The index
    // waits aside until every file checked against it is in place.
    // The source's signed index waits here until the mirror is complete.
    const fileops::PrivateDir staging(fileops::temp_base() + "/qv-mirror-XXXXXX", "the source's signed index");
    SourceTrust::establish(options.source, staging.path);
    SourceTrust::requireAuthenticated("it is not mirrored: a mirror is only as trustworthy as its origin",
                                      "its files are mirrored unchecked");

    FileFetcher fetcher(options.source, options.target);
    BuildManager catalogue(&fetcher, options.source.getFileName());
    Mirror mirror(fetcher, options.mirrors);
    catalogue.accept(mirror);
    mirror.update();

    if (!SourceTrust::indexFile().empty()) {
        std::string target = options.target;
        if (target.empty() || target.back() != '/') target += '/';
        fileops::create_directory(target);
        const std::string copy = target + SignedIndex::file_name + ".qv-new";
        fileops::copy_contents(SourceTrust::indexFile(), copy);
        fileops::rename(copy, target + SignedIndex::file_name);
    } else if (SourceTrust::kind() == SourceTrust::https) {
        Log(0) << "Warning: the update source " << secrets::mask_url_credentials(SourceTrust::root())
               << " has no signed index; the mirror is authenticated only where it is served over HTTPS or kept "
                  "in a directory that only root may change."
               << std::endl;
    }
}
