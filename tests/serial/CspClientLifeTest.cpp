// An active service processor over time: polling, surveillance, the device's events and
// console output, the vport change and the end of the client.

#include "core/LineCounters.h"
#include "core/LineDevice.h"
#include "serial/CspClientFixture.h"

namespace {

// Exercises a client that has already come through detection, mostly by moving time past a
// deadline or delivering one packet, then reading what reached the line, the registered clients
// and the shared tables. SetUp performs the whole bring-up, so consoles and windows added in a
// test body have missed the up announcement and see just what follows it. Polling and surveillance
// run on separate limits, 6000 and 18000 hundredths of a second, and the timing tests rely on
// which of them falls due first. Once a client has ended, the checks use csp_id, the tables or the
// kept line records, because csp belonged to the registry.
const char* const POLL = "80 00 05 00 00 01 01 23";

class CspLifeTest : public CspClientTest {
  protected:
    // A fatal failure in bringUp makes GoogleTest skip the test body, so the tests may take an
    // active client for granted.
    void SetUp() override { bringUp(); }
};

TEST_F(CspLifeTest, IdleLineIsPolledEveryPollTimeOut) {
    advance(6000);
    EXPECT_TRUE(device.quiet());
    advance(1);
    const Bytes poll = device.frame();
    EXPECT_EQ(toHex(poll), POLL);
    deliver(answer(poll));
    EXPECT_TRUE(root.traced("QKRVCCLD: CspClient got a POLL response, client_id = " +
                            std::to_string(csp_id)));
    // The interval starts afresh at the answer, which arrives with no time passing after the poll.
    // The second poll has the same bytes as the first, its third byte 05 included.
    advance(6000);
    EXPECT_TRUE(device.quiet());
    advance(1);
    EXPECT_EQ(toHex(device.frame()), POLL);
}

// The request goes out at 3000 and is still open at 8000, past the 6001 at which an idle line
// would have been polled. Its own age is then 5000, short of the 6000 message time-out, so it has
// not failed either. Answered at 8000, it lets the next poll out at 14001.
TEST_F(CspLifeTest, NoPollWhileACountedRequestIsOutstanding) {
    const ClientId console = addConsole(0);
    advance(3000);
    sendFromConsole(console, consoleRequest(deviceRequest(8, 0x01), 0x01));
    const Bytes request = device.frame();
    advance(5000);  // the poll would have been due 30 seconds ago
    EXPECT_TRUE(device.quiet());
    deliver(answer(request));
    // Polling starts again a whole poll time-out after the line became idle.
    advance(6000);
    EXPECT_TRUE(device.quiet());
    advance(1);
    EXPECT_EQ(toHex(device.frame()), POLL);
}

// The poll's own time-out and the next poll fall due together; an unanswered poll must not
// leave the line unpolled for good.
TEST_F(CspLifeTest, UnansweredPollDoesNotEndPolling) {
    advance(6001);
    EXPECT_EQ(toHex(device.frame()), POLL);
    // No request has number 99, but the packet restarts surveillance at 6001. The test ends at
    // 18003, which is 12002 later; counted from the bring-up that would exceed 18000 and the
    // client would be gone.
    deliver(hexBytes("80 00 99 00 00 00 00 00"));  // some traffic keeps surveillance quiet
    // The poll went out at 6001, so at 12002 it has waited 6001, one more than the message
    // time-out allows.
    advance(6001);
    EXPECT_TRUE(
        root.traced("QKRVCCLD: POLLING packet timed out, client_id = " + std::to_string(csp_id)));
    advance(6001);
    EXPECT_EQ(toHex(device.frame()), POLL);
    EXPECT_TRUE(cspAlive());
}

// The packet answers no request and still counts as a sign of life. It arrives at 17000, so the
// client lives at 34000 and ends at 35001, which is 18001 after it.
TEST_F(CspLifeTest, EveryPacketRestartsSurveillance) {
    advance(17000);
    deliver(hexBytes("80 00 99 00 00 00 00 00"));
    advance(17000);
    EXPECT_TRUE(cspAlive());
    advance(1001);
    EXPECT_FALSE(cspAlive());
}

TEST_F(CspLifeTest, SurveillanceLossTakesTheDeviceDownAndFailsQueuedRequests) {
    CspClient::setMsgTimeOut(100000);  // no request times out first
    const ClientId server = addConsole(KV_SERVER);
    const ClientId console = addConsole(0);
    const ClientId lced_client = addClient(LCED_CLIENT);
    // Each mark serves as correlator too, so a failure message can be traced back to its request
    // by corr[0].
    for (uint8_t mark : {0x11, 0x12}) {
        sendFromConsole(console, consoleRequest(deviceRequest(600, mark), mark));
    }
    sendFromLced(lced_client, deviceRequest(8, 0x13));
    sendFromConsole(console, consoleRequest(deviceRequest(8, 0x14), 0x14));
    // Two of the four requests are taken off the line; the failures below must cover more than
    // these.
    device.frames(2);
    advance(18001);

    EXPECT_FALSE(cspAlive());
    EXPECT_TRUE(root.traced("QKRVCCLD: CspClient surveillance time out."));
    EXPECT_TRUE(root.traced("QKRVCCLD: CspClient port down (conn alarm), client_id = " +
                            std::to_string(csp_id)));
    // The server was added after the bring-up, so the down message is the single one it gets.
    ASSERT_EQ(sentTo(server).size(), 1u);
    EXPECT_EQ(sentTo(server).front()->kvGetMinorOpcode(), CSP_DOWN_ASYNC);
    EXPECT_EQ(sentTo(server).front()->kvGetVport(), LINE_VPORT);
    // Sent and waiting console requests alike, in queue order; the LCED request unanswered.
    std::vector<uint8_t> correlators;
    for (const Message* failure : sentTo(console)) {
        EXPECT_EQ(failure->kvGetMinorOpcode(), CSP_FAILURE);
        // The code is a little-endian 32-bit number: 0x03EB = 3 * 256 + 235 = 1003.
        EXPECT_EQ(toHex(payloadOf(*failure)), "EB 03 00 00");  // 1003
        correlators.push_back(failure->kvGetHdrPtr()->corr[0]);
    }
    // 0x13 is absent because that request came from the LCED client, which gets no failure
    // message.
    EXPECT_EQ(correlators, (std::vector<uint8_t>{0x11, 0x12, 0x14}));
    EXPECT_TRUE(sentTo(lced_client).empty());
    // A client number of 0 marks the slot as free again, and the MTMS no longer leads to any
    // vport.
    EXPECT_EQ(global.getVportTable()[1].client_number, 0u);
    EXPECT_EQ(lced.mtmsMap().count(CEC_MTMS), 0u);
}

// The status shows a device that stopped answering, as it was, since that moment and through
// the probes of its line that find nothing.
TEST_F(CspLifeTest, DeviceThatStopsAnsweringIsKeptAsLostSinceThatMoment) {
    // The record belongs to the line and not to the client, so this reference stays usable after
    // the client has ended.
    const LineDevice& kept = LineDevice::of(LINE_VPORT);
    EXPECT_TRUE(kept.up);
    advance(18001);
    ASSERT_FALSE(cspAlive());
    const int64_t lost_at = Clock::now().tv_sec;
    EXPECT_TRUE(kept.lost);
    EXPECT_FALSE(kept.up);
    EXPECT_EQ(kept.kind, CSP_CLIENT);
    EXPECT_EQ(kept.name, "CEC-ONE");
    EXPECT_EQ(kept.mtms, CEC_MTMS);
    EXPECT_EQ(kept.lost_since, lost_at);

    // Seven seconds pass so that a probe which dated the loss anew would give a different
    // lost_since.
    advance(700);
    // This is a second client with a new csp_id on the same line. It is deleted before any answer,
    // as a probe that finds nothing, and must leave the record of the earlier device alone.
    startClient();
    device.frame();
    manager.deleteClient(csp_id);
    EXPECT_TRUE(kept.lost);
    EXPECT_EQ(kept.lost_since, lost_at);
}

// A line that fails itself (its node gone) is absent since that moment; nothing is kept lost.
TEST_F(CspLifeTest, LineThatFailsItselfIsDatedAndLosesNoDevice) {
    FrozenClock::advance(250);
    // The failure is reported before the deletion, so the end is put down to the line: line_lost
    // is set, and the device counts as neither up nor lost.
    csp->descriptorFailed();
    manager.deleteClient(csp_id);
    EXPECT_TRUE(LineCounters::of(LINE_VPORT).line_lost);
    EXPECT_EQ(LineCounters::of(LINE_VPORT).line_lost_at, Clock::now().tv_sec);
    EXPECT_FALSE(LineDevice::of(LINE_VPORT).lost);
    EXPECT_FALSE(LineDevice::of(LINE_VPORT).up);
}

TEST_F(CspLifeTest, FrameRejectedByTheFramingEndsTheClient) {
    const ClientId server = addConsole(KV_SERVER);
    // sendRaw is needed because send would add a correct checksum. FF - 41 = BE and FF - 42 = BD
    // add up to 17B, low byte 7B, while the frame says 00.
    device.sendRaw(hexBytes("C0 02 41 42 00 C0"));  // the checksum of 41 42 is 7B
    // The count is the six raw bytes as written.
    readPass(6);
    EXPECT_FALSE(cspAlive());
    EXPECT_TRUE(root.traced("QKRVCCLD: CspClient::processMessages IoException client_id = " +
                            std::to_string(csp_id)));
    EXPECT_EQ(minors(sentTo(server)), (std::vector<unsigned int>{CSP_DOWN_ASYNC}));
}

// to_consoles tells whether adapter registrants get the event as well; the event handler gets it
// in every case.
struct EventCase {
    const char* name;
    const char* packet;
    bool to_consoles;
};

// In the ten-byte case the checksum is 10 * 255 - 234 = 2316, low byte 0C, the same as the
// zor_info type. Reading one byte too far would therefore send the event to the consoles and fail
// the test.
class DeviceEvent : public CspLifeTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(DeviceEvent, ReachesEventHandlersAndAdapterRegistrants) {
    const ClientId adapter = addConsole(KV_ADAPTER);
    const ClientId server = addConsole(KV_SERVER);
    const ClientId handler = addClient(LCED_CLIENT);
    lced.registerEventHandler(CEC_MTMS, handler);
    const Bytes event = hexBytes(GetParam().packet);
    deliver(event);

