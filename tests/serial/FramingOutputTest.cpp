// What a serial line does not take at once, for both framings: kept in order behind what waits,
// written whole when the line is writable, reported once the line has taken nothing for the
// stall time, and failed when the line breaks. The line is a pseudo-terminal whose device side
// is read only when the test wants it, so the line fills.

#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>

#include "core/Clock.h"
#include "core/KvException.h"
#include "serial/LineFrames.h"
#include "serial/SlipInterface.h"
#include "serial/SosiInterface.h"
#include "support/FrozenClock.h"
#include "support/Pty.h"
#include "support/Wire.h"

namespace {

struct Slip {
    using Framing = SlipInterface;
    static Bytes frame(const Bytes& payload) { return slipFrame(payload); }
    static constexpr const char* OUT_LABEL = "QKRVSINL: SLIP_OUT ";
    static constexpr const char* PARTIAL =
        "QKRVSIND: writeBuffer() partial frame written, bytes_sent = ";
    static constexpr const char* WROTE = "QKRVSIND: SlipInterface::sendMessage wrote ";
    static constexpr const char* STALLED =
        "QKRVSIND: sendMessage() IoException no progress for 2000 ms";
    static constexpr const char* HUNG_UP =
        "QKRVSIND: sendMessage() IoException writev error, errno = 5";
};

struct Sosi {
    using Framing = SosiInterface;
    static Bytes frame(const Bytes& payload) { return sosiFrame(payload); }
    static constexpr const char* OUT_LABEL = "QKRVOINL: SOSI_OUT ";
    static constexpr const char* PARTIAL =
        "QKRVOIND: writeBuffer() partial frame written, bytes_sent = ";
    static constexpr const char* WROTE = "QKRVOIND: SosiInterface::sendMessage wrote ";
    static constexpr const char* STALLED =
        "QKRVOIND: sendMessage() IoException no progress for 2000 ms";
    static constexpr const char* HUNG_UP =
        "QKRVOIND: sendMessage() IoException writev error, errno = 5";
};

std::string withoutBlanks(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    return text;
}

template <typename Kind>
class FramingOutputTest : public TracedTest {
  protected:
    void SetUp() override {
        TracedTest::SetUp();
        FrozenClock::set({1000000, 0});
        symlink(pty.slaveName().c_str(), root.file("/dev/ttyS0").c_str());
        framing.openFd("/dev/ttyS0");
    }
    void TearDown() override {
        FrozenClock::release();
        TracedTest::TearDown();
    }

