// The peer socket framing: header, payload and, when the header asks for it, the 24-byte
// trailer read across as many reads as the peer needs; gathered writes resumed at the first
// unwritten byte; the outbound connect and the accept.

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "core/KvException.h"
#include "core/TracedRoot.h"
#include "global/GlobalCorrelator.h"
#include "global/PeerInterface.h"
#include "global/PeerLinkFixture.h"
#include "support/Wire.h"

namespace {

// The kernel decides how much of a gathered write a socket takes. To cut a write at a chosen
// byte this test binary stands in for writev: while armed it records the pieces each call is
// offered and lets through only what the next scripted take allows (a negative take fails
// the call with that errno); unarmed, or once the script is used up, calls pass straight on.
struct WritevScript {
    bool armed = false;
    std::deque<int> takes;
    std::vector<std::vector<size_t>> offered;  // the non-empty piece lengths of each call
};
// One global object, because writev() has a fixed signature and no other way to be handed its
// script. The destructor of PeerInterfaceTest puts it back to empty and unarmed.
WritevScript writev_script;

}  // namespace

// Defined between the two unnamed namespaces, since inside one it would have internal linkage and
// the calls of the code under test would go to the C library instead. Each call is recorded first,
// then failed, cut short or passed on.
extern "C" ssize_t writev(int fd, const iovec* pieces, int count) {
    using RealWritev = ssize_t (*)(int, const iovec*, int);
    // RTLD_NEXT finds the next definition after this one in the search order. Calling writev by
    // name here would only call this function again. The static keeps the lookup to one.
    static const auto real_writev = reinterpret_cast<RealWritev>(dlsym(RTLD_NEXT, "writev"));
    if (!writev_script.armed) return real_writev(fd, pieces, count);
    std::vector<size_t> lengths;
    for (int i = 0; i < count; ++i) {
        // Empty pieces are dropped, so the expected lists name only pieces that carry bytes.
        if (pieces[i].iov_len > 0) lengths.push_back(pieces[i].iov_len);
    }
    // Recorded before the script is consulted, so calls made after the last take still count:
    // three takes in ThreeCuts go with four offered lists.
    writev_script.offered.push_back(lengths);
    if (writev_script.takes.empty()) return real_writev(fd, pieces, count);
    const int take = writev_script.takes.front();
    writev_script.takes.pop_front();
    // The take is used up and nothing is written, just as when the kernel refuses a call.
    if (take < 0) {
        errno = -take;
        return -1;
    }
    // Builds the prefix of the pieces that adds up to the take. With 32 against 30, 4 and 24 it
    // allows 30, then 2, and stops with nothing left.
    std::vector<iovec> allowed;
    size_t left = static_cast<size_t>(take);
    for (int i = 0; i < count && left > 0; ++i) {
        const size_t length = std::min(left, pieces[i].iov_len);
        allowed.push_back({pieces[i].iov_base, length});
        left -= length;
    }
    // The shortened list really goes to the socket, so the peer end receives exactly the bytes
    // that the return value reports.
    return real_writev(fd, allowed.data(), static_cast<int>(allowed.size()));
}

