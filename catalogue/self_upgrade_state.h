#ifndef QV_CATALOGUE_SELF_UPGRADE_STATE_H
#define QV_CATALOGUE_SELF_UPGRADE_STATE_H

#include <string>

#include "common/checked_pointer"
#include "sources/downloader.h"
#include "system/source_url.h"
#include "updates/self_upgrade.h"

class BuildManager;

namespace SelfUpgrade {

// The re-execution arguments of the console and web drivers, with the
// selected releases of the loaded catalogue (none when the holder is empty).
char** get_arguments_with_state(const char* mode, const SourceUrl& source, const std::string& target,
                                const Downloader::Proxy& proxy, checked_autoclean_pointer<BuildManager>& catalogue);

} // namespace SelfUpgrade

#endif
