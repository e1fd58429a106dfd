// A power controller on a pseudo-terminal, played by the test, with the clock moved by hand:
// polling, time-outs, the ways a port goes down, destruction and the vport change.

#include <termios.h>

#include "core/LineCounters.h"
#include "core/LineDevice.h"
#include "serial/BpaClientFixture.h"

namespace bpa_test {
namespace {

// ---- Polling ----

TEST_F(BpaClientTest, IdleLineIsPolledEveryTwelveAndAHalfSeconds) {
    // Clock steps are hundredths of a second, so a poll is due after 1250 of them and is written
    // at 1251. Each poll is answered with the clock standing still, so the next interval starts at
    // the same moment and the loop can repeat the same steps.
    bringUp();
    std::vector<std::string> polls;
    for (int poll = 0; poll < 3; ++poll) {
        advance(1250);  // the deadline itself has not passed yet
        EXPECT_TRUE(controller.quiet());
        advance(1);
        const Bytes written = controller.frame();
        polls.push_back(toHex(written));
        ASSERT_EQ(written.size(), 2u);
        deliver({0x5B, written[1]});
        // A poll needs both the acknowledgement and the response. Without the second packet the
        // exchange would stay open and the next step would wait for a time-out, not for a poll.
        deliver({0x00, written[1]});
    }
    EXPECT_EQ(polls, (std::vector<std::string>{"0A 04", "0A 05", "0A 06"}));
    EXPECT_TRUE(root.traced("QKRVBCLD: BpaClient::sendPollRequest to client_id = " + id()));
    EXPECT_TRUE(bpaAlive());
}

TEST_F(BpaClientTest, BusyLineIsNotPolled) {
    bringUp();
    const ClientId console = addConsole(0);
    // The request goes out 1000 steps into the poll interval, so 251 more take the clock past the
    // 1250 of the alarm while the answer is still outstanding.
    advance(1000);
    dataRequest(console, hexBytes("30 00"));
    controller.frame();
    advance(251);  // the poll alarm expires while the request is on the line
    EXPECT_TRUE(controller.quiet());
    deliver(hexBytes("5B 04"));
    deliver(hexBytes("00 04"));
    // Idle again: the next poll comes a full poll time after the exchange.
    advance(1250);
    EXPECT_TRUE(controller.quiet());
    advance(1);
    // The request took number 4, so the poll carries 5: no poll was written, or number used up,
    // while the line was busy.
    EXPECT_EQ(toHex(controller.frame()), "0A 05");
}

// ---- Time-outs ----

TEST_F(BpaClientTest, UnansweredRequestIsFailedWith1004AndThePortProbed) {
    bringUp();
    const ClientId console = addConsole(0);
    dataRequest(console, hexBytes("30 00"));
    controller.frame();
    // The acknowledgement arrives but the response does not. The request is failed after more than
    // 1500 steps, and the console is told before the port itself is given up.
    deliver(hexBytes("5B 04"));
    advance(1500);
    EXPECT_TRUE(sentTo(console).empty());
    advance(1);
    expectFailure(onlyMessageTo(console), KV_MSG_TIME_OUT, 0x11);
    EXPECT_TRUE(
        root.traced("QKRVBCLD: BpaClient::checkTimers - response timeout, client_id = " + id()));
    EXPECT_EQ(toHex(controller.frame()), "0A 05");  // a poll probes the line at once
    EXPECT_TRUE(bpaAlive());
}

TEST_F(BpaClientTest, ThreeUnacknowledgedPollsTakeThePortDownAndFailTheQueue) {
    bringUp();
    const ClientId server = addConsole(KV_SERVER);
    const ClientId console = addConsole(0);
    advance(1251);
    EXPECT_EQ(toHex(controller.frame()), "0A 04");
    // A poll that gets no acknowledgement within 1500 steps is followed by the next one at once,
    // without the idle interval of 1250. Three such misses in a row take the port down.
    advance(1501);
    EXPECT_EQ(toHex(controller.frame()), "0A 05");
    advance(1501);
    EXPECT_EQ(toHex(controller.frame()), "0A 06");
    // This request is not written at all, yet it must not be lost with the port: it is failed with
    // the same time-out code as one that went unanswered.
    dataRequest(console, hexBytes("30 00"));  // waits behind the third poll
    EXPECT_TRUE(controller.quiet());
    advance(1500);
    EXPECT_TRUE(bpaAlive());
    advance(1);
    EXPECT_FALSE(bpaAlive());
    expectFailure(onlyMessageTo(console), KV_MSG_TIME_OUT, 0x11);
    EXPECT_TRUE(root.traced(
        "QKRVBCLD: BpaClient::checkTimers port down (missing acks), client_id = " + id()));
    EXPECT_TRUE(root.traced("QKRVCCMD: Caught a ClientDownException during checkTimers."));
    const Message& down = onlyMessageTo(server);
    EXPECT_EQ(down.kvGetMinorOpcode(), BPA_DOWN_ASYNC);
    EXPECT_EQ(down.kvGetVport(), LINE_VPORT);
    EXPECT_FALSE(lced.bpaRecord(LINE_VPORT).online);
    // The table entry is cleared, so later requests for the vport no longer lead to the deleted
    // client.
    EXPECT_EQ(global.getVportTable()[2].client_number, 0u);
    EXPECT_TRUE(controller.quiet());
}

// There are four misses in all: one before the answered poll and three after it. If the answer did
// not reset the count, the port would already go down at the second miss after it, where the
// client is still expected to be alive.
TEST_F(BpaClientTest, GoodAckBetweenUnacknowledgedPollsStartsTheCountAgain) {
    bringUp();
    advance(1251);
    controller.frame();
    advance(1501);  // first missing acknowledgement
    const Bytes answered = controller.frame();
    deliver({0x5B, answered[1]});
    deliver({0x00, answered[1]});
    advance(1251);
    controller.frame();
    advance(1501);
    controller.frame();
    advance(1501);
    EXPECT_TRUE(bpaAlive());  // two in a row since the ACK
    controller.frame();
    advance(1501);
    EXPECT_FALSE(bpaAlive());
}

// Each poll is acknowledged here and lacks just its response. Missing responses must therefore be
// counted too, since an acknowledgement that cleared everything would keep such a port up for
// ever.
TEST_F(BpaClientTest, ThreeMissingResponsesTakeThePortDown) {
    bringUp();
    advance(1251);
    for (int poll = 0; poll < 3; ++poll) {
        const Bytes written = controller.frame();
        deliver({0x5B, written[1]});
        EXPECT_TRUE(bpaAlive());
        advance(1501);
    }
    EXPECT_FALSE(bpaAlive());
    EXPECT_TRUE(
        root.traced("QKRVBCLD: BpaClient port down (missing responses), client_id = " + id()));
    // The status keeps the controller, lost since now, while its line is probed again.
    const LineDevice& kept = LineDevice::of(LINE_VPORT);
    EXPECT_TRUE(kept.lost);
    EXPECT_EQ(kept.kind, BPA_CLIENT);
    EXPECT_EQ(kept.lost_since, Clock::now().tv_sec);
}

// ---- A line that cannot be written ----

TEST_F(BpaClientTest, RequestTheLineTakesNothingOfFor2sRejectsTheQueueAndTakesThePortDown) {
    bringUp();
    const ClientId console = addConsole(0);
    // Output is suspended on the client's own descriptor, so writing makes no progress while the
    // line stays open and readable.
    ASSERT_EQ(tcflow(bpa->getFd(), TCOOFF), 0);  // the line takes nothing more
    dataRequest(console, hexBytes("30 00"), 0x31);
    dataRequest(console, hexBytes("30 00"), 0x33);  // waits behind it in the queue
    advance(200);
    EXPECT_TRUE(sentTo(console).empty());
    advance(1);
    EXPECT_TRUE(root.traced("QKRVOIND: sendMessage() IoException no progress for 2000 ms"));
    EXPECT_TRUE(
        root.traced("QKRVBCLD: BpaClient::sendNextMessage() IoException, client_id = " + id()));
    // Both requests are rejected in queue order, although the second was not tried. Bytes not yet
    // taken by the line are dropped too, so nothing of them can go out later.
    const std::vector<const Message*> failed = sentTo(console);
    ASSERT_EQ(failed.size(), 2u);
    expectFailure(*failed[0], KV_BPA_REJECTED_PACKET, 0x31);
    expectFailure(*failed[1], KV_BPA_REJECTED_PACKET, 0x33);
    EXPECT_EQ(bpa->queuedOutputBytes(), 0u);
    // The line is not tried again while it waits to be given up.
    log.clear();
    dataRequest(console, hexBytes("30 00"), 0x32);
    expectFailure(onlyMessageTo(console), KV_BPA_REJECTED_PACKET, 0x32);
    // The single trace is still that of the first failure: the later request was refused without
    // another write.
    EXPECT_EQ(root.tracedCount("QKRVBCLD: BpaClient::sendNextMessage() IoException"), 1u);
    // The failed write does not remove the client on the spot. A further alarm does, once more
    // than 10 steps, a tenth of a second, have passed.
    advance(10);
    EXPECT_TRUE(bpaAlive());
    advance(1);
    EXPECT_FALSE(bpaAlive());
    EXPECT_TRUE(root.traced("QKRVBCLD: BpaClient port down (kill alarm), client_id = " + id()));
}

// ---- Destruction and the vport change ----

TEST_F(BpaClientTest, DeletedClientReportsTheDeviceDownAndFailsWhatIsQueued) {
    bringUp();
    const ClientId server = addConsole(KV_SERVER);
    const ClientId first = addConsole(0);
    const ClientId second = addConsole(0);
    dataRequest(first, hexBytes("31 00"), 0x31);
    noDataRequest(second, hexBytes("32 00"), 0x32);
    controller.frame();
    // The counter belongs to the vport and not to the client, so it may already hold earlier
    // failures; the check compares it with this starting value.
    const uint64_t failed_before = LineCounters::of(LINE_VPORT).requests_failed;
    // Deletion destroys the client, and its destructor has to answer both queued requests, the one
    // on the line and the one behind it, and report the device down. After this line bpa no longer
    // points to a live object.
    manager.deleteClient(bpa_id);
    expectFailure(onlyMessageTo(first), KV_BAD_VPORT, 0x31);
    expectFailure(onlyMessageTo(second), KV_BAD_VPORT, 0x32);
    EXPECT_EQ(LineCounters::of(LINE_VPORT).requests_failed, failed_before + 2);
    EXPECT_EQ(onlyMessageTo(server).kvGetMinorOpcode(), BPA_DOWN_ASYNC);
    EXPECT_FALSE(lced.bpaRecord(LINE_VPORT).online);
    EXPECT_TRUE(root.traced("QKRVBCLT: <- BpaClient::~BpaClient()"));
}

// A client that has not announced its device must not report it down when it is destroyed.
TEST_F(BpaClientTest, ClientDeletedBeforeComingUpReportsNothing) {
    const ClientId server = addConsole(KV_SERVER);
    startClient();
    controller.frame();
    manager.deleteClient(bpa_id);
    EXPECT_TRUE(sentTo(server).empty());
    EXPECT_FALSE(root.traced("LOCAL_VPORT_DOWN_BPA"));
}

TEST_F(BpaClientTest, VportChangeOfAnActiveClientIsAnnounced) {
    bringUp();
    const ClientId server = addConsole(KV_SERVER);
    // The global part sits above the low nine bits, which hold the local part. The change replaces
    // the upper bits and keeps local part 2, so the table index stays the same.
    const unsigned int new_global = ipv4(10, 0, 0, 7) << 9;
    bpa->globalVportUpdate(new_global, GlobalConfig::GLOBAL_MASK);
    const unsigned int new_vport = new_global | 2;
    EXPECT_EQ(bpa->getVportNumber(), new_vport);
    const std::vector<const Message*> sent = sentTo(server);
    ASSERT_EQ(sent.size(), 2u);
    // The order matters to a listener: the old vport is reported down before the new one comes up,
    // so the device is not seen under two vports at once.
    EXPECT_EQ(sent[0]->kvGetMinorOpcode(), BPA_DOWN_ASYNC);
    EXPECT_EQ(sent[0]->kvGetVport(), LINE_VPORT);
    EXPECT_EQ(sent[1]->kvGetMinorOpcode(), BPA_UP_ASYNC);
    EXPECT_EQ(sent[1]->kvGetVport(), new_vport);
    EXPECT_EQ(global.getVportTable()[2].vport, new_vport);
    EXPECT_EQ(lced.bpaRecord(new_vport).vport, new_vport);
    EXPECT_TRUE(lced.bpaRecord(new_vport).online);
}

TEST_F(BpaClientTest, VportChangeBeforeComingUpIsOnlyRemembered) {
    const ClientId server = addConsole(KV_SERVER);
    startClient();
    controller.frame();
    const unsigned int new_global = ipv4(10, 0, 0, 7) << 9;
    // An inactive client has announced no vport, so there is nothing to withdraw. It takes over
    // the new number silently, ready for when the line comes up.
    bpa->globalVportUpdate(new_global, GlobalConfig::GLOBAL_MASK);
    EXPECT_EQ(bpa->getVportNumber(), new_global | 2);
    EXPECT_TRUE(sentTo(server).empty());
    EXPECT_TRUE(root.traced(
        "QKRVBCLD: BpaClient::globalVportUpdate, Client is not ACTIVE, update internal state "
        "only."));
}

}  // namespace
}  // namespace bpa_test
