/*
 * Fetches one web address into memory, with all the work done in the constructor. A single
 * blocking libcurl transfer hands its chunks to on_data, which appends them to the object under
 * construction; the HTTP status is then read before the handle is freed. One result code carries
 * the outcome: setup stops at the first option that fails, and whatever is not CURLE_OK at the end
 * is thrown.
 */
#include "sources/download_url.h"

#include <curl/curl.h>

#include "common/error.h"
#include "messages/messages.h"
#include "sources/curl_downloader.h"
#include "sources/downloader.h"

long DownloadUrl::timeout_s = 30;

namespace {

// Where the body goes, and whether an error answer's body was cut at the
// limit.
struct Sink {
    DownloadUrl* body;
    CURL* handle;
    bool cut = false;
};

// Returning 0 for a non-empty chunk makes libcurl abort with CURLE_WRITE_ERROR. The body never
// grows past the limit, so the unsigned subtraction cannot wrap. With 1048000 bytes held, 576 more
// fit: a chunk of 576 is stored, one of 577 ends the transfer.
std::size_t on_data(char* data, std::size_t size, std::size_t count, void* self) {
    Sink* sink = static_cast<Sink*>(self);
    const std::size_t n = size * count;
    if (n > DownloadUrl::limit - sink->body->size()) {
        // The status speaks first: the body of an error answer is the
        // server's page, never the file, so its size is no failure.
        long status = 0;
        curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
        sink->cut = status >= 300;
        if (sink->cut) sink->body->insert(sink->body->end(), data, data + (DownloadUrl::limit - sink->body->size()));
        return 0;
    }
    sink->body->insert(sink->body->end(), data, data + n);
    return n;
}

} // namespace

DownloadUrl::DownloadUrl(const std::string& url) {
    if (url.empty()) throw QV_INTERNAL_ERROR();

    char error_text[CURL_ERROR_SIZE] = {};
    CURLcode result = CURLE_FAILED_INIT;
    if (CURL* handle = curl_easy_init()) {
        Sink sink{this, handle};
        result = curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        if (result == CURLE_OK) result = curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_data);
        if (result == CURLE_OK) result = curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
        if (result == CURLE_OK) result = curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &open_download_socket);
        // libcurl keeps this pointer, not a copy, so the buffer must outlive the handle.
        if (result == CURLE_OK) result = curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
        // Only web addresses, and never an endless wait on the command loop.
        if (result == CURLE_OK) result = curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
        if (result == CURLE_OK) result = curl_easy_setopt(handle, CURLOPT_TIMEOUT, timeout_s);
        // The proxy in force for every download of the run.
        const Downloader::Proxy& proxy = Downloader::getProxy();
        std::string proxyCredentials;
        if (result == CURLE_OK && !proxy.host.empty()) {
            result = curl_easy_setopt(handle, CURLOPT_PROXY, proxy.host.c_str());
            // The option is read as a long from variadic arguments, hence the cast.
            if (result == CURLE_OK) result = curl_easy_setopt(handle, CURLOPT_PROXYPORT, static_cast<long>(proxy.port));
            if (result == CURLE_OK && !proxy.user.empty()) {
                proxyCredentials = proxy.user + ":" + proxy.password;
                result = curl_easy_setopt(handle, CURLOPT_PROXYUSERPWD, proxyCredentials.c_str());
            }
        }
        if (result == CURLE_OK) result = curl_easy_perform(handle);
        // The abort that on_data chose for a long error page counts as an answer, so its status is
        // still read.
        if (result == CURLE_WRITE_ERROR && sink.cut) result = CURLE_OK;
        if (result == CURLE_OK) curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(handle);
    }
    if (result == CURLE_OK) return;
    // The buffer is still empty when no handle could be made; the result code then supplies the
    // text.
    if (error_text[0] == '\0') std::snprintf(error_text, sizeof error_text, "%s", curl_easy_strerror(result));
    if (result == CURLE_WRITE_ERROR)
        throw error(class_system, rep_none, sys_stable, supp_maybe) << Messages::get("err_no_space2");
    throw error(class_system, rep_none, sys_stable, supp_maybe)
        << (message_format("err_pkg_dwnld") % url_without_password(url) % error_text);
}
