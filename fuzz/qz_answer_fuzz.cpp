// The byte stream a container agent sends on the packet link: framed into
// packets by the link, then each packet checked as an answer and read as
// the client reads it (sections, the agent's error report, package
// entries).

#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <tinyxml.h>

#include "common/error.h"
#include "configurators/qzagent/packet_gate.h"
#include "configurators/qzagent/qz_agent_client.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    return 0;
}

namespace {

void readAnswer(const std::string& answer) {
    TiXmlDocument document;
    TiXmlElement* data;
    try {
        data = QZAgentClient::checkAnswer(document, answer);
    } catch (const error&) {
        return;
    }
    if (!data) __builtin_trap();
    for (TiXmlElement* section = data->FirstChildElement(); section; section = section->NextSiblingElement()) {
        if (QZAgentClient::hasError(section)) QZAgentClient::logAgentError(section, answer);
        for (TiXmlElement* p = section->FirstChildElement("package"); p; p = p->NextSiblingElement("package")) {
            QZAgentClient::QZADataPackage entry(p);
            if (entry.logForm().size() < entry.name.size()) __builtin_trap();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One pipe's worth: the stream is written whole before it is read.
    if (size > 60000) return 0;
    int fds[2];
    if (pipe(fds) != 0) return 0;
    fcntl(fds[1], F_SETPIPE_SZ, 65536);
    if (size && write(fds[1], data, size) != static_cast<ssize_t>(size)) __builtin_trap();
    close(fds[1]);
    qz::PacketGateImpl gate(fds[0], -1);
    std::size_t consumed = 0;
    try {
        for (;;) {
            std::string packet = gate.receivePacket();
            consumed += packet.size() + 1;
            if (packet.find('\0') != std::string::npos || consumed > size) __builtin_trap();
            readAnswer(packet);
        }
    } catch (const qz::IOError& e) {
        if (e.getErrno() != EPIPE) __builtin_trap();
    }
    fuzz::clear_log();
    return 0;
}
