// Put before the C library of the installer (LD_PRELOAD) in the whole runs
// under the container agent: the container's link device
// "/etc/qz/dev/qzlink" is a plain file there, and the request that hands
// the agent the installer's ends of the two pipes goes to the stand-in
// agent instead, over the UNIX socket "/run/qv-qzlink" (both descriptors
// with one message; the agent answers one byte once it holds them). Every
// other ioctl goes to the C library.
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const unsigned long handOverRequest = 1077174275UL;
const char* const linkDevice = "/etc/qz/dev/qzlink";
const char* const agentSocket = "/run/qv-qzlink";

bool isLinkDevice(int fd) {
    char proc[64];
    char target[256];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(proc, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    return strcmp(target, linkDevice) == 0;
}

// Sends the request pipe's read end and the answer pipe's write end named
// by the hand-over record to the agent; false with errno set on failure.
bool handOver(const void* record) {
    int32_t words[13];
    memcpy(words, record, sizeof words);
    const int fds[2] = {words[3], words[4]};
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, agentSocket, sizeof address.sun_path - 1);
    char byte = 'h';
    iovec io{&byte, 1};
    char control[CMSG_SPACE(sizeof fds)];
    memset(control, 0, sizeof control);
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof fds);
    memcpy(CMSG_DATA(header), fds, sizeof fds);
    const bool sent = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                      ::sendmsg(s, &message, MSG_NOSIGNAL) == 1 && ::read(s, &byte, 1) == 1;
    const int saved = errno;
    ::close(s);
    errno = sent ? 0 : (saved ? saved : EIO);
    return sent;
}

} // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) {
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    if (request == handOverRequest && isLinkDevice(fd)) return handOver(argument) ? 0 : -1;
    using real_t = int (*)(int, unsigned long, ...);
    static const real_t real = reinterpret_cast<real_t>(::dlsym(RTLD_NEXT, "ioctl"));
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd, request, argument);
}
