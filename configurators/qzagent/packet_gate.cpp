/*
 * Carries NUL-ended packets over two pipes whose far ends go to the agent by one ioctl on the link
 * device. Receiving collects bytes in a buffer until a NUL shows up and keeps what follows for the
 * next packet. The buffer and its search mark are shared by the receiving and waiting calls
 * without locking, so one thread at a time may use them.
 */
#include "configurators/qzagent/packet_gate.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace qz {

const char* const deviceDirectory = "/etc/qz/dev/";
const char* const deviceName = "qzlink";

namespace {

const std::size_t readStep = 100;

std::string describe(const std::string& call, int errnoValue) {
    if (errnoValue == 0) return call;
    return call + ": " + std::strerror(errnoValue);
}

void closeIfOpen(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

} // namespace

EnvironmentError::EnvironmentError(const std::string& call, int errnoValue)
    : message(describe(call, errnoValue)), errnoValue(errnoValue) {}

EnvironmentError::~EnvironmentError() {}

PacketGate::~PacketGate() {}

// Thirteen 4-byte words make the 52 bytes, and memcpy keeps the machine's own byte order. With
// number 10 and descriptors 5 and 8, words 2, 3 and 4 hold 10, 5 and 8.
HandOverRecord makeHandOverRecord(int number, int requestReadFd, int answerWriteFd) {
    std::int32_t words[13] = {};
    words[2] = number;
    words[3] = requestReadFd;
    words[4] = answerWriteFd;
    HandOverRecord record;
    static_assert(sizeof(words) == std::tuple_size<HandOverRecord>::value, "hand-over record size");
    std::memcpy(record.data(), words, sizeof(words));
    return record;
}

PacketGateImpl::PacketGateImpl(int number) : readFd(-1), writeFd(-1), searched(0) {
    std::string device = std::string(deviceDirectory) + deviceName;
    int dev = ::open(device.c_str(), O_WRONLY | O_CLOEXEC);
    if (dev < 0) throw OSError("open", errno);

    // -1 marks an end not made yet, so when only the second pipe fails the cleanup closes the
    // first pair and skips the other.
    int request[2] = {-1, -1};
    int answer[2] = {-1, -1};
    if (::pipe2(request, O_CLOEXEC) != 0 || ::pipe2(answer, O_CLOEXEC) != 0) {
        int saved = errno;
        for (int fd : {request[0], request[1], answer[0], answer[1]})
            if (fd >= 0) ::close(fd);
        ::close(dev);
        throw OSError("pipe", saved);
    }

    HandOverRecord record = makeHandOverRecord(number, request[0], answer[1]);
    if (::ioctl(dev, deviceRequest, record.data()) != 0) {
        int saved = errno;
        for (int fd : {request[0], request[1], answer[0], answer[1]}) ::close(fd);
        ::close(dev);
        throw IOError("ioctl", saved);
    }
    ::close(dev);
    ::close(request[0]);
    ::close(answer[1]);
    // Only the near ends stay open here; with the far ends closed, the agent's exit can show as
    // end of stream or EPIPE.
    writeFd = request[1];
    readFd = answer[0];
}

PacketGateImpl::PacketGateImpl(int readFd, int writeFd) : readFd(readFd), writeFd(writeFd), searched(0) {}

PacketGateImpl::~PacketGateImpl() {
    closeIfOpen(writeFd);
    closeIfOpen(readFd);
}

int PacketGateImpl::sendPacket(const std::string packet) {
    std::string wire = packet;
    wire.push_back('\0');

    // A peer that went away must give an error here, not a SIGPIPE that
    // ends the installer: the signal is held back for this write and a
    // pending one it caused is taken away again.
    sigset_t pipeOnly, previous;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t pendingBefore;
    sigpending(&pendingBefore);
    bool wasPending = sigismember(&pendingBefore, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);

    errno = 0;
    ssize_t written = ::write(writeFd, wire.data(), wire.size());
    int saved = errno;

    // A SIGPIPE pending before the write is left in place, as it is not this write's to take.
    if (written < 0 && saved == EPIPE && !wasPending) {
        struct timespec zero = {0, 0};
        while (sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    if (written != static_cast<ssize_t>(wire.size())) throw IOError("write", written < 0 ? saved : 0);
    return static_cast<int>(written);
}

bool PacketGateImpl::takeBuffered(std::string& packet) {
    // The search resumes where the last one stopped, so a long packet arriving in 100-byte steps
    // is not scanned again from its start.
    for (std::size_t i = searched; i < buffer.size(); ++i) {
        if (buffer[i] == '\0') {
            packet.assign(buffer.data(), i);
            buffer.erase(buffer.begin(), buffer.begin() + i + 1);
            searched = 0;
            return true;
        }
    }
    searched = buffer.size();
    return false;
}

std::string PacketGateImpl::receivePacket() {
    std::string packet;
    while (!takeBuffered(packet)) {
        std::size_t had = buffer.size();
        buffer.resize(had + readStep);
        ssize_t n = ::read(readFd, buffer.data() + had, readStep);
        int saved = errno;
        // Cuts the buffer back to the bytes really read, before any throw, so no filler zero is
        // mistaken for a packet's end.
        buffer.resize(had + (n > 0 ? static_cast<std::size_t>(n) : 0));
        if (n < 0) throw IOError("read", saved);
        if (n == 0) throw IOError("read", EPIPE);
    }
    return packet;
}

bool PacketGateImpl::waitForInput(int timeoutMs) {
    // A read may bring two packets, as in "a", NUL, "b", NUL; after "a" is taken, "b" is found
    // here and poll, which might block, is not called.
    for (std::size_t i = searched; i < buffer.size(); ++i)
        if (buffer[i] == '\0') return true;
    struct pollfd p = {readFd, POLLIN, 0};
    int n = ::poll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
    return n > 0;
}

PacketGate* createPacketGate(int number) { return new PacketGateImpl(number); }

} // namespace qz
