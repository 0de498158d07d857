#include "sources/curl_downloader.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "common/log.h"
#include "messages/messages.h"
#include "system/progress.h"
#include "system/utils.h"

CurlDownloader::Timing CurlDownloader::timing;

namespace {

const char* const fetch_protocols = "http,https,ftp,ftps";

// One share handle for the process, so that connections, name lookups and
// TLS sessions outlive the easy handle of one file.
class ConnectionShare {
public:
    ConnectionShare() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        share_ = curl_share_init();
        if (!share_) return;
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &ConnectionShare::lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &ConnectionShare::unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ConnectionShare(const ConnectionShare&) = delete;
    ConnectionShare& operator=(const ConnectionShare&) = delete;

    CURLSH* get() const { return share_; }

private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<ConnectionShare*>(self)->mutex_[slot(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<ConnectionShare*>(self)->mutex_[slot(data)].unlock();
    }
    static int slot(curl_lock_data data) {
        const int n = static_cast<int>(data);
        return n >= 0 && n < slots ? n : 0;
    }

    static const int slots = CURL_LOCK_DATA_LAST;
    CURLSH* share_ = nullptr;
    std::mutex mutex_[slots];
};

CURLSH* connection_share() {
    // Never destroyed: connections may still be cached at exit, and a share
    // handle must not go before the easy handles that use it.
    static ConnectionShare* share = new ConnectionShare;
    return share->get();
}

// The address's scheme in lower case, as libcurl takes it in any case.
std::string scheme_of(const std::string& url) {
    const std::string::size_type colon = url.find("://");
    std::string scheme = colon == std::string::npos ? std::string() : url.substr(0, colon);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme;
}

bool is_http(const std::string& url) {
    const std::string scheme = scheme_of(url);
    return scheme == "http" || scheme == "https";
}

// A pause as the console shows it.
std::string pause_text(int ms) {
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// What to correct in an address libcurl refused as written.
std::string url_correction(const std::string& url, CURLcode result) {
    if (result == CURLE_UNSUPPORTED_PROTOCOL) {
        const std::string::size_type colon = url.find("://");
        const std::string scheme = colon == std::string::npos ? url : url.substr(0, colon);
        return "The address begins with \"" + scheme +
               "\", a scheme the installer cannot fetch from: write http://, https://, ftp:// or ftps:// (or give a "
               "local path).";
    }
    for (char c : url) {
        if (c == ' ') return "The address holds a blank: write each blank in it as %20.";
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return "The address holds a control character: write it %-encoded (a blank as %20).";
    }
    return "The address is not a well-formed URL: correct it (write characters a URL cannot hold %-encoded, a "
           "blank as %20).";
}

bool holds(const char* text, const char* part) {
    return std::strstr(text, part) != nullptr;
}

// Whether libcurl sends the request to this address through a proxy: the
// process-wide one, or one its environment names.
bool behind_proxy(const std::string& url) {
    if (!Downloader::getProxy().host.empty()) return true;
    const bool http = scheme_of(url) == "http";
    for (const char* name : {"all_proxy", "ALL_PROXY", http ? "http_proxy" : "ftp_proxy"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

// The scheme, host and port of an address, as the server it names; empty
// when libcurl cannot read it.
std::string server_of(const std::string& url) {
    std::string server;
    CURLU* parsed = curl_url();
    if (!parsed) return server;
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
        server = std::string(scheme) + "://" + host + ":" + port;
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(parsed);
    return server;
}

// The FTP servers that did not greet a connection lately: the next files
// of the same source fail at once instead of waiting for a greeting again.
class SilentServers {
public:
    void add(const std::string& server) {
        if (server.empty()) return;
        std::lock_guard<std::mutex> lock(mutex_);
        seen_[server] = std::chrono::steady_clock::now();
    }
    bool holds(const std::string& server) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = seen_.find(server);
        if (found == seen_.end()) return false;
        if (std::chrono::steady_clock::now() - found->second < memory) return true;
        seen_.erase(found);
        return false;
    }

private:
    // Long enough for the files of one catalogue, short enough that a
    // server set right meanwhile is asked again.
    static constexpr std::chrono::minutes memory{5};
    std::mutex mutex_;
    std::map<std::string, std::chrono::steady_clock::time_point> seen_;
};

SilentServers& silent_ftp_servers() {
    static SilentServers* servers = new SilentServers;
    return *servers;
}

} // namespace

bool CurlDownloader::isTlsRecord(const std::string& bytes) {
    // A record's type (change cipher spec, alert, handshake, data), then
    // the version 3.x of SSL 3 and every TLS.
    if (bytes.size() < 3) return false;
    const unsigned char type = static_cast<unsigned char>(bytes[0]);
    return type >= 0x14 && type <= 0x17 && bytes[1] == '\x03' && static_cast<unsigned char>(bytes[2]) <= 0x04;
}

bool CurlDownloader::opensAnswer(bool ftp, const std::string& line) {
    if (!ftp) return line.compare(0, 5, "HTTP/") == 0;
    return line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
           std::isdigit(static_cast<unsigned char>(line[1])) && std::isdigit(static_cast<unsigned char>(line[2]));
}

std::string CurlDownloader::permanentFailure(const std::string& url, CURLcode result, const char* text,
                                             const Seen& seen) {
    const std::string scheme = scheme_of(url);
    std::string protocol = scheme;
    for (char& c : protocol) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const bool ftp = scheme == "ftp" || scheme == "ftps";
    // An answer in another protocol: a TLS record to a plain http://
    // request is an HTTPS port.
    if (!seen.foreign.empty()) {
        if (scheme == "http" && isTlsRecord(seen.foreign)) return message_format("err_dwnld_speaks_tls").str();
        return (message_format("err_dwnld_other_protocol") % protocol).str();
    }
    // A plain request broken off before an answer, on a port that then
    // completed a TLS handshake.
    if (seen.tlsAnswered && mayBeTls(url, result, seen)) return message_format("err_dwnld_speaks_tls").str();
    switch (result) {
    case CURLE_SSL_CONNECT_ERROR:
        // The first bytes the port sent back are no TLS record: it speaks
        // something else, most often plain HTTP.
        if (holds(text, "wrong version number") || holds(text, "packet length too long") ||
            holds(text, "unknown protocol") || holds(text, "record layer failure"))
            return message_format("err_dwnld_not_tls").str();
        return std::string();
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return message_format("err_dwnld_cert_refused").str();
    case CURLE_WEIRD_SERVER_REPLY:
        return (message_format("err_dwnld_other_protocol") % protocol).str();
    case CURLE_UNSUPPORTED_PROTOCOL:
        // An answer that begins with no HTTP status line.
        if (holds(text, "HTTP/0.9")) return (message_format("err_dwnld_other_protocol") % protocol).str();
        return std::string();
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
        // An FTP server greets first: a port that took the connection and
        // never said a word of FTP serves another protocol.
        if (ftp && seen.connected && !seen.replied && !seen.proxied)
            return (message_format("err_dwnld_other_protocol") % protocol).str();
        return std::string();
    default:
        return std::string();
    }
}

bool CurlDownloader::mayBeTls(const std::string& url, CURLcode result, const Seen& seen) {
    // A reset alone shows no TLS port: a server restarting, a balancer
    // draining or a middlebox resets connections now and then.
    if (scheme_of(url) != "http" || !seen.connected || seen.replied || seen.proxied || !seen.foreign.empty())
        return false;
    return result == CURLE_RECV_ERROR || result == CURLE_SEND_ERROR || result == CURLE_GOT_NOTHING;
}

CurlDownloader::Retry CurlDownloader::retryAfter(CURLcode result, long http_code) {
    switch (http_code) {
    case 401:
    case 402:
    case 403:
    case 404:
    case 410:
    case 418:
        return Retry::never;
    default:
        break;
    }
    return result == CURLE_COULDNT_CONNECT ? Retry::soon : Retry::later;
}

curl_socket_t open_download_socket(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

CurlDownloader::CurlDownloader(const std::string& local_path, const std::string& relative_url)
    : Downloader(local_path, relative_url) {
    errorText_[0] = '\0';
    connection_share();
    handle_ = curl_easy_init();
    if (!handle_) throw error(class_system, rep_none, sys_stable, supp_maybe) << Messages::get("err_curl_init");
    state_ = st_ready;
}

CurlDownloader::~CurlDownloader() {
    if (handle_) curl_easy_cleanup(handle_);
}

CURLcode CurlDownloader::setOptions(FILE* file, const std::string& url) {
    CURLcode rc;
#define QV_SET(option, value)                                    \
    do {                                                         \
        if ((rc = curl_easy_setopt(handle_, option, value)) != CURLE_OK) return rc; \
    } while (0)
    QV_SET(CURLOPT_URL, url.c_str());
    file_ = file;
    QV_SET(CURLOPT_WRITEDATA, this);
    QV_SET(CURLOPT_WRITEFUNCTION, &CurlDownloader::onWrite);
    QV_SET(CURLOPT_ERRORBUFFER, errorText_);
    QV_SET(CURLOPT_NOPROGRESS, 0L);
    QV_SET(CURLOPT_XFERINFODATA, this);
    QV_SET(CURLOPT_XFERINFOFUNCTION, &CurlDownloader::onProgress);
    QV_SET(CURLOPT_FOLLOWLOCATION, 1L);
    QV_SET(CURLOPT_MAXREDIRS, 1L);
    QV_SET(CURLOPT_PROTOCOLS_STR, fetch_protocols);
    // An HTTPS source stays authenticated only while its redirects do.
    // (The scheme in any case: libcurl takes HTTPS:// as https://.)
    QV_SET(CURLOPT_REDIR_PROTOCOLS_STR, scheme_of(url) == "https" ? "https" : fetch_protocols);
    QV_SET(CURLOPT_FAILONERROR, 1L);
    // Every answer reaches the callbacks, which tell an answer of HTTP or
    // FTP from one in another protocol and refuse the latter: an answer
    // without an HTTP status line is never taken as a file.
    const std::string scheme = scheme_of(url);
    ftp_ = scheme == "ftp" || scheme == "ftps";
    proxied_ = behind_proxy(url);
    QV_SET(CURLOPT_HEADERFUNCTION, &CurlDownloader::onHeader);
    QV_SET(CURLOPT_HEADERDATA, this);
    QV_SET(CURLOPT_PREREQFUNCTION, &CurlDownloader::onRequest);
    QV_SET(CURLOPT_PREREQDATA, this);
    QV_SET(CURLOPT_HTTP09_ALLOWED, 1L);
    QV_SET(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxSize));
    QV_SET(CURLOPT_BUFFERSIZE, 262144L);
    QV_SET(CURLOPT_CONNECTTIMEOUT, timing.connect_timeout_s);
    QV_SET(CURLOPT_SERVER_RESPONSE_TIMEOUT, timing.ftp_reply_s);
    QV_SET(CURLOPT_LOW_SPEED_LIMIT, 1L);
    QV_SET(CURLOPT_LOW_SPEED_TIME, timing.stall_seconds);
    QV_SET(CURLOPT_SSL_VERIFYPEER, 1L);
    QV_SET(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!timing.ca_file.empty()) QV_SET(CURLOPT_CAINFO, timing.ca_file.c_str());
    if (CURLSH* share = connection_share()) QV_SET(CURLOPT_SHARE, share);
    QV_SET(CURLOPT_OPENSOCKETFUNCTION, &open_download_socket);
    if (!user.empty()) {
        credentials_ = user + ":" + password;
        QV_SET(CURLOPT_USERPWD, credentials_.c_str());
        QV_SET(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_ANY));
    }
    const Proxy& proxy = getProxy();
    if (!proxy.host.empty()) {
        QV_SET(CURLOPT_PROXY, proxy.host.c_str());
        QV_SET(CURLOPT_PROXYPORT, static_cast<long>(proxy.port));
        if (!proxy.user.empty()) {
            proxyCredentials_ = proxy.user + ":" + proxy.password;
            QV_SET(CURLOPT_PROXYUSERPWD, proxyCredentials_.c_str());
        }
    }
#undef QV_SET
    return CURLE_OK;
}

int CurlDownloader::onProgress(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
    CurlDownloader* d = static_cast<CurlDownloader*>(self);
    if (d->progress)
        d->progress(static_cast<uint32_t>(dltotal < 0 ? 0 : dltotal), static_cast<uint32_t>(dlnow < 0 ? 0 : dlnow));
    if (d->mustEnd() || clock::now() >= d->deadline_) return 1;
    if (d->ftp_ && !d->proxied_ && !d->replied_) {
        // The greeting is waited for no longer than its own time from the
        // moment the connection was made.
        long reply = 0;
        curl_off_t connected = 0, now = 0;
        if (curl_easy_getinfo(d->handle_, CURLINFO_RESPONSE_CODE, &reply) == CURLE_OK && reply != 0) {
            d->replied_ = true;
        } else if (curl_easy_getinfo(d->handle_, CURLINFO_CONNECT_TIME_T, &connected) == CURLE_OK && connected > 0 &&
                   curl_easy_getinfo(d->handle_, CURLINFO_TOTAL_TIME_T, &now) == CURLE_OK &&
                   now - connected > static_cast<curl_off_t>(timing.ftp_greeting_s) * 1000000) {
            d->greetingMissed_ = true;
            return 1;
        }
    }
    return 0;
}

// Before each request, a redirect's too: no answer has come to it yet.
int CurlDownloader::onRequest(void* self, char*, char*, int, int) {
    CurlDownloader* d = static_cast<CurlDownloader*>(self);
    if (!d->ftp_) d->replied_ = false;
    return CURL_PREREQFUNC_OK;
}

// The lines of the answer's head: an HTTP status line and the header lines
// after it, or an FTP server's reply lines. A first line that is neither an
// HTTP status line nor an FTP reply ends the transfer.
size_t CurlDownloader::onHeader(char* data, size_t size, size_t count, void* self) {
    CurlDownloader* d = static_cast<CurlDownloader*>(self);
    const size_t bytes = size * count;
    if (d->replied_) return bytes;
    const std::string line(data, std::min<size_t>(bytes, 16));
    // Through a proxy, an ftp:// address is answered in HTTP by the proxy.
    if (opensAnswer(d->ftp_, line) || (d->ftp_ && d->proxied_ && opensAnswer(false, line))) {
        d->replied_ = true;
        return bytes;
    }
    d->foreign_ = line;
    return 0;
}

void CurlDownloader::download() {
    if (state_ == st_failed && failure_) std::rethrow_exception(failure_);
    if (state_ != st_ready) return;
    // The front end hears of the request from its start to its end.
    const Asked told(true);
    try {
        transfer();
    } catch (...) {
        digest_.reset();  // a digest still being taken is of no use now
        state_ = st_failed;
        failure_ = std::current_exception();
        throw;
    }
}

bool CurlDownloader::mustEnd() const {
    // A download for another thread ends on any stop of the run. The run's
    // own download ends on a stop still to be carried out, which the check
    // after the transfer turns into the run's stop; once a stop was carried
    // out, a download asked for later (a new run of the web interface) goes
    // on.
    if (limit_) return terminationAsked() || limit_->abandoned();
    return terminationAsked() && !isTerminated();
}

void CurlDownloader::heedStop(const std::string& shown_url) const {
    if (!limit_) checkTermination();
    if (mustEnd()) throw givenUp(shown_url);
}

long CurlDownloader::remainingMs() const {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - clock::now()).count());
}

void CurlDownloader::pause(int ms) const {
    const clock::time_point until = std::min(clock::now() + std::chrono::milliseconds(ms), deadline_);
    while (!mustEnd()) {
        const clock::time_point now = clock::now();
        if (now >= until) return;
        std::this_thread::sleep_for(std::min<clock::duration>(until - now, std::chrono::milliseconds(50)));
    }
}

int CurlDownloader::onProbe(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<CurlDownloader*>(self)->mustEnd() ? 1 : 0;
}

bool CurlDownloader::answersTls(const std::string& url) const {
    CURL* probe = curl_easy_init();
    if (!probe) return false;
    // The same server and port, asked for a TLS handshake and nothing more:
    // no request, no credentials, no certificate check (only whether the
    // port speaks TLS matters), never through a proxy.
    const std::string https = "https" + url.substr(scheme_of(url).size());
    const long wait = std::max(1L, std::min(remainingMs(), static_cast<long>(timing.tls_probe_ms)));
    bool tls = false;
    if (curl_easy_setopt(probe, CURLOPT_URL, https.c_str()) == CURLE_OK &&
        curl_easy_setopt(probe, CURLOPT_CONNECT_ONLY, 1L) == CURLE_OK &&
        curl_easy_setopt(probe, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
        curl_easy_setopt(probe, CURLOPT_SSL_VERIFYPEER, 0L) == CURLE_OK &&
        curl_easy_setopt(probe, CURLOPT_SSL_VERIFYHOST, 0L) == CURLE_OK &&
        curl_easy_setopt(probe, CURLOPT_NOPROXY, "*") == CURLE_OK &&
        curl_easy_setopt(probe, CURLOPT_TIMEOUT_MS, wait) == CURLE_OK &&
        curl_easy_setopt(probe, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
        curl_easy_setopt(probe, CURLOPT_XFERINFODATA, this) == CURLE_OK &&
        curl_easy_setopt(probe, CURLOPT_XFERINFOFUNCTION, &CurlDownloader::onProbe) == CURLE_OK)
        tls = curl_easy_perform(probe) == CURLE_OK;
    curl_easy_cleanup(probe);
    return tls;
}

error CurlDownloader::givenUp(const std::string& shown_url) const {
    return error(class_user, rep_again, sys_unsure, supp_none) << (message_format("err_dwnld_given_up") % shown_url);
}

http_error CurlDownloader::tooLong(const std::string& shown_url) const {
    http_error failure(class_repository, rep_again, sys_stable, supp_maybe, shown_url, 0);
    failure << (message_format("err_pkg_dwnld") % shown_url %
                (message_format("err_dwnld_too_long") % std::to_string(allowed_s_)).str());
    return failure;
}

void CurlDownloader::transfer() {
    if (sources.empty()) throw error(class_internal, rep_none, sys_stable, supp_need) << Messages::get("err_srcs_empty");

    const std::string url = sources.front() + relativeUrl;
    const std::string shown_url = url_without_password(url);
    Log(3) << "CurlDownloader: save url '" << shown_url << "' to file '" << localPath << "'" << std::endl;

    // The whole download, its attempts and pauses included, ends by its
    // deadline: the downloader's own bound or the thread's limit.
    const clock::time_point start = clock::now();
    limit_ = DownloadLimit::current();
    deadline_ = start + std::chrono::seconds(timing.total_s);
    if (limit_ && limit_->deadline() < deadline_) deadline_ = limit_->deadline();
    allowed_s_ = static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(deadline_ - start + std::chrono::milliseconds(999)).count());

    FILE* file = std::fopen(localPath.c_str(), "wbe");
    if (!file) {
        const int err = errno;  // the catalogue lookup may change errno
        throw error(class_system, rep_none, sys_stable, supp_maybe)
            << (message_format("err_filewrite1") % localPath % std::strerror(err));
    }
    // The file is closed on every way out; a close failure after another
    // failure must not hide that failure.
    struct Closer {
        FILE*& f;
        ~Closer() {
            if (f) std::fclose(f);
        }
    } closer{file};

    if (setOptions(file, url) != CURLE_OK)
        throw error(class_internal, rep_none, sys_stable, supp_need) << Messages::get("err_curl_setup");

    if (!digest_.reset())
        throw error(class_internal, rep_none, sys_stable, supp_need) << Messages::get("err_curl_setup");
    writtenMd5_.clear();
    written_ = 0;
    tooBig_ = false;
    writeErrno_ = 0;

    // An FTP server that did not greet a moment ago is not waited for again.
    const std::string server = ftp_ && !proxied_ ? server_of(url) : std::string();
    if (!server.empty() && silent_ftp_servers().holds(server)) {
        const std::string why = "no FTP greeting came from this server within " +
                                std::to_string(timing.ftp_greeting_s) + " s a moment ago";
        Log(1) << "Download of " << shown_url << " failed for good: " << why << "\n";
        http_error failure(class_user, rep_none, sys_stable, supp_none, shown_url, 0);
        failure << (message_format("err_pkg_dwnld") % shown_url % why).str() << "\n"
                << (message_format("err_dwnld_other_protocol") % "FTP").str();
        throw failure;
    }

    int attempt = 1;
    CURLcode query = CURLE_OK;
    long code = 0;
    bool probed = false;
    for (;;) {
        heedStop(shown_url);
        const long remaining = remainingMs();
        if (remaining <= 0) throw tooLong(shown_url);
        // The deadline is watched as the transfer goes (see onProgress);
        // libcurl's own limit, a moment later, only backs that up.
        curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, remaining + 1000);
        errorText_[0] = '\0';
        replied_ = false;
        foreign_.clear();
        greetingMissed_ = false;
        const CURLcode result = curl_easy_perform(handle_);
        // A stop the run's own download heard ends the run; one heard by a
        // download of another thread is left to the run's own waits.
        if (!limit_) checkTermination();
        if (result == CURLE_OK) {
            state_ = st_done;
            writtenMd5_ = digest_.finish();
            FILE* f = file;
            file = nullptr;
            file_ = nullptr;
            if (std::fclose(f) != 0) {
                const int err = errno;
                throw error(class_system, rep_none, sys_stable, supp_maybe)
                    << (message_format("err_filewrite2") % localPath % std::strerror(err));
            }
            return;
        }
        state_ = st_failed;
        if (result == CURLE_ABORTED_BY_CALLBACK && mustEnd()) throw givenUp(shown_url);
        if (clock::now() >= deadline_) {
            Log(1) << "Download of " << shown_url << " given up after " << allowed_s_ << " s\n";
            throw tooLong(shown_url);
        }
        if (errorText_[0] == '\0') std::snprintf(errorText_, sizeof errorText_, "%s", curl_easy_strerror(result));
        // The HTTP status speaks first: the body of an error answer says
        // nothing of the file (its size included).
        code = 0;
        if (is_http(url)) query = curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &code);
        if (query != CURLE_OK) code = 0;
        if (code == 404 || code == 410) {
            Log(2) << "Download of " << shown_url << " failed: missing on the server (" << code << ")\n";
            http_error failure(class_repository, rep_again, sys_stable, supp_maybe, shown_url, static_cast<int>(code));
            failure << (message_format("err_pkg_dwnld") % shown_url %
                        (message_format("err_dwnld_missing") % std::to_string(code)).str());
            throw failure;
        }
        // A scheme that does not fit the port (https:// to a plain HTTP
        // port, http:// to an HTTPS one, ftp:// to a web server) and a
        // refused certificate stay as they are: no retry mends them.
        Seen seen;
        curl_off_t connect_time = 0;
        seen.connected =
            curl_easy_getinfo(handle_, CURLINFO_CONNECT_TIME_T, &connect_time) == CURLE_OK && connect_time > 0;
        long reply = 0;
        if (curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &reply) != CURLE_OK) reply = 0;
        seen.replied = replied_ || (ftp_ && reply != 0);
        seen.foreign = foreign_;
        seen.proxied = proxied_;
        // A plain request broken off before an answer: the port is asked
        // once whether it speaks TLS.
        if (!probed && mayBeTls(url, result, seen)) {
            probed = true;
            seen.tlsAnswered = answersTls(url);
            heedStop(shown_url);
        }
        // libcurl's own words for the ends the callbacks made.
        if (greetingMissed_)
            std::snprintf(errorText_, sizeof errorText_, "no FTP greeting within %ld s of the connection",
                          timing.ftp_greeting_s);
        else if (!foreign_.empty() && isTlsRecord(foreign_))
            std::snprintf(errorText_, sizeof errorText_, "the server answered with a TLS record");
        else if (!foreign_.empty())
            std::snprintf(errorText_, sizeof errorText_, "the server's answer begins with no %s",
                          ftp_ ? "FTP reply" : "HTTP status line");
        else if (seen.tlsAnswered)
            std::snprintf(errorText_, sizeof errorText_, "%s, and the port answers a TLS handshake",
                          std::string(errorText_).c_str());
        const std::string mixup = permanentFailure(url, result, errorText_, seen);
        if (!mixup.empty()) {
            // The next files of a source that never greeted fail at once.
            if (!server.empty() && foreign_.empty() && !seen.replied) silent_ftp_servers().add(server);
            Log(1) << "Download of " << shown_url << " failed for good: " << hide_secrets(errorText_) << "\n";
            http_error failure(class_user, rep_none, sys_stable, supp_none, shown_url, 0);
            failure << (message_format("err_pkg_dwnld") % shown_url % hide_secrets(errorText_)).str() << "\n"
                    << mixup;
            throw failure;
        }
        if (code < 400 && (tooBig_ || result == CURLE_FILESIZE_EXCEEDED)) {
            // Nothing of an oversized answer is kept.
            std::fflush(file);
            if (::ftruncate(::fileno(file), 0) != 0) Log(1) << "Cannot empty " << localPath << "\n";
            Log(1) << "Download of " << shown_url << " stopped: larger than " << maxSize << " bytes\n";
            throw error(class_repository, rep_none, sys_stable, supp_maybe)
                << (message_format("err_pkg_dwnld") % shown_url %
                    ("the file is larger than " + std::to_string(maxSize) + " bytes"));
        }
        if (result == CURLE_WRITE_ERROR) {
            // The system's own reason when the file refused the data (a full
            // disk: "No space left on device"), with the file's name.
            if (writeErrno_ != 0)
                throw error(class_system, rep_none, sys_stable, supp_maybe)
                    << (message_format("err_filewrite2") % localPath % std::strerror(writeErrno_)).str() << "\n"
                    << Messages::get("err_no_space2");
            throw error(class_system, rep_none, sys_stable, supp_maybe) << Messages::get("err_no_space2");
        }
        long answered = 0;
        if ((result == CURLE_UNSUPPORTED_PROTOCOL || result == CURLE_URL_MALFORMAT) &&
            curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &answered) == CURLE_OK && answered == 0) {
            // No retry mends an address written wrong: say what to correct.
            // (A redirect the transfer refused has an answer: it is not the
            // address as written.)
            http_error failure(class_user, rep_none, sys_stable, supp_none, shown_url, 0);
            failure << (message_format("err_pkg_dwnld") % shown_url % hide_secrets(errorText_)).str() << "\n"
                    << url_correction(url, result);
            throw failure;
        }
        const Retry retry = retryAfter(result, code);
        const int allowed = oneAttempt ? 1 : attempts;
        if (retry == Retry::never || attempt >= allowed) break;
        ++attempt;
        // Said on the console: a wait for a source that does not answer is
        // never silent.
        const int wait = retry == Retry::soon ? timing.refused_pause_ms : timing.retry_pause_ms;
        Log(0) << "Error: " << hide_secrets(errorText_) << "\nThe download of " << shown_url
               << " is tried again in " << pause_text(wait) << " (attempt " << attempt << " of " << allowed
               << ")...\n";
        pause(wait);
        // Every attempt starts from an empty file: a shorter answer must not
        // leave the tail of a longer broken one behind.
        std::fflush(file);
        if (::ftruncate(::fileno(file), 0) != 0 || std::fseek(file, 0, SEEK_SET) != 0) {
            const int err = errno;
            throw error(class_system, rep_none, sys_stable, supp_maybe)
                << (message_format("err_filewrite2") % localPath % std::strerror(err));
        }
        std::clearerr(file);
        digest_.reset();
        written_ = 0;
        tooBig_ = false;
        curl_easy_setopt(handle_, CURLOPT_RESUME_FROM, 0L);
    }

    const std::string text = (message_format("err_pkg_dwnld") % shown_url % hide_secrets(errorText_)).str();
    if (query != CURLE_OK) throw error(class_system, rep_none, sys_stable, supp_maybe) << text;
    http_error failure(class_repository, rep_again, sys_stable, supp_maybe, shown_url, static_cast<int>(code));
    failure << text;
    throw failure;
}

