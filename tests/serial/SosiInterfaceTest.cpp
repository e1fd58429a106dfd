/*
 * Runs SosiInterface over a socket pair to test its framing, and over a pseudo-terminal to test
 * how it opens, configures and restores a line. A receive test writes raw frame bytes at the far
 * end, calls getMessage until a message or an IoException comes out, then looks at the payload,
 * the receive state and the trace. A send test collects what reaches the far end and compares it
 * with the output of sosiFrame. The pseudo-terminal tests also share a list that a replacement
 * tcsetattr fills, so their SetUp empties it first.
 */
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <utility>
#include <vector>

#include "core/KvException.h"
#include "core/TraceLog.h"
#include "serial/LineFrames.h"
#include "serial/SosiInterface.h"
#include "support/Pty.h"
#include "support/Wire.h"

// Every tcsetattr the code under test makes, as it was asked: a pseudo-terminal keeps no parity
// and so cannot show all of what the line was told.
namespace {
// One entry per call, oldest first, for the whole process. Nothing locks the list, so two threads
// must not call tcsetattr at the same time.
std::vector<std::pair<int, termios>> applied_settings;
}

// A definition in the test program is found before the one in the C library, so calls from the
// code under test land here. Each is recorded before it is passed on, which means that a call the
// system then rejects is in the list as well.
extern "C" int tcsetattr(int fd, int optional_actions, const struct termios* settings) noexcept {
    using Real = int (*)(int, int, const struct termios*);
    // RTLD_NEXT skips this definition and finds the library's; a plain lookup by name could find
    // this function again and recurse without end.
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "tcsetattr"));
    applied_settings.emplace_back(optional_actions, *settings);
    return real(fd, optional_actions, settings);
}

namespace {

// Four of the ten pattern bytes are F9, so single F9s and runs of them turn up among plain bytes.
// The i / 3 term shifts the walk through the pattern, so it does not simply repeat every ten
// bytes: the result begins F9 FF 00 F9 01 F9.
Bytes mixedPayload(size_t length) {
    Bytes payload(length);
    const uint8_t pattern[] = {0xF9, 0x41, 0xF9, 0xF9, 0x00, 0xF8, 0xF9, 0xFF, 0xFA, 0x01};
    for (size_t i = 0; i < length; ++i) payload[i] = pattern[(i * 7 + i / 3) % sizeof(pattern)];
    return payload;
}

const Bytes ABC = hexBytes("61 62 63");
// The last two bytes are the sum of what follows the start byte, high byte first: 00 + 03 + 61 +
// 62 + 63 = 0129. The start byte is not counted. A doubled F9 counts twice, so 00 03 01 F9 F9 02
// sums to 01F8, while the length 03 still counts it as one byte.
const Bytes ABC_FRAME = hexBytes("F9 00 03 61 62 63 01 29");

// The interface is given a descriptor it did not open itself, so these tests cover framing without
// any terminal settings.
class SosiTest : public TracedTest {
  protected:
    void SetUp() override {
        TracedTest::SetUp();
        // A write to a socket whose other end is closed raises SIGPIPE, which ends the process by
        // default. With the signal ignored the write fails with EPIPE instead, and
        // WriteErrorFailsTheSend can see the error.
        std::signal(SIGPIPE, SIG_IGN);
    }
    bool traced(const std::string& text) const { return trace().find(text) != std::string::npos; }

