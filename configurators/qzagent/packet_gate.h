#ifndef QV_CONFIGURATORS_QZAGENT_PACKET_GATE_H
#define QV_CONFIGURATORS_QZAGENT_PACKET_GATE_H

#include <array>
#include <exception>
#include <string>
#include <vector>

// The packet link to the container management agent on the host node. A
// packet is a byte string followed by one NUL byte; the link carries
// requests on one pipe and answers on another, whose far ends were handed
// to the agent through the kernel link device.
namespace qz {

// A failed system call of the link: the call's name and, when errno was
// set, ": " and the system's text for it.
class EnvironmentError : public std::exception {
public:
    EnvironmentError(const std::string& call, int errnoValue);
    ~EnvironmentError() override;
    const char* what() const noexcept override { return message.c_str(); }
    int getErrno() const { return errnoValue; }

private:
    std::string message;
    int errnoValue;
};

// Using the link failed (ioctl, write, read).
class IOError : public EnvironmentError {
public:
    using EnvironmentError::EnvironmentError;
};

// Making the link's resources failed (open, pipe).
class OSError : public EnvironmentError {
public:
    using EnvironmentError::EnvironmentError;
};

class PacketGate {
public:
    // Writes the packet and its NUL in one write; returns length + 1. A
    // failed or short write throws IOError.
    virtual int sendPacket(const std::string packet) = 0;
    // The next packet without its NUL; blocks until one has arrived.
    virtual std::string receivePacket() = 0;
    virtual ~PacketGate() = 0;
    // Waits at most timeoutMs milliseconds (negative: no limit) until a
    // packet is buffered or the answer pipe has something to read (data,
    // end of stream or an error); false when the time ran out or a signal
    // cut the wait short.
    virtual bool waitForInput(int timeoutMs) = 0;
};

class PacketGateImpl : public PacketGate {
public:
    // Opens the device, makes the two pipes and hands the agent its ends.
    explicit PacketGateImpl(int number);
    // Adopts the installer's two ends of a link made elsewhere (the tests'
    // stand-in agent); both are closed with the gate.
    PacketGateImpl(int readFd, int writeFd);
    ~PacketGateImpl() override;
    PacketGateImpl(const PacketGateImpl&) = delete;
    PacketGateImpl& operator=(const PacketGateImpl&) = delete;

    int sendPacket(const std::string packet) override;
    std::string receivePacket() override;
    bool waitForInput(int timeoutMs) override;

private:
    bool takeBuffered(std::string& packet);

    int readFd;
    int writeFd;
    std::vector<char> buffer;
    std::size_t searched;  // bytes of the buffer known to hold no NUL
};

// The link device.
extern const char* const deviceDirectory;  // "/etc/qz/dev/"
extern const char* const deviceName;       // "qzlink"
// The device call: write direction, type 0x60, number 3, 52-byte argument.
const unsigned long deviceRequest = 0x40346003UL;

// The 52-byte argument of the device call: 13 native 32-bit words, word 2
// the number, word 3 the agent's read end of the request pipe, word 4 its
// write end of the answer pipe, all else 0.
typedef std::array<unsigned char, 52> HandOverRecord;
HandOverRecord makeHandOverRecord(int number, int requestReadFd, int answerWriteFd);

// A new open link, owned by the caller. Throws OSError or IOError.
PacketGate* createPacketGate(int number);

} // namespace qz

#endif
