// The first bytes a server sends back to a download (an HTTP answer, an
// FTP greeting, or those of another protocol): whether they open an answer
// of the address's protocol, and what the operator is told when not.

#include <string>

#include "fuzz/fuzz_support.h"
#include "messages/messages.h"
#include "sources/curl_downloader.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string start(reinterpret_cast<const char*>(data), size);
    static const std::string speaks_tls = Messages::get("err_dwnld_speaks_tls");
    for (const char* url : {"http://127.0.0.1/f", "https://127.0.0.1/f", "ftp://127.0.0.1/f"}) {
        const bool ftp = url[0] == 'f';
        if (CurlDownloader::opensAnswer(ftp, start)) continue;
        CurlDownloader::Seen seen;
        seen.connected = true;
        seen.foreign = start.substr(0, 16);
        if (seen.foreign.empty()) continue;
        const std::string told = CurlDownloader::permanentFailure(url, CURLE_WRITE_ERROR, "", seen);
        // An answer of another protocol always names the mix-up; only a TLS
        // record to a plain http:// request is named as TLS.
        FUZZ_CHECK(!told.empty(), start);
        FUZZ_CHECK((told == speaks_tls) == (url[4] == ':' && CurlDownloader::isTlsRecord(seen.foreign)), start);
    }
    fuzz::clear_log();
    return 0;
}