    SocketPair line;
    // Must stay declared after line: members are built in order of declaration, and this one takes
    // its descriptor from the pair. It is also destroyed first, while the pair still exists.
    SosiInterface sosi{line.near()};
};

// ---- Receiving frames that are whole or can be recovered ----

struct ReceiveCase {
    // Becomes part of the test name, so it must be unique and hold just letters, digits and
    // underscores.
    const char* name;
    Bytes wire;
    // The messages expected from the wire bytes, in order; a frame without data is one empty
    // payload, not an empty list.
    std::vector<Bytes> payloads;
};

// 249 bytes FF: length 00 F9 and checksum F9 F9, all three doubled.
const Bytes FF_249 = repeated(249, 0xFF);
// 249 bytes FF and 0F: checksum F9 10.
const Bytes CHECKSUM_HIGH_F9 = concat({repeated(249, 0xFF), {0x0F}});

// Data and checksum as they stand on the wire share a region of 2000 bytes, which gives the two
// largest rows: 1998 plain bytes + 2, and 999 F9s doubled to 1998 + 2. The noise rows differ in
// length so that the start byte falls at different places in the three bytes read as a header. In
// the rows with a single F9 in the length, the two dropped bytes are left out of the checksum too:
// it is still 0129.
const std::vector<ReceiveCase>& receiveCases() {
    static const std::vector<ReceiveCase> cases = {
        {"abc_example", ABC_FRAME, {ABC}},
        {"doubled_F9_in_data_example",
         hexBytes("F9 00 03 01 F9 F9 02 01 F8"),
         {hexBytes("01 F9 02")}},
        {"length_low_byte_and_both_checksum_bytes_doubled",
         concat({hexBytes("F9 00 F9 F9"), FF_249, hexBytes("F9 F9 F9 F9")}),
         {FF_249}},
        {"checksum_high_byte_doubled",
         concat({hexBytes("F9 00 FA"), CHECKSUM_HIGH_F9, hexBytes("F9 F9 10")}),
         {CHECKSUM_HIGH_F9}},
        {"checksum_low_byte_doubled", hexBytes("F9 00 01 F8 00 F9 F9"), {hexBytes("F8")}},
        {"nothing_but_F9s", sosiFrame(repeated(10, 0xF9)), {repeated(10, 0xF9)}},
        {"no_data", hexBytes("F9 00 00 00 00"), {{}}},
        {"1998_data_bytes_fill_the_region", sosiFrame(plainPayload(1998)), {plainPayload(1998)}},
        {"999_doubled_F9s_fill_the_region", sosiFrame(repeated(999, 0xF9)), {repeated(999, 0xF9)}},
        {"noise_before_a_frame", concat({hexBytes("11 22 33 44"), ABC_FRAME}), {ABC}},
        {"one_noise_byte_before_a_frame", concat({hexBytes("11"), ABC_FRAME}), {ABC}},
        {"two_noise_bytes_before_a_frame", concat({hexBytes("11 22"), ABC_FRAME}), {ABC}},
        {"two_frames_back_to_back",
         concat({ABC_FRAME, hexBytes("F9 00 03 01 F9 F9 02 01 F8")}),
         {ABC, hexBytes("01 F9 02")}},
        // A sender that did not double an F9: it stays in the data, and the checksum, which
        // counts it once, accepts it, however the reads cut the frame.
        {"single_F9_in_data_stays", hexBytes("F9 00 03 01 F9 02 00 FF"), {hexBytes("01 F9 02")}},
        // A single F9 where the high length byte belongs: it and the byte after are dropped.
        {"single_F9_in_the_high_length_byte",
         concat({hexBytes("F9 F9 05"), Bytes(ABC_FRAME.begin() + 1, ABC_FRAME.end())}),
         {ABC}},
        // The same where the low length byte belongs: the high byte stays.
        {"single_F9_in_the_low_length_byte",
         concat({hexBytes("F9 00 F9 05"), Bytes(ABC_FRAME.begin() + 2, ABC_FRAME.end())}),
         {ABC}},
    };
    return cases;
}

// The first parameter is a row of receiveCases(), the second the size of the pieces in which the
// wire bytes are written, where 0 stands for all at once.
class SosiReceive : public SosiTest,
                    public ::testing::WithParamInterface<std::tuple<size_t, size_t>> {};

TEST_P(SosiReceive, FrameIsReceivedWhateverTheReadSizes) {
    const ReceiveCase& c = receiveCases()[std::get<0>(GetParam())];
    const size_t chunk = std::get<1>(GetParam());
    EXPECT_EQ(receiveInChunks(sosi, line.far(), c.wire, chunk ? chunk : c.wire.size()), c.payloads);
    EXPECT_EQ(sosi.getRecvState(), SOSI_RECV_HEADER);  // waiting for the next frame
}

// 16 rows by 5 sizes give 80 tests. Pieces of 1, 2, 3 and 7 bytes cut the frames at different
// places, among them between the two halves of a doubled F9.
INSTANTIATE_TEST_SUITE_P(Cases, SosiReceive,
                         ::testing::Combine(::testing::Range<size_t>(0, 16),
                                            ::testing::Values(0, 1, 2, 3, 7)),
                         [](const ::testing::TestParamInfo<std::tuple<size_t, size_t>>& info) {
                             const size_t chunk = std::get<1>(info.param);
                             return std::string(receiveCases()[std::get<0>(info.param)].name) +
                                    (chunk ? "_in_reads_of_" + std::to_string(chunk)
                                           : "_in_one_read");
                         });

// The range above is a fixed number, so a row added to the table without raising it would never
// run. This check fails then, and also when a row is taken out.
TEST(SosiReceiveCases, TableIsCoveredByTheInstantiation) {
    EXPECT_EQ(receiveCases().size(), 16u);
}

// The start byte, length and checksum are used up by the receiver: the message counts the three
// data bytes and nothing else. The trace shows that the header is read on its own, as the three
// bytes F9 00 03.
TEST_F(SosiTest, ReceivedMessageHasPayloadLengthAndNoHeader) {
    writeBytes(line.far(), ABC_FRAME);
    MessagePtr msg = receive(sosi);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->payload_len, 3);
    EXPECT_EQ(msg->header_len, 0);
    EXPECT_EQ(msg->trailer_len, 0);
    EXPECT_TRUE(
        traced("QKRVOIND: SosiInterface read 3 bytes on fd " + std::to_string(line.near())));
    EXPECT_TRUE(traced("QKRVOINL: SOSI_IN F90003\n"));
}

