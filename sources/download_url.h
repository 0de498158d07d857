#ifndef QV_SOURCES_DOWNLOAD_URL_H
#define QV_SOURCES_DOWNLOAD_URL_H

#include <cstddef>
#include <string>
#include <vector>

// One http or https URL fetched into memory in one attempt (the product
// icons of the catalogue). The body is kept whatever the HTTP status;
// redirects are not followed. A body longer than `limit` bytes fails,
// unless the status is not a success (the body is then cut at the limit):
// the status speaks first. The process-wide proxy of the downloader is used.
class DownloadUrl : public std::vector<char> {
public:
    static constexpr std::size_t limit = 1048576;

    // Downloads the URL; throws `error` on failure.
    explicit DownloadUrl(const std::string& url);

    // The HTTP status of the answer (0 where the scheme has none).
    long status = 0;

    // The transfer's time-out in seconds. Only tests change it.
    static long timeout_s;
};

#endif
