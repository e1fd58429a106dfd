/*
 * Runs the daemon against a simulated service processor on a serial line and checks what its
 * clients see: console applications on one side, CIM connections on the other. A typical test
 * attaches the simulator, starts the daemon, waits until the device is listed, then sends a
 * request or makes the simulator raise an event or fall silent. Results are read from the clients'
 * messages and, where the serial traffic matters, from the simulator's log. Registrations have to
 * be in place before the change they are meant to report, so the order of steps within a test
 * matters.
 */
#include <unistd.h>

#include <filesystem>

#include "support/DeviceFixture.h"

namespace {

constexpr uint8_t KV_CSP_PASS_THROUGH = 0x40, CSP_REQUEST = 0x57, CSP_RESPONSE = 0x58,
                  KV_ERROR = 0xB0;
constexpr uint8_t CSP_ASYNC = 0x70, CSP_UP_ASYNC = 0x74, CSP_DOWN_ASYNC = 0x75;
constexpr uint32_t KV_ADAPTER = 0x02, KV_SERVER = 0x10;

// A pass-through packet of `size` bytes: function id, node, sequence, pad, status, opcode...
std::vector<uint8_t> packet(size_t size, uint8_t fill = 0x5A) {
    // The fill goes in first and the head over it, so packet(12) is the eight head bytes and four
    // of 0x5A. A size under eight cuts the head short.
    std::vector<uint8_t> bytes(size, fill);
    const uint8_t head[] = {0x80, 0x00, 0x00, 0x00, 0x00, 0x03, 0x01, 0x07};
    for (size_t i = 0; i < sizeof(head) && i < size; ++i) bytes[i] = head[i];
    return bytes;
}

// A length byte inside `head` must count the closing zero: "9999-AB1*SN123" has 14 characters,
// hence the 15 the callers pass.
std::vector<uint8_t> lcedText(std::initializer_list<uint8_t> head, const std::string& text) {
    std::vector<uint8_t> bytes(head);
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

class ServiceProcessor : public DeviceFixture {
  protected:
    // Line indexes count from 1 here: the device on ttyD0 is vport(1).
    uint32_t vport(int line_index) const { return GLOBAL_PART | static_cast<uint32_t>(line_index); }

    // Starts the daemon with a simulated service processor on ttyD0 and waits until it is up.
    SimProcess& startWithDevice(std::vector<std::string> options = {}) {
        options.insert(options.end(), {"--mtms", "9999-AB1*SN123"});
        SimProcess& sim = addSim("csp", options);
        // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void and
        // this one returns the simulator.
        EXPECT_TRUE(startDaemon().waitReady());
        auto probe = application();
        // Once this returns, a test can address vport(1) without waiting for detection itself.
        EXPECT_EQ(waitForCsps(*probe, 1), words({vport(1)}));
        return sim;
    }
};

TEST_F(ServiceProcessor, DetectionIsAnnouncedAndTheDeviceListed) {
    // The adapter line exists at start-up but cannot be opened yet: it is ignored until the
    // exclusion file is read without it, by which time the application is listening.
    std::filesystem::create_symlink(root.file("/line0"), root.file("/dev/dg/epca/ttyD0"));
    ASSERT_TRUE(startDaemon().waitReady());
    auto app = application();
    // Registered before the exclusion file is written; otherwise the device could come up before
    // anyone is listening for the announcement.
    registerMask(*app, KV_SERVER);
    SimProcess sim("csp", root.file("/sim.log"),
                   {"--mtms", "9999-AB1*SN123", "--link", root.file("/line0")});
    root.write("/opt/qorv/data/TolmTTYConfig", "");
    auto up = nextAsync(*app, CSP_UP_ASYNC, 15000);
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ(up->vport, vport(1));
    // The announcement answers no request, so it has no payload and its correlator is that of a
    // default message.
    EXPECT_EQ(up->length, 0);
    EXPECT_EQ(up->corr, ConsoleMessage().corr);

    // The detection requests, byte for byte, as the device received them.
    const std::string log = sim.log();
    // The third byte numbers the requests on the line, 01 to 04 in these four.
    EXPECT_NE(log.find("rx [80 00 01 00 EC 00 00 00] echo detection"), std::string::npos);
    EXPECT_NE(log.find("rx [80 00 02 00 00 02 01 23 00 03 01 01 37 30 34 32 2D 43 52 34 2A 43 4F "
                       "4E 00] set poll"),
              std::string::npos);
    EXPECT_NE(log.find("rx [80 00 03 00 00 01 01 02] get CEC name"), std::string::npos);
    EXPECT_NE(log.find("rx [80 00 04 00 00 01 01 03] get CEC MTMS"), std::string::npos);
    EXPECT_EQ(waitForCsps(*app, 1), words({vport(1)}));
}

TEST_F(ServiceProcessor, PassThroughRoundTripKeepsTheCorrelator) {
    startWithDevice({"--answer", "80 00 00 00 00 03 01 07 AA BB"});
    auto app = application();
    auto sent = request(KV_CSP_PASS_THROUGH, CSP_REQUEST, vport(1), packet(12));
    sent.cage_id = 0;
    auto answer = app->exchange(sent, 5000);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->major, KV_CSP_PASS_THROUGH);
    EXPECT_EQ(answer->minor, CSP_RESPONSE);
    EXPECT_EQ(answer->vport, vport(1));
    EXPECT_EQ(answer->corr, sent.corr);
    // The ten bytes given to --answer come back whole: eight of head, then AA BB at indexes 8 and
    // 9.
    ASSERT_EQ(answer->payload.size(), 10u);
    EXPECT_EQ(answer->payload[8], 0xAA);
    EXPECT_EQ(answer->payload[9], 0xBB);
}

TEST_F(ServiceProcessor, AWindowOfTwoRequestsAndFifteenHundredBytes) {
    // The delay holds back the first answer long enough for the second request to be seen going
    // out before it.
    SimProcess& sim = startWithDevice({"--delay-ms", "400"});
    auto app = application();
    for (uint8_t i = 0; i < 3; ++i) {
        // Two packets of 600 make 1200 bytes and fit the window; a third would exceed both limits,
        // with three requests and 1800 bytes.
        auto sent = request(KV_CSP_PASS_THROUGH, CSP_REQUEST, vport(1), packet(600, i));
        sent.corr[0] = i;
        ASSERT_TRUE(app->send(sent));
    }
    for (uint8_t i = 0; i < 3; ++i) {
        auto answer = app->receive(5000);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->minor, CSP_RESPONSE);
        EXPECT_EQ(answer->corr[0], i);
    }
    // Two requests went out at once; the third only after the first answer came back.
    const std::string log = sim.log();
    // Positions in the log stand for order in time. The three requests carry the numbers 06, 07
    // and 08 on the line, and an answer repeats the number of its request.
    const size_t first_answer = log.find("tx [80 00 06");
    const size_t third_request = log.find("rx [80 00 08");
    ASSERT_NE(first_answer, std::string::npos);
    ASSERT_NE(third_request, std::string::npos);
    // Needs no check for npos: a missing second request gives the largest size_t, and the
    // comparison fails.
    EXPECT_LT(log.find("rx [80 00 07"), first_answer);
    EXPECT_LT(first_answer, third_request);
}

