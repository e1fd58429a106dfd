// The line's queue against its marks: requests by their count, frames the line has not taken
// by the memory they hold, and the sender that fills the queue is read again only once the
// queue is below its low mark.

#include <poll.h>

#include "core/LineCounters.h"
#include "serial/CspClientFixture.h"
#include "support/Undelivered.h"

namespace {

constexpr size_t HIGH = 64 * 1024, LOW = 16 * 1024;

class CspQueueBoundTest : public CspClientTest {
  protected:
    void SetUp() override { bringUp(); }

    // Console data for partition 1, session 1, of `length` bytes, as the CIM side sends it.
    void lcedConsoleData(ClientId lced_client, int length) {
        Bytes packet(static_cast<size_t>(length), 'x');
        const Bytes head = {0x80, 0x00, 0x00, 0x00, 0x00, 0x02, 0x06, 0x14, 0x01, 0x01};
        std::copy(head.begin(), head.end(), packet.begin());
        sendFromLced(lced_client, packet);
    }
    // The memory of the frames the line has not taken.
    size_t framesHeld() const {
        return csp->heldQueueBytes() - csp->queuedRequests() * CspClient::REQUEST_HELD_BYTES;
    }
};

TEST_F(CspQueueBoundTest, RequestsAreCountedAgainstTheirMarks) {
    EXPECT_EQ(CspClient::REQUESTS_HIGH_MARK, 1024u);
    EXPECT_EQ(CspClient::REQUESTS_LOW_MARK, 768u);
    const ClientId console = addConsole(0);
    for (size_t i = 1; i < CspClient::REQUESTS_HIGH_MARK; ++i) {
        sendFromConsole(console, consoleRequest(deviceRequest(12, 0x10), 0x10));
        ASSERT_FALSE(csp->overHighMark()) << i << " requests";
    }
    sendFromConsole(console, consoleRequest(deviceRequest(12, 0x10), 0x10));
    EXPECT_TRUE(csp->overHighMark());
    EXPECT_EQ(csp->heldQueueBytes(), CspClient::REQUESTS_HIGH_MARK * CspClient::REQUEST_HELD_BYTES);

    // The device answers one request at a time; the queue is below its low mark as soon as
    // fewer requests than the mark are left.
    while (!csp->belowLowMark() && !HasFailure()) deliver(answer(device.frame()));
    EXPECT_EQ(csp->queuedRequests(), CspClient::REQUESTS_LOW_MARK - 1);
}

// Over the high mark a sender is held once it has handed the line one more request; one that
// closes and connects again would hand it one more each time. Past the hard limit every
// request is refused at once, from whichever connection.
TEST_F(CspQueueBoundTest, PastTheHardLimitEveryRequestIsRefused) {
    EXPECT_EQ(CspClient::REQUESTS_HARD_LIMIT, CspClient::REQUESTS_HIGH_MARK + 256);
    const ClientId console = addConsole(0);
    for (size_t i = 0; i < CspClient::REQUESTS_HARD_LIMIT; ++i) {
        ASSERT_FALSE(csp->atHardLimit()) << i << " requests";
        sendFromConsole(console, consoleRequest(deviceRequest(12, 0x10), 0x10));
        ASSERT_FALSE(HasFailure()) << i << " requests";
    }
    EXPECT_TRUE(csp->atHardLimit());

    const ClientId newcomer = addConsole(0);
    const uint64_t refused_before = LineCounters::of(LINE_VPORT).requests_refused;
    EXPECT_TRUE(undeliveredBy([&] {
        global.sendToVport(consoleRequest(deviceRequest(12, 0x10), 0x10), newcomer, LINE_VPORT,
                           CSP_CLIENT);
    }));
    EXPECT_EQ(csp->queuedRequests(), CspClient::REQUESTS_HARD_LIMIT);
    EXPECT_EQ(manager.getClientPtr(newcomer)->senderFlow().requests_refused, 1u);
    EXPECT_EQ(LineCounters::of(LINE_VPORT).requests_refused, refused_before + 1);
}

// The same for frames the line has not taken: past 96 KiB a CIM connection's console data is
// refused as for a CEC that cannot be reached, and the line keeps what it had.
TEST_F(CspQueueBoundTest, ConsoleDataPastTheHardLimitIsRefused) {
    EXPECT_EQ(CspClient::QUEUE_HARD_LIMIT_BYTES, HIGH + 32 * 1024);
    const ClientId cim = addClient(LCED_CLIENT);
    for (size_t packets = 0; framesHeld() < CspClient::QUEUE_HARD_LIMIT_BYTES; ++packets) {
        ASSERT_LT(packets, 1000u) << "the frames never reached the hard limit";
        ASSERT_FALSE(csp->atHardLimit());
        lcedConsoleData(cim, 1000);
    }
    EXPECT_TRUE(csp->atHardLimit());

    const ClientId newcomer = addClient(LCED_CLIENT);
    const size_t held = framesHeld();
    auto msg = std::make_unique<Message>();
    const Bytes head = {0x80, 0x00, 0x00, 0x00, 0x00, 0x02, 0x06, 0x14, 0x01, 0x01, 'x'};
    std::copy(head.begin(), head.end(), msg->payload);
    msg->payload_len = static_cast<int>(head.size());
    msg->lcedPassThroughHeader();
    EXPECT_TRUE(undeliveredBy([&] { lced.sendToCec(std::move(msg), newcomer, CEC_MTMS); }));
    EXPECT_EQ(framesHeld(), held);
}

// Console data goes to the line outside the window; what the line does not take waits, and the
// CIM connection that pushes the queue past its high mark is read no more until the line has
// taken all but the low mark's worth.
TEST_F(CspQueueBoundTest, ConsoleDataTheLineDoesNotTakeHoldsItsSenderUntilTheLowMark) {
    EXPECT_EQ(CspClient::QUEUE_HIGH_MARK_BYTES, HIGH);
    EXPECT_EQ(CspClient::QUEUE_LOW_MARK_BYTES, LOW);
    const ClientId cim = addClient(LCED_CLIENT);
    Client& sender = *manager.getClientPtr(cim);
    const uint64_t slowed_before = LineCounters::of(LINE_VPORT).senders_slowed;
    size_t packets = 0;
    while (!sender.readingHeld()) {
        ASSERT_LT(packets, 1000u) << "the sender was never held";
        lcedConsoleData(cim, 1000);
        ++packets;
    }
    // At most one packet's frame beyond the mark.
    const size_t frames_held = framesHeld();
    EXPECT_GE(frames_held, HIGH);
    EXPECT_LT(frames_held, HIGH + 2 * 1000 + 200);
    EXPECT_GT(csp->queuedOutputBytes(), 0u);
    EXPECT_EQ(manager.holderOf(cim), csp_id);

    // The device reads; the loop writes what waits as the line takes it. Below the high mark
    // the sender stays held until the queue is below the low one: under a steady flood it is
    // slowed once, not on and off at every frame.
    bool held_below_the_high_mark = false;
    while (csp->queuedOutputBytes() > 0 && !csp->belowLowMark()) {
        ASSERT_TRUE(sender.readingHeld());
        held_below_the_high_mark = held_below_the_high_mark || !csp->overHighMark();
        device.quiet();
        pollPass();
    }
    EXPECT_TRUE(held_below_the_high_mark);
    EXPECT_LT(framesHeld(), LOW);
    EXPECT_FALSE(sender.readingHeld());
    EXPECT_EQ(sender.senderFlow().times_slowed, 1u);
    EXPECT_EQ(LineCounters::of(LINE_VPORT).senders_slowed, slowed_before + 1);
}

}  // namespace