    static Bytes payload(int index) { return manyPartsPayload(index); }
    // Hands a frame to the line; returns the bytes the wire must carry for it.
    Bytes send(const Bytes& bytes) {
        Message msg;
        std::copy(bytes.begin(), bytes.end(), msg.payload);
        msg.payload_len = static_cast<int>(bytes.size());
        framing.sendMessage(msg);
        return Kind::frame(bytes);
    }
    static void append(Bytes& to, const Bytes& more) {
        to.insert(to.end(), more.begin(), more.end());
    }
    // Frames until the line no longer takes one whole at once.
    Bytes fillLine() {
        Bytes wire;
        for (int i = 0; i < 1000 && framing.queuedBytes() == 0; ++i) append(wire, send(payload(i)));
        EXPECT_GT(framing.queuedBytes(), 0u) << "the line never filled";
        return wire;
    }
    // What the device reads while the framing writes whatever waits each time the line is
    // writable, until `expected` bytes have come.
    Bytes drain(size_t expected) {
        Bytes got;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (got.size() < expected && std::chrono::steady_clock::now() < deadline) {
            const Bytes more = readAvailable(pty.master());
            append(got, more);
            writeWhenWritable(framing);
            if (more.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return got;
    }
    size_t traceCount(const std::string& text) const {
        const std::string all = trace();
        size_t count = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
            ++count;
        }
        return count;
    }
    // The bytes of every dump labelled `label`, in the order of the trace, as hexadecimal.
    std::string dumped(const std::string& label) const {
        std::istringstream lines(trace());
        std::string line;
        std::string bytes;
        while (std::getline(lines, line)) {
            const size_t at = line.find(label);
            if (at != std::string::npos) bytes += withoutBlanks(line.substr(at + label.size()));
        }
        return bytes;
    }

    Pty pty;
    typename Kind::Framing framing;
};

using Framings = ::testing::Types<Slip, Sosi>;
class FramingName {
  public:
    template <typename Kind>
    static std::string GetName(int) {
        return std::is_same_v<Kind, Slip> ? "Slip" : "Sosi";
    }
};
TYPED_TEST_SUITE(FramingOutputTest, Framings, FramingName);

TYPED_TEST(FramingOutputTest, FramesTheLineCannotTakeAtOnceGoOutWholeAndInOrderWhenWritable) {
    auto& framing = this->framing;
    Bytes wire = this->fillLine();
    const unsigned long first_waiting = framing.handedOverFrames();
    EXPECT_FALSE(framing.frameWritten(first_waiting));
    EXPECT_TRUE(framing.frameWritten(first_waiting - 1));
    // Frames handed over behind it are not written past it, not even in part.
    for (int i = 0; i < 3; ++i) {
        const size_t before = framing.queuedBytes();
        const Bytes frame = this->send(this->payload(100 + i));
        EXPECT_EQ(framing.queuedBytes(), before + frame.size());
        this->append(wire, frame);
    }

    const Bytes got = this->drain(wire.size());
    EXPECT_EQ(got.size(), wire.size());
    EXPECT_TRUE(got == wire) << "frames cut, mixed or out of order";
    EXPECT_EQ(framing.queuedBytes(), 0u);
    EXPECT_TRUE(framing.frameWritten(framing.handedOverFrames()));
    // The trace shows what the line took, once and in order, and a frame as written only when
    // its last byte has gone.
    EXPECT_EQ(this->dumped(TypeParam::OUT_LABEL), withoutBlanks(toHex(wire)));
    EXPECT_EQ(this->traceCount(TypeParam::WROTE), framing.handedOverFrames());
    EXPECT_GE(this->traceCount(TypeParam::PARTIAL), 1u);
}

TYPED_TEST(FramingOutputTest, LineThatTakesNothingForTheStallTimeIsReportedAndItsFramesDropped) {
    auto& framing = this->framing;
    ASSERT_EQ(tcflow(framing.getFd(), TCOOFF), 0);
    const auto start = std::chrono::steady_clock::now();
    const Bytes lost = this->send(this->payload(1));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100))
        << "the hand-over waited for the line";
    EXPECT_EQ(framing.queuedBytes(), lost.size());
    FrozenClock::advance(200);
    EXPECT_FALSE(framing.writeStalled(Clock::now()));
    FrozenClock::advance(1);
    EXPECT_TRUE(framing.writeStalled(Clock::now()));
    EXPECT_EQ(this->traceCount(TypeParam::STALLED), 1u);
    EXPECT_EQ(this->traceCount(TypeParam::WROTE), 0u);
    EXPECT_EQ(this->dumped(TypeParam::OUT_LABEL), "");

    framing.dropQueued();
    EXPECT_EQ(framing.queuedBytes(), 0u);
    EXPECT_FALSE(framing.writeStalled(Clock::now()));
    ASSERT_EQ(tcflow(framing.getFd(), TCOON), 0);
    const Bytes next = this->send(this->payload(2));
    EXPECT_EQ(framing.queuedBytes(), 0u);
    EXPECT_TRUE(framing.frameWritten(framing.handedOverFrames()));
    EXPECT_EQ(toHex(this->drain(next.size())), toHex(next));
}

TYPED_TEST(FramingOutputTest, StallTimeCountsFromTheLastBytesTheLineTook) {
    auto& framing = this->framing;
    this->fillLine();
    for (int i = 0; i < 8; ++i) this->send(this->payload(50 + i));
    FrozenClock::advance(150);
    // The device reads once, and the line takes some of what waits as room comes free.
    uint8_t chunk[4096];
    ASSERT_GT(read(this->pty.master(), chunk, sizeof(chunk)), 0);
    const size_t before = framing.queuedBytes();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (framing.queuedBytes() == before && std::chrono::steady_clock::now() < deadline) {
        framing.writeQueued();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_LT(framing.queuedBytes(), before);
    ASSERT_GT(framing.queuedBytes(), 0u);
    FrozenClock::advance(200);
    EXPECT_FALSE(framing.writeStalled(Clock::now()));
    FrozenClock::advance(1);
    EXPECT_TRUE(framing.writeStalled(Clock::now()));
}

TYPED_TEST(FramingOutputTest, LineThatFailsAWriteOfWaitingBytesThrowsAndKeepsThemUntilDropped) {
    auto& framing = this->framing;
    ASSERT_EQ(tcflow(framing.getFd(), TCOOFF), 0);
    const Bytes frame = this->send(this->payload(1));
    this->pty.closeMaster();
    EXPECT_THROW(framing.writeQueued(), IoException);
    EXPECT_EQ(this->traceCount(TypeParam::HUNG_UP), 1u);
    EXPECT_EQ(framing.queuedBytes(), frame.size());
    EXPECT_FALSE(framing.frameWritten(1));
    framing.dropQueued();
    EXPECT_EQ(framing.queuedBytes(), 0u);
    EXPECT_TRUE(framing.frameWritten(1));
}

}  // namespace
