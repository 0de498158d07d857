/*
 * Holds what downloads share whatever carries them out: the process-wide proxy and hooks, the
 * target directory's creation, the progress printer, the per-thread limits and the masking of
 * passwords in URLs. Settings are stored here for the implementation that create returns. The
 * progress mark is one value for the process, while limits form a chain for each thread.
 */
#include "sources/downloader.h"

#include <atomic>

#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "sources/curl_downloader.h"
#include "system/fileops.h"

Downloader::Proxy Downloader::proxy;
void (*Downloader::asking)(bool pending) = nullptr;
void (*Downloader::working)(bool busy) = nullptr;

void Downloader::Told::tell(bool on) {
    // While no hook is set, told_ stays null even after tell(true), so the matching tell(false)
    // returns here and calls nobody.
    if (on == (told_ != nullptr)) return;
    if (on) {
        told_ = *hook_;
        if (told_) told_(true);
        return;
    }
    void (*const told)(bool) = told_;
    // Cleared before the call, so a nested tell(false) from the hook does not report the end
    // twice.
    told_ = nullptr;
    told(false);
}

namespace {

// The percentage last printed by the console progress printer, shared by
// every downloader of the process.
std::atomic<int> last_printed{0};

thread_local const DownloadLimit* innermost_limit = nullptr;

} // namespace

Downloader::Downloader(const std::string& local_path, const std::string& relative_url)
    : localPath(local_path), relativeUrl(relative_url) {
    const std::string::size_type slash = local_path.rfind('/');
    // A bare file name, or a file directly under the root, needs no directory.
    if (slash == std::string::npos || slash == 0) return;
    const std::string directory = local_path.substr(0, slash);
    try {
        fileops::create_directory(directory);
    } catch (error& e) {
        e.push_back(class_system, rep_none, sys_stable, supp_maybe)
            << (message_format("err_download_mkdir") % directory);
        throw;
    }
}

Downloader::~Downloader() = default;

Downloader* Downloader::create(const std::string& local_path, const std::string& relative_url) {
    return new CurlDownloader(local_path, relative_url);
}

void Downloader::addSource(const std::string& url) {
    std::string entry = url;
    if (entry.empty() || entry.back() != '/') entry += '/';
    sources.push_back(entry);
}

void Downloader::setAuth(const std::string& new_user, const std::string& new_password) {
    user = new_user;
    password = new_password;
}

void Downloader::enableProgress() {
    progress = &Downloader::printProgress;
    last_printed = 0;
}

void Downloader::setProxy(const std::string& host, int port) {
    proxy.host = host;
    proxy.port = port;
}

void Downloader::setProxyAuth(const std::string& user, const std::string& password) {
    proxy.user = user;
    proxy.password = password;
}

int Downloader::printProgress(uint32_t total, uint32_t done) {
    int p = 0;
    // Computed in double because done * 100 would overflow 32 bits from about 43 million bytes on.
    if (total != 0 && done != 0) p = static_cast<int>(static_cast<double>(done) * 100.0 / total);
    int last = last_printed.load();
    // After 37, a value of 39 prints nothing and 40 prints "40%..". Values below 10 stay silent,
    // as does everything after 100 until enableProgress resets the mark.
    if (p / 10 <= last / 10) return 0;
    {
        Log log(0);
        if (p == 100)
            log << "100% " << Messages::get("download_done") << std::endl;
        else
            log << p << "%..";
    }
    last_printed = p;
    return 0;
}

// Only a reference to the flag is kept, so the flag must outlive the limit. Limits must end on the
// thread that made them, in reverse order, since the destructor puts back the outer one.
DownloadLimit::DownloadLimit(const std::atomic<bool>& abandoned, clock::time_point deadline)
    : abandoned_(abandoned), deadline_(deadline), outer_(innermost_limit) {
    innermost_limit = this;
}

DownloadLimit::~DownloadLimit() { innermost_limit = outer_; }

const DownloadLimit* DownloadLimit::current() { return innermost_limit; }

std::string url_without_password(const std::string& url) {
    const std::string::size_type scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const std::string::size_type start = scheme + 3;
    // The authority ends at the first "/", "?" or "#"; its user part, at
    // the last "@" inside it.
    std::string::size_type end = url.find_first_of("/?#", start);
    if (end == std::string::npos) end = url.size();
    const std::string::size_type at = url.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < start) return url;
    // A user part without a password may be a token: hidden whole.
    const std::string::size_type colon = url.find(':', start);
    if (colon == std::string::npos || colon > at) return url.substr(0, start) + "***" + url.substr(at);
    return url.substr(0, colon + 1) + "***" + url.substr(at);
}