namespace {

// A pass-through request for vport 0x01020304 with correlator 00..0F, announcing `length`
// payload bytes and, when `internal_use` is 1, a trailer.
Bytes header(unsigned short length, uint8_t internal_use) {
    // Thirty bytes: the length sits at 6 and 7, the vport at 8 to 11 with its low byte first, the
    // trailer flag at 13 and the correlator from 14 on.
    Bytes bytes = hexBytes(
        "AB AB AB AB 40 57 00 00 04 03 02 01 00 00 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E "
        "0F");
    // The low byte goes first: 2000 is 0x07D0 and becomes D0 07.
    bytes[6] = static_cast<uint8_t>(length & 0xFF);
    bytes[7] = static_cast<uint8_t>(length >> 8);
    bytes[13] = internal_use;
    return bytes;
}

// The trailer of a request of client 0x11 with sequence number 16.
const Bytes TRAILER =
    hexBytes("11 00 00 00 10 00 00 00 11 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");

// The parts are laid end to end in the order given, so callers list them in wire order.
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes headerOf(const Message& msg) {
    return Bytes(msg.header, msg.header + KV_HEADER_SIZE);
}
// Bounded by payload_len, unlike the header, which is copied at its fixed size; bytes past the
// announced payload are not compared.
Bytes payloadOf(const Message& msg) {
    return Bytes(msg.payload, msg.payload + msg.payload_len);
}
// The whole trailer region, past trailer_len.
Bytes trailerRegionOf(const Message& msg) {
    return Bytes(msg.trailer, msg.trailer + BaseMessage::TRAILER_CAPACITY);
}

// A message as the peer link sends it: 30 + 4 + 24 bytes.
Message outgoing() {
    // Bytes and lengths are set separately. sendMessage() goes by the lengths, so a test can
    // change one of them and leave the regions as they are.
    Message msg;
    const Bytes head = header(4, GLOBAL_TRAILER), payload = hexBytes("DE AD BE EF");
    std::memcpy(msg.header, head.data(), head.size());
    std::memcpy(msg.payload, payload.data(), payload.size());
    std::memcpy(msg.trailer, TRAILER.data(), TRAILER.size());
    msg.header_len = KV_HEADER_SIZE;
    msg.payload_len = 4;
    msg.trailer_len = GLOBAL_TRAILER_SIZE;
    return msg;
}
// Must stay below TRAILER: objects at namespace scope in one file are initialized in the order
// they are defined, and this one copies TRAILER's bytes.
const Bytes OUTGOING_WIRE = join({header(4, GLOBAL_TRAILER), hexBytes("DE AD BE EF"), TRAILER});

// The interface owns one end of a socketpair; the test plays the peer daemon on the other.
class PeerInterfaceTest : public ::testing::Test {
  protected:
    // Writing to a socket whose peer has closed raises SIGPIPE, which by default ends the process.
    // Ignored, it lets the write fail with EPIPE, which WriteToAClosedConnectionFails relies on.
    // The setting holds for the whole process.
    PeerInterfaceTest() { std::signal(SIGPIPE, SIG_IGN); }
    // A test that leaves early through an exception may still have the script armed; without this
    // reset the next test's writes would be cut too.
    ~PeerInterfaceTest() override { writev_script = {}; }

    void peerWrites(const Bytes& bytes) { writeBytes(wire.far(), bytes); }
    bool traceHas(const std::string& text) const {
        return traced.traceText().find(text) != std::string::npos;
    }

