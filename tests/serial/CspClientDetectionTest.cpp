// Detection of a service processor: the requests on the line, coming up, and the ways a line
// is given up.

#include "serial/CspClientFixture.h"

namespace {

// Plays the service processor at the far end of a pseudo-terminal and takes a client through the
// four requests of detection: echo, set poll, name and MTMS. startClient sends the first request;
// from then on the test reads a frame from the device end and delivers an answer, which makes the
// client send the next. The two must alternate, because an answer repeats the leading bytes of the
// request it belongs to. Other tests withhold, alter or block a step and move time on with
// advance, in hundredths of a second, up to the deadline that ends the client.
const Bytes MTMS_DATA = concat({textBytes("1234-567"), {0x00}, textBytes("89ABCDE"), {0x00}});

// The answers are written out by hand instead of built by answer(), so the bytes of both
// directions are pinned. The third byte is the sequence number, 01 to 04 over the four requests,
// and an answer carries it back.
TEST_F(CspClientTest, DetectionRequestsGoOutByteForByte) {
    // rawFrames keeps the framing that frame() strips. The 8B is the low byte of the sum of FF
    // minus each payload byte: 7F + FF + FE + FF + 13 + FF + FF + FF = 68B.
    startClient();
    // Echo detection, sequence number 1, with its length and checksum.
    EXPECT_EQ(toHex(device.rawFrames(1).front()), "C0 08 80 00 01 00 EC 00 00 00 8B C0");
    // The answer has 00 where the request had EC. With EC left in place these eight bytes would be
    // the request itself and count as an echo.
    deliver(hexBytes("80 00 01 00 00 00 00 00"));
    // Set poll, sequence number 2: 180 seconds of surveillance, report 1, status 1 and the
    // console's MTMS with its NUL.
    EXPECT_EQ(toHex(device.frame()),
              "80 00 02 00 00 02 01 23 00 B4 01 01 " + toHex(textBytes(CONSOLE_MTMS)) + " 00");
    deliver(hexBytes("80 00 02 00 00 02 01 23"));
    EXPECT_EQ(toHex(device.frame()), "80 00 03 00 00 01 01 02");
    deliver(concat({hexBytes("80 00 03 00 00 01 01 02"), textBytes("CEC-ONE"), {0x00}}));
    EXPECT_EQ(toHex(device.frame()), "80 00 04 00 00 01 01 03");
    // Three answers are not enough; the client stays inactive until the MTMS has arrived.
    EXPECT_EQ(csp->getStatus(), CLIENT_INACTIVE);
    deliver(concat({hexBytes("80 00 04 00 00 01 01 03"), MTMS_DATA}));

    EXPECT_EQ(csp->getStatus(), CLIENT_ACTIVE);
    EXPECT_EQ(csp->getIdString(), CEC_MTMS);
    EXPECT_EQ(csp->getCecName(), "CEC-ONE");
    // An empty queue and a quiet line show that the last answer settled its request and that
    // coming up sends no frame of its own.
    EXPECT_EQ(csp->getQueueLength(), 0u);
    EXPECT_TRUE(device.quiet());
    EXPECT_TRUE(root.traced("QKRVCCLD: CspClient passed echo detection, client_id = " +
                            std::to_string(csp_id)));
    EXPECT_TRUE(root.traced("QKRVCCLD: CspClient got a CEC MTMS response, cec_mtms = " + CEC_MTMS +
                            ", client_id = " + std::to_string(csp_id)));
}

// conn_time_out is in hundredths of a second, and seconds is the expected two-byte field, high
// byte first: 18000 / 100 = 180 = 00 B4.
struct SetPollCase {
    const char* name;
    unsigned int conn_time_out;
    const char* seconds;
};

class SetPollTimeOut : public CspClientTest, public ::testing::WithParamInterface<SetPollCase> {};

TEST_P(SetPollTimeOut, CarriesTheSurveillanceTimeOutInSeconds) {
    // The setter is static, so the value must be in place before the set-poll request is built,
    // and it outlives this test; the fixture's constructor puts 18000 back for the next one.
    CspClient::setConnTimeOut(GetParam().conn_time_out);
    startClient();
    deliver(answer(device.frame()));
    const Bytes set_poll = device.frame();
    // frame() gives an empty result when no request came; stopping here keeps the iterators below
    // inside the buffer.
    ASSERT_GE(set_poll.size(), 10u);
    // For 30099 the odd 99 hundredths are dropped, leaving 300 = 01 2C. 6553700 is 65537 seconds,
    // whose low two bytes alone would read 00 01, so FF FF shows the cap.
    EXPECT_EQ(toHex(Bytes(set_poll.begin() + 8, set_poll.begin() + 10)), GetParam().seconds);
}

INSTANTIATE_TEST_SUITE_P(
    CspClient, SetPollTimeOut,
    ::testing::Values(SetPollCase{"default_180_seconds", 18000, "00 B4"},
                      SetPollCase{"hundredths_below_a_second_dropped", 30099, "01 2C"},
                      // More than the two bytes can say is capped, not cut to a few seconds.
                      SetPollCase{"capped_at_FFFF", 6553700, "FF FF"}),
    [](const auto& info) { return std::string(info.param.name); });

// Both consoles are registered before detection starts, so either could receive the announcement;
// the adapter's empty list is therefore a real result.
TEST_F(CspClientTest, ComingUpAnnouncesTheDeviceToServerRegistrantsAndTheLcedTable) {
    const ClientId server = addConsole(KV_SERVER);
    const ClientId adapter = addConsole(KV_ADAPTER);
    startClient();
    deliver(answer(device.frame()));
    deliver(answer(device.frame()));
    deliver(answer(device.frame(), textBytes("N")));
    deliver(answer(device.frame(), MTMS_DATA));

    ASSERT_EQ(sentTo(server).size(), 1u);
    const Message& up = *sentTo(server).front();
    EXPECT_EQ(up.kvGetMajorOpcode(), KV_ASYNC);
    EXPECT_EQ(up.kvGetMinorOpcode(), CSP_UP_ASYNC);
    EXPECT_EQ(up.kvGetVport(), LINE_VPORT);
    EXPECT_EQ(up.payload_len, 0);
    EXPECT_TRUE(sentTo(adapter).empty());
    // Index 1 is the local part of LINE_VPORT, the bits below the shifted address.
    EXPECT_EQ(global.getVportTable()[1].client_number, csp_id);
    EXPECT_EQ(global.getVportTable()[1].vport, LINE_VPORT);
    EXPECT_EQ(lced.cspRecord(LINE_VPORT).mtms, CEC_MTMS);
    EXPECT_EQ(lced.cspRecord(LINE_VPORT).csp_client, csp_id);
}

// data is what follows the eight leading bytes of the answer.
struct MtmsCase {
    const char* name;
    Bytes data;
    const char* mtms;
};

class MtmsAnswer : public CspClientTest, public ::testing::WithParamInterface<MtmsCase> {};

// A missing part becomes an empty string and not an error: with no data at all the identity is "*"
// and the client still becomes active.
TEST_P(MtmsAnswer, TypeModelAndSerialAreJoined) {
    startClient();
    deliver(answer(device.frame()));
    deliver(answer(device.frame()));
    deliver(answer(device.frame(), textBytes("N")));
    deliver(answer(device.frame(), GetParam().data));
    EXPECT_EQ(csp->getIdString(), GetParam().mtms);
    EXPECT_EQ(csp->getStatus(), CLIENT_ACTIVE);
}

INSTANTIATE_TEST_SUITE_P(
    CspClient, MtmsAnswer,
    ::testing::Values(MtmsCase{"two_terminated_strings", MTMS_DATA, "1234-567*89ABCDE"},
                      // The strings end with the packet at the latest; nothing behind it is read.
                      MtmsCase{"serial_without_its_NUL",
                               concat({textBytes("1234-567"), {0x00}, textBytes("89ABCDE")}),
                               "1234-567*89ABCDE"},
                      MtmsCase{"type_model_only", textBytes("1234-567"), "1234-567*"},
                      MtmsCase{"no_data", {}, "*"}),
    [](const auto& info) { return std::string(info.param.name); });

// The answer is 8 + 1990 = 1998 bytes with no NUL, so only the packet's length can end the name.
// The request numbered 04 shows that detection went on afterwards.
TEST_F(CspClientTest, NameRunsToTheEndOfThePacketAtMost) {
    startClient();
    deliver(answer(device.frame()));
    deliver(answer(device.frame()));
    // A name that fills the rest of the largest frame the line can carry, without a NUL.
    const Bytes name(1990, 'n');
    deliver(answer(device.frame(), name));
    EXPECT_EQ(csp->getCecName(), std::string(1990, 'n'));
    EXPECT_EQ(toHex(device.frame()), "80 00 04 00 00 01 01 03");
}

// The request comes back unchanged, EC included. The client ends during the read, so the checks go
// by csp_id and leave csp alone, which the registry owned. The server hears nothing because the
// device had never come up.
TEST_F(CspClientTest, EchoingLineIsGivenUpAtTheFirstAnswer) {
    const ClientId server = addConsole(KV_SERVER);
    startClient();
    const Bytes echo = device.frame();
    deliver(echo);
    EXPECT_FALSE(cspAlive());
    EXPECT_TRUE(root.traced("QKRVCCLD: Detected a serial port echo on port /dev/ttyS0."));
    EXPECT_TRUE(root.traced("QKRVCCLD: CspClient::processMessages IoException client_id = " +
                            std::to_string(csp_id)));
    EXPECT_TRUE(sentTo(server).empty());
    EXPECT_TRUE(device.quiet());
}

// The five bytes are the start of the request, EC included, yet they pass as an answer. The set
// poll that follows is 12 fixed bytes, the 16 of the MTMS and a NUL, 29 in all.
TEST_F(CspClientTest, ShorterAnswerToEchoDetectionIsNoEcho) {
    startClient();
    device.frame();
    deliver(hexBytes("80 00 01 00 EC"));
    EXPECT_TRUE(cspAlive());
    EXPECT_EQ(device.frame().size(), 13u + CONSOLE_MTMS.size());
}

// answered_steps counts the requests answered before the device falls silent: 0 leaves the echo
// request open, 3 the MTMS request.
struct SilentStepCase {
    const char* name;
    int answered_steps;
    const char* trace;
};

class SilentDetectionStep : public CspClientTest,
                            public ::testing::WithParamInterface<SilentStepCase> {};

TEST_P(SilentDetectionStep, GivesThePortUpAfterOneMessageTimeOut) {
    startClient();
    for (int step = 0; step < GetParam().answered_steps; ++step) {
        deliver(answer(device.frame(), textBytes("N")));
    }
    // Time stands still while the steps are answered, so the open request's 6000 hundredths start
    // at this point.
    device.frame();
    advance(6000);  // the deadline itself has not passed yet
    EXPECT_TRUE(cspAlive());
    advance(1);
    EXPECT_FALSE(cspAlive());
    EXPECT_TRUE(
        root.traced(std::string(GetParam().trace) + ", client_id = " + std::to_string(csp_id)));
    EXPECT_TRUE(root.traced("QKRVCCMD: Caught a ClientDownException during checkTimers."));
}

INSTANTIATE_TEST_SUITE_P(
    CspClient, SilentDetectionStep,
    ::testing::Values(
        SilentStepCase{"nothing_attached", 0, "QKRVCCLD: CspClient port down (ECHO_DETECT)"},
        SilentStepCase{"set_poll_unanswered", 1, "QKRVCCLD: CspClient port down (SET_POLL)"},
        SilentStepCase{"name_unanswered", 2, "QKRVCCLD: CspClient port down (CEC_NAME)"},
        SilentStepCase{"mtms_unanswered", 3, "QKRVCCLD: CspClient port down (CEC_TYPE)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CspClientTest, AnswerWithoutRequestIsDroppedDuringDetection) {
    startClient();
    device.frame();
    // Number 09 matches no open request, although the rest reads like the answer to a name
    // request.
    deliver(hexBytes("80 00 09 00 00 01 01 02"));
    EXPECT_TRUE(cspAlive());
    EXPECT_TRUE(
        root.traced("QKRVCCLD: CspClient::processMessages dropped a response that had no request, "
                    "client_id = " +
                    std::to_string(csp_id)));
    // The echo request is still waiting; its answer goes on with detection.
    deliver(hexBytes("80 00 01 00 00 00 00 00"));
    EXPECT_EQ(device.frame().at(2), 0x02);
}

// The port goes down in two stages: the blocked request fails first, and a kill alarm removes the
// client later.
TEST_F(CspClientTest, DetectionRequestTheLineTakesNothingOfFor2sTakesThePortDown) {
    startClient();
    device.frame();
    ASSERT_EQ(tcflow(csp->getFd(), TCOOFF), 0);  // the line takes nothing more
    deliver(hexBytes("80 00 01 00 00 00 00 00"));
    EXPECT_EQ(csp->getQueueLength(), 1u);  // the set-poll request, with the line
    const std::string failed =
        "QKRVCCLD: CspClient::sendSetPollRequest() IoException, client_id = " +
        std::to_string(csp_id);
    // The limit must be exceeded: after 200 hundredths the request still waits, and at 201 it
    // fails.
    advance(200);
    EXPECT_FALSE(root.traced(failed));
    advance(1);
    EXPECT_TRUE(root.traced(failed));
    EXPECT_EQ(csp->getQueueLength(), 0u);
    // The failed write empties the queue but leaves the client registered; it goes when more than
    // another 10 hundredths have passed.
    advance(10);
    EXPECT_TRUE(cspAlive());
    advance(1);
    EXPECT_FALSE(cspAlive());
    EXPECT_TRUE(root.traced("QKRVCCLD: CspClient port down (kill alarm), client_id = " +
                            std::to_string(csp_id)));
}

TEST_F(CspClientTest, SilentLineIsGivenUpBySurveillanceWhateverTheMessageTimeOut) {
    // With the request's own limit at 100000, the 18000 of surveillance run out first. They count
    // from the start, with no packet ever received.
    CspClient::setMsgTimeOut(100000);
    startClient();
    device.frame();
    advance(18000);
    EXPECT_TRUE(cspAlive());
    advance(1);
    EXPECT_FALSE(cspAlive());
    EXPECT_TRUE(root.traced("QKRVCCLD: CspClient surveillance time out."));
    EXPECT_TRUE(root.traced("QKRVCCLD: CspClient port down (conn alarm), client_id = " +
                            std::to_string(csp_id)));
}

TEST_F(CspClientTest, LineThatCannotBeOpenedThrows) {
    // This client is never handed to the manager, so its id in the trace is still 0.
    CspClient client(manager, global, lced, LINE_VPORT);
    EXPECT_THROW(client.openPort("/dev/ttyS1"), IoException);
    EXPECT_TRUE(root.traced("QKRVCCLD: CspClient::openPort /dev/ttyS1 IoException, client_id = 0"));
}

// The server is told of a device going down only if it had been announced as up.
TEST_F(CspClientTest, ClientDeletedBeforeComingUpReportsNothing) {
    const ClientId server = addConsole(KV_SERVER);
    startClient();
    device.frame();
    manager.deleteClient(csp_id);
    EXPECT_TRUE(sentTo(server).empty());
    EXPECT_FALSE(root.traced("LOCAL_VPORT_DOWN_CSP"));
}

}  // namespace
