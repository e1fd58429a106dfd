// What a framing tells its observer: every byte that crossed the line, in order, cut into the
// frames it took and the runs of bytes it took no frame from.

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

#include "core/KvException.h"
#include "serial/LineFrames.h"
#include "serial/SlipInterface.h"
#include "serial/SosiInterface.h"
#include "support/Wire.h"

namespace {

struct Record {
    int direction;
    bool framed;
    std::string hex;
    bool operator==(const Record&) const = default;
};

void PrintTo(const Record& record, std::ostream* out) {
    *out << (record.direction == 1 ? "in " : "out ") << (record.framed ? "frame " : "unframed ")
         << record.hex;
}

// Cuts the bytes as the framing marks them, as a capture would.
class RecordingObserver : public LineObserver {
  public:
    void bytesCrossed(Direction direction, const unsigned char* bytes, size_t length) override {
        held[direction].insert(held[direction].end(), bytes, bytes + length);
    }
    void marked(Direction direction, bool framed, size_t held_back) override {
        Bytes& bytes = held[direction];
        const size_t length = bytes.size() - std::min(held_back, bytes.size());
        if (length == 0) return;
        records.push_back({direction, framed, toHex(bytes.data(), length)});
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<long>(length));
    }

    std::vector<Record> records;
    Bytes held[3];
};

struct ObservedCase {
    const char* name;
    Bytes wire;
    std::vector<Record> records;
};

void PrintTo(const ObservedCase& c, std::ostream* out) {
    *out << c.name;
}

template <typename Framing>
class Observed : public TracedTest, public ::testing::WithParamInterface<ObservedCase> {
  protected:
    void SetUp() override {
        TracedTest::SetUp();
        std::signal(SIGPIPE, SIG_IGN);
        framing->setObserver(&observer);
    }
    // Feeds the case's wire and reads it as the client does; a refused frame ends the line.
    void feed() {
        writeBytes(line.far(), GetParam().wire);
        try {
            while (pendingBytes(framing->getFd()) > 0 || receive(*framing)) receive(*framing);
        } catch (IoException&) {
        }
        framing->closeFd();
    }

    SocketPair line;
    RecordingObserver observer;
    std::unique_ptr<Framing> framing = std::make_unique<Framing>(line.releaseNear());
};

std::string hexOf(const Bytes& bytes) {
    return toHex(bytes);
}

// A message with the longest payload the region holds but two bytes.
std::unique_ptr<Message> longMessage(const Bytes& payload) {
    auto msg = std::make_unique<Message>();
    std::copy(payload.begin(), payload.end(), msg->payload);
    msg->payload_len = static_cast<int>(payload.size());
    return msg;
}

using SlipObserved = Observed<SlipInterface>;
using SosiObserved = Observed<SosiInterface>;

const Bytes SLIP_ABC = hexBytes("C0 03 61 62 63 D7 C0");
const Bytes SOSI_AB = sosiFrame(hexBytes("41 F9 42"));

TEST_P(SlipObserved, RecordsFramesAndTheBytesNoFrameTook) {
    feed();
    EXPECT_EQ(observer.records, GetParam().records);
}

INSTANTIATE_TEST_SUITE_P(
    Slip, SlipObserved,
    ::testing::Values(ObservedCase{"one_frame", SLIP_ABC, {{1, true, hexOf(SLIP_ABC)}}},
                      ObservedCase{
                          "noise_of_odd_length_then_a_frame",
                          concat({hexBytes("11 22 33"), SLIP_ABC}),
                          {{1, false, "11 22"}, {1, false, "33"}, {1, true, hexOf(SLIP_ABC)}}},
                      ObservedCase{"two_frames_back_to_back",
                                   concat({SLIP_ABC, SLIP_ABC}),
                                   {{1, true, hexOf(SLIP_ABC)}, {1, true, hexOf(SLIP_ABC)}}},
                      ObservedCase{"bad_checksum_is_a_broken_frame",
                                   hexBytes("C0 03 61 62 63 D8 C0"),
                                   {{1, false, "C0 03 61 62 63 D8 C0"}}},
                      ObservedCase{"cut_frame_ends_unframed_at_close",
                                   hexBytes("C0 03 61 62"),
                                   {{1, false, "C0 03 61 62"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(SosiObserved, RecordsFramesAndTheBytesNoFrameTook) {
    feed();
    EXPECT_EQ(observer.records, GetParam().records);
}

INSTANTIATE_TEST_SUITE_P(Sosi, SosiObserved,
                         ::testing::Values(ObservedCase{"one_frame_with_a_doubled_F9",
                                                        SOSI_AB,
                                                        {{1, true, hexOf(SOSI_AB)}}},
                                           ObservedCase{
                                               "bytes_before_the_start_byte",
                                               concat({hexBytes("01 02"), SOSI_AB}),
                                               {{1, false, "01 02"}, {1, true, hexOf(SOSI_AB)}}},
                                           ObservedCase{"bad_checksum_is_a_broken_frame",
                                                        hexBytes("F9 00 01 41 00 43"),
                                                        {{1, false, "F9 00 01 41 00 43"}}},
                                           ObservedCase{"cut_frame_ends_unframed_at_close",
                                                        hexBytes("F9 00 05 41"),
                                                        {{1, false, "F9 00 05 41"}}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A frame the line takes in parts is one record, once its last byte has gone.
TEST(LineObserverOutbound, FrameWrittenInPartsIsOneFramedRecord) {
    std::signal(SIGPIPE, SIG_IGN);
    SocketPair line;
    line.shrinkBuffers(4096);
    SlipInterface slip(line.releaseNear());
    RecordingObserver observer;
    slip.setObserver(&observer);
    const Bytes payload = plainPayload(1998);
    const auto msg = longMessage(payload);
    fillUntilFull(slip.getFd());
    readAvailable(line.far());
    Bytes received;
    slip.sendMessage(*msg);
    slip.sendMessage(*msg);
    while (slip.queuedBytes() > 0) {
        const Bytes got = readAvailable(line.far());
        received.insert(received.end(), got.begin(), got.end());
        slip.writeQueued();
    }
    const Bytes got = readAvailable(line.far());
    received.insert(received.end(), got.begin(), got.end());
    ASSERT_EQ(observer.records.size(), 2u);
    EXPECT_EQ(observer.records[0], (Record{2, true, hexOf(slipFrame(payload))}));
    EXPECT_EQ(observer.records[1], (Record{2, true, hexOf(slipFrame(payload))}));
}

// Frames given up while they wait: the bytes the far end got are those recorded, and a frame
// the line took only part of is recorded as no frame.
TEST(LineObserverOutbound, DroppedFramesLeaveOnlyWhatCrossedTheLine) {
    std::signal(SIGPIPE, SIG_IGN);
    SocketPair line;
    line.shrinkBuffers(4096);
    SosiInterface sosi(line.releaseNear());
    RecordingObserver observer;
    sosi.setObserver(&observer);
    const Bytes payload = plainPayload(1998);
    const auto msg = longMessage(payload);
    for (int i = 0; i < 100 && sosi.queuedBytes() == 0; ++i) sosi.sendMessage(*msg);
    ASSERT_GT(sosi.queuedBytes(), 0u);
    sosi.dropQueued();
    std::string recorded;
    for (const Record& record : observer.records) {
        EXPECT_EQ(record.direction, 2);
        if (record.framed) EXPECT_EQ(record.hex, hexOf(sosiFrame(payload)));
        recorded += (recorded.empty() ? "" : " ") + record.hex;
    }
    EXPECT_EQ(recorded, hexOf(readAvailable(line.far())));
}

}  // namespace
