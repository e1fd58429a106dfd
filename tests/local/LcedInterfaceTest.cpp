/*
 * Runs LcedInterface over real sockets: raw bytes written at the far end must come back from
 * getMessage() as messages, and sent messages must arrive as the expected bytes. The two-byte
 * header decides the framing: a value below 0x8000 is the payload length, FF 00 to FF 04 are
 * reserved codes, and other values are command mode, with the length being 65536 minus the header.
 * A packet may arrive in pieces, so getMessage() can return null and carry on from its receive
 * state at the next call. Later tests cover output that the socket takes in parts or not at all,
 * failing descriptors, and accepted connections.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "core/KvException.h"
#include "local/LcedInterface.h"
#include "support/Wire.h"

namespace {

// Relies on payload_len, so for a packet that keeps its length byte the copy would stop one byte
// short of what is stored.
Bytes payloadOf(const Message& msg) {
    return Bytes(msg.payload, msg.payload + msg.payload_len);
}

class LcedTest : public TracedTest {
  protected:
    void SetUp() override {
        TracedTest::SetUp();
        // Writing to a closed peer raises SIGPIPE, which would end the test process; ignored, the
        // write fails with an error that sendMessage() can turn into an exception.
        std::signal(SIGPIPE, SIG_IGN);
    }

    // Calls getMessage as the client does until a packet comes or nothing is left to read.
    MessagePtr receive() {
        while (true) {
            if (MessagePtr msg = lced.getMessage()) return msg;
            // Null can also mean that a round of reads has ended, so the bytes still waiting
            // decide whether to go on. An IoException from getMessage() passes through, which the
            // drop tests depend on.
            if (pendingBytes(lced.getFd()) == 0) return nullptr;
        }
    }

    // Must be declared before lced: members are initialised in declaration order, and lced takes
    // its descriptor from this pair.
    SocketPair connection;
    LcedInterface lced{connection.releaseNear()};
};

// ---- Receiving ----

struct ReceiveCase {
    const char* name;
    const char* wire;
    const char* header;          // the header region as returned
    // For FF 02 and FF 03 this is the value of the length byte, which does not count itself: 0B
    // gives 11, while 12 bytes are stored.
    int payload_len;             // as returned
    // Null means that wireOf() makes up the payload and the test leaves its content unchecked.
    const char* stored_payload;  // the payload bytes stored, from byte 0
};

// In command mode FF FB is 65531, so the length is 65536 - 65531 = 5, and FF 05 gives 251. Lengths
// 252 to 256 cannot be expressed this way, because their headers would be FF 04 to FF 00, which
// are codes of their own.
const ReceiveCase RECEIVE_CASES[] = {
    {"query_csp_has_no_payload", "FF 00", "FF 00", 0, ""},
    {"reg_daemon_has_no_payload", "FF 01", "FF 01", 0, ""},
    {"detect_csp_has_no_payload", "FF 04", "FF 04", 0, ""},
    {"reg_event_keeps_its_length_byte", "FF 03 0B 41 42 43 44 2A 31 32 33 34 35 00", "FF 03", 11,
     "0B 41 42 43 44 2A 31 32 33 34 35 00"},
    {"reg_vcon_keeps_its_length_byte", "FF 02 07 03 01 41 42 43 44 00", "FF 02", 7,
     "07 03 01 41 42 43 44 00"},
    {"register_provider_is_command_mode", "FF FB 41 42 43 44 00", "FF FB", 5, "41 42 43 44 00"},
    {"pass_through_packet", "00 05 80 00 00 00 69", "00 05", 5, "80 00 00 00 69"},
    {"largest_command_mode_packet_below_the_reserved_codes", "FF 05 01 02 03 04 05", "FF 05", 251,
     nullptr},
};

Bytes wireOf(const ReceiveCase& c) {
    Bytes wire = hexBytes(c.wire);
    // Pads to the announced size: the FF 05 row spells out 7 bytes and grows to 2 + 251 = 253.
    if (c.stored_payload == nullptr) wire.resize(2 + c.payload_len, 0x33);
    return wire;
}

// Pairs each packet with each read size, so the breaks fall inside the header, around the length
// byte and within the payload.
class LcedReceive : public LcedTest,
                    public ::testing::WithParamInterface<std::tuple<ReceiveCase, size_t>> {};

TEST_P(LcedReceive, PacketIsReturnedWhateverTheReadSizes) {
    const ReceiveCase& c = std::get<0>(GetParam());
    const size_t chunk = std::get<1>(GetParam());
    const Bytes wire = wireOf(c);
    MessagePtr msg;
    // Writes one chunk and drains it before the next, so each chunk is read by itself. The chunk
    // of 4096 is larger than the longest packet here, 253 bytes, and sends it whole.
    for (size_t at = 0; at < wire.size(); at += chunk) {
        ASSERT_FALSE(msg) << "returned before its last byte";
        const size_t end = std::min(wire.size(), at + chunk);
        writeBytes(connection.far(), Bytes(wire.begin() + at, wire.begin() + end));
        msg = receive();
    }
    ASSERT_TRUE(msg);
    EXPECT_EQ(toHex(msg->header, msg->header_len), c.header);
    EXPECT_EQ(msg->payload_len, c.payload_len);
    if (c.stored_payload != nullptr) {
        const Bytes stored = hexBytes(c.stored_payload);
        // Compares stored.size() bytes rather than payload_len, since a kept length byte makes the
        // stored payload one longer.
        EXPECT_EQ(toHex(msg->payload, stored.size()), toHex(stored));
    }
    EXPECT_EQ(msg->trailer_len, 0);
    EXPECT_EQ(msg->getMessageType(), 0);
    EXPECT_EQ(msg->getSourceClient(), 0u);
    // Back at START, so the next byte received opens a new packet.
    EXPECT_EQ(lced.getRecvState(), LcedInterface::START);
}

INSTANTIATE_TEST_SUITE_P(Packets, LcedReceive,
                         ::testing::Combine(::testing::ValuesIn(RECEIVE_CASES),
                                            ::testing::Values(1, 2, 3, 4096)),
                         [](const ::testing::TestParamInfo<std::tuple<ReceiveCase, size_t>>& info) {
                             const size_t chunk = std::get<1>(info.param);
                             return std::string(std::get<0>(info.param).name) +
                                    (chunk < 4096 ? "_in_reads_of_" + std::to_string(chunk)
                                                  : "_in_one_read");
                         });

TEST_F(LcedTest, QueryAloneIsReturnedAtOnceAndTheNextBytesStartANewPacket) {
    writeBytes(connection.far(), hexBytes("FF 00"));
    MessagePtr first = lced.getMessage();
    EXPECT_EQ(first->payload_len, 0);
    EXPECT_EQ(lced.getMessage(), nullptr);  // the socket is read once per round
    // Two packets in one write: a pass-through of one byte, then a bare code. The first call must
    // return just the former, and the next one the latter with no further write from the peer.
    writeBytes(connection.far(), hexBytes("00 01 41 FF 01"));
    MessagePtr second = lced.getMessage();
    EXPECT_EQ(toHex(payloadOf(*second)), "41");
    MessagePtr third = lced.getMessage();
    // lcedGetHeader() returns a short, so FF 01 arrives as -255; the cast gives the constant the
    // same sign.
    EXPECT_EQ(third->lcedGetHeader(), static_cast<short>(LCED_REG_DAEMON));
    EXPECT_EQ(lced.getMessage(), nullptr);
    EXPECT_NE(trace().find("QKRVLIND: returning a new message"), std::string::npos);
}

TEST_F(LcedTest, HeaderSplitOverTwoReadsIsRecognisedAsRegVcon) {
    writeBytes(connection.far(), hexBytes("FF"));
    EXPECT_EQ(lced.getMessage(), nullptr);
    EXPECT_EQ(lced.getRecvState(), LcedInterface::HEADER);
    writeBytes(connection.far(), hexBytes("02"));
    // Both header bytes are in, but FF 02 needs a length byte before the payload can be sized, so
    // there is still no message.
    EXPECT_EQ(lced.getMessage(), nullptr);
    EXPECT_EQ(lced.getRecvState(), LcedInterface::PAYLOAD_LENGTH);
    // 07 counts what follows it: partition 03, session 01, the four letters and the closing zero.
    writeBytes(connection.far(), hexBytes("07 03 01 41 42 43 44 00"));
    MessagePtr msg = lced.getMessage();
    EXPECT_EQ(msg->lcedGetVconLparId(), 3);
    EXPECT_EQ(msg->lcedGetVconSessionNumber(), 1);
    EXPECT_EQ(msg->lcedGetVconMtms(), "ABCD");
    const std::string text = trace();
    EXPECT_NE(text.find("QKRVLIND: trying to get the payload length byte"), std::string::npos);
    EXPECT_NE(text.find("QKRVLIND: processPayloadLength() got 1 bytes"), std::string::npos);
    EXPECT_NE(text.find("QKRVLIND: Header = ff02"), std::string::npos);
    EXPECT_NE(text.find("QKRVLINL: LCED_IN FF\n"), std::string::npos);
}

TEST_F(LcedTest, ReceiveTracesNameTheKindOfPacket) {
    // The second packet has header FF FE, so its length is 65536 - 65534 = 2.
    writeBytes(connection.far(), hexBytes("00 02 41 42 FF FE 41 00"));
    lced.getMessage();
    lced.getMessage();
    const std::string text = trace();
    EXPECT_NE(text.find("QKRVLINT: -> LcedInterface::getMessage()"), std::string::npos);
    EXPECT_NE(text.find("QKRVLINT: <- LcedInterface::getMessage()"), std::string::npos);
    EXPECT_NE(text.find("QKRVLIND: processHeader() got 2 bytes"), std::string::npos);
    EXPECT_NE(text.find("QKRVLIND: pass through packet, length = 2"), std::string::npos);
    EXPECT_NE(text.find("QKRVLIND: processPayload() got 2 bytes"), std::string::npos);
    EXPECT_NE(text.find("QKRVLIND: got a register proivder packet, trying to get the payload, "
                        "length = 2"),
              std::string::npos);
}

struct DropCase {
    const char* name;
    const char* wire;
    // Searched for as a substring, so a row may stop before the end of the message.
    const char* trace;
};

// A length of zero leads to a read of zero bytes, whose result is the same as at the end of a
// stream; hence the "socket has closed" text while the far end is still open. The other rows
// announce more than 2000 bytes: 07 D1 is 2001 directly, and F8 2F is 65536 - 63535 = 2001. They
// consist of the header alone, so the refusal must come before a payload byte arrives.
const DropCase DROP_CASES[] = {
    {"header_00_00_reads_zero_bytes", "00 00",
     "QKRVLIND: LcedInterface IoException the socket has closed."},
    {"length_byte_0_reads_zero_bytes", "FF 03 00",
     "QKRVLIND: LcedInterface IoException the socket has closed."},
    {"pass_through_of_2001_bytes", "07 D1",
     "QKRVLINF: LcedInterface IoException announced payload of 2001 bytes exceeds the 2000-byte "
     "region, dropping the connection"},
    {"pass_through_of_32767_bytes", "7F FF",
     "QKRVLINF: LcedInterface IoException announced payload of 32767 bytes exceeds"},
    {"command_mode_of_32768_bytes", "80 00",
     "QKRVLINF: LcedInterface IoException announced payload of 32768 bytes exceeds"},
    {"command_mode_of_2001_bytes", "F8 2F",
     "QKRVLINF: LcedInterface IoException announced payload of 2001 bytes exceeds"},
};

class LcedDrop : public LcedTest, public ::testing::WithParamInterface<DropCase> {};

TEST_P(LcedDrop, ConnectionIsDropped) {
    writeBytes(connection.far(), hexBytes(GetParam().wire));
    EXPECT_THROW(receive(), IoException);
    EXPECT_NE(trace().find(GetParam().trace), std::string::npos) << trace();
    // The arrow <~ marks a method left by an exception, where <- marks a normal return.
    EXPECT_NE(trace().find("QKRVLINT: <~ LcedInterface::getMessage()"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Packets, LcedDrop, ::testing::ValuesIn(DROP_CASES),
                         [](const ::testing::TestParamInfo<DropCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(LcedTest, PacketsOfExactlyTheRegionAreReceived) {
    // Writes from a second thread, so that a write of 4004 bytes that has to wait for room cannot
    // hold up the reading below.
    std::thread writer([&] {
        Bytes wire = hexBytes("07 D0");
        wire.resize(2 + 2000, 0x44);
        // F8 30 is 63536, and 65536 - 63536 = 2000, the largest payload accepted in command mode.
        const Bytes command = hexBytes("F8 30");
        wire.insert(wire.end(), command.begin(), command.end());
        wire.resize(wire.size() + 2000, 0x55);
        writeBytes(connection.far(), wire);
    });
    MessagePtr pass_through;
    MessagePtr command_mode;
    while (!command_mode) (pass_through ? command_mode : pass_through) = lced.getMessage();
    writer.join();
    EXPECT_EQ(pass_through->payload_len, 2000);
    // Index 1999 is the last byte of the region, so this shows that the payload was filled to its
    // end.
    EXPECT_EQ(pass_through->payload[1999], 0x44);
    EXPECT_EQ(command_mode->payload_len, 2000);
    EXPECT_EQ(command_mode->payload[1999], 0x55);
}

TEST_F(LcedTest, EndOfStreamInThePayloadFailsAndCloseFreesTheHalfPacket) {
    // Announces five payload bytes and delivers two, which leaves a message half built.
    writeBytes(connection.far(), hexBytes("00 05 80 00"));
    EXPECT_EQ(lced.getMessage(), nullptr);
    EXPECT_EQ(lced.getRecvState(), LcedInterface::PAYLOAD);
    connection.closeFar();
    EXPECT_THROW(lced.getMessage(), IoException);
    // Kept because getFd() gives -1 after the close, while the fcntl() check needs the old number
    // to show that the descriptor is really gone.
    const int fd = lced.getFd();
    lced.closeFd();
    EXPECT_EQ(lced.getFd(), -1);
    EXPECT_EQ(lced.getRecvState(), LcedInterface::START);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST_F(LcedTest, ReadErrorFailsTheConnection) {
    LcedInterface broken(1000);  // no such descriptor
    EXPECT_THROW(broken.getMessage(), IoException);
    EXPECT_NE(trace().find("QKRVLIND: LcedInterface IoException read error = 9"),
              std::string::npos);
    // The failed close is reported, yet the descriptor is still reset to -1, so a number that may
    // later be reused is not closed a second time.
    EXPECT_THROW(broken.closeFd(), IoException);
    EXPECT_EQ(broken.getFd(), -1);
}

// ---- Sending ----

TEST_F(LcedTest, SendWritesHeaderPayloadAndTrailerAndTraces) {
    Message msg;
    msg.lcedRegVconRequest(3, 1, "ABCD");
    msg.trailer[0] = 0x77;
    msg.trailer_len = 1;
    lced.sendMessage(msg);
    // Two header bytes, eight of payload and one of trailer make the 11 bytes named in the trace.
    // The payload is eight because the length byte 07 is sent in front of the seven it counts.
    EXPECT_EQ(toHex(readAvailable(connection.far())), "FF 02 07 03 01 41 42 43 44 00 77");
    const std::string text = trace();
    EXPECT_NE(text.find("QKRVLINL: LCED_OUT FF02\n"), std::string::npos);
    EXPECT_NE(text.find("QKRVLINL: LCED_OUT 07030141 42434400 \n"), std::string::npos);
    EXPECT_NE(text.find("QKRVLIND: LcedInterface::sendMessage() sent 11 bytes on fd " +
                        std::to_string(lced.getFd())),
              std::string::npos);
}

TEST_F(LcedTest, SentPacketsAreReceivedBack) {
    SocketPair back;
    LcedInterface sender(back.releaseNear());
    // The receiver is built from this descriptor rather than accepting it, so the flag is set
    // here; otherwise a read with nothing waiting would block the test.
    fcntl(back.far(), F_SETFL, fcntl(back.far(), F_GETFL) | O_NONBLOCK);
    LcedInterface receiver(back.releaseFar());
    Message msg;
    msg.lcedRegEventRequest("7315-C04*10ABC");
    sender.sendMessage(msg);
    MessagePtr got = receiver.getMessage();
    EXPECT_EQ(got->lcedGetEventMtms(), "7315-C04*10ABC");
    EXPECT_EQ(receiver.getMessage(), nullptr);  // ends the round of reads, as a client does
    // Reuses the same Message, so nothing of the longer request may remain: five payload bytes are
    // expected back.
    msg.lcedNoConnectionAsync();
    sender.sendMessage(msg);
    got = receiver.getMessage();
    EXPECT_EQ(toHex(payloadOf(*got)), "80 00 00 00 69");
}

// A loopback TCP connection: the kernel takes a write to it in pieces once its buffers are full.
struct TcpPair {
    TcpPair() {
        const int small = 1;  // the kernel rounds this up to its minimum
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        // Set on the listener because the accepted socket takes over its buffer size.
        setsockopt(listener, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        listen(listener, 1);
        socklen_t length = sizeof(address);
        // The address was bound with port 0, so the kernel chose a port; it has to be read back
        // before connecting.
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        far = socket(AF_INET, SOCK_STREAM, 0);
        // Has to come before connect(), where the size of the receive window is settled.
        setsockopt(far, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        connect(far, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        // The listen queue lets connect() finish before accept() is called, so one thread can do
        // both ends.
        near = accept(listener, nullptr, nullptr);
        fcntl(near, F_SETFL, fcntl(near, F_GETFL) | O_NONBLOCK);
        close(listener);
    }
    // Leaves near alone, as the test below hands it to an LcedInterface.
    ~TcpPair() { close(far); }
    int near = -1;
    int far = -1;
};

TEST_F(LcedTest, PartialWritesAreResumedAcrossTheRegions) {
    TcpPair tcp;
    LcedInterface lced(tcp.near);
    // Hides the fixture's connection, so connection.far() in the reader means the TCP peer.
    struct {
        int far() const { return fd; }
        int fd;
    } connection{tcp.far};
    Bytes expected;
    Bytes got;
    // Small reads with pauses keep the buffers full, which is what forces partial writes. The loop
    // ends when read() returns 0 at the end of the stream.
    std::thread reader([&] {
        uint8_t chunk[97];
        ssize_t n;
        while ((n = read(connection.far(), chunk, sizeof(chunk))) > 0) {
            got.insert(got.end(), chunk, chunk + n);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // Packets go out until the socket has taken some of them in pieces (a bound keeps it finite).
    const std::string partial = "QKRVLIND: sendMessage() partial packet sent, bytes_sent = ";
    // Sends at least 50 packets and at most 1000, stopping in between once a partial write has
    // been traced.
    for (int i = 0; i < 50 || (i < 1000 && trace().find(partial) == std::string::npos); ++i) {
        Message msg;
        msg.header[0] = 0x07;
        msg.header[1] = 0xD0;
        msg.header_len = 2;
        // The pattern shifts with each packet, so bytes lost, repeated or out of order across the
        // three regions show up in the comparison.
        for (int j = 0; j < 2000; ++j) msg.payload[j] = static_cast<uint8_t>(i + j);
        msg.payload_len = 2000;
        for (int j = 0; j < 24; ++j) msg.trailer[j] = static_cast<uint8_t>(0xA0 + j);
        msg.trailer_len = 24;
        lced.sendMessage(msg);
        expected.insert(expected.end(), msg.header, msg.header + 2);
        expected.insert(expected.end(), msg.payload, msg.payload + 2000);
        expected.insert(expected.end(), msg.trailer, msg.trailer + 24);
    }
    // What the socket did not take goes out as it becomes writable.
    while (lced.queuedBytes() > 0) {
        // The five-second limit turns a stalled connection into a failure instead of a hang.
        pollfd writable = {lced.getFd(), POLLOUT, 0};
        ASSERT_EQ(poll(&writable, 1, 5000), 1);
        lced.flushOutput();
    }
    // Ends the stream for the reader and so must come before join(), which would otherwise wait
    // forever. The join in turn must come before got is looked at, since the reader fills it
    // without a lock.
    shutdown(lced.getFd(), SHUT_WR);
    reader.join();
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    EXPECT_NE(trace().find(partial), std::string::npos);
}

TEST_F(LcedTest, PeerThatStopsReadingIsFailedAtTheQueueLimitWithoutWaiting) {
    // Ten messages of 2002 bytes fill five blocks (and sixteen places for their records); an
    // eleventh needs a sixth block.
    lced.setOutputLimit(5 * (ChainedBytes::BLOCK_BYTES + ChainedBytes::BLOCK_OVERHEAD) +
                        16 * SocketConnection::MESSAGE_RECORD_BYTES);
    Message msg;
    // Set before the header is built, since a pass-through header carries this length.
    msg.payload_len = 2000;
    msg.lcedPassThroughHeader();
    // With the socket already full, none of the messages leaves the queue, so the count is exact:
    // ten of 2002 bytes are the 20020 in the trace.
    fillUntilFull(lced.getFd());
    const auto start = std::chrono::steady_clock::now();
    int accepted = 0;
    EXPECT_THROW(
        while (true) {
            lced.sendMessage(msg);
            ++accepted;
        },
        IoException);
    // The short bound shows that a full queue fails at once rather than waiting for the peer to
    // read.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_EQ(accepted, 10);
    EXPECT_NE(trace().find("QKRVLIND: sendMessage() IoException output queue full, bytes_queued = "
                           "20020, bytes_refused = 2002"),
              std::string::npos);
    EXPECT_NE(trace().find("QKRVLINT: <~ LcedInterface::sendMessage()"), std::string::npos);
}

TEST_F(LcedTest, WriteToAClosedPeerFails) {
    connection.closeFar();
    Message msg;
    msg.lcedCspQueryFail();
    EXPECT_THROW(lced.sendMessage(msg), IoException);
    // Error 32 is EPIPE on Linux, reached because SetUp() ignores SIGPIPE.
    EXPECT_NE(trace().find("QKRVLIND: sendMessage() IoException writev error, errno = 32"),
              std::string::npos);
}

TEST_F(LcedTest, LengthsOutsideTheirRegionsNeverSendBytesPastThem) {
    Message msg;
    // Each length is brought into its region's range: 100 becomes 40, 5000 becomes 2000 and -3
    // becomes 0, which makes the 2040 bytes expected below.
    msg.header_len = 100;
    msg.payload_len = 5000;
    msg.trailer_len = -3;
    Bytes got;
    std::thread drain([&] {
        uint8_t chunk[4096];
        ssize_t n;
        while ((n = read(connection.far(), chunk, sizeof(chunk))) > 0) {
            got.insert(got.end(), chunk, chunk + n);
        }
    });
    lced.sendMessage(msg);
    // Gives the draining thread its end of stream; without this the join would never return.
    shutdown(lced.getFd(), SHUT_WR);
    drain.join();
    EXPECT_EQ(got.size(), 40u + 2000u);
}

// ---- Accepting ----

TEST_F(LcedTest, AcceptedConnectionIsNonBlocking) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t length = sizeof(address);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

    LcedInterface accepted;
    const int fd = accepted.acceptFd(listener);
    EXPECT_EQ(fd, accepted.getFd());
    // getMessage() is called until it has nothing to return, so a blocking descriptor would stall
    // its caller on an idle connection.
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(trace().find("QKRVLIND: -> LcedInterface::acceptFd()"), std::string::npos);
    writeBytes(client, hexBytes("FF 04"));
    MessagePtr msg;
    while (!msg) msg = accepted.getMessage();
    EXPECT_EQ(static_cast<unsigned short>(msg->lcedGetHeader()), LCED_DETECT_CSP);
    close(client);
    close(listener);
}

TEST_F(LcedTest, AcceptFailureIsTraced) {
    LcedInterface accepted;
    // Descriptor 1000 is not open, so accept() fails with error 9, EBADF.
    EXPECT_THROW(accepted.acceptFd(1000), IoException);
    EXPECT_NE(trace().find("QKRVLIND: acceptFd() IoException accept() error = 9"),
              std::string::npos);
}

}  // namespace