// The first write ends between the two F9s of a pair. The receiver has to hold back its judgement
// on the last byte until the next read; taking it for a single F9 at once would leave an escape
// line in the trace.
TEST_F(SosiTest, DoubledF9SplitAcrossReadsIsOneByte) {
    writeBytes(line.far(), hexBytes("F9 00 03 01 F9"));
    EXPECT_FALSE(sosi.getMessage());
    EXPECT_EQ(sosi.getRecvState(), SOSI_RECV_PAYLOAD);
    writeBytes(line.far(), hexBytes("F9 02 01 F8"));
    MessagePtr msg = receive(sosi);
    ASSERT_TRUE(msg);
    EXPECT_EQ(toHex(payloadOf(*msg)), "01 F9 02");
    EXPECT_FALSE(traced("escape"));
}

// The three data bytes make a wire of ten: start, two length bytes, F9 F9 01 F9 F9 and two
// checksum bytes. The first nine calls return nothing and keep what they have read; the tenth
// returns the message.
TEST_F(SosiTest, FrameSplitOverManyReadsNeedsOneCallPerRead) {
    const Bytes wire = sosiFrame(hexBytes("F9 01 F9"));
    int empty_answers = 0;
    MessagePtr msg;
    for (uint8_t byte : wire) {
        writeBytes(line.far(), {byte});
        msg = sosi.getMessage();
        if (!msg) ++empty_answers;
    }
    ASSERT_TRUE(msg);
    EXPECT_EQ(toHex(payloadOf(*msg)), "F9 01 F9");
    EXPECT_EQ(empty_answers, static_cast<int>(wire.size()) - 1);
}

// ---- Recovery paths ----

TEST_F(SosiTest, NoiseBeforeTheStartByteIsTracedAndDropped) {
    writeBytes(line.far(), concat({hexBytes("11 22 33 44 55"), ABC_FRAME}));
    MessagePtr msg = receive(sosi);
    ASSERT_TRUE(msg);
    EXPECT_EQ(payloadOf(*msg), ABC);
    EXPECT_TRUE(traced("QKRVOIND: SOSI violation, invalid start, trying to recover."));
}

// The start byte still holds after F9 05 is dropped, so the state stays at the header and the
// length is awaited, with no search for a new start byte.
TEST_F(SosiTest, SingleF9InTheLengthIsTraced) {
    writeBytes(line.far(), hexBytes("F9 F9 05"));
    EXPECT_FALSE(receive(sosi));
    EXPECT_EQ(sosi.getRecvState(), SOSI_RECV_HEADER);
    EXPECT_TRUE(traced("QKRVOIND: SOSI violation, invalid escape, trying to recover."));
}

TEST_F(SosiTest, SingleF9InTheDataIsTracedOnEveryPath) {
    writeBytes(line.far(), hexBytes("F9 00 03 01 F9 02 00 FF"));
    ASSERT_TRUE(receive(sosi));
    EXPECT_TRUE(traced("QKRVOIND: Invalid SOSI escape, trying to recover."));
    EXPECT_TRUE(traced("QKRVOIND: SOSI escape error, trying to recover."));
}

