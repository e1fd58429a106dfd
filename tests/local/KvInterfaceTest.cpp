/*
 * Plays a console at the far end of a real socket and checks how KvInterface turns the byte stream
 * into messages and messages back into bytes. The helpers build the wire bytes, the fixture
 * connects the two ends, and tests compare what arrives with what was written. Both ends are
 * non-blocking, so one thread can drive them: an incomplete message gives null and an empty socket
 * ends a read. The trace log is shared by the whole process, so it is reset around each test and
 * flushed before its file is read.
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
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/KvException.h"
#include "core/TraceLog.h"
#include "local/KvInterface.h"
#include "support/TempRoot.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Reads pairs separated by blanks, so "04 03" gives {4, 3}, and stops at the first piece that is
// not hexadecimal.
Bytes hex(const std::string& text) {
    Bytes bytes;
    std::istringstream in(text);
    // Must not be an unsigned char: the stream would then read one character instead of a number.
    unsigned int byte;
    while (in >> std::hex >> byte) bytes.push_back(static_cast<unsigned char>(byte));
    return bytes;
}

// A console header: pass-through request for vport 0x01020304 with correlator 00..0F.
Bytes header(unsigned short length, uint32_t bop = KV_BOP) {
    // Starts as zeros and is filled by offset: marker at 0 to 3, opcodes at 4 and 5, payload
    // length at 6 and 7, the rest from 8. Marker and length are copied in host byte order.
    Bytes bytes(KV_HEADER_SIZE);
    std::memcpy(bytes.data(), &bop, 4);
    bytes[4] = KV_CSP_PASS_THROUGH;
    bytes[5] = CSP_REQUEST;
    std::memcpy(bytes.data() + 6, &length, 2);
    // Exactly 22 bytes, because 8 + 22 = 30 fills the header and one more would be copied past its
    // end. The vport stands lowest byte first: 0x01020304 becomes 04 03 02 01.
    const Bytes rest = hex("04 03 02 01 00 00 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F");
    std::copy(rest.begin(), rest.end(), bytes.begin() + 8);
    return bytes;
}

// Steps by 7 modulo 256, so patterned(3, 0x10) is 10 17 1E. Neighbouring bytes differ, and a lost
// or shifted byte is noticed where a constant fill would hide it.
Bytes patterned(int n, unsigned char seed) {
    Bytes bytes(n);
    for (int i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(seed + i * 7);
    return bytes;
}

// The result is built apart from the parts, which are copies, so a caller may assign it to a
// variable that is also one of the parts.
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The interface owns one end of a socketpair; the test plays the console on the other.
class KvInterfaceTest : public testing::Test {
  protected:
    void SetUp() override {
        // By default, writing to a closed socket ends the process with this signal. Ignored, the
        // write fails with EPIPE, which the closed-connection test expects.
        std::signal(SIGPIPE, SIG_IGN);
        root.activate();
        TraceLog::resetForTest();
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        // Without this, getMessage() would wait for bytes that a test has not yet written instead
        // of returning null.
        ASSERT_EQ(fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
        // Lets consoleReadsAll() stop when nothing is left, rather than wait for more.
        ASSERT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
        console = ends[1];
        interface = std::make_unique<KvInterface>(ends[0]);
    }

    void TearDown() override {
        interface.reset();
        if (console >= 0) close(console);
        TraceLog::resetForTest();
    }

    void consoleWrites(const Bytes& bytes) {
        // A short write counts as a failure. The ASSERT leaves just this helper, so the calling
        // test still runs on.
        ASSERT_EQ(write(console, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    Bytes consoleReadsAll() {
        Bytes got;
        unsigned char chunk[4096];
        ssize_t n;
        // Ends at 0 when the other side has closed, or at -1 when nothing is waiting. It returns
        // what has arrived so far, which may be nothing.
        while ((n = read(console, chunk, sizeof(chunk))) > 0)
            got.insert(got.end(), chunk, chunk + n);
        return got;
    }

    void closeConsole() {
        close(console);
        // Tells TearDown() that the descriptor is gone. A second close could hit a descriptor that
        // has since been given the same number.
        console = -1;
    }

    std::string trace() const {
        TraceLog::flush();
        return root.read(TraceLog::TRACE_FILE_PATH);
    }

    // A local stream socket hands a message this small to the peer whole or not at all, so a
    // write that goes out in pieces needs a TCP pair over the loopback, with buffers made
    // small before the connection sets its window.
    void useSmallTcpPair() {
        const int small = 1;  // the kernel rounds this up to its minimum
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(listener, 0);
        // Set on the listener because an accepted socket takes over its buffer size.
        ASSERT_EQ(setsockopt(listener, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t address_len = sizeof(address);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        // The address was bound with port 0, so the kernel chose the port, and this reads it back
        // for the connect below.
        ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &address_len), 0);
        close(console);
        console = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(setsockopt(console, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
        // Returns before anything has been accepted, since the listen queue completes the
        // connection. That is why one thread can do both sides.
        ASSERT_EQ(connect(console, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        // Replacing the interface also destroys the one that owned the end of the socketpair.
        interface = std::make_unique<KvInterface>();
        interface->acceptFd(listener);
        close(listener);
        // Done after connecting, because a non-blocking connect may return before the connection
        // stands.
        ASSERT_EQ(fcntl(console, F_SETFL, O_NONBLOCK), 0);
    }

    // Shrinks both socket buffers so that the sender runs out of room quickly.
    void shrinkBuffers() {
        const int small = 1;  // the kernel rounds this up to its minimum
        ASSERT_EQ(setsockopt(interface->getFd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
        ASSERT_EQ(setsockopt(console, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
    }

    TempRoot root;
    std::unique_ptr<KvInterface> interface;
    int console = -1;
};

Bytes headerOf(const Message& msg) {
    return Bytes(msg.header, msg.header + KV_HEADER_SIZE);
}
// Relies on payload_len, so a wrong length shows up as a difference in size as well as in content.
Bytes payloadOf(const Message& msg) {
    return Bytes(msg.payload, msg.payload + msg.payload_len);
}

// ---- Receiving ----

TEST_F(KvInterfaceTest, EmptyPayloadCompletesWithTheThirtiethHeaderByte) {
    consoleWrites(header(0));
    MessagePtr msg = interface->getMessage();
    ASSERT_TRUE(msg);
    EXPECT_EQ(headerOf(*msg), header(0));
    EXPECT_EQ(msg->header_len, 30);
    EXPECT_EQ(msg->payload_len, 0);
    EXPECT_EQ(msg->trailer_len, 0);
    EXPECT_EQ(msg->message_type, 0);
    EXPECT_EQ(msg->source_client, 0u);
    EXPECT_EQ(msg->target_client, 0u);
    // Nothing of the finished message is left over to start another.
    EXPECT_EQ(interface->getMessage(), nullptr);
}

TEST_F(KvInterfaceTest, OneBytePerReadCompletesOnTheLastByte) {
    const Bytes payload = patterned(5, 0x40);
    const Bytes wire = join({header(5), payload});
    // The 30 header bytes and 5 payload bytes make 35. The first 34 must each leave the message
    // unfinished, and the last is written after the loop.
    for (size_t i = 0; i + 1 < wire.size(); ++i) {
        consoleWrites({wire[i]});
        EXPECT_EQ(interface->getMessage(), nullptr) << "after byte " << i;
    }
    consoleWrites({wire.back()});
    MessagePtr msg = interface->getMessage();
    EXPECT_EQ(headerOf(*msg), header(5));
    EXPECT_EQ(payloadOf(*msg), payload);
    EXPECT_NE(trace().find("QKRVKIND: processHeader() got 1 bytes"), std::string::npos);
    EXPECT_NE(trace().find("QKRVKIND: processPayload() got 1 bytes"), std::string::npos);
}

TEST_F(KvInterfaceTest, TwoMessagesInOneSegmentComeOutOneByOne) {
    const Bytes first = patterned(3, 0x10), second = patterned(7, 0x90);
    // 33 and 37 bytes go out in a single write. One call returns one message and the remaining
    // bytes are kept, so a caller has to go on until it gets null: bytes already read no longer
    // make the socket readable.
    consoleWrites(join({header(3), first, header(7), second}));
    MessagePtr one = interface->getMessage();
    MessagePtr two = interface->getMessage();
    EXPECT_EQ(payloadOf(*one), first);
    EXPECT_EQ(payloadOf(*two), second);
    EXPECT_EQ(headerOf(*two), header(7));
    EXPECT_EQ(interface->getMessage(), nullptr);
    // Both came in one read, and are traced as if each part had been read on its own.
    const std::string text = trace();
    EXPECT_NE(text.find("QKRVKIND: processPayload() got 3 bytes"), std::string::npos);
    EXPECT_NE(text.find("QKRVKIND: processPayload() got 7 bytes"), std::string::npos);
}

TEST_F(KvInterfaceTest, CloseInTheMiddleOfThePayloadFailsAndCloseDropsTheHalfMessage) {
    // Ten payload bytes are announced and four arrive, so the connection holds a half message when
    // the console goes away.
    consoleWrites(join({header(10), patterned(4, 0)}));
    EXPECT_EQ(interface->getMessage(), nullptr);
    closeConsole();
    EXPECT_THROW(interface->getMessage(), IoException);
    EXPECT_NE(trace().find("QKRVKIND: KvInterface IoException the socket has closed."),
              std::string::npos);
    interface->closeFd();  // the half message is released here (checked under ASan)
    EXPECT_EQ(interface->getFd(), -1);
    // A second close must find the descriptor at -1 and do nothing.
    EXPECT_NO_THROW(interface->closeFd());
}

struct AnnouncedLength {
    const char* name;
    unsigned short length;
    bool accepted;
};

class KvInterfaceLengthTest : public KvInterfaceTest,
                              public testing::WithParamInterface<AnnouncedLength> {};

TEST_P(KvInterfaceLengthTest, PayloadLongerThanTheRegionClosesTheConnection) {
    const AnnouncedLength& c = GetParam();
    consoleWrites(header(c.length));
    // The same 2000 bytes follow each header. With 2001 announced, the payload is still one byte
    // short, so the exception comes from the length in the header and not from reading too much.
    consoleWrites(patterned(BaseMessage::PAYLOAD_CAPACITY, 0));
    if (c.accepted) {
        MessagePtr msg = interface->getMessage();
        EXPECT_EQ(msg->payload_len, c.length);
        return;
    }
    EXPECT_THROW(interface->getMessage(), IoException);
    EXPECT_THROW(interface->getMessage(), IoException);  // and stays refused
    const std::string text = trace();
    EXPECT_NE(text.find("QKRVKINF: KvInterface header announces " + std::to_string(c.length)),
              std::string::npos)
        << text;
}

// The cases lie on both sides of the 2000-byte region. The length field has two bytes, so 0xFFFF
// is the greatest value a header can announce.
const AnnouncedLength ANNOUNCED_LENGTHS[] = {
    {"WholeRegion", 2000, true},
    {"OneBytePastTheRegion", 2001, false},
    {"LargestLength", 0xFFFF, false},
};

// The names become part of the test names, so they must be unique and contain no blanks or
// punctuation.
INSTANTIATE_TEST_SUITE_P(Table, KvInterfaceLengthTest, testing::ValuesIn(ANNOUNCED_LENGTHS),
                         [](const testing::TestParamInfo<AnnouncedLength>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(KvInterfaceTest, HeaderWithoutTheBeginMarkerFailsOnceTheHeaderIsComplete) {
    const Bytes bad = header(0, 0xABABAB00);
    // The wrong marker is already there in the first four bytes, yet 29 bytes give null. It is
    // judged with the 30th byte, when the header is whole.
    consoleWrites(Bytes(bad.begin(), bad.end() - 1));
    EXPECT_EQ(interface->getMessage(), nullptr);
    consoleWrites({bad.back()});
    EXPECT_THROW(interface->getMessage(), IoException);
    EXPECT_NE(trace().find("QKRVKINF: KvInterface header begins with ABABAB00"), std::string::npos);
}

// ---- Sending ----

TEST_F(KvInterfaceTest, SendsHeaderPayloadAndTrailerAsTheirLengthsSay) {
    Message msg;
    const Bytes head = header(4), payload = patterned(4, 0x20), tail = patterned(24, 0xC0);
    std::memcpy(msg.header, head.data(), head.size());
    std::memcpy(msg.payload, payload.data(), payload.size());
    std::memcpy(msg.trailer, tail.data(), tail.size());
    msg.header_len = 30;
    msg.payload_len = 4;
    msg.trailer_len = 24;
    interface->sendMessage(msg);
    // The three parts go out in order without gaps, 30 + 4 + 24 = 58 bytes, which is also the
    // number in the trace.
    EXPECT_EQ(consoleReadsAll(), join({head, payload, tail}));
    EXPECT_NE(trace().find("QKRVKIND: KvInterface::sendMessage() sent 58 bytes"),
              std::string::npos);

    msg.header_len = 0;  // a request the console client has taken apart: no header
    msg.trailer_len = 0;
    interface->sendMessage(msg);
    EXPECT_EQ(consoleReadsAll(), payload);
}

TEST_F(KvInterfaceTest, LengthsBeyondTheirRegionsAreRefusedWithNothingWritten) {
    Message msg;
    msg.header_len = 30;
    // The header is valid in both attempts and still must not be written: the lengths are checked
    // before the first byte leaves. A header sent without its payload would make the console
    // misread all that follows.
    msg.payload_len = BaseMessage::PAYLOAD_CAPACITY + 1;
    EXPECT_THROW(interface->sendMessage(msg), IoException);
    msg.payload_len = 0;
    msg.trailer_len = -1;
    EXPECT_THROW(interface->sendMessage(msg), IoException);
    EXPECT_TRUE(consoleReadsAll().empty());
}

TEST_F(KvInterfaceTest, SlowReaderGetsEveryMessageWholeAcrossPartialWrites) {
    useSmallTcpPair();
    // Sizes chosen so the pieces the kernel takes end inside headers, payloads and trailers.
    std::vector<Message> messages(40);
    Bytes expected;
    for (size_t i = 0; i < messages.size(); ++i) {
        Message& msg = messages[i];
        // Gives 1, 398, 795 and so on, wrapping at 2000: message 5 has 1986 bytes and message 6
        // has 383. None of the 40 is empty, so changing payload[0] after the send always touches a
        // byte that counts.
        const int payload_len = static_cast<int>((i * 397 + 1) % BaseMessage::PAYLOAD_CAPACITY);
        const Bytes head = header(static_cast<unsigned short>(payload_len));
        const Bytes payload = patterned(payload_len, static_cast<unsigned char>(i * 31));
        const Bytes tail = patterned(24, static_cast<unsigned char>(0xA0 + i));
        std::memcpy(msg.header, head.data(), head.size());
        std::memcpy(msg.payload, payload.data(), payload.size());
        std::memcpy(msg.trailer, tail.data(), tail.size());
        msg.header_len = 30;
        msg.payload_len = payload_len;
        // Every other message goes without a trailer, so the sender also has to step from a
        // payload straight to the next header.
        msg.trailer_len = (i % 2 == 0) ? 24 : 0;
        expected =
            join({expected, head, payload, Bytes(tail.begin(), tail.begin() + msg.trailer_len)});
    }

    Bytes received;
    std::thread reader([&] {
        // Small reads with pauses keep the reader behind the sender and the buffers full. An empty
        // socket gives -1, which is passed over. Until the join, this thread alone touches
        // received, and expected is no longer changed.
        unsigned char chunk[97];
        while (received.size() < expected.size()) {
            const ssize_t n = read(console, chunk, sizeof(chunk));
            if (n > 0) received.insert(received.end(), chunk, chunk + n);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // Sending returns at once; the rest goes out whenever the socket is writable again.
    for (Message& msg : messages) {
        interface->sendMessage(msg);
        // The sender's message is free at once: what was queued is the connection's copy.
        msg.payload[0] ^= 0xFF;
    }
    // Proves that the kernel did not take everything at once. Otherwise the loop below would have
    // nothing to do and partial writes would go untested.
    EXPECT_GT(interface->queuedBytes(), 0u);
    while (interface->queuedBytes() > 0) {
        pollfd writable = {interface->getFd(), POLLOUT, 0};
        ASSERT_EQ(poll(&writable, 1, 5000), 1);
        // May again write just a part, so the loop waits and repeats until the queue is empty.
        interface->flushOutput();
    }
    reader.join();

    EXPECT_EQ(received, expected);
    const std::string text = trace();
    EXPECT_NE(text.find("QKRVKIND: sendMessage() partial packet sent, bytes_sent = "),
              std::string::npos);
    // Every message is traced as sent once its last byte has gone.
    size_t sent_lines = 0;
    for (size_t at = text.find("KvInterface::sendMessage() sent "); at != std::string::npos;
         at = text.find("KvInterface::sendMessage() sent ", at + 1)) {
        // Each search starts one past the last find, as it would otherwise find the same line
        // again.
        ++sent_lines;
    }
    EXPECT_EQ(sent_lines, messages.size());
}

TEST_F(KvInterfaceTest, ConsoleThatStopsReadingIsFailedAtTheQueueLimitWithoutWaiting) {
    EXPECT_EQ(SocketConnection::OUTPUT_LIMIT_BYTES, 1024u * 1024u);
    shrinkBuffers();
    // Lowers the limit for this connection from the default 1 MiB to 65,536 bytes. The 1000
    // messages of 2030 bytes come to about 2 MB, well beyond the limit and the shrunken buffers.
    interface->setOutputLimit(64 * 1024);
    Message msg;
    msg.header_len = 30;
    msg.payload_len = BaseMessage::PAYLOAD_CAPACITY;
    const auto start = std::chrono::steady_clock::now();
    int sent = 0;
    try {
        // sent lives outside the try block and counts the messages accepted before the exception.
        // Reaching 1000 would mean that the limit never took effect.
        for (; sent < 1000; ++sent) interface->sendMessage(msg);
    } catch (IoException&) {
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(100));  // nothing waited for the reader
    EXPECT_LT(sent, 1000);
    // The limit bounds the memory held: the blocks the next message would have begun take it
    // past the limit.
    EXPECT_LE(interface->heldOutputBytes(), 64u * 1024u);
    EXPECT_GT(interface->heldOutputBytes() +
                  2 * (ChainedBytes::BLOCK_BYTES + ChainedBytes::BLOCK_OVERHEAD),
              64u * 1024u);
    EXPECT_NE(
        trace().find("QKRVKIND: sendMessage() IoException output queue full, bytes_queued = "),
        std::string::npos);
}

TEST_F(KvInterfaceTest, WriteToAClosedConnectionFails) {
    closeConsole();
    Message msg;
    msg.header_len = 30;
    EXPECT_THROW(interface->sendMessage(msg), IoException);
    EXPECT_NE(trace().find("QKRVKIND: sendMessage() IoException writev error, errno = " +
                           std::to_string(EPIPE)),
              std::string::npos);
    // The line that marks leaving the method is written even when an exception ends it.
    EXPECT_NE(trace().find("QKRVKINT: <~ KvInterface::sendMessage()"), std::string::npos);
}

// ---- Accepting ----

TEST(KvInterfaceAccept, AcceptedConnectionIsNonBlockingAndClosedWithTheInterface) {
    TempRoot root;
    root.activate();
    TraceLog::resetForTest();
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t address_len = sizeof(address);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &address_len), 0);
    const int caller = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(caller, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    {
        // The inner block ends the interface's life while the caller's socket is still open, so
        // the effect of its destructor can be seen from outside.
        KvInterface interface;
        EXPECT_EQ(interface.getFd(), -1);
        const int fd = interface.acceptFd(listener);
        EXPECT_EQ(interface.getFd(), fd);
        // Accepted sockets do not take this flag over from the listener on Linux, so acceptFd()
        // has to set it. Otherwise the getMessage() below would wait for ever.
        EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
        EXPECT_EQ(interface.getAcceptAddress().sa_family, AF_INET);
        EXPECT_EQ(interface.getMessage(), nullptr);
    }
    char byte;
    // 0 means that the other side has closed. The caller's socket is blocking, so this waits for
    // the close instead of returning early.
    EXPECT_EQ(read(caller, &byte, 1), 0);  // the interface closed its end
    close(caller);

    KvInterface refused;
    // -1 is not a descriptor, so accept() fails with EBADF, and that number must appear in the
    // trace.
    EXPECT_THROW(refused.acceptFd(-1), IoException);
    TraceLog::flush();
    EXPECT_NE(
        root.read(TraceLog::TRACE_FILE_PATH)
            .find("QKRVKIND: acceptFd() IoException accept() error = " + std::to_string(EBADF)),
        std::string::npos);
    close(listener);
    TraceLog::resetForTest();
}

}  // namespace