    ASSERT_EQ(sentTo(handler).size(), 1u);
    const Message& lced_event = *sentTo(handler).front();
    // The two-byte LCED header is the packet's length, high byte first: 00 0D for 13 bytes. The
    // zero high byte holds because the packets here are shorter than 256 bytes.
    EXPECT_EQ(toHex(lced_event.header, lced_event.header_len),
              toHex(Bytes{0x00, static_cast<uint8_t>(event.size())}));
    EXPECT_EQ(payloadOf(lced_event), event);
    EXPECT_TRUE(sentTo(server).empty());
    if (!GetParam().to_consoles) {
        EXPECT_TRUE(sentTo(adapter).empty());
        return;
    }
    ASSERT_EQ(sentTo(adapter).size(), 1u);
    const Message& console_event = *sentTo(adapter).front();
    EXPECT_EQ(console_event.kvGetMajorOpcode(), KV_ASYNC);
    EXPECT_EQ(console_event.kvGetMinorOpcode(), CSP_ASYNC);
    EXPECT_EQ(console_event.kvGetVport(), LINE_VPORT);
    EXPECT_EQ(payloadOf(console_event), event);
    // The correlator is all zero, since an event answers no console request.
    EXPECT_EQ(toHex(console_event.header + 14, KV_CORRELATOR_SIZE), toHex(Bytes(16, 0x00)));
}

// The event type is byte 10; a packet of ten bytes has none, whatever follows it on the line.
INSTANTIATE_TEST_SUITE_P(
    CspClient, DeviceEvent,
    ::testing::Values(
        EventCase{"sma", "80 00 00 00 08 05 00 00 00 2A 08 DE AD", true},
        EventCase{"switch", "80 00 00 00 08 05 00 00 00 2A 09 DE AD", true},
        EventCase{"bpa", "80 00 00 00 08 05 00 00 00 2A 0A DE AD", true},
        EventCase{"type_11_handlers_only", "80 00 00 00 08 05 00 00 00 2A 0B DE AD", false},
        EventCase{"zor_info", "80 00 00 00 08 05 00 00 00 2A 0C DE AD", true},
        EventCase{"tav_service", "80 00 00 00 08 05 00 00 00 2A 0D DE AD", true},
        EventCase{"zor_info_in_eleven_bytes", "80 00 00 00 08 05 00 00 00 2A 0C", true},
        // Its checksum, the byte after it on the line, is 0C.
        EventCase{"ten_bytes_handlers_only", "80 00 00 00 08 05 00 00 00 5D", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CspLifeTest, ConsoleOutputReachesThePartitionsWindow) {
    const ClientId window = addClient(LCED_CLIENT);
    lced.registerVconWindow(CEC_MTMS, window, 3, 1);
    // Byte 6 is the partition, 3, and byte 7 the session, 1, as the window registered them. The
    // window gets the packet whole, leading bytes included.
    deliver(hexBytes("80 00 00 00 10 00 03 01 68 69"));
    ASSERT_EQ(sentTo(window).size(), 1u);
    EXPECT_EQ(toHex(payloadOf(*sentTo(window).front())), "80 00 00 00 10 00 03 01 68 69");
    EXPECT_TRUE(root.traced("QKRVCCLD: CspClient received VCON upstream data, client_id = " +
                            std::to_string(csp_id)));
}

TEST_F(CspLifeTest, ConsoleOutputTooShortToNameItsSessionIsDropped) {
    const ClientId window = addClient(LCED_CLIENT);
    lced.registerVconWindow(CEC_MTMS, window, 3, 1);
    // Seven bytes end with the partition, so there is no byte 7 to name the session; the packet is
    // dropped and the window lives on.
    deliver(hexBytes("80 00 00 00 10 00 03"));
    EXPECT_TRUE(sentTo(window).empty());
    EXPECT_TRUE(manager.isClientAlive(window));
}

TEST_F(CspLifeTest, RejectedConsoleDataForAClosedSessionClosesIt) {
    const ClientId window = addClient(LCED_CLIENT);
    lced.registerVconWindow(CEC_MTMS, window, 3, 1);
    // Byte 4 is the status, and 04 here means the session is closed. The last two bytes name
    // partition 3 and session 1, whose window client is then removed and its slot set to 0.
    deliver(hexBytes("80 00 00 00 04 02 06 14 03 01"));
    EXPECT_FALSE(manager.isClientAlive(window));
    EXPECT_EQ(lced.cspRecord(LINE_VPORT).vcon_session[3], 0u);
    EXPECT_TRUE(root.traced("QKRVCCLD: CspClient had a VCON downstream data failure, client_id = " +
                            std::to_string(csp_id)));
}

TEST_F(CspLifeTest, OtherRejectionOfConsoleDataLeavesTheSessionOpen) {
    const ClientId window = addClient(LCED_CLIENT);
    lced.registerVconWindow(CEC_MTMS, window, 3, 1);
    // The packet differs from the closed-session one in its status alone, 09 for 04. It is passed
    // on to the window, and the session keeps its slot.
    deliver(hexBytes("80 00 00 00 09 02 06 14 03 01"));
    ASSERT_EQ(sentTo(window).size(), 1u);
    EXPECT_EQ(toHex(payloadOf(*sentTo(window).front())), "80 00 00 00 09 02 06 14 03 01");
    EXPECT_TRUE(manager.isClientAlive(window));
    EXPECT_EQ(lced.cspRecord(LINE_VPORT).vcon_session[3], window);
}

TEST_F(CspLifeTest, VportChangeRenumbersTheActiveDevice) {
    const unsigned int new_ip = ipv4(10, 0, 0, 7);
    const unsigned int new_vport = new_ip << 9 | 1;
    global.localAddressUpdate(new_ip, "10.0.0.7");
    EXPECT_EQ(csp->getVportNumber(), new_vport);
    EXPECT_EQ(global.getVportTable()[1].vport, new_vport);
    // The local part is still 1, so the device keeps its slot and its client id under the new
    // number.
    EXPECT_EQ(global.getVportTable()[1].client_number, csp_id);
    EXPECT_EQ(lced.cspRecord(new_vport).vport, new_vport);
    // The list must hold the new vport alone; a leftover old one would route requests for this
    // MTMS to a number that is gone.
    EXPECT_EQ(lced.mtmsMap().at(CEC_MTMS), (LcedConfig::VportList{new_vport}));
    const std::string id = std::to_string(csp_id);
    EXPECT_TRUE(root.traced("QKRVGLCD: LOCAL_VPORT_DOWN_CSP client = " + id + ", vport = a01"));
    EXPECT_TRUE(root.traced("QKRVGLCD: LOCAL_VPORT_UP_CSP client = " + id + ", vport = e01"));
    EXPECT_TRUE(
        root.traced("QKRVCCLD: CspClient::globalVportUpdate, old vport = a01, new vport = e01."));
}

// Built on CspClientTest, so no bring-up has run. The client takes the new number, but its table
// slot stays at 0 because an inactive client is not announced.
TEST_F(CspClientTest, VportChangeBeforeComingUpOnlyRenumbers) {
    startClient();
    device.frame();
    const unsigned int new_vport = ipv4(10, 0, 0, 7) << 9 | 1;
    global.localAddressUpdate(ipv4(10, 0, 0, 7), "10.0.0.7");
    EXPECT_EQ(csp->getVportNumber(), new_vport);
    EXPECT_EQ(global.getVportTable()[1].client_number, 0u);
    EXPECT_TRUE(root.traced(
        "QKRVCCLD: CspClient::globalVportUpdate, Client is not ACTIVE, update internal state "
        "only."));
}

}  // namespace