// The data sums to 297 (0129) but the frame ends in 012A, which is 298. The exception does not end
// the use of the line: the state goes back to the start, and the next frame is received by the
// same object.
TEST_F(SosiTest, ChecksumErrorDropsTheFrameAndFailsTheRead) {
    writeBytes(line.far(), hexBytes("F9 00 03 61 62 63 01 2A"));
    EXPECT_THROW(receive(sosi), IoException);
    EXPECT_EQ(sosi.getRecvState(), SOSI_RECV_START);
    EXPECT_TRUE(traced("QKRVOIND: SOSI checksum error, 297 != 298"));
    writeBytes(line.far(), ABC_FRAME);
    MessagePtr msg = receive(sosi);
    ASSERT_TRUE(msg);
    EXPECT_EQ(payloadOf(*msg), ABC);
}

// A single F9 as the checksum's last byte is taken for the first half of a pair, so the byte
// after it joins the frame, which then runs one byte longer than its length says.
TEST_F(SosiTest, LengthErrorDropsTheFrameAndFailsTheRead) {
    // 255 data bytes summing to F811; with the length 00 FF and a checksum high byte 00 read
    // as data they add up to F910, the checksum the frame appears to end with.
    const Bytes data = concat({repeated(249, 0xFF), repeated(5, 0x00), {0x0A}});
    writeBytes(line.far(), concat({hexBytes("F9 00 FF"), data, hexBytes("00 F9 10")}));
    EXPECT_THROW(receive(sosi), IoException);
    EXPECT_EQ(sosi.getRecvState(), SOSI_RECV_START);
    // 256 is the 255 data bytes plus the 00 that was read as data; 255 is the length 00 FF.
    EXPECT_TRUE(traced("QKRVOIND: SOSI length error, 256 != 255"));
    writeBytes(line.far(), ABC_FRAME);
    EXPECT_TRUE(receive(sosi));
}

struct OverflowCase {
    const char* name;
    Bytes wire;
};

// Each row needs more than the 2000 bytes of the region. 07 CF is 1999, and 2 checksum bytes make
// 2001. 1998 F9s have a length that would fit, but double to 3996 on the wire. F9 F9 after the
// start byte is a high length byte of F9, which makes the length F900, or 63744.
const OverflowCase OVERFLOW_CASES[] = {
    {"length_1999_leaves_no_room_for_the_checksum", hexBytes("F9 07 CF 11")},
    {"doubled_F9s_push_1998_bytes_past_the_region", sosiFrame(repeated(1998, 0xF9))},
    {"doubled_high_length_byte_F9", hexBytes("F9 F9 F9 00 05 06")},
    {"largest_length", hexBytes("F9 FF FF 11 22 33")},
};

class SosiOverflow : public SosiTest, public ::testing::WithParamInterface<OverflowCase> {};

TEST_P(SosiOverflow, FrameLargerThanTheRegionFailsWithoutWritingPastIt) {
    const Bytes wire = GetParam().wire;
    // Writing from a second thread keeps the test from blocking when the wire is longer than the
    // socket takes before anyone reads.
    std::thread writer([&] { writeBytes(line.far(), wire); });
    bool failed = false;
    // An empty answer just means that more bytes are needed, so the loop goes on until the
    // exception comes.
    while (!failed) {
        try {
            if (sosi.getMessage()) ADD_FAILURE() << "a frame came out";
        } catch (IoException&) {
            failed = true;
        }
    }
    writer.join();
    EXPECT_EQ(sosi.getRecvState(), SOSI_RECV_START);
    EXPECT_TRUE(traced("QKRVOIND: Buffer overflow"));
    // The row with the doubled high length byte must fail for its size; an escape line would mean
    // that its F9 pair had been read as a single F9.
    EXPECT_FALSE(traced("invalid escape"));
}

INSTANTIATE_TEST_SUITE_P(Cases, SosiOverflow, ::testing::ValuesIn(OVERFLOW_CASES),
                         [](const ::testing::TestParamInfo<OverflowCase>& info) {
                             return std::string(info.param.name);
                         });

// Length 0800 is 2048, too large for the region. The 2100 bytes that follow hold no F9, so they
// must be passed over as noise until the start byte of the good frame.
TEST_F(SosiTest, NextFrameIsFoundAfterAnOverflow) {
    const Bytes wire = concat({hexBytes("F9 08 00"), repeated(2100, 0x11), ABC_FRAME});
    std::thread writer([&] { writeBytes(line.far(), wire); });
    bool failed = false;
    MessagePtr msg;
    while (!msg) {
        try {
            msg = sosi.getMessage();
        } catch (IoException&) {
            failed = true;
        }
    }
    writer.join();
    EXPECT_TRUE(failed);
    EXPECT_EQ(payloadOf(*msg), ABC);
}