TEST_F(ServiceProcessor, ARequestTooLargeForTheLinkIsRefusedWithoutTouchingIt) {
    SimProcess& sim = startWithDevice();
    auto app = application();
    auto answer = app->exchange(request(KV_CSP_PASS_THROUGH, CSP_REQUEST, vport(1), packet(1401)));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->minor, 0x59);
    EXPECT_EQ(answer->payloadWord(), 1010u);
    // 06 is the number the first pass-through request gets after start-up, so its absence shows
    // that nothing was sent to the device.
    EXPECT_EQ(sim.log().find("rx [80 00 06"), std::string::npos);
}

TEST_F(ServiceProcessor, AnUnansweredRequestFailsWithTimeOut) {
    startWithDevice({"--answer", "none"});
    auto app = application();
    auto sent = request(KV_CSP_PASS_THROUGH, CSP_REQUEST, vport(1), packet(8));
    // The wait has to outlast the daemon's own time-out, or the test would give up before the
    // failure is reported.
    auto answer = app->exchange(sent, 8000);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->minor, 0x59);
    EXPECT_EQ(answer->payloadWord(), 1004u);
    EXPECT_EQ(answer->corr, sent.corr);
}

TEST_F(ServiceProcessor, SurveillanceLossTakesTheDeviceDown) {
    // With no answer coming, the request is still outstanding when the line goes silent.
    SimProcess& sim = startWithDevice({"--answer", "none"});
    auto app = application();
    registerMask(*app, KV_SERVER);
    ASSERT_TRUE(app->send(request(KV_CSP_PASS_THROUGH, CSP_REQUEST, vport(1), packet(8))));
    sim.command("silent on");
    // Plain receive, not nextAsync: the failed request must be reported before the device is
    // announced down.
    auto failed = app->receive(8000);
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->minor, 0x59);
    // Either the request's own time-out (1004) or the loss of the device (1003) may come first.
    EXPECT_TRUE(failed->payloadWord() == 1003u || failed->payloadWord() == 1004u)
        << failed->payloadWord();
    auto down = nextAsync(*app, CSP_DOWN_ASYNC);
    ASSERT_TRUE(down.has_value());
    EXPECT_EQ(down->vport, vport(1));
    // A request for the departed device is refused at once.
    auto refused = app->exchange(request(KV_CSP_PASS_THROUGH, CSP_REQUEST, vport(1), packet(8)));
    ASSERT_TRUE(refused.has_value());
    // A request refused on arrival comes back under the error major, unlike one that failed after
    // being accepted, which keeps the pass-through major and minor 0x59.
    EXPECT_EQ(refused->major, KV_ERROR);
    EXPECT_EQ(refused->payloadWord(), 1003u);
}