    TracedRoot traced;
    SocketPair wire;
    // Declared after wire, because its initializer takes the near end out of the pair. Members are
    // destroyed in reverse, so the interface goes first, while the trace root still exists.
    PeerInterface interface { wire.releaseNear() };
};

// ---- Receiving ----

TEST_F(PeerInterfaceTest, EmptyPayloadWithTrailerIsCompleteAfterHeaderAndTrailer) {
    // 54 bytes, of which the first write sends 53. With no payload the trailer has to follow the
    // header directly, and a null result means the message is not complete yet.
    const Bytes wire_bytes = join({header(0, GLOBAL_TRAILER), TRAILER});
    peerWrites(Bytes(wire_bytes.begin(), wire_bytes.end() - 1));
    EXPECT_EQ(interface.getMessage(), nullptr);

    peerWrites({wire_bytes.back()});
    MessagePtr msg = interface.getMessage();
    ASSERT_TRUE(msg);
    EXPECT_EQ(toHex(headerOf(*msg)), toHex(header(0, GLOBAL_TRAILER)));
    EXPECT_EQ(msg->header_len, KV_HEADER_SIZE);
    EXPECT_EQ(msg->payload_len, 0);
    EXPECT_EQ(msg->trailer_len, GLOBAL_TRAILER_SIZE);
    EXPECT_EQ(toHex(msg->trailer, GLOBAL_TRAILER_SIZE), toHex(TRAILER));
    EXPECT_EQ(interface.getMessage(), nullptr);
}

TEST_F(PeerInterfaceTest, UnflaggedMessageEndsWithItsPayloadAndLeavesTheTrailerRegionZero) {
    peerWrites(join({header(4, 0), hexBytes("DE AD BE EF")}));
    MessagePtr msg = interface.getMessage();
    ASSERT_TRUE(msg);
    EXPECT_EQ(toHex(payloadOf(*msg)), "DE AD BE EF");
    EXPECT_EQ(msg->trailer_len, 0);
    EXPECT_EQ(trailerRegionOf(*msg), Bytes(BaseMessage::TRAILER_CAPACITY, 0x00));
    EXPECT_FALSE(traceHas("processTrailer()"));
}

TEST_F(PeerInterfaceTest, TwoMessagesInOneSegmentComeOutOneCallEach) {
    // 34 bytes and then 56, all waiting before the first call. The first call has to stop at its
    // own end and leave the rest for the second.
    peerWrites(join({header(4, 0), hexBytes("DE AD BE EF"), header(2, GLOBAL_TRAILER),
                     hexBytes("CA FE"), TRAILER}));
    MessagePtr first = interface.getMessage();
    MessagePtr second = interface.getMessage();
    EXPECT_EQ(toHex(payloadOf(*first)), "DE AD BE EF");
    EXPECT_EQ(first->trailer_len, 0);  // the next header was not taken for a trailer
    EXPECT_EQ(toHex(headerOf(*second)), toHex(header(2, GLOBAL_TRAILER)));
    EXPECT_EQ(toHex(payloadOf(*second)), "CA FE");
    EXPECT_EQ(toHex(second->trailer, second->trailer_len), toHex(TRAILER));
    EXPECT_EQ(interface.getMessage(), nullptr);
}

TEST_F(PeerInterfaceTest, OneBytePerReadGivesTheSameMessageAsOneSegment) {
    const Bytes wire_bytes = join({header(5, GLOBAL_TRAILER), hexBytes("01 02 03 04 05"), TRAILER});
    // The wire form is 30 + 5 + 24 = 59 bytes. The loop sends 58 of them and expects null after
    // each, so only the last byte may release the message.
    for (size_t i = 0; i + 1 < wire_bytes.size(); ++i) {
        peerWrites({wire_bytes[i]});
        EXPECT_EQ(interface.getMessage(), nullptr) << "after byte " << i;
    }
    peerWrites({wire_bytes.back()});
    MessagePtr trickled = interface.getMessage();
    EXPECT_EQ(interface.getMessage(), nullptr);  // the socket is read once per round

    // Sent through the same interface, which also shows that a finished message leaves no state
    // behind to disturb the next.
    peerWrites(wire_bytes);
    MessagePtr whole = interface.getMessage();
    for (const Message* msg : {trickled.get(), whole.get()}) {
        EXPECT_EQ(toHex(headerOf(*msg)), toHex(header(5, GLOBAL_TRAILER)));
        EXPECT_EQ(toHex(payloadOf(*msg)), "01 02 03 04 05");
        EXPECT_EQ(toHex(msg->trailer, msg->trailer_len), toHex(TRAILER));
    }
    for (const char* region : {"Header", "Payload", "Trailer"}) {
        EXPECT_TRUE(traceHas(std::string("QKRVPIND: process") + region + "() got 1 bytes"))
            << region;
    }
    // Comes from the second delivery, where the trailer arrives in one read; the first never had
    // more than one new byte to take.
    EXPECT_TRUE(traceHas("QKRVPIND: processTrailer() got 24 bytes"));
}

TEST_F(PeerInterfaceTest, PeerClosingInsideTheTrailerFailsAndCloseReleasesTheHalfMessage) {
    // The header and 10 of the 24 trailer bytes. The null result below shows that this part was
    // read and is being held before the peer closes.
    peerWrites(join({header(0, GLOBAL_TRAILER), Bytes(TRAILER.begin(), TRAILER.begin() + 10)}));
    EXPECT_EQ(interface.getMessage(), nullptr);
    wire.closeFar();
    // Null means "not yet", while an exception means the connection can deliver no more. A close
    // in the middle of a message must give the second.
    EXPECT_THROW(interface.getMessage(), IoException);
    EXPECT_TRUE(traceHas("QKRVPIND: PeerInterface IoException the socket has closed."));

    interface.closeFd();  // the half message goes here (checked under AddressSanitizer)
    EXPECT_EQ(interface.getFd(), -1);
    // The descriptor is already -1, and closing again has to be harmless to the caller.
    EXPECT_NO_THROW(interface.closeFd());
    EXPECT_TRUE(traceHas("QKRVPINT: -> PeerInterface::closeFd()"));
}

// One row: the length put into the header, and whether a message announcing it comes through.
struct AnnouncedLength {
    const char* name;
    unsigned short length;
    bool accepted;
};

class PeerInterfaceLengthTest : public PeerInterfaceTest,
                                public ::testing::WithParamInterface<AnnouncedLength> {};

TEST_P(PeerInterfaceLengthTest, HeaderAnnouncingMoreThanAPayloadHoldsClosesTheConnection) {
    const AnnouncedLength& c = GetParam();
    peerWrites(header(c.length, 0));
    // The same 2000 bytes follow every header. An accepted length is therefore complete at once,
    // while for 2001 the data is one byte short, and the test still wants an exception rather than
    // null: the header alone decides.
    peerWrites(Bytes(BaseMessage::PAYLOAD_CAPACITY, 0x5A));
    if (c.accepted) {
        MessagePtr msg = interface.getMessage();
        EXPECT_EQ(msg->payload_len, c.length);
        return;
    }
    EXPECT_THROW(interface.getMessage(), IoException);
    EXPECT_THROW(interface.getMessage(), IoException);  // and stays refused
    EXPECT_TRUE(traceHas("QKRVPINF: PeerInterface header announces " + std::to_string(c.length) +
                         " payload bytes"))
        << traced.traceText();
}

// The limit from both sides, then the largest value the two length bytes can hold.
const AnnouncedLength ANNOUNCED_LENGTHS[] = {
    {"WholePayloadRegion", 2000, true},
    {"OneBytePastTheRegion", 2001, false},
    {"LargestLength", 0xFFFF, false},
};

// The row name becomes part of the test name, so it must be unique in the table and must not
// contain spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(Table, PeerInterfaceLengthTest, ::testing::ValuesIn(ANNOUNCED_LENGTHS),
                         [](const ::testing::TestParamInfo<AnnouncedLength>& info) {
                             return std::string(info.param.name);
                         });

