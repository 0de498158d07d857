// The list of listening descriptors a restarting installer hands to its new
// build in the environment: whatever the text, only a listening TCP socket
// on every address at the port is ever taken, and the variable leaves the
// environment.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/web_handover.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, text.find('\0'));
    // A listening socket of this process the text may name.
    const int own = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    socklen_t length = sizeof any;
    FUZZ_CHECK(own >= 0 && ::bind(own, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 && ::listen(own, 1) == 0,
               text);
    FUZZ_CHECK(::getsockname(own, reinterpret_cast<sockaddr*>(&any), &length) == 0, text);
    const int port = ntohs(any.sin_port);

    ::setenv(web_handover::listeners_variable, text.c_str(), 1);
    web_handover::take();
    FUZZ_CHECK(std::getenv(web_handover::listeners_variable) == nullptr, text);
    const std::vector<int> taken = web_handover::take_listeners(port);
    FUZZ_CHECK(taken.empty() || taken == std::vector<int>({own}), text);
    for (int fd : taken) FUZZ_CHECK(web_handover::listens_on(fd, port), text);
    if (::fcntl(own, F_GETFD) >= 0) ::close(own);
    fuzz::clear_log();
    return 0;
}