TEST_F(ServiceProcessor, AnEchoingLineIsGivenUp) {
    addSim("csp", {"--loop"});
    ASSERT_TRUE(startDaemon().waitReady());
    EXPECT_TRUE(
        daemon->waitForTrace("QKRVCCLD: Detected a serial port echo on port "
                             "/dev/dg/epca/ttyD0.",
                             8000));
    auto app = application();
    // Asked only after the echo was traced, so the empty list means the line was rejected and not
    // that detection was still running.
    auto none = app->exchange(request(0x10, 0x14, 0));
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->payload.empty());
}

TEST_F(ServiceProcessor, EventsReachAdapterRegistrantsAndTheEventHandlers) {
    SimProcess& sim = startWithDevice();
    auto app = application();
    registerMask(*app, KV_ADAPTER);
    auto handler = cimConnection();
    ASSERT_TRUE(handler->send(lcedText({0xFF, 0x03, 15}, "9999-AB1*SN123")));
    // The registration is answered in command mode with the MTMS: -(15) = FF F1.
    EXPECT_EQ(handler->receive(17), lcedText({0xFF, 0xF1}, "9999-AB1*SN123"));

    sim.command("event 08 01 02");
    auto event = nextAsync(*app, CSP_ASYNC);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->vport, vport(1));
    // Bytes 8 and 9 are the event counter, 1 for the first event; the simulator's three event
    // bytes follow.
    const std::vector<uint8_t> expected = {0x80, 0x00, 0x00, 0x00, 0x08, 0x05, 0x00,
                                           0x00, 0x00, 0x01, 0x08, 0x01, 0x02};
    EXPECT_EQ(event->payload, expected);
    // On the CIM side the same packet follows a two-byte length, here 00 0D for 13 bytes. The
    // fixed zero holds only below 256 bytes.
    std::vector<uint8_t> lced = {0x00, static_cast<uint8_t>(expected.size())};
    lced.insert(lced.end(), expected.begin(), expected.end());
    EXPECT_EQ(handler->receive(lced.size()), lced);
}

TEST_F(ServiceProcessor, CimClientDaemonAndQueriesOnTheCimSide) {
    startWithDevice();
    auto cim_daemon = cimConnection();
    ASSERT_TRUE(cim_daemon->send({0xFF, 0x01}));
    // Not answered; the new daemon hears of the CEC that is up.
    EXPECT_EQ(cim_daemon->receive(18), lcedText({0x00, 16, 0xBF}, "9999-AB1*SN123"));

    auto query = cimConnection();
    ASSERT_TRUE(query->send({0xFF, 0x00}));
    EXPECT_EQ(query->receive(17), lcedText({0xFF, 0xF1}, "9999-AB1*SN123"));
    // Unknown CECs are refused.
    ASSERT_TRUE(query->send(lcedText({0xFF, 0x03, 9}, "0000-000")));
    EXPECT_EQ(query->receive(3), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF}));
}

TEST_F(ServiceProcessor, RedundantPathsKeepRegistrationsAndTheOrphanListBringsThemBack) {
    auto& sim = addSim("csp", {"--mtms", "9999-AB1*SN123"}, 0, 2);
    ASSERT_TRUE(startDaemon().waitReady());
    auto app = application();
    // Eight bytes are two vports of four bytes each, one for each line to the same CEC.
    ASSERT_EQ(waitForCsps(*app, 2).size(), 8u);
    auto handler = cimConnection();
    ASSERT_TRUE(handler->send(lcedText({0xFF, 0x03, 15}, "9999-AB1*SN123")));
    ASSERT_EQ(handler->receive(17).size(), 17u);

    // Both lines go: the handler hears that the CEC has no connection.
    sim.kill();
    EXPECT_EQ(handler->receive(7, 10000),
              (std::vector<uint8_t>{0x00, 0x05, 0x80, 0x00, 0x00, 0x00, 0x69}));

    // The CEC comes back on the same lines: its handler is restored from the orphan list.
    SimProcess& back = addSim("csp", {"--mtms", "9999-AB1*SN123"}, 0, 2);
    // The event must wait for the restored registration, since before that no handler is attached
    // to the returning CEC. The handler's connection stays open throughout and does not register
    // again.
    ASSERT_TRUE(daemon->waitForTrace("restored from orphan_list", 30000));
    ASSERT_TRUE(back.waitForLog("answer to poll", 10000));
    back.command("@0 event 08 09");
    auto event = handler->receive(14, 5000);
    // Two length bytes and a packet of 12: ten bytes ahead of the event, then 08 09.
    ASSERT_EQ(event.size(), 14u);
    EXPECT_EQ(event[0], 0x00);
    EXPECT_EQ(event[1], 12);
    EXPECT_EQ(event[13], 0x09);
}

}  // namespace
