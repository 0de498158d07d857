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
#include "system/options.h"
#include "system/secrets.h"

namespace {

// A private directory for the source's signed index until the mirror is
// complete; removed with what it holds.
class IndexStaging {
public:
    IndexStaging() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && base[0] == '/' ? base : "/tmp") + "/qv-mirror-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!::mkdtemp(buffer.data()))
            throw error(class_system, rep_again, sys_stable, supp_maybe)
                << "Unable to make a working directory " + pattern + " for the source's signed index.";
        path = buffer.data();
    }
    ~IndexStaging() {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(path, ignored);
    }
    IndexStaging(const IndexStaging&) = delete;
    IndexStaging& operator=(const IndexStaging&) = delete;
    std::string path;
};

} // namespace

void mirror_mode() {
    const Options& options = Options::instance();
    if (options.source.isLocal())
        throw error(class_user, rep_none, sys_stable, supp_maybe) << Messages::get("err_mirr_src");

    // The mirror is served to other machines and read by later runs as
    // root: it holds only what the source's trust vouches for. The index
    // waits aside until every file checked against it is in place.
    const IndexStaging staging;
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
