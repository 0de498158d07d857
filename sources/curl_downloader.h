#ifndef QV_SOURCES_CURL_DOWNLOADER_H
#define QV_SOURCES_CURL_DOWNLOADER_H

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include <curl/curl.h>

#include "common/error.h"
#include "sources/downloader.h"
#include "sources/stream_md5.h"

// A failed download: the URL (its password hidden) and the HTTP response
// code of the last attempt, 0 when none was read.
class http_error : public error {
public:
    http_error(int e_class, int e_rep, int e_sys, int e_supp, const std::string& url, int code)
        : error(e_class, e_rep, e_sys, e_supp), url(url), code(code) {}

    std::string url;
    int code;
};

// libcurl's opener of a connection's socket (CURLOPT_OPENSOCKETFUNCTION) for
// every handle: a socket made close-on-exec, so that no command the
// installer starts holds a connection of its downloads (libcurl's own
// sockets are inherited, and kept connections outlive the transfer).
curl_socket_t open_download_socket(void* unused, curlsocktype purpose, curl_sockaddr* address);

// The libcurl transfer of one URL into one local file: a connect time-out,
// a stall time-out and a bound on the whole download, one redirect within
// http, https, ftp and ftps (from https only to https), HTTP errors as
// failures, HTTP authentication, the process-wide proxy, and up to four
// attempts, each starting from an empty file. The answer's HTTP status is
// judged first: a refused answer (401 to 404, 410, 418) ends the attempts
// at once, and a 404 or 410 says that the file is missing on the server,
// whatever the size of the error page. A refused connection is tried again
// after a short pause, every other failure (time-outs, 5xx, a connection
// reset or closed before a byte of an answer) after a long one. A scheme
// that does not fit the server (https:// to a port that does not speak TLS,
// http:// to one that answers in TLS, ftp:// to one that does not speak
// FTP) and a refused certificate fail at once, naming the mix-up; a plain
// request that is reset or closed before a byte of an answer names TLS only
// when a TLS handshake with the same port succeeds. An FTP server that did
// not greet is not waited for again by the downloads soon after. Before
// each new attempt a line on the console says which file is tried again,
// why and when. An answer larger than the downloader's bound fails at once,
// without another attempt, and leaves an empty file. A stop of the run, and
// the end or deadline of the thread's DownloadLimit, end the download and
// its pauses within about a second. A downloader transfers at most once:
// after success a further `download` does nothing, after a failure it
// throws that failure again. Connections are kept for the next transfer to
// the same server.
class CurlDownloader : public Downloader {
public:
    enum { st_created = 0, st_ready = 1, st_done = 2, st_failed = 3 };

    // What a failed attempt leads to: no other attempt, another one after
    // the short pause, or another one after the long pause.
    enum class Retry { never, soon, later };
    // For libcurl's result of an attempt and the HTTP answer's code (0 when
    // none was read).
    static Retry retryAfter(CURLcode result, long http_code);
    // What an attempt saw of the server's answer, beyond libcurl's result.
    struct Seen {
        // A connection was made.
        bool connected = false;
        // An HTTP status line or an FTP reply came.
        bool replied = false;
        // The first bytes of an answer that was neither (at most 16).
        std::string foreign;
        // The transfer went through a proxy.
        bool proxied = false;
        // A TLS handshake with the port of the plain http:// address
        // succeeded.
        bool tlsAnswered = false;
    };
    // What the operator must correct when a failed attempt shows a lasting
    // mix-up, which no retry mends: a port that does not speak TLS behind
    // https://, a port that speaks only TLS behind http://, a server that
    // speaks another protocol than the address's scheme, a refused
    // certificate. Empty for every other failure. `text` is libcurl's
    // description.
    static std::string permanentFailure(const std::string& url, CURLcode result, const char* text, const Seen& seen);
    // Whether a failed attempt may have met a port that speaks only TLS: a
    // plain http:// request, not through a proxy, whose connection was
    // reset or closed before a byte of an answer came. Only a TLS handshake
    // with the port tells.
    static bool mayBeTls(const std::string& url, CURLcode result, const Seen& seen);
    // Whether the bytes begin a TLS record (a handshake or an alert).
    static bool isTlsRecord(const std::string& bytes);
    // Whether the first line of an answer opens an answer of the protocol:
    // an HTTP status line, or an FTP reply (three digits).
    static bool opensAnswer(bool ftp, const std::string& line);
    static constexpr int attempts = 4;