// Writes what libcurl received into the file and into the digest; a short
// write ends the transfer with CURLE_WRITE_ERROR, as libcurl's own writer does.
size_t CurlDownloader::onWrite(char* data, size_t size, size_t count, void* self) {
    CurlDownloader* d = static_cast<CurlDownloader*>(self);
    const size_t bytes = size * count;
    if (!d->ftp_ && !d->replied_) {
        // No status line came before these bytes: the port speaks another
        // protocol, and nothing of its answer is a file.
        d->foreign_.assign(data, std::min<size_t>(bytes, 16));
        return 0;
    }
    if (bytes > d->maxSize - d->written_) {
        d->tooBig_ = true;
        return 0;
    }
    d->written_ += bytes;
    const size_t written = std::fwrite(data, 1, bytes, d->file_);
    if (written != bytes) {
        d->writeErrno_ = errno;
        return written;
    }
    d->digest_.update(data, bytes);
    return bytes;
}

std::string CurlDownloader::hide_secrets(const std::string& text) const {
    std::string result = text;
    for (const std::string* secret : {&password, &getProxy().password}) {
        if (secret->empty()) continue;
        for (std::string::size_type at; (at = result.find(*secret)) != std::string::npos;)
            result.replace(at, secret->size(), "***");
    }
    return result;
}
