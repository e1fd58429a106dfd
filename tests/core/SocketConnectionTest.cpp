// The byte stream under every socket framing: one read hands out every whole message it
// brought, a connection that keeps sending is read once per round, and what the socket does
// not take is queued in order, written on when writable, and bounded.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "core/KvException.h"
#include "core/SocketConnection.h"
#include "core/TracedRoot.h"
#include "support/Wire.h"

namespace {

// Reads of the descriptor under test, counted by the stand-in for read below.
int counted_fd = -1;
int reads_counted = 0;

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
    using RealRead = ssize_t (*)(int, void*, size_t);
    static const auto real_read = reinterpret_cast<RealRead>(dlsym(RTLD_NEXT, "read"));
    if (fd == counted_fd) ++reads_counted;
    return real_read(fd, buffer, count);
}

namespace {

// A framing of fixed four-byte records that notes what the connection reports to it.
class RecordFraming : public SocketConnection {
  public:
    explicit RecordFraming(int fd) : SocketConnection(fd) {}
    ~RecordFraming() override { close(fd); }

    // The next whole record, or an empty one when none is complete.
    Bytes getRecord() {
        if (part_remaining == 0) startPart(4);
        readPart(record);
        if (part_remaining > 0) {
            endReadRound();
            return {};
        }
        return Bytes(record, record + 4);
    }
    void send(const Bytes& header, const Bytes& payload) {
        sendRegions({header.data(), static_cast<int>(header.size()), payload.data(),
                     static_cast<int>(payload.size()), nullptr, 0});
    }

    std::vector<std::string> notes;

  protected:
    void traceClosed() override { notes.push_back("closed"); }
    void traceReadError(int error) override { notes.push_back("read error"); }
    void traceWriteError(int error) override { notes.push_back("write error"); }
    void tracePartialWrite(int sent, int remaining) override {
        notes.push_back("partial " + std::to_string(sent) + "/" + std::to_string(remaining));
    }
    void traceOutputLimit(size_t queued, int refused) override {
        notes.push_back("full " + std::to_string(queued) + "+" + std::to_string(refused));
    }
    void traceSent(const Regions& msg) override {
        notes.push_back("sent " + toHex(Bytes(msg.header, msg.header + msg.header_len)) + " | " +
                        toHex(Bytes(msg.payload, msg.payload + msg.payload_len)));
    }

    const char* inputDumpLabel() const override { return "RECORD_IN "; }

  private:
    unsigned char record[4] = {};
};

class SocketConnectionTest : public ::testing::Test {
  protected:
    SocketConnectionTest() {
        std::signal(SIGPIPE, SIG_IGN);
        counted_fd = connection.getFd();
        reads_counted = 0;
    }
    ~SocketConnectionTest() override { counted_fd = -1; }

    // Records handed out until the first empty answer, which ends the round.
    std::vector<Bytes> drainRound() {
        std::vector<Bytes> got;
        for (Bytes record = connection.getRecord(); !record.empty();
             record = connection.getRecord()) {
            got.push_back(record);
        }
        return got;
    }

