// A power controller on a pseudo-terminal, played by the test: detection, pass-through
// requests with their acknowledgements, refusals and responses, sequence numbers and events.

#include "serial/BpaClientFixture.h"

namespace bpa_test {
namespace {

// ---- Detection ----

TEST_F(BpaClientTest, BootingNackBringsTheLineUpAndAnnouncesTheDevice) {
    // All three listeners are added before the client starts, because the announcement goes out
    // while the controller's answer is being read and a listener added later would find nothing in
    // its list.
    const ClientId server = addConsole(KV_SERVER);
    const ClientId bpa_events = addConsole(KV_BPA);
    const ClientId cim_daemon = addClient(LCED_CLIENT);
    lced.registerCimClientDaemon(cim_daemon);
    startClient();
    // The no-operation request with the first sequence number.
    EXPECT_EQ(toHex(controller.rawFrames(1).front()), "F9 00 02 0A 03 00 0F");
    // Writing the detection request changes nothing by itself: the client stays inactive and
    // nobody is told until an answer has been read.
    EXPECT_EQ(bpa->getStatus(), CLIENT_INACTIVE);
    EXPECT_TRUE(sentTo(server).empty());

    // The frame is F9, a two-byte length, the payload and a two-byte sum over length and payload:
    // 02 + 53 + 00 gives 00 55. This NACK completes detection at once, with no response awaited
    // after it.
    deliverRaw(hexBytes("F9 00 02 53 00 00 55"));
    EXPECT_EQ(bpa->getPortState(), BpaClient::LINE_UP);
    EXPECT_EQ(bpa->getStatus(), CLIENT_ACTIVE);
    EXPECT_EQ(bpa->getBpaState(), BpaClient::AVAILABLE);
    EXPECT_EQ(bpa->getQueueLength(), 0u);
    const Message& up = onlyMessageTo(server);
    EXPECT_EQ(up.kvGetMajorOpcode(), KV_ASYNC);
    EXPECT_EQ(up.kvGetMinorOpcode(), BPA_UP_ASYNC);
    EXPECT_EQ(up.kvGetVport(), LINE_VPORT);
    // Coming up is sent to the KV_SERVER registrant and not to the KV_BPA one, although both were
    // registered in time.
    EXPECT_TRUE(sentTo(bpa_events).empty());
    // Index 2 is the local part of LINE_VPORT, so the table entry must now lead requests for that
    // vport to this client.
    EXPECT_EQ(global.getVportTable()[2].client_number, bpa_id);
    EXPECT_EQ(global.getVportTable()[2].client_type, BPA_CLIENT);
    EXPECT_TRUE(lced.bpaRecord(LINE_VPORT).online);
    EXPECT_EQ(lced.bpaRecord(LINE_VPORT).vport, LINE_VPORT);
    EXPECT_EQ(payloadHex(onlyMessageTo(cim_daemon)).substr(0, 2), "CF");
    EXPECT_TRUE(root.traced(
        "QKRVBCLD: BpaClient::processAck got a NACK to poll. Setting LINE_UP & CLIENT_ACTIVE, "
        "client_id = " +
        id()));
    EXPECT_TRUE(root.traced("QKRVBCLD: BpaClient setting poll timer, client_id = " + id()));
    EXPECT_TRUE(controller.quiet());
}

TEST_F(BpaClientTest, AckThenResponseBringsTheLineUpAtTheResponse) {
    const ClientId server = addConsole(KV_SERVER);
    startClient();
    controller.frame();
    // An acknowledgement is half of the answer: the exchange moves on to RESPONSE_PENDING while
    // the port stays in START_UP and nothing is announced. The packet 00 03 that follows is what
    // brings the line up.
    deliverRaw(hexBytes("F9 00 02 5B 03 00 60"));
    EXPECT_EQ(bpa->getPortState(), BpaClient::START_UP);
    EXPECT_EQ(bpa->getBpaState(), BpaClient::RESPONSE_PENDING);
    EXPECT_TRUE(sentTo(server).empty());
    deliverRaw(hexBytes("F9 00 02 00 03 00 05"));
    EXPECT_EQ(bpa->getPortState(), BpaClient::LINE_UP);
    EXPECT_EQ(bpa->getStatus(), CLIENT_ACTIVE);
    EXPECT_EQ(onlyMessageTo(server).kvGetMinorOpcode(), BPA_UP_ASYNC);
    EXPECT_TRUE(root.traced(
        "QKRVBCLD: POLL response. Setting LINE_UP & CLIENT_ACTIVE, client_id = " + id()));
    EXPECT_TRUE(controller.quiet());
}

// The packets in answers are delivered in order after the detection request has been read. The
// name becomes part of the test's name, so it may hold just letters, digits and underscores.
struct SilentDetectionCase {
    const char* name;
    std::vector<Bytes> answers;
};

class SilentDetection : public BpaClientTest,
                        public ::testing::WithParamInterface<SilentDetectionCase> {};

// Clock steps are hundredths of a second, so 1500 is fifteen seconds. The answers are delivered
// without moving the clock, which leaves the same deadline for all the cases. The port survives at
// exactly 1500 and is given up at 1501.
TEST_P(SilentDetection, GivesThePortUpAfterFifteenSeconds) {
    const ClientId server = addConsole(KV_SERVER);
    startClient();
    controller.frame();
    for (const Bytes& answer : GetParam().answers) deliver(answer);
    advance(1500);  // the deadline itself has not passed yet
    EXPECT_TRUE(bpaAlive());
    advance(1);
    EXPECT_FALSE(bpaAlive());
    EXPECT_TRUE(root.traced(
        "QKRVBCLD: BpaClient::checkTimers - timeout during detection, client_id = " + id()));
    // The device was not announced as up, so giving the port up must not produce a down message
    // either.
    EXPECT_TRUE(sentTo(server).empty());
    EXPECT_TRUE(controller.quiet());
}

// The cases stop at different points of detection: no answer, an acknowledgement with no response,
// and a NACK arriving when the acknowledgement has already been taken. That late NACK must neither
// bring the line up, as 53 00 does when it comes first, nor extend the deadline.
INSTANTIATE_TEST_SUITE_P(
    Detection, SilentDetection,
    ::testing::Values(SilentDetectionCase{"nothing_attached", {}},
                      SilentDetectionCase{"ack_without_response", {hexBytes("5B 03")}},
                      SilentDetectionCase{"spurious_nack_after_ack",
                                          {hexBytes("5B 03"), hexBytes("52 03")}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BpaClientTest, EchoingLineIsGivenUpAtOnce) {
    const ClientId server = addConsole(KV_SERVER);
    startClient();
    const Bytes echo = controller.rawFrames(1).front();
    // The client's own frame comes back byte for byte. Reading it removes the client from the
    // registry, which owns it, so bpa must not be used after this line; bpaAlive() and id() work
    // from the stored id instead.
    deliverRaw(echo);
    EXPECT_FALSE(bpaAlive());
    EXPECT_TRUE(root.traced("QKRVBCLD: BpaClient detected a serial port echo on port /dev/ttyS1."));
    EXPECT_TRUE(
        root.traced("QKRVBCLD: BpaClient::processMessages IoException client_id = " + id()));
    EXPECT_TRUE(sentTo(server).empty());
}

TEST_F(BpaClientTest, RequestBeforeTheLineIsUpIsRejected) {
    const ClientId console = addConsole(0);
    startClient();
    controller.frame();
    MessagePtr request = consoleRequest(BPA_DATA_REQUEST, hexBytes("30 00 01"), 0x11);
    // The request is handed to the client by its id instead of through sendToVport, as the
    // fixture's other requests are. It comes back to the console as a failure with its correlator
    // intact, and no byte of it reaches the line.
    manager.sendToClient(std::move(request), console, bpa_id);
    expectFailure(onlyMessageTo(console), KV_BPA_REJECTED_PACKET, 0x11);
    EXPECT_TRUE(
        root.traced("QKRVBCLD: BpaClient::sendMessage bad port_state, client_id = " + id()));
    EXPECT_TRUE(controller.quiet());
}

TEST_F(BpaClientTest, LineThatCannotBeOpenedThrows) {
    // This client is built on the stack and is not added to the registry, so the trace shows
    // client_id 0.
    BpaClient client(manager, global, lced, LINE_VPORT);
    EXPECT_THROW(client.openPort("/dev/ttyS0"), IoException);
    EXPECT_TRUE(root.traced("QKRVBCLD: BpaClient::openPort IoException, client_id = 0"));
    // The exit trace of openPort must appear even when the method is left by an exception.
    EXPECT_TRUE(root.traced("QKRVBCLT: <~ BpaClient::openPort()"));
}

// ---- Requests, acknowledgements and responses ----

TEST_F(BpaClientTest, NoDataRequestIsAnsweredByTheAck) {
    // Detection used sequence number 3, so the first request after bringUp() carries 4. The
    // console's own second byte, 00 here, is overwritten with it when the request is written.
    bringUp();
    const ClientId console = addConsole(0);
    noDataRequest(console, hexBytes("20 00 11"));
    // The request's second byte carries the next sequence number.
    EXPECT_EQ(toHex(controller.rawFrames(1).front()), "F9 00 03 20 04 11 00 38");
    EXPECT_EQ(bpa->getBpaState(), BpaClient::ACK_ONLY_PENDING);
    // For a no-data request the acknowledgement is the whole answer: the packet 5B 04 itself
    // becomes the console's payload, and the request leaves the queue in the same pass.
    deliverRaw(hexBytes("F9 00 02 5B 04 00 61"));
    expectResponse(onlyMessageTo(console), "5B 04", 0x22);
    EXPECT_EQ(bpa->getBpaState(), BpaClient::AVAILABLE);
    EXPECT_EQ(bpa->getQueueLength(), 0u);
    EXPECT_TRUE(
        root.traced("QKRVBCLD: BpaClient - Responding to a NO_DATA request, client_id = " + id()));
    // Nothing more is awaited: a late packet is unexpected and goes nowhere.
    deliver(hexBytes("00 04"));
    EXPECT_EQ(sentTo(console).size(), 1u);
    EXPECT_TRUE(root.traced("QKRVBCLD: BpaClient received an unexpected message"));
}

// One packet that ends a data request. response_wire is the full frame, payload is what the
// console must receive, and trace stops before the client id, which is known only once the client
// is registered.
struct ResponseCase {
    const char* name;
    const char* response_wire;
    const char* payload;
    const char* trace;
};

class DataResponse : public BpaClientTest, public ::testing::WithParamInterface<ResponseCase> {};

// A data request takes two packets to finish. The acknowledgement changes the state but is not
// passed to the console; the next packet is, and it also frees the line and empties the queue.
TEST_P(DataResponse, DataRequestIsAnsweredAfterItsAck) {
    bringUp();
    const ClientId console = addConsole(0);
    dataRequest(console, hexBytes("30 00 01 02"));
    EXPECT_EQ(toHex(controller.rawFrames(1).front()), "F9 00 04 30 04 01 02 00 3B");
    deliverRaw(hexBytes("F9 00 02 5B 04 00 61"));
    EXPECT_EQ(bpa->getBpaState(), BpaClient::RESPONSE_PENDING);
    EXPECT_TRUE(sentTo(console).empty());
    deliverRaw(hexBytes(GetParam().response_wire));
    expectResponse(onlyMessageTo(console), GetParam().payload, 0x11);
    EXPECT_TRUE(root.traced(std::string(GetParam().trace) + ", client_id = " + id()));
    EXPECT_EQ(bpa->getBpaState(), BpaClient::AVAILABLE);
    EXPECT_EQ(bpa->getQueueLength(), 0u);
    EXPECT_TRUE(controller.quiet());
}

// A negative and a good response take the same route to the console and differ in the trace alone.
// In the good case the sum is 04 + 00 + 04 + AA + BB = 01 6D, which carries into the high byte of
// the checksum.
INSTANTIATE_TEST_SUITE_P(
    Requests, DataResponse,
    ::testing::Values(ResponseCase{"negative_4A", "F9 00 03 4A 04 01 00 52", "4A 04 01",
                                   "QKRVBCLD: BpaClient returning a negative response"},
                      ResponseCase{"good", "F9 00 04 00 04 AA BB 01 6D", "00 04 AA BB",
                                   "QKRVBCLD: BpaClient forwarding a data response"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BpaClientTest, SpuriousNackWhileTheResponseIsAwaitedIsDropped) {
    bringUp();
    const ClientId console = addConsole(0);
    dataRequest(console, hexBytes("30 00"));
    controller.frame();
    deliver(hexBytes("5B 04"));
    // A NACK that comes before the acknowledgement makes the client pause and write the request
    // again. After the acknowledgement it must do neither, as the request has already been
    // accepted, so the exchange goes on waiting.
    deliver(hexBytes("52 04"));
    EXPECT_EQ(bpa->getBpaState(), BpaClient::RESPONSE_PENDING);
    EXPECT_TRUE(sentTo(console).empty());
    EXPECT_TRUE(root.traced(
        "QKRVBCLD: BpaClient::processResponseMessage discarding a spurious NACK. client_id = " +
        id()));
    deliver(hexBytes("00 04"));
    expectResponse(onlyMessageTo(console), "00 04", 0x11);
}

// The controller may skip the acknowledgement. A first packet that is neither an ACK nor a NACK
// ends the exchange directly, without passing through RESPONSE_PENDING.
TEST_F(BpaClientTest, PacketThatIsNoAckIsForwardedAsTheResponse) {
    bringUp();
    const ClientId console = addConsole(0);
    dataRequest(console, hexBytes("30 00"));
    controller.frame();
    deliver(hexBytes("4B 04 01"));
    expectResponse(onlyMessageTo(console), "4B 04 01", 0x11);
    EXPECT_EQ(bpa->getBpaState(), BpaClient::AVAILABLE);
    EXPECT_EQ(bpa->getQueueLength(), 0u);
}

TEST_F(BpaClientTest, RequestsAreWrittenOneAtATimeInTheirOrder) {
    bringUp();
    const ClientId first = addConsole(0);
    const ClientId second = addConsole(0);
    dataRequest(first, hexBytes("31 00"), 0x31);
    noDataRequest(second, hexBytes("32 00"), 0x32);
    EXPECT_EQ(toHex(controller.frame()), "31 04");
    EXPECT_TRUE(controller.quiet());
    // The queue length counts the request on the line as well as the one waiting, since a request
    // leaves the queue when it is finished and not when it is written.
    EXPECT_EQ(bpa->getQueueLength(), 2u);
    deliver(hexBytes("5B 04"));
    EXPECT_TRUE(controller.quiet());  // the first waits for its response
    deliver(hexBytes("00 04"));
    expectResponse(onlyMessageTo(first), "00 04", 0x31);
    // The second request gets number 5 because numbers are given out in the order of writing. It
    // goes out in the same pass that finished the first one, with no clock step needed.
    EXPECT_EQ(toHex(controller.frame()), "32 05");
    deliver(hexBytes("5B 05"));
    expectResponse(onlyMessageTo(second), "5B 05", 0x32);
}

TEST_F(BpaClientTest, ResponseWhoseRequesterHasGoneIsDropped) {
    bringUp();
    const ClientId console = addConsole(0);
    dataRequest(console, hexBytes("30 00"));
    controller.frame();
    deliver(hexBytes("5B 04"));
    // The console goes away between the acknowledgement and the response. The answer has no
    // receiver, yet the request must still leave the queue, or it would block those behind it, and
    // the client must survive the failed delivery.
    manager.deleteClient(console);
    deliver(hexBytes("00 04"));
    EXPECT_TRUE(root.traced(
        "QKRVBCLD: BpaClient::processSynchResponse got a ClientNotFoundException, client_id = " +
        id()));
    EXPECT_EQ(bpa->getQueueLength(), 0u);
    EXPECT_TRUE(bpaAlive());
}

// An echo on a line that is already up is treated like one during detection, but now there is more
// to undo: each queued request is failed with KV_BAD_VPORT, including the second, which was not
// yet written, and the device is reported down. The server console is added after bringUp(), so
// the down message is the one message it holds.
TEST_F(BpaClientTest, EchoOfARequestFailsTheQueueAndGivesThePortUp) {
    bringUp();
    const ClientId server = addConsole(KV_SERVER);
    const ClientId first = addConsole(0);
    const ClientId second = addConsole(0);
    dataRequest(first, hexBytes("30 00 01"), 0x31);
    dataRequest(second, hexBytes("30 00 02"), 0x32);
    deliverRaw(controller.rawFrames(1).front());
    EXPECT_FALSE(bpaAlive());
    expectFailure(onlyMessageTo(first), KV_BAD_VPORT, 0x31);
    expectFailure(onlyMessageTo(second), KV_BAD_VPORT, 0x32);
    EXPECT_EQ(onlyMessageTo(server).kvGetMinorOpcode(), BPA_DOWN_ASYNC);
    EXPECT_FALSE(lced.bpaRecord(LINE_VPORT).online);
}

// ---- Refusals ----

// Each refusal of a data request halts writing for 0.83 s; the request keeps its place and
// goes out again with a new sequence number.
TEST_F(BpaClientTest, FourNacksThenAckWriteTheRequestFiveTimes) {
    bringUp();
    const ClientId console = addConsole(0);
    dataRequest(console, hexBytes("30 00 01"));
    std::vector<std::string> written = {toHex(controller.frame())};
    for (int nack = 0; nack < 4; ++nack) {
        // The NACK repeats the number of the attempt it refuses: 04, 05, 06 and 07 are refused and
        // 08 is accepted.
        deliver({0x52, static_cast<uint8_t>(0x04 + nack)});
        // The state is AVAILABLE although the request is still queued. It is the pause, not the
        // state, that holds the line back until 84 steps have passed.
        EXPECT_EQ(bpa->getBpaState(), BpaClient::AVAILABLE);
        advance(83);  // the pause ends strictly after 0.83 s
        EXPECT_TRUE(controller.quiet());
        advance(1);
        written.push_back(toHex(controller.frame()));
    }
    EXPECT_EQ(written, (std::vector<std::string>{"30 04 01", "30 05 01", "30 06 01", "30 07 01",
                                                 "30 08 01"}));
    deliver(hexBytes("5B 08"));
    deliver(hexBytes("00 08 77"));
    expectResponse(onlyMessageTo(console), "00 08 77", 0x11);
    EXPECT_EQ(root.tracedCount("QKRVBCLD: Got a nack, halting sends for 830 milliseconds"), 4u);
    EXPECT_EQ(root.tracedCount("QKRVBCLD: Send channel ready to send, retrying last message."), 4u);
}

TEST_F(BpaClientTest, FifthNackIsTheResponseAndTheNextRequestIsRetriedAgain) {
    bringUp();
    const ClientId console = addConsole(0);
    noDataRequest(console, hexBytes("20 00"), 0x21);
    for (int attempt = 0; attempt < 5; ++attempt) {
        const Bytes request = controller.frame();
        ASSERT_EQ(request.size(), 2u);
        // The number is taken from the attempt just read, so the five refusals carry 04 to 08. The
        // pause follows the first four; the fifth refusal goes straight to the console as 52 08,
        // so there is no retry to wait for.
        deliver({0x52, request.at(1)});
        if (attempt < 4) advance(84);
    }
    expectResponse(onlyMessageTo(console), "52 08", 0x21);
    EXPECT_TRUE(root.traced(
        "QKRVBCLD: BpaClient::processAck NACK_RETRY_LIMITreached, client_id = " + id()));
    EXPECT_TRUE(root.traced(
        "QKRVBCLD: BpaClient forwarding a NACK code from the BPA, client_id = " + id()));
    EXPECT_EQ(bpa->getQueueLength(), 0u);

    // Refusals are counted per request: the next one is retried from the start.
    log.clear();
    dataRequest(console, hexBytes("30 00"), 0x31);
    EXPECT_EQ(toHex(controller.frame()), "30 09");
    deliver(hexBytes("52 09"));
    EXPECT_TRUE(sentTo(console).empty());
    advance(84);
    EXPECT_EQ(toHex(controller.frame()), "30 0A");
}

TEST_F(BpaClientTest, RequestArrivingDuringThePauseWaitsBehindTheRefusedOne) {
    bringUp();
    const ClientId first = addConsole(0);
    const ClientId second = addConsole(0);
    dataRequest(first, hexBytes("31 00"), 0x31);
    controller.frame();
    deliver(hexBytes("52 04"));
    // The state is AVAILABLE during the pause, so a new request could overtake the refused one if
    // sending looked at the state alone. It is queued behind it, and the refused request goes out
    // first with number 5.
    noDataRequest(second, hexBytes("32 00"), 0x32);
    EXPECT_TRUE(controller.quiet());
    EXPECT_TRUE(root.traced(
        "QKRVBCLD: BpaClient::sendNextMessage, delaying send due to previous BPC Nack."));
    advance(84);
    EXPECT_EQ(toHex(controller.frame()), "31 05");
    EXPECT_TRUE(controller.quiet());
    deliver(hexBytes("5B 05"));
    deliver(hexBytes("00 05"));
    EXPECT_EQ(toHex(controller.frame()), "32 06");
}

// ---- Sequence numbers ----

TEST_F(BpaClientTest, SequenceNumbersRunFrom3To240AndStartAgain) {
    bringUp();  // detection took 3
    const ClientId console = addConsole(0);
    std::vector<int> numbers;
    // The 240 requests cover one full round and its restart: 4 to 240 makes 237 numbers, and the
    // last three are 3, 4 and 5. The highest number, 240, is F0, which lies below the start byte
    // F9, so the number is not doubled on the line.
    for (int request = 0; request < 240; ++request) {
        noDataRequest(console, hexBytes("20 00"));
        const Bytes written = controller.frame();
        ASSERT_EQ(written.size(), 2u);
        numbers.push_back(written[1]);
        deliver({0x5B, written[1]});
    }
    std::vector<int> expected;
    for (int number = 4; number <= 240; ++number) expected.push_back(number);
    expected.insert(expected.end(), {3, 4, 5});
    EXPECT_EQ(numbers, expected);
    EXPECT_EQ(sentTo(console).size(), 240u);
}

// ---- Events ----

struct EventCase {
    const char* name;
    const char* wire;
    unsigned int mask;
    const char* payload;
};

class ControllerEvent : public BpaClientTest, public ::testing::WithParamInterface<EventCase> {};

// Each case registers one console for the wanted class and another for the opposite one, so an
// event sent to everybody would be noticed. The event arrives while a data request waits for its
// response, where it could be mistaken for that response.
TEST_P(ControllerEvent, ReachesTheRegistrantsOfItsClassWhateverIsPending) {
    bringUp();
    const ClientId wanted = addConsole(GetParam().mask);
    const ClientId other = addConsole(GetParam().mask == KV_BPA ? KV_SWITCH : KV_BPA);
    const ClientId requester = addConsole(0);
    dataRequest(requester, hexBytes("30 00"));
    controller.frame();
    deliver(hexBytes("5B 04"));

    deliverRaw(hexBytes(GetParam().wire));
    const Message& event = onlyMessageTo(wanted);
    EXPECT_EQ(event.kvGetHdrPtr()->bop, KV_BOP);
    EXPECT_EQ(event.kvGetMajorOpcode(), KV_ASYNC);
    EXPECT_EQ(event.kvGetMinorOpcode(), BPA_ASYNC);
    EXPECT_EQ(event.kvGetVport(), LINE_VPORT);
    EXPECT_EQ(event.kvGetHdrPtr()->length, event.payload_len);
    EXPECT_EQ(payloadHex(event), GetParam().payload);
    EXPECT_TRUE(sentTo(other).empty());
    EXPECT_TRUE(sentTo(requester).empty());

    // The response the exchange was waiting for still finds its request.
    EXPECT_EQ(bpa->getBpaState(), BpaClient::RESPONSE_PENDING);
    deliver(hexBytes("00 04"));
    expectResponse(onlyMessageTo(requester), "00 04", 0x11);
}

// The first payload byte decides the class: 7B goes to KV_BPA and 7A to KV_SWITCH. The packet is
// passed on whole, with that byte, but without the frame's length and checksum.
INSTANTIATE_TEST_SUITE_P(
    Events, ControllerEvent,
    ::testing::Values(EventCase{"power_assembly_7B_to_KV_BPA", "F9 00 04 7B 01 AA BB 01 E5", KV_BPA,
                                "7B 01 AA BB"},
                      EventCase{"DCA_7A_to_KV_SWITCH", "F9 00 03 7A 02 0C 00 8B", KV_SWITCH,
                                "7A 02 0C"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bpa_test