// ---- Sending ----

TEST_F(PeerInterfaceTest, SendsHeaderPayloadAndTrailerAsTheirLengthsSay) {
    Message msg = outgoing();
    interface.sendMessage(msg);
    EXPECT_EQ(toHex(readAvailable(wire.far())), toHex(OUTGOING_WIRE));
    // 30 + 4 + 24 = 58.
    EXPECT_TRUE(traceHas("QKRVPIND: PeerInterface::sendMessage() sent 58 bytes"));
    EXPECT_TRUE(traceHas("QKRVPINL: PEER_OUT "));

    // The header still carries the trailer flag, but only 30 + 4 = 34 bytes go out: when sending,
    // the lengths decide and not the header.
    msg.trailer_len = 0;
    interface.sendMessage(msg);
    EXPECT_EQ(readAvailable(wire.far()).size(), 34u);
}

TEST_F(PeerInterfaceTest, LengthsBeyondTheirRegionsAreRefusedWithNothingWritten) {
    Message msg = outgoing();
    msg.trailer_len = BaseMessage::TRAILER_CAPACITY + 1;
    EXPECT_THROW(interface.sendMessage(msg), IoException);
    // Put back to a valid value, so that the next refusal can only come from the payload length.
    msg.trailer_len = GLOBAL_TRAILER_SIZE;
    msg.payload_len = -1;
    EXPECT_THROW(interface.sendMessage(msg), IoException);
    // Not even the header may have gone out, since the peer would then take the start of the next
    // message for the missing payload.
    EXPECT_TRUE(readAvailable(wire.far()).empty());
}

// The takes drive writev_script; the other two lists are what the run must produce. There is one
// more offered list than takes, because the call after the script ends passes straight on and
// writes the rest.
struct PartialWrite {
    const char* name;
    std::vector<int> takes;                    // what each writev takes
    std::vector<std::vector<size_t>> offered;  // the pieces each writev is offered
    std::vector<std::string> partial_traces;
};

class PeerInterfacePartialWriteTest : public PeerInterfaceTest,
                                      public ::testing::WithParamInterface<PartialWrite> {};