// A read of 0 bytes is the end of the line and must throw, unlike a read that finds nothing yet,
// after which getMessage returns an empty pointer.
TEST_F(SosiTest, EndOfLineInTheHeader) {
    line.closeFar();
    EXPECT_THROW(sosi.getMessage(), IoException);
    EXPECT_TRUE(traced("QKRVOIND: SosiInterface read() returned 0 (EOF)"));
}

TEST_F(SosiTest, EndOfLineInThePayload) {
    writeBytes(line.far(), hexBytes("F9 00 03 61"));
    EXPECT_FALSE(sosi.getMessage());
    line.closeFar();
    EXPECT_THROW(sosi.getMessage(), IoException);
    EXPECT_TRUE(traced("QKRVOIND: SosiInterface read() returned 0 (EOF)"));
}

// Error 9 is EBADF. The descriptor is set back to -1 at the end so that the destructor does not
// work on number 1000.
TEST_F(SosiTest, ReadErrorFailsTheLine) {
    SosiInterface bad(-1);
    bad.setFd(1000);  // not open
    EXPECT_THROW(bad.getMessage(), IoException);
    EXPECT_TRUE(traced("QKRVOIND: SosiInterface read() error = 9"));
    bad.setFd(-1);
}

TEST_F(SosiTest, ClosingWithAHalfReceivedFrameFreesItAndOnlyForgetsAnUnopenedLine) {
    writeBytes(line.far(), hexBytes("F9 00 03 61"));
    EXPECT_FALSE(sosi.getMessage());
    EXPECT_EQ(sosi.getRecvState(), SOSI_RECV_PAYLOAD);
    sosi.closeFd();
    EXPECT_EQ(sosi.getRecvState(), SOSI_RECV_START);
    EXPECT_EQ(sosi.getFd(), -1);
    EXPECT_NE(fcntl(line.near(), F_GETFD), -1);  // never configured: not closed
    EXPECT_TRUE(traced("QKRVOINT: -> SosiInterface::closeFd()"));
    EXPECT_TRUE(traced("QKRVSINT: <- SosiInterface::closeFd()"));
}

// ---- Sending ----

// Everything the far end receives until the near end is shut down for writing.
Bytes readUntilEnd(int fd) {
    Bytes got;
    uint8_t chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof(chunk))) > 0) got.insert(got.end(), chunk, chunk + n);
    return got;
}

struct SendCase {
    const char* name;
    Bytes payload;
    const char* wire;  // in full, or empty when only the independent encoder says it
};

// Rows with a literal wire check the format without relying on sosiFrame. For F9 41 F9 the sum is
// 03 + 4 * F9 + 41 = 0428, since both F9s are doubled and count twice.
const std::vector<SendCase>& sendCases() {
    static const std::vector<SendCase> cases = {
        {"abc_example", ABC, "F9 00 03 61 62 63 01 29"},
        {"doubled_F9_example", hexBytes("01 F9 02"), "F9 00 03 01 F9 F9 02 01 F8"},
        {"no_data", {}, "F9 00 00 00 00"},
        {"checksum_low_byte_F9", hexBytes("F8"), "F9 00 01 F8 00 F9 F9"},
        {"F9_first_and_last", hexBytes("F9 41 F9"), "F9 00 03 F9 F9 41 F9 F9 04 28"},
        {"length_low_byte_and_checksum_F9", FF_249, ""},
        {"checksum_high_byte_F9", CHECKSUM_HIGH_F9, ""},
        {"length_01_F9", plainPayload(0x1F9), ""},
        {"2000_F9s", repeated(2000, 0xF9), ""},
        {"2000_mixed", mixedPayload(2000), ""},
        {"17_F9s_then_plain", concat({repeated(17, 0xF9), plainPayload(10)}), ""},
    };
    return cases;
}

class SosiSend : public SosiTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(SosiSend, FrameOnTheWireIsExact) {
    const SendCase& c = sendCases()[GetParam()];
    Message msg;
    std::copy(c.payload.begin(), c.payload.end(), msg.payload);
    msg.payload_len = static_cast<int>(c.payload.size());
    Bytes wire;
    // Reads while the frame is sent, as one of 2000 F9s takes over 4000 bytes. The shutdown after
    // the send makes read return 0, which ends the reader; without it the join would wait forever.
    std::thread reader([&] { wire = readUntilEnd(line.far()); });
    sosi.sendMessage(msg);
    shutdown(line.near(), SHUT_WR);
    reader.join();
    EXPECT_EQ(toHex(wire), toHex(sosiFrame(c.payload)));
    if (*c.wire != '\0') {
        EXPECT_EQ(toHex(wire), c.wire);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SosiSend, ::testing::Range<size_t>(0, 11),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return std::string(sendCases()[info.param].name);
                         });

