// A request as the installer receives it from its web server child, piece
// by piece: the framing decides when it is whole, when it can never be, and
// what its document is.

#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "ui/web/session/web_ui_transport.h"

namespace {

typedef WebUiTransport::tcp Link;

// The states of every prefix, as the reader meets them while bytes arrive:
// nothing comes back from "bad", and "complete" only at the very end.
void check_prefixes(const std::string& text) {
    bool bad = false;
    for (size_t n = 0; n <= text.size(); ++n) {
        const Link::frame_state state = Link::frameState(text.substr(0, n));
        if (bad) FUZZ_CHECK(state == Link::frame_bad, "a refused request became acceptable again");
        if (state == Link::frame_bad) bad = true;
        if (state == Link::frame_complete && n < text.size())
            FUZZ_CHECK(Link::frameState(text.substr(0, n + 1)) == Link::frame_bad, "bytes beyond the length accepted");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const Link::frame_state state = Link::frameState(text);
    FUZZ_CHECK(Link::isComplete(text) == (state == Link::frame_complete), "isComplete disagrees");
    if (state == Link::frame_complete) {
        const std::string document = Link::document(text);
        FUZZ_CHECK(document.size() <= WebUiTransport::max_request, "a request over the limit");
        // Complete means exactly the canonical frame, but for leading zeros
        // of the length.
        size_t zeros = 0;
        while (zeros + 1 < text.size() && text[zeros] == '0' && text[zeros + 1] != '\n') ++zeros;
        FUZZ_CHECK(Link::frame(document) == text.substr(zeros), "the document is not what the frame holds");
    }
    if (size <= 4096) check_prefixes(text);

    // The input as a document: framed, it is whole and gives itself back.
    const std::string framed = Link::frame(text);
    FUZZ_CHECK(Link::frameState(framed) == Link::frame_complete, "a framed document is not whole");
    FUZZ_CHECK(Link::document(framed) == text, "the framed document does not come back");
    return 0;
}
