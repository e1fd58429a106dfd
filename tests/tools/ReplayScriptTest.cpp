/*
 * Checks that a capture is read back as it was written, and that a replay built from one answers
 * as the recorded device did. Bytes go from hex text through a codec and the capture writer into a
 * temporary file, which is parsed and turned into a script. The replay tests hand a request to
 * answer, then ask release for the unasked frames that may now follow. A script remembers how far
 * it has come, so the order of these calls matters. Damaged files and clock units are checked on
 * raw bytes, at offsets counted from the start of a block.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../support/PcapngWriter.h"
#include "sim/CaptureReader.h"
#include "sim/Hex.h"
#include "sim/ReplayScript.h"
#include "sim/SlipCodec.h"
#include "sim/SosiCodec.h"

namespace {

Bytes hex(const std::string& text) {
    return Hex::parse(text).value();
}

// A capture file in a temporary folder, written with the writer the other tests use.
class CaptureFile {
  public:
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a pointer to a literal.
    CaptureFile() {
        char folder[] = "/tmp/korvan-replay-XXXXXX";
        path = std::string(mkdtemp(folder)) + "/capture.pcapng";
    }
    // The file goes first, since rmdir removes nothing but an empty folder. The folder is the path
    // up to its last slash.
    ~CaptureFile() {
        unlink(path.c_str());
        rmdir(path.substr(0, path.rfind('/')).c_str());
    }
    // Reads what is on disk at the time of the call. The tests therefore let the writer go out of
    // scope first.
    Bytes bytes() const {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    // A failed parse is recorded as a test failure but does not stop the caller, which still gets
    // whatever the parser left in the capture.
    PcapngCapture read() const {
        PcapngCapture capture;
        std::string error;
        EXPECT_TRUE(CaptureReader::parse(bytes(), capture, error)) << error;
        return capture;
    }
    std::string path;
};

TEST(CaptureReader, ReadsInterfacesRecordsDirectionsAndUnframedBytes) {
    CaptureFile file;
    {
        PcapngWriter writer(file.path);
        writer.line("/dev/dg/epca/ttyD0", "line 0 csp");
        writer.line("/dev/dg/epca/ttyD1", "line 1 bpa");
        // The arguments are the line's index in order of the line calls, the time in microseconds,
        // the direction and the bytes. The bytes of a framed record include the framing, here the
        // two C0.
        writer.record(0, 1700000000123456, PcapngWriter::OUTBOUND, hex("C0 01 02 FD C0"));
        writer.record(1, 1700000000200000, PcapngWriter::INBOUND, hex("11 22 33"), true);
    }
    PcapngCapture capture = file.read();
    ASSERT_EQ(capture.interfaces.size(), 2u);
    EXPECT_EQ(capture.interfaces[0].name, "/dev/dg/epca/ttyD0");
    EXPECT_EQ(capture.interfaces[1].description, "line 1 bpa");
    ASSERT_EQ(capture.records.size(), 2u);
    EXPECT_EQ(capture.records[0].interface, 0u);
    EXPECT_EQ(capture.records[0].time_us, 1700000000123456);
    EXPECT_EQ(capture.records[0].direction, PcapngCapture::Direction::OUTBOUND);
    EXPECT_FALSE(capture.records[0].unframed);
    EXPECT_EQ(capture.records[0].bytes, hex("C0 01 02 FD C0"));
    EXPECT_EQ(capture.records[1].interface, 1u);
    EXPECT_EQ(capture.records[1].direction, PcapngCapture::Direction::INBOUND);
    EXPECT_TRUE(capture.records[1].unframed);
}

// One well-made capture, changed byte by byte into files that must be refused.
TEST(CaptureReader, RefusesDamagedFiles) {
    CaptureFile file;
    {
        PcapngWriter writer(file.path);
        writer.line("/dev/x", "line 0 csp");
        writer.record(0, 5, PcapngWriter::INBOUND, hex("C0 01 02 FD C0"));
    }
    const Bytes good = file.bytes();
    // The packet block is 28 bytes of header and fixed fields, 5 bytes of data padded to 8, 12
    // bytes of options and 4 of trailing length. Counting back from the end finds it without
    // knowing how long the interface block is. A change to the record above changes the 52 and the
    // offsets in the cases.
    const std::size_t shb = 28, idb_end = good.size() - 52;  // the packet block is 52 bytes
    // Takes the bytes by value, so each case damages its own copy and the good file stays whole.
    // The number is stored low byte first: 45 becomes 2D 00 00 00.
    auto put32 = [](Bytes b, std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
        return b;
    };
    struct Case {
        const char* what;
        Bytes file;
        const char* error;
    };
    // In the packet block, offset 4 holds the block length, 8 the interface, 20 the captured
    // length and 36 the first option. The value 0x00400002 stored there reads as option 2 with a
    // length of 64, more than the block has left. The cut at shb + 8 leaves just the type and
    // length of the second block.
    const std::vector<Case> cases = {
        {"empty", {}, "empty file"},
        {"cut in a block", Bytes(good.begin(), good.end() - 3), "bad block length"},
        {"cut before a block's header", Bytes(good.begin(), good.begin() + shb + 8), "cut block"},
        {"no section header first", Bytes(good.begin() + shb, good.end()), "no section header"},
        {"big-endian", put32(good, 8, 0x4D3C2B1A), "big-endian"},
        {"block length past the end", put32(good, idb_end + 4, 0x10000), "bad block length"},
        {"block length not a multiple of 4", put32(good, idb_end + 4, 45), "bad block length"},
        {"trailing length differs", put32(good, good.size() - 4, 40), "bad block length"},
        {"packet of an undescribed interface", put32(good, idb_end + 8, 1), "undescribed"},
        {"captured length past the block", put32(good, idb_end + 20, 200), "bad packet block"},
        {"an option past the block", put32(good, idb_end + 36, 0x00400002), "bad packet block"},
    };
    for (const Case& c : cases) {
        PcapngCapture capture;
        std::string error;
        EXPECT_FALSE(CaptureReader::parse(c.file, capture, error)) << c.what;
        // Looks for a part of the message, which ties the refusal to the intended check and leaves
        // the rest of the wording free.
        EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    }
    // The undamaged bytes must still parse, or the refusals above would prove nothing about the
    // damage.
    PcapngCapture capture;
    std::string error;
    EXPECT_TRUE(CaptureReader::parse(good, capture, error)) << error;
}

// The resolution byte is a negative power of ten, or of two when its top bit is set. So 2048 at
// 0x80 | 10 is 2048 / 1024 = 2 seconds, or 2000000 us. At 9 the stamp counts nanoseconds, and
// 1234567891 is cut to 1234567 us, not rounded up.
TEST(CaptureReader, ConvertsEachInterfaceClockToMicroseconds) {
    struct Case {
        std::uint8_t tsresol;
        std::uint64_t stamp;
        std::int64_t us;
    };
    const std::vector<Case> cases = {
        {6, 1234567, 1234567}, {3, 1234, 1234000},         {9, 1234567891, 1234567},
        {0, 2, 2000000},       {0x80 | 10, 2048, 2000000}, {12, 5000000000000, 5000000},
    };
    for (const Case& c : cases) {
        // Three blocks laid out by hand: a section header of 28 bytes, an interface of 28 and an
        // empty packet of 32. The packet block thus starts at 56.
        Bytes file =
            hex("0A 0D 0D 0A 1C 00 00 00 4D 3C 2B 1A 01 00 00 00 FF FF FF FF FF FF FF FF "
                "1C 00 00 00 "
                "01 00 00 00 1C 00 00 00 93 00 00 00 00 00 00 00 09 00 01 00 00 00 00 00 "
                "1C 00 00 00 "
                "06 00 00 00 20 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                "00 00 00 00 20 00 00 00");
        // The interface block starts at 28, and its option 9 has its one value byte 20 bytes
        // further on.
        file[28 + 20] = c.tsresol;
        // The stamp is stored as two 32-bit halves, the high one first, each with its low byte
        // first. The case of 5000000000000 does not fit in 32 bits and so needs the high half.
        for (int i = 0; i < 4; ++i) {
            file[56 + 12 + static_cast<std::size_t>(i)] =
                static_cast<std::uint8_t>(c.stamp >> (32 + 8 * i));
            file[56 + 16 + static_cast<std::size_t>(i)] =
                static_cast<std::uint8_t>(c.stamp >> (8 * i));
        }
        PcapngCapture capture;
        std::string error;
        ASSERT_TRUE(CaptureReader::parse(file, capture, error)) << error;
        ASSERT_EQ(capture.records.size(), 1u);
        EXPECT_EQ(capture.records[0].time_us, c.us) << int(c.tsresol);
    }
}

// A recorded service-processor session: times in ms from the first request.
struct Frame {
    std::int64_t ms;
    std::uint32_t direction;
    std::string packet;
    // When set, the packet's bytes go into the capture as they are, without a codec.
    bool unframed = false;
};

// Builds a script from frames that all lie on the first line. The second line is described as the
// other kind, so an empty line argument still finds a single line to replay. If the build fails,
// the failure is recorded and the script is returned all the same.
ReplayScript script(const std::vector<Frame>& frames, ReplayScript::Kind kind,
                    const std::string& line = "") {
    CaptureFile file;
    {
        PcapngWriter writer(file.path);
        const char* k = kind == ReplayScript::Kind::CSP ? "csp" : "bpa";
        writer.line("/dev/dg/epca/ttyD0", std::string("line 0 ") + k);
        writer.line("/dev/dg/epca/ttyD3",
                    std::string("line 3 ") + (kind == ReplayScript::Kind::CSP ? "bpa" : "csp"));
        for (const Frame& f : frames) {
            Bytes bytes = f.unframed                        ? hex(f.packet)
                          : kind == ReplayScript::Kind::CSP ? SlipCodec().encode(hex(f.packet))
                                                            : SosiCodec().encode(hex(f.packet));
            // The base of 1000000000 us keeps the unsigned timestamp valid for frames before the
            // first request: -50 ms becomes 999950000.
            writer.record(0, static_cast<std::uint64_t>(1000000000 + f.ms * 1000), f.direction,
                          bytes, f.unframed);
        }
    }
    ReplayScript built;
    std::string error;
    EXPECT_TRUE(ReplayScript::build(file.read(), kind, line, built, error)) << error;
    return built;
}

// Puts replies into one comparable text, as in "5B 07 +1, 00 07 +3", where the number after the
// plus is the delay in ms. No replies give an empty text.
std::string render(const std::vector<Reply>& replies) {
    std::string text;
    for (const Reply& reply : replies) {
        text += (text.empty() ? "" : ", ") + Hex::format(reply.packet) + " +" +
                std::to_string(reply.delay_ms);
    }
    return text;
}

// OUT marks what the daemon sent and IN what came back from the device.
constexpr std::uint32_t IN = PcapngWriter::INBOUND, OUT = PcapngWriter::OUTBOUND;

// Requests are matched without their byte 2, and the answers carry the new request's byte 2 in
// place of the recorded one. The answer recorded at 500 ms belongs to the request at 200 by that
// number, although another poll came in between. Unasked frames keep the bytes they were recorded
// with.
TEST(ReplayScript, AnswersEachRequestAsRecordedWithItsOwnSequenceNumber) {
    ReplayScript csp = script(
        {
            {0, OUT, "80 00 01 00 EC 00 00 00"},
            {2, IN, "80 00 01 00 00 00 00 00"},
            {10, OUT, "80 00 02 00 00 01 01 23"},
            {15, IN, "80 00 02 00 00 01 01 23"},
            {100, IN,
             "80 00 02 00 08 05 00 00 00 01 08 AA"},  // an event; its byte 2 is no sequence number
            {200, OUT, "80 00 03 00 00 03 01 07"},
            {250, IN, "99 99 99", true},  // line noise: no frame
            {300, OUT, "80 00 04 00 00 01 01 23"},
            {340, IN, "80 00 04 00 06 01 01 23"},        // the second poll failed
            {500, IN, "80 00 03 00 00 03 01 07 BB"},     // answered late, after the poll
            {600, IN, "80 00 03 00 10 00 02 01 68 69"},  // console output
            {700, IN, "80 00 77 00 00 00 00 00"},        // an answer to no request
        },
        ReplayScript::Kind::CSP);
    // The time is the one passed to release, counted in ms from the detection. Delays in the
    // answers count from the request instead.
    struct Step {
        const char* request;
        std::int64_t since_detection_ms;
        const char* answers;
        const char* released;  // unasked frames let go with the answers
    };
    // In the order the daemon sends them; each line is one received request.
    const std::vector<Step> steps = {
        {"80 00 41 00 EC 00 00 00", 0, "80 00 41 00 00 00 00 00 +2", ""},
        // The event followed the poll: due 100 ms after the detection, 90 after the poll.
        {"80 00 42 00 00 01 01 23", 5, "80 00 42 00 00 01 01 23 +5",
         "80 00 02 00 08 05 00 00 00 01 08 AA +95"},
        {"80 00 43 00 00 03 01 07", 200, "80 00 43 00 00 03 01 07 BB +300", ""},
        // A slow daemon: what followed the second poll still comes after it, as late as then.
        {"80 00 44 00 00 01 01 23", 1000, "80 00 44 00 06 01 01 23 +40",
         "80 00 03 00 10 00 02 01 68 69 +300, 80 00 77 00 00 00 00 00 +400"},
        // The recorded polls are used up: the last one's answer again, nothing more let go.
        {"80 00 45 00 00 01 01 23", 2000, "80 00 45 00 06 01 01 23 +40", ""},
        // Nothing recorded like it: no answer.
        {"80 00 46 00 00 03 01 08", 2100, "", ""},
        {"80", 2200, "", ""},
    };
    // An unasked frame waits for the greater of two times: what is left until its recorded time,
    // and its recorded gap after the request before it. The console output at 600 ms followed the
    // poll at 300, so at 1000 ms it is still due in 300. The answer call comes first because it is
    // the arrival of the request that lets later frames go.
    for (const Step& step : steps) {
        EXPECT_EQ(render(csp.answer(hex(step.request))), step.answers) << step.request;
        EXPECT_EQ(render(csp.release(step.since_detection_ms)), step.released) << step.request;
    }
    // Sequence number 09 is not in the recording, so a detection has to be known by its other
    // bytes.
    EXPECT_TRUE(csp.isDetection(hex("80 00 09 00 EC 00 00 00")));
    EXPECT_FALSE(csp.isDetection(hex("80 00 09 00 00 01 01 23")));
    // The unasked frames are the event, the console output and the answer to no request; the line
    // noise is not counted.
    EXPECT_EQ(csp.summary(), "line 0 csp on /dev/dg/epca/ttyD0: 4 requests, 3 unasked frames");
}

// Here the sequence number is byte 1, and one request can bring two answers: 5B after 1 ms and 00
// after 3. The event at 30 ms is held at first because the request recorded at 20 has not come. At
// 60 ms it is overdue and goes with a delay of 0.
TEST(ReplayScript, PowerControllerAcknowledgementsResponsesAndEvents) {
    ReplayScript bpa = script(
        {
            {-50, IN, "7B 00 01"},  // before the detection: never played
            {0, OUT, "0A 01"},
            {1, IN, "5B 01"},
            {3, IN, "00 01"},
            {20, OUT, "20 02 00 01"},
            {21, IN, "52 02"},     // refused: busy
            {30, IN, "7A 00 09"},  // a DCA event
            {40, OUT, "20 03 00 02"},
            {41, IN, "5B 03"},
            {140, IN, "4A 03"},
        },
        ReplayScript::Kind::BPA);
    EXPECT_EQ(render(bpa.answer(hex("0A 07"))), "5B 07 +1, 00 07 +3");
    EXPECT_EQ(render(bpa.release(0)), "");
    // A daemon that skips a recorded request: what followed it goes when a later one comes,
    // at its time from the detection.
    EXPECT_EQ(render(bpa.answer(hex("20 09 00 02"))), "5B 09 +1, 4A 09 +100");
    EXPECT_EQ(render(bpa.release(60)), "7A 00 09 +0");
    // Going back to the skipped request still finds its recorded refusal, but the event that
    // followed it has already been let go and does not come twice.
    EXPECT_EQ(render(bpa.answer(hex("20 08 00 01"))), "52 08 +1");
    EXPECT_EQ(render(bpa.release(70)), "");
}

TEST(ReplayScript, PicksTheLineByIndexPathOrAsTheOnlyOneOfItsKind) {
    const std::vector<Frame> frames = {{0, OUT, "0A 01"}, {1, IN, "5B 01"}};
    struct Case {
        const char* line;
        const char* error;  // "" when the line is found
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"0", ""},
        {"/dev/dg/epca/ttyD0", ""},
        {"3", "line 3 was not captured as bpa"},
        {"/dev/dg/epca/ttyD3", "was not captured as bpa"},
        {"7", "the capture holds no bpa line 7"},
    };
    CaptureFile file;
    {
        PcapngWriter writer(file.path);
        writer.line("/dev/dg/epca/ttyD0", "line 0 bpa");
        writer.line("/dev/dg/epca/ttyD3", "line 3 csp");
        writer.record(0, 1000, OUT, SosiCodec().encode(hex("0A 01")));
        writer.record(0, 2000, IN, SosiCodec().encode(hex("5B 01")));
        // A request on the other line, in the other framing. It must not count for the line being
        // replayed.
        writer.record(1, 3000, OUT, SlipCodec().encode(hex("80 00 01 00 EC 00 00 00")));
    }
    const PcapngCapture capture = file.read();
    for (const Case& c : cases) {
        ReplayScript built;
        std::string error;
        EXPECT_EQ(ReplayScript::build(capture, ReplayScript::Kind::BPA, c.line, built, error),
                  std::string(c.error).empty())
            << c.line;
        // An empty expected text is found in any string, so for the accepted lines this adds
        // nothing to the check above.
        EXPECT_NE(error.find(c.error), std::string::npos) << c.line << ": " << error;
    }
    // Two lines of a kind: the replay must be told which.
    PcapngCapture two = capture;
    // Changes the description alone, in a copy, which is enough to make the empty line argument
    // ambiguous.
    two.interfaces[1].description = "line 3 bpa";
    ReplayScript built;
    std::string error;
    EXPECT_FALSE(ReplayScript::build(two, ReplayScript::Kind::BPA, "", built, error));
    EXPECT_NE(error.find("say which with --line"), std::string::npos) << error;
    // A line with no request of the daemon cannot be replayed.
    PcapngCapture answers_only = capture;
    // The first record is the one request of the bpa line. Its answer stays, and so does the
    // request on the csp line.
    answers_only.records.erase(answers_only.records.begin());
    EXPECT_FALSE(ReplayScript::build(answers_only, ReplayScript::Kind::BPA, "", built, error));
    EXPECT_NE(error.find("holds no request"), std::string::npos) << error;
}

}  // namespace