TEST(SosiSendCases, TableIsCoveredByTheInstantiation) {
    EXPECT_EQ(sendCases().size(), 11u);
}

// The start byte alone is never doubled. The length 00 F9 and the checksum F9 F9 are, so the frame
// ends in four F9s after the last FF. Five bytes in hex with spaces between them are 14
// characters.
TEST_F(SosiTest, DoubledLengthAndChecksumBytesAreOnTheWire) {
    Message msg;
    std::copy(FF_249.begin(), FF_249.end(), msg.payload);
    msg.payload_len = 249;
    sosi.sendMessage(msg);
    const std::string wire = toHex(readAvailable(line.far()));
    EXPECT_EQ(wire.substr(0, 14), "F9 00 F9 F9 FF");
    EXPECT_EQ(wire.substr(wire.size() - 14), "FF F9 F9 F9 F9");
}

// The result is the number of bytes on the wire, not of the payload: 3 for start and length, 3 of
// data and 2 of checksum.
TEST_F(SosiTest, SendReturnsTheLastWriteAndTracesIt) {
    Message msg;
    std::copy(ABC.begin(), ABC.end(), msg.payload);
    msg.payload_len = 3;
    EXPECT_EQ(sosi.sendMessage(msg), 8);
    EXPECT_EQ(toHex(readAvailable(line.far())), "F9 00 03 61 62 63 01 29");
    EXPECT_TRUE(traced("QKRVOINT: -> SosiInterface::sendMessage()"));
    EXPECT_TRUE(traced("QKRVOIND: SosiInterface::sendMessage wrote 8 bytes on fd " +
                       std::to_string(line.near())));
    EXPECT_TRUE(traced("QKRVOINT: <- SosiInterface::sendMessage()"));
    EXPECT_TRUE(traced("QKRVOINL: SOSI_OUT F9"));
}

TEST_F(SosiTest, SentFramesAreReceivedBack) {
    SocketPair back;
    SosiInterface sender(back.near());
    SosiInterface receiver(back.far());
    // On a blocking socket a read with nothing to fetch would wait, and the receiver could not
    // return empty-handed.
    fcntl(back.far(), F_SETFL, fcntl(back.far(), F_GETFL) | O_NONBLOCK);
    for (const SendCase& c : sendCases()) {
        // A sender accepts 2000 data bytes, but a receiver needs room for the doubled F9s and the
        // checksum as well, so the two rows of 2000 bytes can be sent and not received.
        if (sosiFrame(c.payload).size() > 2000) continue;  // longer than the region on the line
        Message msg;
        std::copy(c.payload.begin(), c.payload.end(), msg.payload);
        msg.payload_len = static_cast<int>(c.payload.size());
        sender.sendMessage(msg);
        MessagePtr got = receive(receiver);
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(payloadOf(*got), c.payload) << c.name;
    }
}

// A length of 5000 is cut to the 2000 bytes of the payload. The trailer is filled with 77 so that
// a send running on into it would show up among the zeros.
TEST_F(SosiTest, PayloadLengthOutsideTheRegionNeverReadsPastIt) {
    Message msg;
    msg.payload_len = 5000;
    std::fill(msg.trailer, msg.trailer + BaseMessage::TRAILER_CAPACITY, 0x77);
    Bytes wire;
    std::thread reader([&] { wire = readUntilEnd(line.far()); });
    sosi.sendMessage(msg);
    shutdown(line.near(), SHUT_WR);
    reader.join();
    EXPECT_EQ(toHex(wire), toHex(sosiFrame(Bytes(2000, 0x00))));
}

// Error 32 is EPIPE, returned because SetUp ignores SIGPIPE.
TEST_F(SosiTest, WriteErrorFailsTheSend) {
    line.closeFar();
    Message msg;
    msg.payload_len = 1;
    EXPECT_THROW(sosi.sendMessage(msg), IoException);
    EXPECT_TRUE(traced("QKRVOIND: sendMessage() IoException writev error, errno = 32"));
}

// ---- Opening and configuring the line ----

