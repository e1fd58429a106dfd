// What a framing tells its observer: every byte that crossed the line, in order, cut into the
// frames it took and the runs of bytes it took no frame from.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <type_traits>

#include "core/KvException.h"
#include "serial/LineFrames.h"
#include "serial/SlipInterface.h"
#include "serial/SosiInterface.h"
#include "support/Pty.h"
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

// An observer that comes while a frame is being received never saw its start: what it sees of
// that frame is no frame, and the next frame is one again.
TEST(LineObserverAttached, FrameUnderWayWhenTheObserverComesIsNoFrame) {
    // Made before the line and gone after it: the line tells it its last bytes as it closes.
    RecordingObserver observer;
    SocketPair line;
    SlipInterface slip(line.releaseNear());
    writeBytes(line.far(), Bytes(SLIP_ABC.begin(), SLIP_ABC.begin() + 4));
    EXPECT_FALSE(receive(slip));
    slip.setObserver(&observer);
    writeBytes(line.far(), concat({Bytes(SLIP_ABC.begin() + 4, SLIP_ABC.end()), SLIP_ABC}));
    while (receive(slip)) {
    }
    EXPECT_EQ(observer.records,
              (std::vector<Record>{{1, false, "63 D7 C0"}, {1, true, hexOf(SLIP_ABC)}}));
}

// Frames gathered in many parts (every byte either framing escapes or doubles) onto a line
// that fills: each frame is one record once its last byte has gone, and a frame given up while
// it waits leaves what went of it as no frame. Joined, the records are what the device read.
template <typename Framing>
class ObservedOutput : public TracedTest {
  protected:
    void SetUp() override {
        TracedTest::SetUp();
        symlink(pty.slaveName().c_str(), root.file("/dev/ttyS0").c_str());
        framing.openFd("/dev/ttyS0");
        framing.setObserver(&observer);
    }
    static Bytes payload(int index) { return manyPartsPayload(index); }
    static Bytes frame(const Bytes& bytes) {
        return std::is_same_v<Framing, SlipInterface> ? slipFrame(bytes) : sosiFrame(bytes);
    }
    // Frames until the line no longer takes one whole; the frames handed over.
    std::vector<Bytes> fillLine() {
        std::vector<Bytes> frames;
        for (int i = 0; i < 1000 && framing.queuedBytes() == 0; ++i) {
            Message msg;
            const Bytes bytes = payload(i);
            std::copy(bytes.begin(), bytes.end(), msg.payload);
            msg.payload_len = static_cast<int>(bytes.size());
            framing.sendMessage(msg);
            frames.push_back(frame(bytes));
        }
        EXPECT_GT(framing.queuedBytes(), 0u) << "the line never filled";
        return frames;
    }
    std::string recordedOutbound() const {
        std::string joined;
        for (const Record& record : observer.records) {
            EXPECT_EQ(record.direction, 2);
            joined += (joined.empty() || record.hex.empty() ? "" : " ") + record.hex;
        }
        return joined;
    }

    // Made before the line and gone after it: the line tells it its last bytes as it closes.
    RecordingObserver observer;
    Pty pty;
    Framing framing;
};

using OutputFramings = ::testing::Types<SlipInterface, SosiInterface>;
TYPED_TEST_SUITE(ObservedOutput, OutputFramings);

TYPED_TEST(ObservedOutput, EachFrameIsOneRecordOnceTheLineTookItWhole) {
    const std::vector<Bytes> frames = this->fillLine();
    Bytes read;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (this->framing.queuedBytes() > 0 && std::chrono::steady_clock::now() < deadline) {
        const Bytes more = readAvailable(this->pty.master());
        read.insert(read.end(), more.begin(), more.end());
        writeWhenWritable(this->framing);
    }
    const Bytes rest = readAvailable(this->pty.master());
    read.insert(read.end(), rest.begin(), rest.end());
    ASSERT_EQ(this->observer.records.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(this->observer.records[i], (Record{2, true, hexOf(frames[i])})) << i;
    }
    EXPECT_EQ(this->recordedOutbound(), hexOf(read));
}

TYPED_TEST(ObservedOutput, FrameGivenUpWhileItWaitsLeavesWhatWentAsNoFrame) {
    const std::vector<Bytes> frames = this->fillLine();
    this->framing.dropQueued();
    const Bytes read = readAvailable(this->pty.master());
    EXPECT_EQ(this->recordedOutbound(), hexOf(read));
    size_t framed = 0;
    for (const Record& record : this->observer.records) framed += record.framed ? 1 : 0;
    EXPECT_LT(framed, frames.size());
    // The last frame was gathered in many parts: the line took some of it.
    ASSERT_FALSE(this->observer.records.empty());
    EXPECT_FALSE(this->observer.records.back().framed);
}

}  // namespace
