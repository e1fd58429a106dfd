// What the line does not take at once: frames completed when the line is writable, in order,
// requests answered and timed only once the device can have seen them, and a line that takes
// nothing for 2 s failing each frame as a failed write does.

#include <termios.h>

#include <chrono>
#include <thread>

#include "serial/CspClientFixture.h"

namespace {

class CspLineTest : public CspClientTest {
  protected:
    void SetUp() override { bringUp(); }

    int line() const { return csp->getFd(); }
    // A console request of `length` bytes marked `mark`, with the correlator `mark` too; returns
    // the payload it carries once the client has numbered it `sequence_number`.
    Bytes consoleSends(ClientId console, int length, uint8_t mark, uint8_t sequence_number) {
        Bytes payload = deviceRequest(length, mark);
        sendFromConsole(console, consoleRequest(payload, mark));
        payload[2] = sequence_number;
        return payload;
    }
    // Console data for partition 3, session 1: 1000 bytes that tell the packets apart by `mark`.
    static Bytes consoleData(uint8_t mark) {
        Bytes data = concat({hexBytes("80 00 00 00 00 02 06 14 03 01"), plainPayload(990)});
        data[10] = mark;
        return data;
    }
    // What the device reads while the loop runs its passes, until `expected` bytes have come.
    Bytes readWhileTheLoopRuns(size_t expected) {
        Bytes got;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (got.size() < expected && std::chrono::steady_clock::now() < deadline) {
            const Bytes more = readAvailable(pty.master());
            got.insert(got.end(), more.begin(), more.end());
            pollPass();
            if (more.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return got;
    }
};

TEST_F(CspLineTest, FramesTheLineTakesInPartAreCompletedWhenWritableAndLaterOnesWaitBehind) {
    const ClientId console = addConsole(0);
    const ClientId lced_client = addClient(LCED_CLIENT);
    EXPECT_FALSE(outputWatched(line()));
    Bytes wire;
    // Console data goes to the line outside the window, until the line no longer takes it.
    for (uint8_t mark = 0; mark < 100 && csp->queuedOutputBytes() == 0; ++mark) {
        const Bytes data = consoleData(mark);
        sendFromLced(lced_client, data);
        wire = concat({wire, slipFrame(data)});
    }
    ASSERT_GT(csp->queuedOutputBytes(), 0u);
    EXPECT_TRUE(outputWatched(line()));
    // A request behind it is counted against the window at once but waits its turn.
    const Bytes request = consoleSends(console, 600, 0x61, 6);
    wire = concat({wire, slipFrame(request), slipFrame(consoleData(0xEE))});
    sendFromLced(lced_client, consoleData(0xEE));
    EXPECT_EQ(csp->getMessagesOutstanding(), 1);

    const Bytes got = readWhileTheLoopRuns(wire.size());
    EXPECT_EQ(got.size(), wire.size());
    EXPECT_TRUE(got == wire) << "frames cut, mixed or out of order";
    EXPECT_EQ(csp->queuedOutputBytes(), 0u);
    EXPECT_FALSE(outputWatched(line()));
    EXPECT_TRUE(root.traced("QKRVSIND: writeBuffer() partial frame written, bytes_sent = "));
    deliver(answer(request));
    EXPECT_EQ(minors(sentTo(console)), (std::vector<unsigned int>{CSP_RESPONSE}));
}

TEST_F(CspLineTest, RequestIsAnsweredAndTimedOnlyOnceTheLineHasTakenItWhole) {
    const ClientId console = addConsole(0);
    ASSERT_EQ(tcflow(line(), TCOOFF), 0);
    const Bytes request = consoleSends(console, 8, 0x71, 6);
    // The device cannot have seen it: a packet with its number answers nothing.
    deliver(answer(request));
    EXPECT_TRUE(sentTo(console).empty());
    EXPECT_TRUE(root.traced("dropped a response that had no request"));
    advance(150);
    ASSERT_EQ(tcflow(line(), TCOON), 0);
    pollPass();
    EXPECT_EQ(csp->queuedOutputBytes(), 0u);
    EXPECT_EQ(toHex(device.frame()), toHex(request));
    // Its minute starts now, not when it was handed to the line.
    advance(6000);
    EXPECT_TRUE(sentTo(console).empty());
    advance(1);
    ASSERT_EQ(sentTo(console).size(), 1u);
    EXPECT_EQ(sentTo(console).front()->kvGetMinorOpcode(), CSP_FAILURE);
    EXPECT_EQ(toHex(payloadOf(*sentTo(console).front())), "EC 03 00 00");  // 1004
}

// As when the line fails the write of console data: the client goes, and the console requests
// still queued are answered with KV_BAD_VPORT.
TEST_F(CspLineTest, ConsoleDataTheLineTakesNothingOfFor2sTakesThePortDown) {
    const ClientId console = addConsole(0);
    const ClientId lced_client = addClient(LCED_CLIENT);
    ASSERT_EQ(tcflow(line(), TCOOFF), 0);
    sendFromLced(lced_client, consoleData(1));
    consoleSends(console, 8, 0x72, 6);
    advance(200);
    EXPECT_TRUE(cspAlive());
    advance(1);
    EXPECT_FALSE(cspAlive());
    EXPECT_TRUE(root.traced("QKRVSIND: sendMessage() IoException no progress for 2000 ms"));
    EXPECT_TRUE(root.traced("QKRVCCLD: CspClient port down (VCON data not written), client_id = " +
                            std::to_string(csp_id)));
    ASSERT_EQ(sentTo(console).size(), 1u);
    EXPECT_EQ(toHex(payloadOf(*sentTo(console).front())), "EB 03 00 00");  // 1003
}

TEST_F(CspLineTest, PollTheLineTakesNothingOfFor2sIsDroppedAndPollingGoesOn) {
    ASSERT_EQ(tcflow(line(), TCOOFF), 0);
    advance(6001);
    EXPECT_EQ(csp->getQueueLength(), 1u);
    advance(200);
    EXPECT_EQ(csp->getQueueLength(), 1u);
    advance(1);
    EXPECT_EQ(csp->getQueueLength(), 0u);
    EXPECT_EQ(csp->queuedOutputBytes(), 0u);
    EXPECT_TRUE(cspAlive());
    EXPECT_FALSE(root.traced("IoException, client_id"));
    ASSERT_EQ(tcflow(line(), TCOON), 0);
    EXPECT_TRUE(device.quiet());  // nothing of the dropped poll reaches the device
    advance(6000);
    EXPECT_EQ(device.frame().at(2), CspClient::GET_POLL_SEQ_NUM);
}

}  // namespace
