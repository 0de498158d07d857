#include "app/mirror_mode.h"

#include "catalogue/build_manager.h"
#include "catalogue/mirror.h"
#include "common/error.h"
#include "messages/messages.h"
#include "sources/file_fetcher.h"
#include "system/options.h"

void mirror_mode() {
    const Options& options = Options::instance();
    if (options.source.isLocal())
        throw error(class_user, rep_none, sys_stable, supp_maybe) << Messages::get("err_mirr_src");
    FileFetcher fetcher(options.source, options.target);
    BuildManager catalogue(&fetcher, options.source.getFileName());
    Mirror mirror(fetcher, options.mirrors);
    catalogue.accept(mirror);
    mirror.update();
}