int countOpenDescriptors() {
    // The directory stream has a descriptor of its own, which is listed too. It adds one to every
    // count, so two counts can be compared but a single one is not exact.
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

class SosiOpenTest : public TracedTest {
  protected:
    void SetUp() override {
        TracedTest::SetUp();
        // Drops what earlier tests recorded; the tests below check the exact number of entries.
        applied_settings.clear();
        // The port table names the line /dev/ttyS0; only RootPath::map makes it this pty.
        symlink(pty.slaveName().c_str(), root.file("/dev/ttyS0").c_str());
    }
    // Settings belong to the terminal and not to a descriptor, so a second one opened here sees
    // what the interface has set. It calls no tcsetattr and so adds nothing to the recorded list.
    termios current() {
        termios settings{};
        const int fd = open(pty.slaveName().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        tcgetattr(fd, &settings);
        close(fd);
        return settings;
    }
    bool traced(const std::string& text) const { return trace().find(text) != std::string::npos; }

    Pty pty;
};

// The speed is masked out and compared separately, because the flags can hold an input speed next
// to the output speed.
constexpr tcflag_t SPEED_BITS = CBAUD | CBAUDEX | CIBAUD;

// Checks the settings twice: as they were asked for, which is where the even parity can be seen,
// and as the terminal holds them afterwards. PARENB without PARODD means even parity.
TEST_F(SosiOpenTest, LineIsAskedFor57600BaudEightBitsEvenParityRaw) {
    const termios before = current();
    SosiInterface sosi;
    const int fd = sosi.openFd("/dev/ttyS0");
    EXPECT_EQ(fd, sosi.getFd());
    EXPECT_EQ(fcntl(fd, F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_RDWR | O_NONBLOCK);

    ASSERT_EQ(applied_settings.size(), 1u);
    const auto& [action, asked] = applied_settings.front();
    EXPECT_EQ(action, TCSANOW);
    EXPECT_EQ(asked.c_cflag & ~SPEED_BITS, tcflag_t(CS8 | CREAD | PARENB | HUPCL | CLOCAL));
    EXPECT_EQ(asked.c_cflag & CBAUD, tcflag_t(B57600));
    EXPECT_EQ(asked.c_iflag, tcflag_t(IGNBRK));
    EXPECT_EQ(asked.c_oflag, 0u);
    EXPECT_EQ(asked.c_lflag, tcflag_t(NOFLSH));

    // What the pseudo-terminal shows: everything but the parity, which it cannot keep.
    termios applied{};
    ASSERT_EQ(tcgetattr(fd, &applied), 0);
    EXPECT_EQ(applied.c_cflag & ~(SPEED_BITS | PARENB), tcflag_t(CS8 | CREAD | HUPCL | CLOCAL));
    EXPECT_EQ(applied.c_iflag, tcflag_t(IGNBRK));
    EXPECT_EQ(applied.c_oflag, 0u);
    EXPECT_EQ(applied.c_lflag, tcflag_t(NOFLSH));
    EXPECT_EQ(cfgetispeed(&applied), speed_t(B57600));
    EXPECT_EQ(cfgetospeed(&applied), speed_t(B57600));
    EXPECT_EQ(applied.c_cc[VMIN], 0);
    // VTIME counts tenths of a second, so 2 is 0.2 seconds.
    EXPECT_EQ(applied.c_cc[VTIME], 2);
    EXPECT_EQ(applied.c_cc[VINTR], 0);
    // The control characters not set on purpose must be those found on the line, not zeros from a
    // fresh structure.
    for (int i = 0; i < NCCS; ++i) {
        if (i == VMIN || i == VTIME || i == VINTR) continue;
        EXPECT_EQ(applied.c_cc[i], before.c_cc[i]) << "c_cc[" << i << "]";
    }
}

// The settings must be put back before the descriptor is closed, as tcsetattr needs it open.
TEST_F(SosiOpenTest, ClosingRestoresTheSettingsFoundAndClosesTheLine) {
    const termios before = current();
    SosiInterface sosi;
    const int fd = sosi.openFd("/dev/ttyS0");
    sosi.closeFd();
    EXPECT_EQ(sosi.getFd(), -1);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    const termios after = current();
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cc[VINTR], before.c_cc[VINTR]);
    // One entry from the open and one from the close. The second is compared in full, parity
    // included, which the terminal itself could not show.
    ASSERT_EQ(applied_settings.size(), 2u);
    EXPECT_EQ(applied_settings.back().second.c_cflag, before.c_cflag);
    EXPECT_TRUE(traced("QKRVSINT: <- SosiInterface::closeFd()"));
}

TEST_F(SosiOpenTest, FramesTravelOverTheConfiguredLine) {
    SosiInterface sosi;
    sosi.openFd("/dev/ttyS0");
    writeBytes(pty.master(), hexBytes("F9 00 03 01 F9 F9 02 01 F8"));
    MessagePtr msg;
    // The bytes may take a moment to cross the terminal, so an empty answer is tried again, up to
    // 100 times 5 ms.
    for (int i = 0; i < 100 && !msg; ++i) {
        msg = sosi.getMessage();
        if (!msg) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(msg);
    EXPECT_EQ(toHex(payloadOf(*msg)), "01 F9 02");
    sosi.sendMessage(*msg);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(toHex(readAvailable(pty.master())), "F9 00 03 01 F9 F9 02 01 F8");
}

// A frame the line takes in pieces goes out whole: the rest waits and is written from the first
// byte not written when the line is writable, and every frame reaches the controller intact.
TEST_F(SosiOpenTest, PartialWritesAreResumedAtTheFirstUnwrittenByte) {
    SosiInterface sosi;
    sosi.openFd("/dev/ttyS0");
    Bytes expected;
    Bytes got;
    std::atomic<bool> sending{true};
    // The only user of got until the join. It starts late so that the line fills and writes are
    // cut short, and it stops only when a read brings nothing after sending has been cleared, so
    // the last bytes are still collected.
    std::thread device([&] {
        uint8_t chunk[997];
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the line fill up
        while (true) {
            const ssize_t n = read(pty.master(), chunk, sizeof(chunk));
            if (n > 0) got.insert(got.end(), chunk, chunk + n);
            if (n <= 0 && !sending) break;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    for (int i = 0; i < 100; ++i) {
        Message msg;
        // Plain payloads of 1901 to 1999 bytes alternate with mixed ones of 900 to 998, so frame
        // lengths keep changing and bytes lost, repeated or out of order show in the comparison.
        const Bytes payload = i % 2 ? plainPayload(1900 + i) : mixedPayload(900 + i);
        std::copy(payload.begin(), payload.end(), msg.payload);
        msg.payload_len = static_cast<int>(payload.size());
        sosi.sendMessage(msg);
        writeWhenWritable(sosi);
        const Bytes frame = sosiFrame(payload);
        expected.insert(expected.end(), frame.begin(), frame.end());
    }
    // Gives the rest of the last frames time to leave; after that nothing may be queued.
    writeWhenWritable(sosi, 5000);
    EXPECT_EQ(sosi.queuedBytes(), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sending = false;
    device.join();
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    EXPECT_TRUE(traced("QKRVOIND: writeBuffer() partial frame written, bytes_sent = "));
}

// SetUp links ttyS0 alone, so ttyS1 does not exist and open fails with 2, ENOENT.
TEST_F(SosiOpenTest, MissingDeviceFailsTheOpen) {
    SosiInterface sosi;
    EXPECT_THROW(sosi.openFd("/dev/ttyS1"), IoException);
    EXPECT_EQ(sosi.getFd(), -1);
    EXPECT_TRUE(traced("QKRVOIND: SosiInterface::openFd() open() error = 2"));
}

// An ordinary file can be opened, and the failure comes one step later, from tcgetattr with 25,
// ENOTTY. By then there is a descriptor, which openFd has to close before it throws.
TEST_F(SosiOpenTest, DeviceThatIsNoTerminalFailsWithoutLeakingTheDescriptor) {
    root.write("/dev/ttyS1", "not a terminal");
    // The trace file takes a descriptor when it is first opened; doing that after the first count
    // would look like a leak.
    xtr_trace("QKRVOIND: test opens the trace file before counting descriptors");
    const int open_before = countOpenDescriptors();
    SosiInterface sosi;
    EXPECT_THROW(sosi.openFd("/dev/ttyS1"), IoException);
    EXPECT_EQ(sosi.getFd(), -1);
    EXPECT_EQ(countOpenDescriptors(), open_before);
    EXPECT_TRUE(traced("QKRVOIND: SosiInterface::openFd() tcgetattr() error = 25"));
}

// The number is kept outside the block, so it can be tested once the object is gone: F_GETFD fails
// on a closed descriptor.
TEST_F(SosiOpenTest, DestructorClosesAnOpenedLine) {
    int fd = -1;
    {
        SosiInterface sosi;
        fd = sosi.openFd("/dev/ttyS0");
    }
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_TRUE(traced("QKRVOINT: <- SosiInterface::~SosiInterface()"));
}

}  // namespace
