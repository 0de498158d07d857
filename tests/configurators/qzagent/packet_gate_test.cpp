/*
 * Checks the packet link: cutting a byte stream into NUL-terminated packets, sending, waiting with
 * a time limit, error texts, the hand-over record and clean-up after a failed device open. The
 * stream tests fork a fakeagent::Agent with scripted steps and talk to it through the gate that
 * start returns. Calling reap waits for the agent to end, so it belongs after the traffic the
 * agent still expects. The device test runs in an isolated child, because it covers /etc with a
 * file system of its own.
 */
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "configurators/qzagent/packet_gate.h"
#include "tests/configurators/qzagent/fake_agent.h"
#include "tests/support/patience.h"
#include "tests/support/test_support.h"

namespace {
namespace packet_gate_test {

namespace {

// The bytes go out unasked and with no NUL added, so a test decides itself where packets end, or
// that one does not end.
fakeagent::Step rawBytes(const std::string& bytes, std::vector<int> chunks = {}) {
    fakeagent::Step s;
    s.awaitRequest = false;
    s.raw = true;
    s.answer = bytes;
    s.chunks = std::move(chunks);
    return s;
}

// The count includes the "." and ".." entries and the descriptor opendir itself uses. Only the
// difference between two calls means something; -1 means the directory could not be opened.
int openDescriptors() {
    int count = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (readdir(d)) ++count;
    closedir(d);
    return count;
}

} // namespace

TEST(PacketGate, FramesPacketsWhateverTheReadsBring) {
    const std::string longText(250, 'x');
    // Literals with inner NULs carry an explicit length, as they would otherwise end at the first
    // one. In "uneven pieces" two packets of 251 bytes are written as 37, 100, 3, 37, 100 and so
    // on: the fifth write covers bytes 178 to 277, so it ends the first packet and brings 26 bytes
    // of the second.
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<int> chunks;
        std::vector<std::string> packets;
    } cases[] = {
        {"two in one read", std::string("first\0second\0", 13), {}, {"first", "second"}},
        {"long over several reads", longText + '\0', {}, {longText}},
        {"end of one and start of next", longText + '\0' + "next" + '\0', {}, {longText, "next"}},
        {"one byte at a time", std::string("ab\0\0cd\0", 7), {1}, {"ab", "", "cd"}},
        {"uneven pieces", longText + '\0' + longText + '\0', {37, 100, 3}, {longText, longText}},
        {"empty packet first", std::string("\0z\0", 3), {}, {"", "z"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        fakeagent::Agent agent({rawBytes(c.bytes, c.chunks)}, dir.file("requests"));
        std::unique_ptr<qz::PacketGate> gate(agent.start());
        for (const std::string& expected : c.packets) EXPECT_EQ(gate->receivePacket(), expected);
        // Then the agent's end of stream.
        try {
            gate->receivePacket();
            ADD_FAILURE() << "no end of stream";
        } catch (const qz::IOError& e) {
            // A read at end of stream returns 0 and sets no error number; the gate reports this
            // case as EPIPE.
            EXPECT_EQ(e.getErrno(), EPIPE);
        }
        // Zero means that the agent wrote its whole scenario; it exits with 4 when a write fails.
        EXPECT_EQ(agent.reap(), 0);
    }
}

TEST(PacketGate, EndOfStreamInsideAPacketIsABrokenPipe) {
    testsupport::TempDir dir;
    // No NUL follows, so the fragment must not be handed out as a packet when the stream ends.
    fakeagent::Agent agent({rawBytes("<packet><da")}, dir.file("requests"));
    std::unique_ptr<qz::PacketGate> gate(agent.start());
    try {
        gate->receivePacket();
        FAIL() << "no error";
    } catch (const qz::IOError& e) {
        // 32 is the value of EPIPE on Linux.
        EXPECT_EQ(e.getErrno(), 32);
        EXPECT_EQ(std::string(e.what()), std::string("read: ") + std::strerror(EPIPE));
    }
}

TEST(PacketGate, SendsOneWriteWithItsNulAndReportsAGonePeer) {
    testsupport::TempDir dir;
    fakeagent::Agent agent({fakeagent::swallow(), fakeagent::swallow()}, dir.file("requests"));
    std::unique_ptr<qz::PacketGate> gate(agent.start());
    // The result counts the closing NUL: an empty packet gives 1, and the 11 characters of the
    // next one give 12.
    EXPECT_EQ(gate->sendPacket(""), 1);
    EXPECT_EQ(gate->sendPacket("<packet />\n"), 12);
    // Waiting here makes sure that the agent's reading end is closed. Otherwise the late packet
    // below could still fit into the pipe and be sent without an error.
    EXPECT_EQ(agent.reap(), 0);
    EXPECT_EQ(agent.requests(), (std::vector<std::string>{"", "<packet />\n"}));

    // The agent is gone: an error, and the process lives on.
    try {
        gate->sendPacket("late");
        FAIL() << "no error";
    } catch (const qz::IOError& e) {
        EXPECT_EQ(e.getErrno(), EPIPE);
        EXPECT_EQ(std::string(e.what()), std::string("write: ") + std::strerror(EPIPE));
    }
    // A write to a pipe without a reader raises SIGPIPE, which ends the process by default.
    // Getting here shows that it did not, and this check shows that no blocked SIGPIPE was left
    // waiting either.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(PacketGate, WaitsForInputWithinItsTime) {
    testsupport::TempDir dir;
    // The agent answers only once it was asked.
    fakeagent::Step late = rawBytes(std::string("a\0b\0", 4));
    // Overrides the setting of rawBytes, so nothing can arrive before "ask" is sent and the first
    // wait must run out.
    late.awaitRequest = true;
    fakeagent::Agent agent({late}, dir.file("requests"));
    std::unique_ptr<qz::PacketGate> gate(agent.start());
    EXPECT_FALSE(gate->waitForInput(20));
    gate->sendPacket("ask");
    // The long limit only gives a slow machine time; the answer normally comes at once.
    EXPECT_TRUE(gate->waitForInput(testsupport::patience_seconds * 1000));
    EXPECT_EQ(gate->receivePacket(), "a");
    // The second packet is already buffered.
    EXPECT_TRUE(gate->waitForInput(0));
    EXPECT_EQ(gate->receivePacket(), "b");
}

TEST(PacketGate, ErrorTextsNameTheCall) {
    // With error number 0 the text is the call's name alone, without a colon and reason.
    EXPECT_EQ(std::string(qz::IOError("write", 0).what()), "write");
    qz::OSError e("open", ENOENT);
    EXPECT_EQ(std::string(e.what()), std::string("open: ") + std::strerror(ENOENT));
    EXPECT_EQ(e.getErrno(), ENOENT);
}

// Thirteen 32-bit words make 52 bytes. The three arguments fill words 2, 3 and 4, counted from 0,
// and the rest are zero.
TEST(PacketGate, HandOverRecordIsThirteenWords) {
    qz::HandOverRecord r = qz::makeHandOverRecord(10, 0x01020304, 7);
    ASSERT_EQ(r.size(), 52u);
    std::int32_t expected[13] = {0, 0, 10, 0x01020304, 7, 0, 0, 0, 0, 0, 0, 0, 0};
    unsigned char bytes[52];
    // Copying from an integer array gives the expected bytes in the machine's own byte order, so
    // the test holds for either order.
    std::memcpy(bytes, expected, sizeof bytes);
    for (std::size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i], bytes[i]) << "byte " << i;
    EXPECT_EQ(qz::deviceRequest, 1077174275UL);
}

TEST(PacketGate, DeviceFailuresLeaveNothingOpen) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    int status = testsupport::run_isolated([] {
        // The empty file system hides any real device below /etc and lets the test create its own
        // entries there.
        CHILD_ASSERT(testsupport::mount_tmpfs("/etc", "mode=0755"));
        int before = openDescriptors();
        // No device at all.
        try {
            // The delete matters only if a gate is returned against expectation; the next line
            // then fails the child.
            delete qz::createPacketGate(10);
            CHILD_ASSERT(false);
        } catch (const qz::OSError& e) {
            CHILD_ASSERT(e.getErrno() == ENOENT);
            CHILD_ASSERT(std::string(e.what()) == std::string("open: ") + std::strerror(ENOENT));
        }
        CHILD_ASSERT(openDescriptors() == before);
        // A plain file where the device should be.
        CHILD_ASSERT(::mkdir("/etc/qz", 0755) == 0 && ::mkdir("/etc/qz/dev", 0755) == 0);
        // A plain file opens without error, and only the ioctl fails, with ENOTTY. A descriptor is
        // open at that moment, so this case shows whether the failure path closes it.
        testsupport::write_file("/etc/qz/dev/qzlink", "");
        try {
            delete qz::createPacketGate(10);
            CHILD_ASSERT(false);
        } catch (const qz::IOError& e) {
            // A search backwards from position 0 can match only at the start, so this tests for a
            // prefix.
            CHILD_ASSERT(std::string(e.what()).rfind("ioctl: ", 0) == 0);
            CHILD_ASSERT(e.getErrno() == ENOTTY);
        }
        CHILD_ASSERT(openDescriptors() == before);
    });
    EXPECT_EQ(status, 0);
}

}  // namespace packet_gate_test
}  // namespace
