// A status request as the status server receives it from the network: read
// from a connected stream socket to its end, then checked against the run's
// cookie; and the progress answer written from a status record of arbitrary
// bytes must be well-formed XML.

#include <algorithm>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

#include <tinyxml.h>

#include "app/status_server.h"
#include "fuzz/fuzz_support.h"
#include "system/progress.h"

namespace {

// 65536 bytes: a request of exactly that size must be read as complete, one of 65537 must not. It
// has to equal the limit readStatusRequest applies.
const size_t request_limit = 64 * 1024;

// The texts are compared whole, so a refusal added or reworded in statusRequestError must be
// repeated here.
bool is_error_answer(const std::string& answer) {
    return answer == "<error text=\"error parse request\" />" ||
           answer == "<error text=\"not specified secure cookie in request\" />" ||
           answer == "<error text=\"secure cookie don't match\" />";
}

void check_received(const std::string& request) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    // One thread both sends and reads, so the whole request must fit in the socket buffers before
    // reading starts; hence 1 MiB is asked for at both ends.
    const int buffer = 1 << 20;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    // Without MSG_DONTWAIT a full buffer would block for good, since nobody reads yet. A short or
    // failed send skips the checks; an empty request counts as sent.
    const ssize_t sent = request.empty() ? 0 : ::send(fds[1], request.data(), request.size(), MSG_DONTWAIT);
    if (sent == static_cast<ssize_t>(request.size())) {
        ::shutdown(fds[1], SHUT_WR);
        bool complete = false;
        const std::string got = readStatusRequest(fds[0], &complete);
        FUZZ_CHECK(complete == (request.size() <= request_limit), "request size limit");
        if (complete) FUZZ_CHECK(got == request, "the request read differs from the one sent");
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string request(reinterpret_cast<const char*>(data), size);
    check_received(request);

    // An empty cookie asks for no cookie check, which leaves malformed input as the one reason to
    // refuse.
    const std::string open = statusRequestError(request, std::string());
    FUZZ_CHECK(open.empty() || open == "<error text=\"error parse request\" />", "no cookie asked for");
    const std::string checked = statusRequestError(request, "c00k!e");
    FUZZ_CHECK(checked.empty() || is_error_answer(checked), "unknown answer");
    if (checked.empty()) FUZZ_CHECK(open.empty(), "a request refused as malformed passed the cookie check");

    status_record_t record;
    // Zeroed first, so an input shorter than the record leaves the rest zero; input bytes past the
    // record's size are not copied.
    std::memset(&record, 0, sizeof record);
    std::memcpy(&record, data, std::min(size, sizeof record));
    std::string answer;
    {
        TiXmlPrinter printer;
        printer.SetStreamPrinting();
        makeStatusProgress(record).Accept(&printer);
        answer = printer.Str();
    }
    TiXmlDocument document;
    document.Parse(answer.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    FUZZ_CHECK(!document.Error(), "the progress answer is not well-formed: " + answer.substr(0, 200));
    FUZZ_CHECK(document.RootElement() && document.RootElement()->ValueStr() == "progress", "progress root");
    fuzz::clear_log();
    return 0;
}