TEST_P(PeerInterfacePartialWriteTest, ResumesAtTheFirstUnwrittenByte) {
    const PartialWrite& c = GetParam();
    writev_script.takes.assign(c.takes.begin(), c.takes.end());
    writev_script.armed = true;
    interface.sendMessage(outgoing());
    // What the socket did not take waits in the connection until it is written out.
    while (interface.queuedBytes() > 0) interface.flushOutput();
    // Disarmed before the results are examined, so that no later call adds to the recorded list.
    writev_script.armed = false;

    EXPECT_EQ(writev_script.offered, c.offered);
    EXPECT_EQ(toHex(readAvailable(wire.far())), toHex(OUTGOING_WIRE));
    std::vector<std::string> partial_traces;
    for (const std::string& line : traced.messagesStartingWith("QKRVPIND: sendMessage() partial"))
        partial_traces.push_back(line.substr(line.find("bytes_sent")));
    // The counts are totals for the message, not per call: in ThreeCuts the takes 10, 22 and 20
    // give 10, 32 and 52 sent, leaving 48, 26 and 6. A write that takes nothing, or one that
    // finishes the message, leaves no such line; so the row with EAGAIN and EINTR expects only
    // one.
    EXPECT_EQ(partial_traces, c.partial_traces);
}

// The rest of a message is queued as one piece.
const PartialWrite PARTIAL_WRITES[] = {
    {"CutInsideTheHeader", {10}, {{30, 4, 24}, {48}}, {"bytes_sent = 10, bytes_remaining = 48"}},
    {"CutAfterTheHeader", {30}, {{30, 4, 24}, {28}}, {"bytes_sent = 30, bytes_remaining = 28"}},
    {"CutInsideThePayload", {32}, {{30, 4, 24}, {26}}, {"bytes_sent = 32, bytes_remaining = 26"}},
    {"CutBeforeTheTrailer", {34}, {{30, 4, 24}, {24}}, {"bytes_sent = 34, bytes_remaining = 24"}},
    {"CutInsideTheTrailer", {40}, {{30, 4, 24}, {18}}, {"bytes_sent = 40, bytes_remaining = 18"}},
    {"ThreeCuts",
     {10, 22, 20},
     {{30, 4, 24}, {48}, {26}, {6}},
     {"bytes_sent = 10, bytes_remaining = 48", "bytes_sent = 32, bytes_remaining = 26",
      "bytes_sent = 52, bytes_remaining = 6"}},
    {"BusySocketQueuesTheWholeMessageAndAnInterruptedWriteIsRepeated",
     {-EAGAIN, 10, -EINTR},
     {{30, 4, 24}, {58}, {48}, {48}},
     {"bytes_sent = 10, bytes_remaining = 48"}},
};

