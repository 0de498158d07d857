#ifndef QV_SOURCES_CURL_DOWNLOADER_H
#define QV_SOURCES_CURL_DOWNLOADER_H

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

// The libcurl transfer of one URL into one local file: a connect time-out
// and a stall time-out, one redirect within http, https, ftp and ftps (from
// https only to https), HTTP errors as failures, HTTP authentication, the
// process-wide proxy, and up to four attempts, each starting from an empty
// file. An answer larger than the downloader's bound fails at once, without
// another attempt, and leaves an empty file. A downloader transfers at
// most once: after success a further `download` does nothing, after a
// failure it throws that failure again. Connections are kept for the next
// transfer to the same server.
class CurlDownloader : public Downloader {
public:
    enum { st_created = 0, st_ready = 1, st_done = 2, st_failed = 3 };

    // The waits of a transfer. Only tests change them.
    struct Timing {
        long connect_timeout_s = 120;
        // A transfer under 1 byte/s for this long fails like a time-out.
        long stall_seconds = 120;
        int retry_pause_ms = 15000;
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
    CURLcode setOptions(FILE* file, const std::string& url);
    void transfer();
    // The text with this transfer's passwords replaced by "***".
    std::string hide_secrets(const std::string& text) const;
    static int onProgress(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t);
    static size_t onWrite(char* data, size_t size, size_t count, void* self);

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
    std::string writtenMd5_;
};

#endif