    TracedRoot traced;
    SocketPair wire;
    RecordFraming connection{wire.releaseNear()};
};

TEST_F(SocketConnectionTest, MessagesThatArriveTogetherCostOneRead) {
    writeBytes(wire.far(), hexBytes("01 01 01 01 02 02 02 02 03 03 03 03 04 04"));
    EXPECT_EQ(drainRound().size(), 3u);
    EXPECT_EQ(reads_counted, 1);  // the half record ends the round without a second read

    writeBytes(wire.far(), hexBytes("04 04"));
    const std::vector<Bytes> next = drainRound();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(toHex(next[0]), "04 04 04 04");
    EXPECT_EQ(reads_counted, 2);
}

TEST_F(SocketConnectionTest, ARecordDeliveredAByteAtATimeCompletesOnItsLastByte) {
    for (const char* byte : {"0A", "0B", "0C"}) {
        writeBytes(wire.far(), hexBytes(byte));
        EXPECT_TRUE(drainRound().empty()) << byte;
    }
    writeBytes(wire.far(), hexBytes("0D"));
    EXPECT_EQ(toHex(drainRound().at(0)), "0A 0B 0C 0D");
}

TEST_F(SocketConnectionTest, AConnectionThatKeepsSendingIsReadOncePerRound) {
    const int records = static_cast<int>(SocketConnection::READ_CHUNK_BYTES / 4) * 2;
    std::thread writer([&] { writeBytes(wire.far(), Bytes(records * 4, 0x5A)); });
    int got = 0;
    int rounds = 0;
    while (got < records) {
        pollfd readable = {connection.getFd(), POLLIN, 0};
        ASSERT_EQ(poll(&readable, 1, 5000), 1);
        const int reads_before = reads_counted;
        got += static_cast<int>(drainRound().size());
        EXPECT_LE(reads_counted - reads_before, 1);
        ++rounds;
    }
    writer.join();
    EXPECT_EQ(got, records);
    EXPECT_GE(rounds, 2);
}

TEST_F(SocketConnectionTest, EndOfStreamFailsTheConnection) {
    wire.closeFar();
    EXPECT_THROW(connection.getRecord(), IoException);
    EXPECT_EQ(connection.notes, (std::vector<std::string>{"closed"}));
}

constexpr size_t BLOCK_COST = ChainedBytes::BLOCK_BYTES + ChainedBytes::BLOCK_OVERHEAD;

TEST_F(SocketConnectionTest, QueuedMessagesGoOutWholeAndInOrderWhenWritable) {
    fillUntilFull(connection.getFd());
    Bytes header = hexBytes("AA BB"), payload = hexBytes("01 02 03");
    connection.send(header, payload);
    header[0] = 0xCC;  // the sender's buffers are free at once
    payload = hexBytes("04 05");
    connection.send(header, payload);
    EXPECT_EQ(connection.queuedBytes(), 9u);
    EXPECT_EQ(connection.heldOutputBytes(),
              BLOCK_COST + 2 * SocketConnection::MESSAGE_RECORD_BYTES);
    EXPECT_TRUE(connection.notes.empty());

    readAvailable(wire.far());  // what filled the socket
    connection.flushOutput();
    EXPECT_EQ(connection.queuedBytes(), 0u);
    EXPECT_EQ(connection.heldOutputBytes(), 0u);  // an idle connection holds no block
    EXPECT_EQ(toHex(readAvailable(wire.far())), "AA BB 01 02 03 CC BB 04 05");
    EXPECT_EQ(connection.notes,
              (std::vector<std::string>{"sent AA BB | 01 02 03", "sent CC BB | 04 05"}));
}

// The limit bounds the memory the queue holds: its blocks and its records of messages.
TEST_F(SocketConnectionTest, TheQueueTakesMessagesUpToItsLimitAndRefusesTheOneBeyond) {
    fillUntilFull(connection.getFd());
    // Eight messages of 1000 bytes fill two blocks; a ninth needs a third.
    connection.setOutputLimit(2 * BLOCK_COST + 8 * SocketConnection::MESSAGE_RECORD_BYTES);
    const Bytes thousand(1000, 0x5A);
    for (int i = 0; i < 8; ++i) connection.send(thousand, {});
    EXPECT_EQ(connection.heldOutputBytes(),
              2 * BLOCK_COST + 8 * SocketConnection::MESSAGE_RECORD_BYTES);  // exactly at the limit
    EXPECT_THROW(connection.send(thousand, {}), IoException);
    EXPECT_EQ(connection.queuedBytes(), 8000u);
    EXPECT_EQ(connection.notes, (std::vector<std::string>{"full 8000+1000"}));
}

TEST_F(SocketConnectionTest, ManySmallMessagesHoldLittleMoreThanTheirBytes) {
    fillUntilFull(connection.getFd());
    const Bytes small(38, 0x11);
    for (int i = 0; i < 10000; ++i) connection.send(small, {});
    EXPECT_EQ(connection.queuedBytes(), 380000u);
    EXPECT_EQ(connection.queuedMessages(), 10000u);
    // Blocks of 4 KiB and six bytes of record per message (in a list that doubles as it
    // grows): no heap block for each.
    EXPECT_LT(connection.heldOutputBytes(), 380000u * 4 / 3);
}

TEST_F(SocketConnectionTest, WriteToAClosedPeerFails) {
    wire.closeFar();
    EXPECT_THROW(connection.send(hexBytes("01"), {}), IoException);
    EXPECT_EQ(connection.notes, (std::vector<std::string>{"write error"}));
}

}  // namespace