INSTANTIATE_TEST_SUITE_P(Table, PeerInterfacePartialWriteTest, ::testing::ValuesIn(PARTIAL_WRITES),
                         [](const ::testing::TestParamInfo<PartialWrite>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(PeerInterfaceTest, PeerThatStopsReadingIsFailedAtTheQueueLimitWithoutWaiting) {
    // With the socket full, no message can be written and each one has to go to the queue.
    fillUntilFull(interface.getFd());
    // Seventy messages of 58 bytes fill one block (and 128 places for their records); the
    // seventy-first needs a second block.
    interface.setOutputLimit(ChainedBytes::BLOCK_BYTES + ChainedBytes::BLOCK_OVERHEAD +
                             128 * SocketConnection::MESSAGE_RECORD_BYTES);

    const auto start = std::chrono::steady_clock::now();
    size_t accepted = 0;
    EXPECT_THROW(
        while (true) {
            interface.sendMessage(outgoing());
            // Reached only when sendMessage() returns, so the refused message is not counted. The
            // exception is the only way out of the loop.
            ++accepted;
        },
        IoException);
    // A generous bound that still tells an immediate refusal from waiting for the peer to read.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_EQ(accepted, 70u);
    // 70 × 58 = 4060. The refused message, which would have made it 4118, must leave no part of
    // itself in the queue.
    EXPECT_EQ(interface.queuedBytes(), accepted * 58u);
    EXPECT_TRUE(
        traceHas("QKRVPIND: sendMessage() IoException output queue full, bytes_queued = 4060, "
                 "bytes_refused = 58"));
    EXPECT_TRUE(traceHas("QKRVPINT: <~ PeerInterface::sendMessage()"));
}

TEST_F(PeerInterfaceTest, WriteToAClosedConnectionFails) {
    wire.closeFar();
    EXPECT_THROW(interface.sendMessage(outgoing()), IoException);
    // The error number is taken from the platform's header, because the trace prints it as a
    // decimal.
    EXPECT_TRUE(traceHas("QKRVPIND: sendMessage() IoException writev error, errno = " +
                         std::to_string(EPIPE)));
}

// ---- Connecting and accepting ----

class PeerInterfaceSocketTest : public ::testing::Test {
  protected:
    // Repeated here because this fixture does not derive from PeerInterfaceTest, whose interface
    // already owns a socket when the test starts.
    bool traceHas(const std::string& text) const {
        return traced.traceText().find(text) != std::string::npos;
    }

    TracedRoot traced;
    LoopbackListener listener;
};

TEST_F(PeerInterfaceSocketTest, ConnectStartsANonBlockingConnectionToTheAddress) {
    PeerInterface outbound;
    EXPECT_EQ(outbound.getFd(), -1);
    const int fd = outbound.connectFd(LoopbackListener::LOOPBACK_IP, listener.port());
    EXPECT_EQ(outbound.getFd(), fd);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(outbound.getIpAddress(), 0x7F000001u);
    // A non-blocking connect may finish at once or still be under way when it returns, even on
    // loopback, so either state is right.
    EXPECT_TRUE(outbound.getConnectState() == PeerInterface::COMPLETE ||
                outbound.getConnectState() == PeerInterface::CONNECTING);
    EXPECT_TRUE(traceHas("QKRVPINT: -> PeerInterface::connectFd()"));

    ScopedFd peer(listener.acceptOne());
    ASSERT_GE(peer.get(), 0);
    writeBytes(peer.get(), OUTGOING_WIRE);
    // getMessage() does not wait, so without this it could run before the bytes arrive and return
    // null.
    ASSERT_TRUE(waitReadable(fd));
    MessagePtr msg = outbound.getMessage();
    EXPECT_EQ(toHex(payloadOf(*msg)), "DE AD BE EF");

    outbound.closeFd();
    EXPECT_EQ(outbound.getFd(), -1);
    uint8_t byte;
    // Zero is end of stream, which shows that closeFd() closed the socket itself and did not just
    // forget its number.
    EXPECT_EQ(read(peer.get(), &byte, 1), 0);
}

TEST_F(PeerInterfaceSocketTest, AcceptTakesTheCallersAddressAndMakesTheSocketNonBlocking) {
    // Connects before acceptFd() is called, so that a connection is already waiting to be
    // accepted.
    ScopedFd caller(listener.connectCaller());
    {
        // Lives only to the end of this block. Nothing calls closeFd(), so the end of stream read
        // below has to come from its destructor.
        PeerInterface inbound;
        const int fd = inbound.acceptFd(listener.fd());
        EXPECT_EQ(inbound.getFd(), fd);
        EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
        EXPECT_EQ(inbound.getIpAddress(), 0x7F000001u);
        // The caller has sent nothing. On a blocking socket this read would hang instead of
        // returning null.
        EXPECT_EQ(inbound.getMessage(), nullptr);
        inbound.sendMessage(outgoing());
        EXPECT_TRUE(traceHas("QKRVPIND: -> PeerInterface::acceptFd()"));
    }
    // Data sent before the close can still be read; end of stream follows only after it.
    ASSERT_TRUE(waitReadable(caller.get()));
    EXPECT_EQ(toHex(readAvailable(caller.get())), toHex(OUTGOING_WIRE));
    uint8_t byte;
    EXPECT_EQ(read(caller.get(), &byte, 1), 0);  // the interface closed its end

    PeerInterface refused;
    // -1 is never an open descriptor, so accept() fails with EBADF whatever else the process has
    // open.
    EXPECT_THROW(refused.acceptFd(-1), IoException);
    EXPECT_TRUE(
        traceHas("QKRVPIND: acceptFd() IoException accept() error = " + std::to_string(EBADF)));
}

}  // namespace
