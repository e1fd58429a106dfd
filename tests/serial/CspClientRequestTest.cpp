// Pass-through requests: numbering, the window, refusals, time-outs and the answers.

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "serial/CspClientFixture.h"
#include "support/Undelivered.h"

namespace {

// Puts console and LCED requests through a CspClient on a test line and checks what the device
// reads and what each requester gets back. A request is sent for a client, read as a frame from
// the device side, then answered with deliver() or left to time out with advance(). The frame has
// to be read before it is answered, because the client writes the sequence number into byte 2 and
// the answer is matched by it. The marks in byte 5 tell requests apart whatever their numbers.
// Time moves in hundredths of a second, so advance(6000) is one minute.
class CspRequestTest : public CspClientTest {
  protected:
    void SetUp() override { bringUp(); }

    // A console request of `length` bytes marked `mark`, with the correlator `mark` too.
    void consoleSends(ClientId console, int length, uint8_t mark) {
        sendFromConsole(console, consoleRequest(deviceRequest(length, mark), mark));
    }
    // The mark is the sixth payload byte. A packet of five bytes or fewer yields 0, so a cut frame
    // fails the comparison with a nonzero mark instead of being read past its end.
    static uint8_t markOf(const Bytes& request) { return request.size() > 5 ? request[5] : 0; }
    std::vector<uint8_t> marksOf(const std::vector<Bytes>& requests) {
        std::vector<uint8_t> marks;
        for (const Bytes& request : requests) marks.push_back(markOf(request));
        return marks;
    }
};

TEST_F(CspRequestTest, ConsoleRoundTripKeepsVportAndCorrelator) {
    const ClientId console = addConsole(0);
    consoleSends(console, 12, 0x3C);
    const Bytes request = device.frame();
    // Byte 2 went out as 00 or whatever the sender had and now holds 06, the first number given
    // after bring-up. The other bytes are the sender's: mark 3C in byte 5 and 5A filler from byte
    // 8 on.
    EXPECT_EQ(toHex(request), "80 00 06 00 00 3C 01 02 5A 5A 5A 5A");
    EXPECT_EQ(csp->getMessagesOutstanding(), 1);
    EXPECT_EQ(csp->getBytesOutstanding(), 12);

    // The answer repeats the first eight bytes of the request, number and mark included, and adds
    // three of its own: 8 + 3 = 11, the length expected in the header below.
    deliver(answer(request, hexBytes("11 22 33")));
    ASSERT_EQ(sentTo(console).size(), 1u);
    const Message& response = *sentTo(console).front();
    EXPECT_EQ(response.kvGetMajorOpcode(), KV_CSP_PASS_THROUGH);
    EXPECT_EQ(response.kvGetMinorOpcode(), CSP_RESPONSE);
    EXPECT_EQ(response.kvGetVport(), LINE_VPORT);
    // The requester finds its own request by the correlator, so all 16 bytes must come back as
    // they were sent; the sequence number is the client's affair with the device.
    EXPECT_EQ(toHex(response.header + 14, KV_CORRELATOR_SIZE), toHex(Bytes(16, 0x3C)));
    EXPECT_EQ(toHex(payloadOf(response)), "80 00 06 00 00 3C 01 02 11 22 33");
    EXPECT_EQ(response.kvGetHdrPtr()->length, 11);
    EXPECT_EQ(csp->getMessagesOutstanding(), 0);
    EXPECT_EQ(csp->getBytesOutstanding(), 0);
    EXPECT_EQ(csp->getQueueLength(), 0u);
    EXPECT_TRUE(
        root.traced("QKRVCCLD: CspClient passed through a kv synch response, CspClient id = " +
                    std::to_string(csp_id) + " to id " + std::to_string(console)));
}

TEST_F(CspRequestTest, SequenceNumbersRunFrom6To189ThenWrapTo6) {
    const ClientId console = addConsole(0);
    std::vector<int> numbers;
    // The range 6 to 189 holds 184 numbers, so the 185th request is the first to wrap. Each one is
    // answered before the next is sent, which keeps both the window and the number free.
    for (int i = 0; i < 185; ++i) {
        consoleSends(console, 8, 0x01);
        const Bytes request = device.frame();
        numbers.push_back(request.at(2));
        deliver(answer(request));
    }
    std::vector<int> expected;
    for (int n = 6; n <= 189; ++n) expected.push_back(n);
    expected.push_back(6);
    EXPECT_EQ(numbers, expected);
    EXPECT_EQ(sentTo(console).size(), 185u);
}

TEST_F(CspRequestTest, NumberStillOutstandingIsNotGivenAgain) {
    const ClientId console = addConsole(0);
    consoleSends(console, 8, 0xA0);
    const Bytes stuck = device.frame();
    ASSERT_EQ(stuck[2], 6);
    // 183 requests pass while the first waits, taking 7 to 189.
    for (int i = 0; i < 183; ++i) {
        // Only the number can hold a request back here: with the stuck one there are at most two
        // outstanding, 16 bytes in all.
        consoleSends(console, 8, 0x01);
        deliver(answer(device.frame()));
    }
    consoleSends(console, 8, 0xB0);
    // One request of 8 bytes is outstanding, so the window has room for this one. It waits because
    // the counter has come round to 6, and a second 6 on the line would make the answer ambiguous.
    EXPECT_TRUE(device.quiet()) << "6 is still on the line";
    // The answer releases number 6, and the waiting request goes out with that same number rather
    // than skipping ahead to 7.
    deliver(answer(stuck));
    const Bytes next = device.frame();
    EXPECT_EQ(markOf(next), 0xB0);
    EXPECT_EQ(next[2], 6);
}

// The requests are queued in the order of the lengths. There must be at least one more length than
// are written at once, since the test uses that count as the index of the next request.
struct WindowCase {
    const char* name;
    std::vector<int> lengths;
    // How many requests the device sees before it has answered any.
    size_t written_at_once;
};

class RequestWindow : public CspRequestTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(RequestWindow, LaterRequestsWaitForAnAnswer) {
    const ClientId console = addConsole(0);
    const std::vector<int>& lengths = GetParam().lengths;
    for (size_t i = 0; i < lengths.size(); ++i) {
        // The mark is 0x10 plus the position in the list, so a frame that comes out of order shows
        // up by its mark.
        consoleSends(console, lengths[i], static_cast<uint8_t>(0x10 + i));
    }
    std::vector<Bytes> first = device.frames(GetParam().written_at_once);
    EXPECT_TRUE(device.quiet());
    ASSERT_FALSE(first.empty());
    // Answering the first lets exactly the next one out.
    deliver(answer(first.front()));
    const Bytes next = device.frame();
    // With two written at once, marks 0x10 and 0x11 are on the line and the next must be 0x12, at
    // index 2.
    EXPECT_EQ(markOf(next), 0x10 + GetParam().written_at_once);
    EXPECT_EQ(next.size(), static_cast<size_t>(lengths[GetParam().written_at_once]));
    EXPECT_TRUE(device.quiet());
}

// Each case meets a limit its own way. 800 + 800 = 1600 is too many bytes; three requests of 8 are
// held by the count of two alone; 1400 + 100 = 1500 shows that reaching 1500 exactly is already
// too much.
INSTANTIATE_TEST_SUITE_P(
    CspClient, RequestWindow,
    ::testing::Values(WindowCase{"three_of_600_two_at_once", {600, 600, 600}, 2},
                      WindowCase{"two_of_800_one_at_once", {800, 800}, 1},
                      WindowCase{"three_small_two_at_once", {8, 8, 8}, 2},
                      WindowCase{"1400_then_100_one_at_once", {1400, 100}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The window's edge: the payload bytes outstanding may reach 1499 but never 1500, with at most
// two requests outstanding. A stage is what the line carries at once, then after each answer
// to the oldest request still on the line.
struct WindowEdgeStage {
    // May be 0, for an answer that frees too little room for the next request.
    size_t written;         // requests newly written in this stage
    // Payload bytes of the requests on the line, without framing: 749 + 750 gives 1499.
    int bytes_outstanding;  // after them
};

// The written counts of the stages must add up to the number of lengths; the test checks at its
// end that no request was left behind.
struct WindowEdgeCase {
    const char* name;
    std::vector<int> lengths;
    std::vector<WindowEdgeStage> stages;
};

class RequestWindowEdge : public CspRequestTest,
                          public ::testing::WithParamInterface<WindowEdgeCase> {};

TEST_P(RequestWindowEdge, BytesOutstandingReach1499ButNever1500) {
    const ClientId console = addConsole(0);
    const std::vector<int>& lengths = GetParam().lengths;
    for (size_t i = 0; i < lengths.size(); ++i) {
        consoleSends(console, lengths[i], static_cast<uint8_t>(0x10 + i));
    }
    std::vector<Bytes> on_line;
    size_t written = 0;
    for (size_t stage = 0; stage < GetParam().stages.size(); ++stage) {
        SCOPED_TRACE("stage " + std::to_string(stage));
        // Stage 0 is what goes out unprompted. Each later stage begins with one answer to the
        // oldest request on the line, which takes its bytes and its place out of the window.
        if (stage > 0) {
            ASSERT_FALSE(on_line.empty());
            deliver(answer(on_line.front()));
            on_line.erase(on_line.begin());
        }
        const WindowEdgeStage& expected = GetParam().stages[stage];
        for (const Bytes& request : device.frames(expected.written)) {
            // Stops the test before lengths is indexed past its end, should the device read more
            // frames than were queued.
            ASSERT_LT(written, lengths.size());
            EXPECT_EQ(markOf(request), 0x10 + written);
            EXPECT_EQ(request.size(), static_cast<size_t>(lengths[written]));
            on_line.push_back(request);
            ++written;
        }
        // Reading the expected frames proves that enough were written; the silence after them
        // proves that no more were.
        EXPECT_TRUE(device.quiet());
        EXPECT_EQ(csp->getMessagesOutstanding(), static_cast<int>(on_line.size()));
        EXPECT_EQ(csp->getBytesOutstanding(), expected.bytes_outstanding);
    }
    EXPECT_EQ(written, lengths.size());
}

// The last two cases differ by one byte. After the first answer 700 bytes remain: 700 + 799 = 1499
// lets the third request out, while 700 + 800 = 1500 keeps it waiting with nothing written. The
// second answer then leaves the line empty, and the 800 go out alone.
INSTANTIATE_TEST_SUITE_P(
    CspClient, RequestWindowEdge,
    ::testing::Values(WindowEdgeCase{"two_reaching_1499_go_out_together", {749, 750}, {{2, 1499}}},
                      WindowEdgeCase{
                          "two_reaching_1500_go_out_one_by_one", {750, 750}, {{1, 750}, {1, 750}}},
                      WindowEdgeCase{"third_reaching_1499_goes_at_the_first_answer",
                                     {700, 700, 799},
                                     {{2, 1400}, {1, 1499}}},
                      WindowEdgeCase{"third_reaching_1500_waits_for_the_second_answer",
                                     {700, 700, 800},
                                     {{2, 1400}, {0, 700}, {1, 800}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CspRequestTest, RequestAboveTheMtuIsRefusedWithoutTouchingTheLine) {
    const ClientId console = addConsole(0);
    consoleSends(console, 1401, 0x77);
    ASSERT_EQ(sentTo(console).size(), 1u);
    const Message& failure = *sentTo(console).front();
    EXPECT_EQ(failure.kvGetMajorOpcode(), KV_CSP_PASS_THROUGH);
    EXPECT_EQ(failure.kvGetMinorOpcode(), CSP_FAILURE);
    // The reason code is four bytes, lowest first: F2 03 00 00 is 0x03F2, that is 1010.
    EXPECT_EQ(toHex(payloadOf(failure)), "F2 03 00 00");  // 1010
    EXPECT_EQ(toHex(failure.header + 14, KV_CORRELATOR_SIZE), toHex(Bytes(16, 0x77)));
    EXPECT_TRUE(root.traced("QKRVCCLD: KV_SYNCH_REQUEST packet rejected, 1401 > MTU of 1400."));
    EXPECT_TRUE(device.quiet());
    EXPECT_EQ(csp->getQueueLength(), 0u);

    // The limit itself is allowed: 1400 bytes pass where 1401 did not. It also shows that the
    // refusal left nothing behind that blocks the next request.
    consoleSends(console, 1400, 0x78);
    EXPECT_EQ(device.frame().size(), 1400u);
}

// A console is told of a refusal with a CSP_FAILURE message; an LCED client gets nothing, and the
// trace is the sole sign of it.
TEST_F(CspRequestTest, LcedRequestAboveTheMtuIsDroppedUnanswered) {
    const ClientId lced_client = addClient(LCED_CLIENT);
    sendFromLced(lced_client, deviceRequest(1401, 0x01));
    EXPECT_TRUE(root.traced("QKRVCCLD: LCED_SYNCH_REQUEST packet rejected, 1401 > MTU of 1400."));
    EXPECT_TRUE(sentTo(lced_client).empty());
    EXPECT_TRUE(device.quiet());
}

TEST_F(CspRequestTest, UnansweredRequestFailsWith1004AndTheNextIsSent) {
    const ClientId console = addConsole(0);
    // Two requests fill the window by count, so the third stays queued until one of them ends, by
    // an answer or by a time-out.
    for (uint8_t mark : {0x21, 0x22, 0x23}) consoleSends(console, 600, mark);
    const std::vector<Bytes> sent = device.frames(2);
    // A full minute is still within the limit; the request fails one hundredth of a second later.
    advance(6000);
    EXPECT_TRUE(sentTo(console).empty());
    advance(1);
    // Just one failure, although both requests were written at the same clock time: the time-out
    // ends the oldest, as the correlator of 0x21 below shows.
    ASSERT_EQ(sentTo(console).size(), 1u);
    const Message& failure = *sentTo(console).front();
    EXPECT_EQ(failure.kvGetMinorOpcode(), CSP_FAILURE);
    EXPECT_EQ(toHex(payloadOf(failure)), "EC 03 00 00");  // 1004
    EXPECT_EQ(toHex(failure.header + 14, KV_CORRELATOR_SIZE), toHex(Bytes(16, 0x21)));
    EXPECT_TRUE(root.traced("QKRVCCLD: KV_SYNCH_REQUEST packet timed out, client_id = " +
                            std::to_string(csp_id)));
    // A time-out frees the window as an answer does: 600 bytes and one place, enough for the third
    // request.
    EXPECT_EQ(markOf(device.frame()), 0x23);
    // The second request had twice the time: it is answered normally.
    deliver(answer(sent.at(1)));
    EXPECT_EQ(minors(sentTo(console)), (std::vector<unsigned int>{CSP_FAILURE, CSP_RESPONSE}));
}

TEST_F(CspRequestTest, LateAnswerToATimedOutRequestIsDropped) {
    const ClientId console = addConsole(0);
    consoleSends(console, 8, 0x31);
    const Bytes request = device.frame();
    advance(6001);
    // The time-out has already taken the request off the queue, so its number matches nothing. The
    // console must not get a second reply after the failure, and the outstanding count must stay
    // at 0 rather than drop below it.
    deliver(answer(request));
    EXPECT_EQ(minors(sentTo(console)), (std::vector<unsigned int>{CSP_FAILURE}));
    EXPECT_TRUE(root.traced("dropped a response that had no request"));
    EXPECT_EQ(csp->getMessagesOutstanding(), 0);
}

TEST_F(CspRequestTest, UnansweredLcedRequestIsDroppedSilently) {
    const ClientId lced_client = addClient(LCED_CLIENT);
    sendFromLced(lced_client, deviceRequest(8, 0x41));
    device.frame();
    advance(6001);
    // No failure goes back to an LCED client, but the request still leaves the window, or it would
    // take up a place for good.
    EXPECT_TRUE(sentTo(lced_client).empty());
    EXPECT_TRUE(root.traced("QKRVCCLD: LCED_SYNCH_REQUEST packet timed out, client_id = " +
                            std::to_string(csp_id)));
    EXPECT_EQ(csp->getMessagesOutstanding(), 0);
}

TEST_F(CspRequestTest, LcedRoundTripCarriesTheLcedHeader) {
    const ClientId lced_client = addClient(LCED_CLIENT);
    sendFromLced(lced_client, deviceRequest(10, 0x42));
    const Bytes request = device.frame();
    EXPECT_EQ(request.at(2), 6);
    deliver(answer(request, hexBytes("AA BB")));
    ASSERT_EQ(sentTo(lced_client).size(), 1u);
    const Message& response = *sentTo(lced_client).front();
    // The LCED header is the payload length in two bytes, highest first: 00 0A for the 8 repeated
    // bytes and the 2 added.
    EXPECT_EQ(toHex(response.header, response.header_len), "00 0A");
    EXPECT_EQ(toHex(payloadOf(response)), "80 00 06 00 00 42 01 02 AA BB");
    EXPECT_TRUE(
        root.traced("QKRVCCLD: CspClient passed through a lced synch response, CspClient id = " +
                    std::to_string(csp_id) + " to id " + std::to_string(lced_client)));
}

// The window and the requester are separate clients, so that closing the first leaves the second
// there to receive the answer. Bytes 03 01 of the packet name the partition and session under
// which the window is registered.
TEST_F(CspRequestTest, CloseVconAnswerClosesTheSessionBeforeItIsPassedOn) {
    const ClientId requester = addClient(LCED_CLIENT);
    const ClientId window = addClient(LCED_CLIENT);
    lced.registerVconWindow(CEC_MTMS, window, 3, 1);
    sendFromLced(requester, hexBytes("80 00 00 00 00 04 03 01 FF"));
    EXPECT_EQ(device.frame().at(2), 6);
    deliver(hexBytes("80 00 06 00 00 04 03 01"));
    EXPECT_FALSE(manager.isClientAlive(window));
    // 0 marks a partition without a session; a value left here would stand for a window that is
    // gone.
    EXPECT_EQ(lced.cspRecord(LINE_VPORT).vcon_session[3], 0u);
    ASSERT_EQ(sentTo(requester).size(), 1u);
    EXPECT_EQ(toHex(payloadOf(*sentTo(requester).front())), "80 00 06 00 00 04 03 01");
}

// The LCED table awaits the answer to a close request it sent, so that the answer does not close
// a window registered since. A request that ends without a close answer is awaited no more: a
// later session-closed report for the partition is the new window's own.
struct UnansweredCloseCase {
    const char* name;
    // Bears number 06, so that it is matched to the close request and ends it, whatever else it
    // lacks.
    const char* answer;  // none: the request times out
};

class UnansweredClose : public CspRequestTest,
                        public ::testing::WithParamInterface<UnansweredCloseCase> {};

TEST_P(UnansweredClose, LaterSessionClosedReportClosesTheWindowRegisteredSince) {
    const ClientId first = addClient(LCED_CLIENT);
    lced.registerVconWindow(CEC_MTMS, first, 3, 1);
    // The close request comes from the table itself, with no requester to pass an answer to. It
    // still takes a number and a place in the window, as the frame read next shows.
    lced.resignVconWindow(CEC_MTMS, first, 3, 1);  // what the window's connection does as it goes
    EXPECT_EQ(toHex(device.frame()), "80 00 06 00 00 04 03 01 FF");
    // Both ways must end the request. The seven-byte answer is matched by its number but stops
    // before the session byte, so it cannot count as a close answer.
    if (GetParam().answer != nullptr) {
        deliver(hexBytes(GetParam().answer));
    } else {
        advance(6001);
    }
    EXPECT_EQ(csp->getMessagesOutstanding(), 0);
    const ClientId next = addClient(LCED_CLIENT);
    // Same partition and session as the window that went, so nothing in the report below tells the
    // two apart. If the old close were still awaited, the report would be taken for its answer and
    // this window would stay open.
    lced.registerVconWindow(CEC_MTMS, next, 3, 1);

    deliver(hexBytes("80 00 00 00 04 02 06 14 03 01"));  // console data refused: session closed

    EXPECT_FALSE(manager.isClientAlive(next));
    EXPECT_EQ(lced.cspRecord(LINE_VPORT).vcon_session[3], 0u);
}

INSTANTIATE_TEST_SUITE_P(CloseRequest, UnansweredClose,
                         ::testing::Values(UnansweredCloseCase{"timed_out", nullptr},
                                           UnansweredCloseCase{
                                               "answered_too_short_to_be_a_close_answer",
                                               "80 00 06 00 00 04 03"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CspRequestTest, AnswerForADepartedRequesterIsDroppedAndFreesTheWindow) {
    const ClientId leaving = addConsole(0);
    const ClientId staying = addConsole(0);
    consoleSends(leaving, 600, 0x51);
    consoleSends(staying, 600, 0x52);
    consoleSends(staying, 600, 0x53);
    const std::vector<Bytes> sent = device.frames(2);
    // The request outlives its sender: it is on the line, and its 600 bytes count until the device
    // answers.
    manager.deleteClient(leaving);
    deliver(answer(sent.at(0)));
    EXPECT_TRUE(root.traced(
        "QKRVCCLD: CspClient(id = " + std::to_string(csp_id) +
        ") dropped a Message to a missing Client(id = " + std::to_string(leaving) + ")."));
    EXPECT_EQ(markOf(device.frame()), 0x53);
    // The departed client's request has made way for the third one: the two left, 0x52 and 0x53,
    // are 600 bytes each.
    EXPECT_EQ(csp->getMessagesOutstanding(), 2);
    EXPECT_EQ(csp->getBytesOutstanding(), 1200);
}

// A queued request still carries whatever its sender put in the sequence number byte; an
// answer bearing that number is not its answer.
TEST_F(CspRequestTest, RequestNotYetWrittenIsNeverTakenForAnswered) {
    const ClientId console = addConsole(0);
    consoleSends(console, 600, 0x61);
    consoleSends(console, 600, 0x62);
    Bytes third = deviceRequest(600, 0x63);
    // A number the client has not yet given out; the two requests ahead take 6 and 7.
    third[2] = 0x08;
    sendFromConsole(console, consoleRequest(third, 0x63));
    const std::vector<Bytes> sent = device.frames(2);

    // Matches the queued request in both number and mark. It is dropped because that request was
    // never written, so the device cannot be answering it.
    deliver(hexBytes("80 00 08 00 00 63 01 02"));
    EXPECT_TRUE(sentTo(console).empty());
    EXPECT_EQ(csp->getMessagesOutstanding(), 2);
    EXPECT_EQ(csp->getBytesOutstanding(), 1200);
    EXPECT_TRUE(device.quiet());

    deliver(answer(sent.at(0)));
    const Bytes next = device.frame();
    EXPECT_EQ(markOf(next), 0x63);
    // This 8 is the client's own, the next after 6 and 7, and not the byte the sender had put
    // there.
    EXPECT_EQ(next[2], 8);
}

// The checksum of FC FC is 06, and it lands right behind the two data bytes: a packet too
// short to carry a sequence number must not be matched by what lies behind it.
TEST_F(CspRequestTest, PacketTooShortForASequenceNumberAnswersNothing) {
    const ClientId console = addConsole(0);
    consoleSends(console, 8, 0x71);
    // The test depends on this number: the outstanding request must bear the same 06 as the
    // checksum, or a wrong match could not show.
    ASSERT_EQ(device.frame().at(2), 6);
    deliver(hexBytes("FC FC"));
    EXPECT_TRUE(sentTo(console).empty());
    EXPECT_EQ(csp->getMessagesOutstanding(), 1);
    EXPECT_TRUE(root.traced("dropped a response that had no request"));
}

// The line takes nothing for 2 s: both requests go back to waiting unsent, in their places,
// and are written afresh, with new numbers, at the next chance.
TEST_F(CspRequestTest, RequestsTheLineTakesNothingOfFor2sWaitUnsentInTheirPlaces) {
    const ClientId console = addConsole(0);
    // Suspends output on the line, so that frames written from here on stay with the client.
    ASSERT_EQ(tcflow(csp->getFd(), TCOOFF), 0);
    consoleSends(console, 8, 0x81);
    consoleSends(console, 8, 0x82);
    // Requests handed to the line fill the window at once, even though the device has seen none of
    // their bytes.
    EXPECT_EQ(csp->getMessagesOutstanding(), 2);
    EXPECT_TRUE(outputWatched(csp->getFd()));
    // Exactly 2 s without progress is still tolerated; the next hundredth fails the frames.
    advance(200);
    EXPECT_EQ(csp->getMessagesOutstanding(), 2);
    advance(1);
    EXPECT_TRUE(root.traced("QKRVSIND: sendMessage() IoException no progress for 2000 ms"));
    // Once for each frame: the stall fails both of them, not just the one at the head.
    EXPECT_EQ(root.tracedCount("QKRVCCLD: CspClient::sendMessage() IoException, client_id = " +
                               std::to_string(csp_id)),
              2u);
    EXPECT_EQ(csp->getMessagesOutstanding(), 0);
    EXPECT_EQ(csp->getBytesOutstanding(), 0);
    // The requests stay queued while their frames are thrown away, and the console is told
    // nothing, since they can still be sent.
    EXPECT_EQ(csp->getQueueLength(), 2u);
    EXPECT_EQ(csp->queuedOutputBytes(), 0u);
    // With no output left there is nothing to wait for; watching a writable line would wake the
    // loop for no work.
    EXPECT_FALSE(outputWatched(csp->getFd()));
    EXPECT_TRUE(sentTo(console).empty());

    ASSERT_EQ(tcflow(csp->getFd(), TCOON), 0);
    // Its number 99 belongs to no request, so it answers nothing and serves purely as the occasion
    // to send.
    deliver(hexBytes("80 00 99 00 00 00 00 00"));  // any packet: a read burst sends again
    const std::vector<Bytes> sent = device.frames(2);
    EXPECT_EQ(marksOf(sent), (std::vector<uint8_t>{0x81, 0x82}));
    EXPECT_EQ(sent.at(0).at(2), 8);  // 6 and 7 were given to the frames the line never took
    EXPECT_EQ(sent.at(1).at(2), 9);
    EXPECT_TRUE(device.quiet());
    deliver(answer(sent.at(0)));
    deliver(answer(sent.at(1)));
    EXPECT_EQ(minors(sentTo(console)), (std::vector<unsigned int>{CSP_RESPONSE, CSP_RESPONSE}));
    EXPECT_EQ(csp->getMessagesOutstanding(), 0);
    EXPECT_EQ(csp->getQueueLength(), 0u);
}

TEST_F(CspRequestTest, ConsoleDataForAPartitionGoesOutAtOnceOutsideTheWindow) {
    const ClientId console = addConsole(0);
    const ClientId lced_client = addClient(LCED_CLIENT);
    consoleSends(console, 600, 0x91);
    consoleSends(console, 600, 0x92);
    // Two requests fill the window by count, so a third request would have to wait here.
    device.frames(2);
    sendFromLced(lced_client, hexBytes("80 00 00 00 00 02 06 14 03 01 41 42"));
    // Byte 2 is still 00: console data gets no sequence number, expects no answer and therefore
    // takes no place in the window or the queue.
    EXPECT_EQ(toHex(device.frame()), "80 00 00 00 00 02 06 14 03 01 41 42");
    EXPECT_EQ(csp->getMessagesOutstanding(), 2);
    EXPECT_EQ(csp->getQueueLength(), 2u);
}

TEST_F(CspRequestTest, ConsoleDataTheLineFailsStaysWithTheSender) {
    // A descriptor opened for reading makes the very first write fail, here with errno 9 (EBADF),
    // rather than stall as a suspended line does.
    const int read_only = open("/dev/null", O_RDONLY);
    ASSERT_GE(read_only, 0);
    {
        CspClient client(manager, global, lced, LINE_VPORT, read_only);
        auto msg = std::make_unique<Message>();
        const Bytes data = hexBytes("80 00 00 00 00 02 06 14 03 01 41");
        std::memcpy(msg->payload, data.data(), data.size());
        msg->payload_len = static_cast<int>(data.size());
        msg->lcedPassThroughHeader();
        msg = undeliveredBy<IoException>([&] { client.sendMessage(std::move(msg)); });
        // The message was moved into the client, and a failed write has to give it back, so that
        // the caller can still deal with it. No part of it may stay behind as queued output.
        EXPECT_NE(msg, nullptr);
        EXPECT_EQ(client.queuedOutputBytes(), 0u);
    }
    EXPECT_TRUE(root.traced("QKRVSIND: sendMessage() IoException writev error, errno = 9"));
    close(read_only);
}

}  // namespace
