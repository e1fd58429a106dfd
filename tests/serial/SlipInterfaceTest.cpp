/*
 * Checks SLIP framing on a serial line in both directions, and the opening, configuring and
 * closing of the device behind it. A frame is END (C0), a length byte, the data, a checksum and
 * END; inside it C0 travels as DB DC and DB as DB DD. The framing tests drive a SlipInterface over
 * a socket pair and play the device at the far end with raw bytes, while the device tests use a
 * pseudo-terminal. Two case tables feed the parameterised tests. Many tests also search the trace
 * text, so the wording of those trace lines is part of what is checked.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "core/KvException.h"
#include "core/TraceLog.h"
#include "serial/LineFrames.h"
#include "serial/SlipInterface.h"
#include "support/Pty.h"
#include "support/Wire.h"

namespace {

const Bytes EXAMPLE_PAYLOAD = hexBytes("80 00 C0");
// The checksum brings length, data and checksum to 0 modulo 256: 03 + 80 + 00 + C0 is 143 in hex,
// and its low byte 43 needs BD. The data byte C0 is escaped, so three data bytes take four on the
// wire.
const Bytes EXAMPLE_FRAME = hexBytes("C0 03 80 00 DB DC BD C0");

class SlipTest : public TracedTest {
  protected:
    void SetUp() override {
        TracedTest::SetUp();
        // Writing to a socket whose peer is closed raises SIGPIPE, which would end the whole test
        // process. Ignored, the write fails with EPIPE instead, and WriteErrorFailsTheSend can see
        // the exception.
        std::signal(SIGPIPE, SIG_IGN);
    }

    // Must stay declared before slip, whose initialiser takes a descriptor from it. Destruction
    // runs in reverse, so slip goes while the sockets still exist.
    SocketPair line;
    SlipInterface slip{line.near()};
};

// ---- Receiving frames that are whole or can be recovered ----

struct ReceiveCase {
    // Becomes part of a test name, so it may hold just letters, digits and underscores and must be
    // unique in its table.
    const char* name;
    Bytes wire;
    // The payloads expected in order of arrival. A frame that is dropped adds no entry, so the
    // midget case lists just the frame that follows it.
    std::vector<Bytes> payloads;
};

// Several rows aim at one byte that needs escaping: data 3F with length 01 adds up to 40, which
// makes the checksum C0, and data 24 makes it DB. The noise rows put the opening END at offset 4
// and at offset 3. The row with 1998 data bytes is the largest that fits, since checksum and
// closing END bring it to 2000.
const std::vector<ReceiveCase>& receiveCases() {
    static const std::vector<ReceiveCase> cases = {
        {"example_frame_with_escaped_END_in_data", EXAMPLE_FRAME, {EXAMPLE_PAYLOAD}},
        {"abc_has_checksum_D7", hexBytes("C0 03 61 62 63 D7 C0"), {hexBytes("61 62 63")}},
        {"ESC_in_data_travels_as_DB_DD", hexBytes("C0 01 DB DD 24 C0"), {hexBytes("DB")}},
        {"checksum_C0_is_escaped", hexBytes("C0 01 3F DB DC C0"), {hexBytes("3F")}},
        {"checksum_DB_is_escaped", hexBytes("C0 01 24 DB DD C0"), {hexBytes("24")}},
        {"length_C0_is_escaped", slipFrame(plainPayload(0xC0)), {plainPayload(0xC0)}},
        {"length_DB_is_escaped", slipFrame(plainPayload(0xDB)), {plainPayload(0xDB)}},
        {"300_bytes_carry_length_2C", slipFrame(plainPayload(300)), {plainPayload(300)}},
        {"256_bytes_carry_length_00", slipFrame(plainPayload(256)), {plainPayload(256)}},
        {"1998_data_bytes_fill_the_region", slipFrame(plainPayload(1998)), {plainPayload(1998)}},
        {"many_escapes",
         slipFrame(concat({repeated(500, 0xC0), repeated(400, 0xDB)})),
         {concat({repeated(500, 0xC0), repeated(400, 0xDB)})}},
        {"invalid_escape_in_data_stays", hexBytes("C0 02 DB 41 E2 C0"), {hexBytes("DB 41")}},
        {"noise_of_even_length_before_a_frame",
         concat({hexBytes("11 22 33 44"), EXAMPLE_FRAME}),
         {EXAMPLE_PAYLOAD}},
        {"noise_of_odd_length_before_a_frame",
         concat({hexBytes("11 22 33"), EXAMPLE_FRAME}),
         {EXAMPLE_PAYLOAD}},
        {"stray_END_before_the_opening_END",
         concat({hexBytes("C0"), EXAMPLE_FRAME}),
         {EXAMPLE_PAYLOAD}},
        {"two_frames_with_two_ENDs_between",
         concat({EXAMPLE_FRAME, slipFrame(hexBytes("41"))}),
         {EXAMPLE_PAYLOAD, hexBytes("41")}},
        {"midget_frame_is_dropped_and_the_next_read",
         concat({hexBytes("C0 00 00 C0"), EXAMPLE_FRAME}),
         {EXAMPLE_PAYLOAD}},
        {"invalid_escape_in_length_drops_the_frame",
         concat({hexBytes("C0 DB 41"), EXAMPLE_FRAME}),
         {EXAMPLE_PAYLOAD}},
    };
    return cases;
}

// The parameter is a pair: the index of a row in receiveCases() and the size of the pieces in
// which its bytes are delivered.
class SlipReceive : public SlipTest,
                    public ::testing::WithParamInterface<std::tuple<size_t, size_t>> {};

TEST_P(SlipReceive, FrameIsReceivedWhateverTheReadSizes) {
    const ReceiveCase& c = receiveCases()[std::get<0>(GetParam())];
    const size_t chunk = std::get<1>(GetParam());
    // A chunk of 0 stands for the whole wire at once. The result must be the same for each size,
    // because a serial read may end anywhere, even between an ESC and the byte after it.
    EXPECT_EQ(receiveInChunks(slip, line.far(), c.wire, chunk ? chunk : c.wire.size()), c.payloads);
}

// The range is a literal, so a new row in the table does not run until 18 is raised as well.
// Combined with five chunk sizes it gives 90 tests.
INSTANTIATE_TEST_SUITE_P(Cases, SlipReceive,
                         ::testing::Combine(::testing::Range<size_t>(0, 18),
                                            ::testing::Values(0, 1, 2, 3, 7)),
                         [](const ::testing::TestParamInfo<std::tuple<size_t, size_t>>& info) {
                             const size_t chunk = std::get<1>(info.param);
                             return std::string(receiveCases()[std::get<0>(info.param)].name) +
                                    (chunk ? "_in_reads_of_" + std::to_string(chunk)
                                           : "_in_one_read");
                         });

// Fails when a row is added or removed without changing the range above; otherwise an added row
// would silently go untested.
TEST(SlipReceiveCases, TableIsCoveredByTheInstantiation) {
    EXPECT_EQ(receiveCases().size(), 18u);
}

TEST_F(SlipTest, ReceivedMessageHasPayloadLengthAndNoHeader) {
    writeBytes(line.far(), EXAMPLE_FRAME);
    MessagePtr msg = receive(slip);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->payload_len, 3);
    EXPECT_EQ(msg->header_len, 0);
    EXPECT_EQ(msg->trailer_len, 0);
    // Both numbers are BD in decimal, the computed checksum and the received one.
    EXPECT_NE(trace().find("QKRVSIND: SlipInterface read 3 bytes on fd " +
                           std::to_string(line.near()) + ", checksum(189 189)"),
              std::string::npos);
    EXPECT_NE(trace().find("QKRVSINL: SLIP_IN C003\n"), std::string::npos);
}

// The length C0 is itself escaped, so the first read ends between DB and DC. The receiver has to
// remember the pending ESC across calls and stay in the header state until the rest comes.
TEST_F(SlipTest, HeaderSplitOverTwoReads) {
    const Bytes frame = slipFrame(plainPayload(0xC0));
    writeBytes(line.far(), hexBytes("C0 DB"));
    EXPECT_FALSE(slip.getMessage());
    EXPECT_EQ(slip.getRecvState(), SLIP_RECV_HEADER);
    writeBytes(line.far(), Bytes(frame.begin() + 2, frame.end()));
    MessagePtr msg = receive(slip);
    ASSERT_TRUE(msg);
    EXPECT_EQ(payloadOf(*msg), plainPayload(0xC0));
}

// Feeds the eight bytes one at a time. The first seven calls must answer with no message, and the
// call that reads the closing END must deliver it, since msg holds the last answer when the loop
// ends.
TEST_F(SlipTest, FrameSplitOverManyReadsNeedsOneCallPerRead) {
    int empty_answers = 0;
    MessagePtr msg;
    for (uint8_t byte : EXAMPLE_FRAME) {
        writeBytes(line.far(), {byte});
        msg = slip.getMessage();
        if (!msg) ++empty_answers;
    }
    ASSERT_TRUE(msg);
    EXPECT_EQ(payloadOf(*msg), EXAMPLE_PAYLOAD);
    EXPECT_EQ(empty_answers, static_cast<int>(EXAMPLE_FRAME.size()) - 1);
}

// ---- Recovery paths ----

TEST_F(SlipTest, StrayEndIsTracedAndOpensTheFrame) {
    writeBytes(line.far(), concat({hexBytes("C0"), EXAMPLE_FRAME}));
    MessagePtr msg = receive(slip);
    ASSERT_TRUE(msg);
    EXPECT_NE(trace().find("QKRVSIND: SLIP violation, unescaped END, trying to recover"),
              std::string::npos);
}

// An invalid escape is fatal in the length but not in the data, where the table expects DB 41 to
// be kept as it is. The drop is silent for the caller: no exception, just no message and a
// receiver back at the start.
TEST_F(SlipTest, InvalidEscapeInTheLengthDropsTheFrame) {
    writeBytes(line.far(), hexBytes("C0 DB 41"));
    MessagePtr msg = receive(slip);
    EXPECT_FALSE(msg);
    EXPECT_EQ(slip.getRecvState(), SLIP_RECV_START);
    EXPECT_NE(trace().find("QKRVSIND: SLIP violation, invalid escape, trying to recover"),
              std::string::npos);
}

TEST_F(SlipTest, MidgetFrameIsDroppedAndTraced) {
    writeBytes(line.far(), hexBytes("C0 00 00 C0"));
    EXPECT_FALSE(receive(slip));
    EXPECT_NE(trace().find("QKRVSIND: SLIP midget packet, trying to recover"), std::string::npos);
}

// A receiver that called itself again for each dropped frame would nest 20000 deep here. Dropping
// has to be a loop.
TEST_F(SlipTest, ManyMidgetFramesInARowDoNotExhaustTheStack) {
    Bytes wire;
    for (int i = 0; i < 20000; ++i) wire.insert(wire.end(), {0xC0, 0x00, 0x00, 0xC0});
    wire.insert(wire.end(), EXAMPLE_FRAME.begin(), EXAMPLE_FRAME.end());
    // The 80008 bytes may exceed what the socket buffers, so a write from this thread could block
    // before anything is read. The thread uses wire by reference and must be joined before the
    // test returns.
    std::thread writer([&] { writeBytes(line.far(), wire); });
    MessagePtr msg;
    while (!msg) msg = slip.getMessage();
    writer.join();
    EXPECT_EQ(payloadOf(*msg), EXAMPLE_PAYLOAD);
}

// BE is 190 where the data calls for BD, 189. Unlike a midget frame, this failure reaches the
// caller as an exception, and the good frame sent afterwards shows that the same object can go on
// receiving.
TEST_F(SlipTest, ChecksumErrorDropsTheFrameAndFailsTheRead) {
    writeBytes(line.far(), hexBytes("C0 03 80 00 DB DC BE C0"));
    EXPECT_THROW(receive(slip), IoException);
    EXPECT_EQ(slip.getRecvState(), SLIP_RECV_START);
    EXPECT_NE(trace().find("QKRVSIND: SlipInterface SLIP violation, checksum error 189 != 190"),
              std::string::npos);
    writeBytes(line.far(), EXAMPLE_FRAME);
    MessagePtr msg = receive(slip);
    ASSERT_TRUE(msg);
    EXPECT_EQ(payloadOf(*msg), EXAMPLE_PAYLOAD);
}

// The header announces 4 bytes but 3 arrive before the closing END. The trace names the received
// count first and the announced one second.
TEST_F(SlipTest, LengthErrorDropsTheFrameAndFailsTheRead) {
    writeBytes(line.far(), hexBytes("C0 04 80 00 DB DC BD C0"));
    EXPECT_THROW(receive(slip), IoException);
    EXPECT_EQ(slip.getRecvState(), SLIP_RECV_START);
    EXPECT_NE(trace().find("QKRVSIND: SlipInterface SLIP violation, length error 3 != 4"),
              std::string::npos);
}

TEST_F(SlipTest, FrameOverTheRegionFailsWithoutWritingPastIt) {
    // 1999 data bytes, their checksum and the closing END need 2001 bytes of the region.
    const Bytes wire = slipFrame(plainPayload(1999));
    std::thread writer([&] { writeBytes(line.far(), wire); });
    // The loop has no other exit than the exception, so a receiver that never reported the
    // overflow would hang the test rather than fail it.
    EXPECT_THROW(while (true) slip.getMessage(), IoException);
    writer.join();
    EXPECT_EQ(slip.getRecvState(), SLIP_RECV_START);
    EXPECT_NE(trace().find("QKRVSIND: SLIP violation, IoException the message is too large"),
              std::string::npos);
}

// The 2100 bytes hold no END, so the receiver runs out of room before the frame closes and throws.
// What is left of them then counts as noise ahead of EXAMPLE_FRAME, so the loop carries on after
// the exception until a message comes.
TEST_F(SlipTest, EndlessFrameFailsAndTheNextFrameIsFoundAfterIt) {
    const Bytes wire = concat({hexBytes("C0 05"), repeated(2100, 0x11), EXAMPLE_FRAME});
    std::thread writer([&] { writeBytes(line.far(), wire); });
    bool failed = false;
    MessagePtr msg;
    while (!msg) {
        try {
            msg = slip.getMessage();
        } catch (IoException&) {
            failed = true;
        }
    }
    writer.join();
    EXPECT_TRUE(failed);
    EXPECT_EQ(payloadOf(*msg), EXAMPLE_PAYLOAD);
}

TEST_F(SlipTest, EndOfLineInTheHeader) {
    line.closeFar();
    EXPECT_THROW(slip.getMessage(), IoException);
    EXPECT_NE(trace().find("QKRVSIND: SlipInterface read() returned 0 (EOF)"), std::string::npos);
}

TEST_F(SlipTest, EndOfLineInThePayload) {
    writeBytes(line.far(), hexBytes("C0 03 80"));
    EXPECT_FALSE(slip.getMessage());
    line.closeFar();
    EXPECT_THROW(slip.getMessage(), IoException);
    const std::string text = trace();
    // The newline belongs to the search: in the header the trace reads "returned 0 (EOF)", and
    // without the newline that text would match here too.
    EXPECT_NE(text.find("QKRVSIND: SlipInterface read() returned 0\n"), std::string::npos);
}

TEST_F(SlipTest, ReadErrorFailsTheLine) {
    SlipInterface bad(-1);
    bad.setFd(1000);  // not open
    EXPECT_THROW(bad.getMessage(), IoException);
    // Error 9 is EBADF, the answer of read() for a descriptor that is not open.
    EXPECT_NE(trace().find("QKRVSIND: SlipInterface read() error = 9"), std::string::npos);
    // Takes the bogus number away before the destructor runs, so that it does not meet a
    // descriptor that was never opened.
    bad.setFd(-1);
}

// The interface was handed its descriptor and did not open it, so closeFd() sets its own copy to
// -1 and leaves the socket open. The half-received frame is given up and the state returns to the
// start.
TEST_F(SlipTest, ClosingWithAHalfReceivedFrameFreesItAndOnlyForgetsAnUnopenedLine) {
    writeBytes(line.far(), hexBytes("C0 03 80"));
    EXPECT_FALSE(slip.getMessage());
    EXPECT_EQ(slip.getRecvState(), SLIP_RECV_PAYLOAD);
    slip.closeFd();
    EXPECT_EQ(slip.getRecvState(), SLIP_RECV_START);
    EXPECT_EQ(slip.getFd(), -1);
    EXPECT_NE(fcntl(line.near(), F_GETFD), -1);  // never configured: not closed
    EXPECT_NE(trace().find("QKRVSINT: -> SlipInterface::closeFd()"), std::string::npos);
    EXPECT_NE(trace().find("QKRVSINT: <- SlipInterface::closeFd()"), std::string::npos);
}

// ---- Sending ----

struct SendCase {
    const char* name;
    Bytes payload;
};

// Scatters ENDs, ESCs and ordinary bytes, including DC and DD, which are special just after an
// ESC. The index steps by 7 and shifts by one more every third byte: i = 0, 1, 2, 3 picks entries
// 0, 7, 4, 2, that is C0, FF, 00, DB. The sequence repeats after 15 bytes.
Bytes mixedPayload(size_t length) {
    Bytes payload(length);
    const uint8_t pattern[] = {0xC0, 0x41, 0xDB, 0xDB, 0x00, 0xC0, 0xC0, 0xFF, 0xDC, 0xDD};
    for (size_t i = 0; i < length; ++i) payload[i] = pattern[(i * 7 + i / 3) % sizeof(pattern)];
    return payload;
}

// The rows of 2000 equal bytes double in size on the wire, as each byte needs an escape. As with
// the receive table, the number of rows is repeated in the instantiation.
const std::vector<SendCase>& sendCases() {
    static const std::vector<SendCase> cases = {
        {"empty_payload", {}},
        {"example_payload", EXAMPLE_PAYLOAD},
        {"abc", hexBytes("61 62 63")},
        {"checksum_C0", hexBytes("3F")},
        {"checksum_DB", hexBytes("24")},
        {"leading_and_trailing_escapes", hexBytes("C0 41 DB")},
        {"length_C0", plainPayload(0xC0)},
        {"length_DB", plainPayload(0xDB)},
        {"300_bytes", plainPayload(300)},
        {"2000_ENDs", repeated(2000, 0xC0)},
        {"2000_ESCs", repeated(2000, 0xDB)},
        {"2000_mixed", mixedPayload(2000)},
        {"17_ENDs_then_plain", concat({repeated(17, 0xC0), plainPayload(10)})},
    };
    return cases;
}

class SlipSend : public SlipTest, public ::testing::WithParamInterface<size_t> {};

// Everything the far end receives until the near end is shut down for writing.
Bytes readUntilEnd(int fd) {
    Bytes got;
    uint8_t chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof(chunk))) > 0) got.insert(got.end(), chunk, chunk + n);
    return got;
}

TEST_P(SlipSend, FrameOnTheWireIsExact) {
    const SendCase& c = sendCases()[GetParam()];
    Message msg;
    std::copy(c.payload.begin(), c.payload.end(), msg.payload);
    msg.payload_len = static_cast<int>(c.payload.size());
    Bytes wire;
    // The reader fills wire on its own thread, so wire may be looked at just after the join.
    std::thread reader([&] { wire = readUntilEnd(line.far()); });
    slip.sendMessage(msg);
    // A long frame may fill the line before the reader starts; the rest follows when writable.
    writeWhenWritable(slip, 5000);
    // Gives the reader its end of file; without it the join below would wait forever. It has to
    // follow writeWhenWritable(), because queued bytes could no longer be sent afterwards.
    shutdown(line.near(), SHUT_WR);
    reader.join();
    EXPECT_EQ(toHex(wire), toHex(slipFrame(c.payload)));
}

INSTANTIATE_TEST_SUITE_P(Cases, SlipSend, ::testing::Range<size_t>(0, 13),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return std::string(sendCases()[info.param].name);
                         });

TEST(SlipSendCases, TableIsCoveredByTheInstantiation) {
    EXPECT_EQ(sendCases().size(), 13u);
}

// The length is cut to its low byte: 300 - 256 = 44, or 2C. None of the four results is C0 or DB,
// so the length sits unescaped at index 1, right after the opening END.
TEST_F(SlipTest, LengthByteIsThePayloadLengthModulo256) {
    const std::pair<int, uint8_t> lengths[] = {{300, 0x2C}, {256, 0x00}, {255, 0xFF}, {1, 0x01}};
    for (const auto& [length, length_byte] : lengths) {
        Message msg;
        msg.payload_len = length;
        slip.sendMessage(msg);
        const Bytes wire = readAvailable(line.far());
        ASSERT_GE(wire.size(), 2u);
        EXPECT_EQ(wire[1], length_byte) << length;
    }
}

TEST_F(SlipTest, SendReturnsTheLastWriteAndTracesIt) {
    Message msg;
    std::copy(EXAMPLE_PAYLOAD.begin(), EXAMPLE_PAYLOAD.end(), msg.payload);
    msg.payload_len = 3;
    // Eight is the size of the frame on the wire, not of the payload: two ENDs, length, checksum
    // and four bytes for the escaped data.
    EXPECT_EQ(slip.sendMessage(msg), 8);
    EXPECT_EQ(toHex(readAvailable(line.far())), "C0 03 80 00 DB DC BD C0");
    const std::string text = trace();
    EXPECT_NE(text.find("QKRVSINT: -> SlipInterface::sendMessage()"), std::string::npos);
    EXPECT_NE(text.find("QKRVSIND: SlipInterface::sendMessage wrote 8 bytes on fd " +
                        std::to_string(line.near())),
              std::string::npos);
    EXPECT_NE(text.find("QKRVSINT: <- SlipInterface::sendMessage()"), std::string::npos);
    EXPECT_NE(text.find("QKRVSINL: SLIP_OUT C0"), std::string::npos);
}

TEST_F(SlipTest, SentFramesAreReceivedBack) {
    SocketPair back;
    SlipInterface sender(back.near());
    SlipInterface receiver(back.far());
    // The receiver reads the far end here, which needs non-blocking mode so that a read with
    // nothing waiting returns instead of stopping the test.
    fcntl(back.far(), F_SETFL, fcntl(back.far(), F_GETFL) | O_NONBLOCK);
    for (const SendCase& c : sendCases()) {
        if (c.payload.empty()) continue;        // a midget frame: dropped by design
        if (c.payload.size() > 1000) continue;  // escapes make these longer than the region
        Message msg;
        std::copy(c.payload.begin(), c.payload.end(), msg.payload);
        msg.payload_len = static_cast<int>(c.payload.size());
        sender.sendMessage(msg);
        MessagePtr got = receive(receiver);
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(payloadOf(*got), c.payload) << c.name;
    }
}

TEST_F(SlipTest, WriteErrorFailsTheSend) {
    line.closeFar();
    Message msg;
    msg.payload_len = 1;
    EXPECT_THROW(slip.sendMessage(msg), IoException);
    // Error 32 is EPIPE, seen because SetUp() ignores SIGPIPE.
    EXPECT_NE(trace().find("QKRVSIND: sendMessage() IoException writev error, errno = 32"),
              std::string::npos);
}

// A length of 5000 must be cut to the 2000 bytes the message can hold. 2000 modulo 256 is D0 and
// the checksum is then 30, so nothing is escaped and the frame has exactly four extra bytes.
TEST_F(SlipTest, PayloadLengthOutsideTheRegionNeverReadsPastIt) {
    Message msg;
    msg.payload_len = 5000;
    slip.sendMessage(msg);
    const Bytes wire = readAvailable(line.far());
    EXPECT_EQ(wire.size(), 2000u + 4u);  // 2000 zero bytes, length D0, checksum, two ENDs
}

// ---- Opening and configuring the line ----

int countOpenDescriptors() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

class SlipOpenTest : public TracedTest {
  protected:
    void SetUp() override {
        TracedTest::SetUp();
        // The port table names the line /dev/ttyS0; only RootPath::map makes it this pty.
        symlink(pty.slaveName().c_str(), root.file("/dev/ttyS0").c_str());
    }
    // Reads the settings through a second descriptor, which works because they belong to the
    // terminal and not to one open file. O_NOCTTY keeps the pty from becoming the controlling
    // terminal of the test process.
    termios current() {
        termios settings{};
        const int fd = open(pty.slaveName().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        tcgetattr(fd, &settings);
        close(fd);
        return settings;
    }

    Pty pty;
};

TEST_F(SlipOpenTest, LineIsSetToRaw19200BaudEightBitsNoParity) {
    termios before = current();
    SlipInterface slip;
    const int fd = slip.openFd("/dev/ttyS0");
    EXPECT_EQ(fd, slip.getFd());
    EXPECT_EQ(fcntl(fd, F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_RDWR | O_NONBLOCK);
    termios applied{};
    ASSERT_EQ(tcgetattr(fd, &applied), 0);
    // On Linux the speed bits are stored in c_cflag too; they are masked out here and checked
    // through cfgetispeed() and cfgetospeed() below.
    EXPECT_EQ(applied.c_cflag & ~(CBAUD | CBAUDEX | CIBAUD), tcflag_t(CS8 | CREAD | CLOCAL));
    EXPECT_EQ(applied.c_iflag, 0u);
    EXPECT_EQ(applied.c_oflag, 0u);
    EXPECT_EQ(applied.c_lflag, 0u);
    EXPECT_EQ(cfgetispeed(&applied), speed_t(B19200));
    EXPECT_EQ(cfgetospeed(&applied), speed_t(B19200));
    EXPECT_EQ(applied.c_cc[VMIN], 0);
    // VTIME counts tenths of a second, so 2 means 0.2 seconds.
    EXPECT_EQ(applied.c_cc[VTIME], 2);
    EXPECT_EQ(applied.c_cc[VINTR], 0);
    // The control characters not set on purpose must keep the values found before opening.
    for (int i = 0; i < NCCS; ++i) {
        if (i == VMIN || i == VTIME || i == VINTR) continue;
        EXPECT_EQ(applied.c_cc[i], before.c_cc[i]) << "c_cc[" << i << "]";
    }
}

TEST_F(SlipOpenTest, ClosingRestoresTheSettingsFoundAndClosesTheLine) {
    const termios before = current();
    SlipInterface slip;
    const int fd = slip.openFd("/dev/ttyS0");
    slip.closeFd();
    EXPECT_EQ(slip.getFd(), -1);
    // Uses the number saved at opening, since getFd() already answers -1. The failing fcntl()
    // shows the descriptor was really closed, unlike one merely handed to the constructor.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    const termios after = current();
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cc[VINTR], before.c_cc[VINTR]);
}

TEST_F(SlipOpenTest, FramesTravelOverTheConfiguredLine) {
    SlipInterface slip;
    slip.openFd("/dev/ttyS0");
    writeBytes(pty.master(), EXAMPLE_FRAME);
    MessagePtr msg;
    // Bytes written to the master may take a moment to reach the slave, so this polls for at least
    // half a second before giving up.
    for (int i = 0; i < 100 && !msg; ++i) {
        msg = slip.getMessage();
        if (!msg) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(msg);
    EXPECT_EQ(payloadOf(*msg), EXAMPLE_PAYLOAD);
    slip.sendMessage(*msg);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // An exact match also shows that the line does not echo: with echo on, the master would get
    // back the frame it wrote as well.
    EXPECT_EQ(toHex(readAvailable(pty.master())), toHex(EXAMPLE_FRAME));
}

// A frame the line takes in pieces goes out whole: the rest waits and is written from the first
// byte not written when the line is writable, and every frame reaches the device intact.
TEST_F(SlipOpenTest, PartialWritesAreResumedAtTheFirstUnwrittenByte) {
    SlipInterface slip;
    slip.openFd("/dev/ttyS0");
    Bytes expected;
    Bytes got;
    // Atomic because the device thread polls it while this thread clears it. The buffer got needs
    // no lock, as it is read here just after the join.
    std::atomic<bool> sending{true};
    std::thread device([&] {
        uint8_t chunk[997];
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the line fill up
        while (true) {
            const ssize_t n = read(pty.master(), chunk, sizeof(chunk));
            if (n > 0) got.insert(got.end(), chunk, chunk + n);
            // Stops when nothing is waiting and sending is over; testing the flag alone would lose
            // bytes still in the line.
            if (n <= 0 && !sending) break;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    // Frames go out until the line has taken some of them in pieces (a bound keeps it finite).
    const std::string partial = "QKRVSIND: writeBuffer() partial frame written, bytes_sent = ";
    // Sends at least 100 frames, then goes on until a partial write shows up in the trace, with
    // 2000 as the limit. Odd turns send plain payloads of 1901 to 1949 bytes, even ones mixed
    // payloads of 900 to 948, so frame ends keep shifting against the writes.
    for (int i = 0; i < 100 || (i < 2000 && trace().find(partial) == std::string::npos); ++i) {
        Message msg;
        const Bytes payload = i % 2 ? plainPayload(1900 + i % 50) : mixedPayload(900 + i % 50);
        std::copy(payload.begin(), payload.end(), msg.payload);
        msg.payload_len = static_cast<int>(payload.size());
        slip.sendMessage(msg);
        writeWhenWritable(slip);
        const Bytes frame = slipFrame(payload);
        expected.insert(expected.end(), frame.begin(), frame.end());
    }
    // Flushes what is still queued. The checks that follow make sense just when the queue is empty
    // and the device has had time to read the rest.
    writeWhenWritable(slip, 5000);
    EXPECT_EQ(slip.queuedBytes(), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sending = false;
    device.join();
    EXPECT_EQ(got.size(), expected.size());
    // Compared as a bool so that a mismatch does not print both buffers, which hold more than
    // 142,000 bytes each.
    EXPECT_TRUE(got == expected);
    EXPECT_NE(trace().find(partial), std::string::npos);
}

TEST_F(SlipOpenTest, MissingDeviceFailsTheOpen) {
    SlipInterface slip;
    EXPECT_THROW(slip.openFd("/dev/ttyS1"), IoException);
    EXPECT_EQ(slip.getFd(), -1);
    // Error 2 is ENOENT: SetUp() creates a link for ttyS0 and none for ttyS1.
    EXPECT_NE(trace().find("QKRVSIND: SlipInterface::openFd() open() error = 2"),
              std::string::npos);
}

TEST_F(SlipOpenTest, DeviceThatIsNoTerminalFailsWithoutLeakingTheDescriptor) {
    root.write("/dev/ttyS1", "not a terminal");
    // The first trace call may open a descriptor for the trace file. Done after the first count,
    // that would look like a leak in openFd().
    xtr_trace("QKRVSIND: test opens the trace file before counting descriptors");
    const int open_before = countOpenDescriptors();
    SlipInterface slip;
    EXPECT_THROW(slip.openFd("/dev/ttyS1"), IoException);
    EXPECT_EQ(slip.getFd(), -1);
    EXPECT_EQ(countOpenDescriptors(), open_before);
    // Error 25 is ENOTTY: open() succeeds on a regular file and tcgetattr() then refuses it, so
    // openFd() has a descriptor to close before it throws.
    EXPECT_NE(trace().find("QKRVSIND: SlipInterface::openFd() tcgetattr() error = 25"),
              std::string::npos);
}

// The inner block ends the life of slip without a call to closeFd(), and the saved number then
// shows that the destructor closed the line.
TEST_F(SlipOpenTest, DestructorClosesAnOpenedLine) {
    int fd = -1;
    {
        SlipInterface slip;
        fd = slip.openFd("/dev/ttyS0");
    }
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_NE(trace().find("QKRVSINT: <- SlipInterface::~SlipInterface()"), std::string::npos);
}

}  // namespace
