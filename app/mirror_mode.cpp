#include "app/mirror_mode.h"

#include <string>

#include "catalogue/build_manager.h"
#include "catalogue/mirror.h"
#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "sources/file_fetcher.h"
#include "sources/source_trust.h"
#include "system/fileops.h"
#include "system/private_dir.h"
#include "system/options.h"
#include "system/secrets.h"

void mirror_mode() {
    const Options& options = Options::instance();
    if (options.source.isLocal())
        throw error(class_user, rep_none, sys_stable, supp_maybe) << Messages::get("err_mirr_src");

    // The mirror is served to other machines and read by later runs as
    // root: it holds only what the source's trust vouches for. The source's
    // signed index waits here until the mirror is complete.
    const fileops::PrivateDir index_dir(fileops::temp_base() + "/qv-mirror-XXXXXX", "the source's signed index");
    SourceTrust::establish(options.source, index_dir.path);
    SourceTrust::requireAuthenticated("it is not mirrored: a mirror is only as trustworthy as its origin",
                                      "its files are mirrored unchecked");

    // The run fetches beside the mirror and changes it only once every
    // file has arrived and passed its checks.
    MirrorTree tree(options.target);
    try {
        FileFetcher fetcher(options.source, tree.staging());
        BuildManager catalogue(&fetcher, options.source.getFileName());
        Mirror mirror(fetcher, options.mirrors);
        catalogue.accept(mirror);
        mirror.update();
        tree.commit(SourceTrust::indexFile(), !SourceTrust::authenticated());
    } catch (error& e) {
        // What the target holds now ends the message.
        e.lines.push_front(tree.abandon());
        throw;
    } catch (...) {
        Log(0) << tree.abandon() << std::endl;
        throw;
    }

    if (SourceTrust::indexFile().empty() && SourceTrust::kind() == SourceTrust::https) {
        Log(0) << "Warning: the update source " << secrets::mask_url_credentials(SourceTrust::root())
               << " has no signed index; the mirror is authenticated only where it is served over HTTPS or kept "
                  "in a directory that only root may change."
               << std::endl;
    }
}