    // The waits of a transfer. Only tests change them.
    struct Timing {
        long connect_timeout_s = 15;
        // A transfer under 1 byte/s for this long fails like a time-out.
        long stall_seconds = 30;
        // The pause before another attempt after a time-out, a server's
        // failure (5xx) or a broken transfer.
        int retry_pause_ms = 15000;
        // The pause before another attempt after a refused connection: a
        // server that is not there is told soon.
        int refused_pause_ms = 2000;
        // How long an FTP server may take to answer a command.
        long ftp_reply_s = 30;
        // How long an FTP server may take to greet a new connection: a
        // server greets as soon as it takes it, and a port that stays
        // silent longer serves another protocol (a web server waits for
        // its request).
        long ftp_greeting_s = 5;
        // How long a TLS handshake with the port of a plain http:// address
        // may take, when its connection was broken off before an answer: a
        // TLS server answers a hello at once.
        int tls_probe_ms = 5000;
        // The most one download may take, its attempts and pauses included
        // (a DownloadLimit of the thread may end it sooner).
        long total_s = 4 * 3600;
        // Extra trusted certificates (PEM file); empty: the system's.
        std::string ca_file;
    };
    static Timing timing;

    CurlDownloader(const std::string& local_path, const std::string& relative_url);
    ~CurlDownloader() override;

    void download() override;
    int state() const { return state_; }
    std::string writtenMd5() const override { return writtenMd5_; }

private:
    using clock = std::chrono::steady_clock;

    CURLcode setOptions(FILE* file, const std::string& url);
    void transfer();
    // Whether the download must end now: the run is stopping, or the
    // thread's limit was given up.
    bool mustEnd() const;
    // A stop between attempts: the run's own download raises the run's
    // stop; any download that must end fails as given up.
    void heedStop(const std::string& shown_url) const;
    // Milliseconds left until the deadline (negative once it has passed).
    long remainingMs() const;
    // Waits `ms` or until the download must end or its deadline comes.
    void pause(int ms) const;
    // Whether a TLS handshake with the port of the plain http:// address
    // succeeds.
    bool answersTls(const std::string& url) const;
    // The failure of a download that ended before its answer was whole:
    // given up, or past its deadline.
    error givenUp(const std::string& shown_url) const;
    http_error tooLong(const std::string& shown_url) const;
    // The text with this transfer's passwords replaced by "***".
    std::string hide_secrets(const std::string& text) const;
    static int onProgress(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t);
    static size_t onWrite(char* data, size_t size, size_t count, void* self);
    static size_t onHeader(char* data, size_t size, size_t count, void* self);
    static int onRequest(void* self, char*, char*, int, int);
    static int onProbe(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

    int state_ = st_created;
    CURL* handle_ = nullptr;
    char errorText_[CURL_ERROR_SIZE];
    std::string credentials_;
    std::string proxyCredentials_;
    std::exception_ptr failure_;
    // The file being written and the digest of what was written to it in
    // this attempt (a retry starts both afresh).
    FILE* file_ = nullptr;
    StreamMd5 digest_;
    uint64_t written_ = 0;
    bool tooBig_ = false;
    // The errno of the write the file refused, 0 when none did.
    int writeErrno_ = 0;
    // What the current attempt saw of the server's answer (the status line
    // is that of the request sent last: a redirect's does not count for
    // the answer that follows it).
    bool ftp_ = false;
    bool proxied_ = false;
    bool replied_ = false;
    std::string foreign_;
    // The FTP server did not greet within the greeting time.
    bool greetingMissed_ = false;
    // The thread's limit while the download runs, and the download's
    // deadline with the seconds it allows.
    const DownloadLimit* limit_ = nullptr;
    clock::time_point deadline_;
    long allowed_s_ = 0;
    std::string writtenMd5_;
};

#endif
