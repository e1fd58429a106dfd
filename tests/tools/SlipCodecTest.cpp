/*
 * Fixes the SLIP framing byte by byte: one table gives packets with their wire form, another gives
 * wire bytes with what the decoder must report. render() turns the decoder's results into lines of
 * text, so that a case compares as one list of strings. Every decode row runs twice, in one call
 * and byte by byte, with the same result wanted, since a serial read can cut the stream anywhere.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/Hex.h"
#include "sim/SlipCodec.h"

namespace {

Bytes hex(const std::string& text) {
    return Hex::parse(text).value();
}

// One line per thing decoded, consecutive noise merged, so that a piecewise decode reads the
// same as a whole one.
std::vector<std::string> render(const std::vector<Decoded>& found) {
    std::vector<std::string> lines;
    Bytes noise;
    for (const Decoded& d : found) {
        if (d.kind == Decoded::Kind::NOISE) {
            noise.insert(noise.end(), d.bytes.begin(), d.bytes.end());
            continue;
        }
        // Pending noise goes out before the frame or error that follows it, which keeps the order
        // of the stream.
        if (!noise.empty()) {
            lines.push_back("noise " + Hex::format(noise));
            noise.clear();
        }
        lines.push_back(d.kind == Decoded::Kind::FRAME ? "frame " + Hex::format(d.bytes)
                                                       : "bad: " + d.note);
    }
    if (!noise.empty()) {
        lines.push_back("noise " + Hex::format(noise));
    }
    return lines;
}

std::vector<std::string> decodeWhole(const Bytes& wire) {
    SlipCodec codec;
    std::vector<Decoded> found;
    codec.decode(wire.data(), wire.size(), found);
    return render(found);
}

std::vector<std::string> decodeByteByByte(const Bytes& wire) {
    SlipCodec codec;
    std::vector<Decoded> found;
    // One codec takes all the bytes: what it knows of a half-read frame or escape must last from
    // call to call.
    for (std::uint8_t b : wire) {
        codec.decode(&b, 1, found);
    }
    return render(found);
}

struct EncodeCase {
    const char* name;
    const char* packet;
    const char* wire;
};

// A frame is C0, length, data, checksum, C0. Length, data and checksum add up to 0 modulo 256: for
// 61 62 63 the sum 03+61+62+63 is 129 hex, so the checksum is D7. Escaping comes after that sum,
// with C0 sent as DB DC and DB as DB DD.
const EncodeCase ENCODE_CASES[] = {
    {"END in the data travels escaped", "80 00 C0", "C0 03 80 00 DB DC BD C0"},
    {"plain letters", "61 62 63", "C0 03 61 62 63 D7 C0"},
    {"ESC in the data travels escaped", "DB", "C0 01 DB DD 24 C0"},
    {"checksum END travels escaped", "3F", "C0 01 3F DB DC C0"},
    {"checksum ESC travels escaped", "24", "C0 01 24 DB DD C0"},
    {"echo detection request", "80 00 01 00 EC 00 00 00", "C0 08 80 00 01 00 EC 00 00 00 8B C0"},
    {"CEC name request", "80 00 03 00 00 01 01 02", "C0 08 80 00 03 00 00 01 01 02 71 C0"},
};

TEST(SlipCodec, EncodesTheExamples) {
    SlipCodec codec;
    for (const EncodeCase& c : ENCODE_CASES) {
        EXPECT_EQ(Hex::format(codec.encode(hex(c.packet))), c.wire) << c.name;
    }
}

TEST(SlipCodec, LengthByteIsTheLengthModulo256) {
    SlipCodec codec;
    // 300 is 256 + 44, and 44 is 2C. A length of 192 is C0, the END byte itself, so below it must
    // travel escaped.
    EXPECT_EQ(codec.encode(Bytes(300, 0x11))[1], 0x2C);
    EXPECT_EQ(codec.encode(Bytes(256, 0x11))[1], 0x00);
    Bytes escaped_length = codec.encode(Bytes(192, 0x11));
    EXPECT_EQ(Hex::format(Bytes(escaped_length.begin(), escaped_length.begin() + 3)), "C0 DB DC");
}

struct DecodeCase {
    const char* name;
    const char* wire;
    std::vector<std::string> expected;
};

// The length is judged before the checksum: in the "wrong length" row the sum with 04 would call
// for D6, so D7 is wrong too, yet the length is reported. After an invalid escape the decoder
// drops the frame, and bytes up to the next C0 count as noise.
const DecodeCase DECODE_CASES[] = {
    {"escaped END in the data", "C0 03 80 00 DB DC BD C0", {"frame 80 00 C0"}},
    {"noise before a frame", "11 22 C0 03 61 62 63 D7 C0", {"noise 11 22", "frame 61 62 63"}},
    {"stray END before the opening END", "C0 C0 03 61 62 63 D7 C0", {"frame 61 62 63"}},
    {"two frames back to back", "C0 01 3F DB DC C0 C0 01 24 DB DD C0", {"frame 3F", "frame 24"}},
    {"escaped length is decoded", "C0 DB DC 3F DB DC C0", {"bad: length byte C0, data 1 bytes"}},
    {"ESC with another partner stays in the data", "C0 02 DB 41 E2 C0", {"frame DB 41"}},
    {"empty frame is a midget", "C0 00 00 C0", {"bad: midget frame"}},
    {"wrong checksum", "C0 03 61 62 63 D8 C0", {"bad: checksum D8, computed D7"}},
    {"wrong length", "C0 04 61 62 63 D7 C0", {"bad: length byte 04, data 3 bytes"}},
    {"invalid escape in the length",
     "C0 DB 41 C0 03 61 62 63 D7 C0",
     {"bad: invalid escape in the length", "noise 41", "frame 61 62 63"}},
    {"frame after a rejected one",
     "C0 03 61 62 63 00 C0 C0 03 61 62 63 D7 C0",
     {"bad: checksum 00, computed D7", "frame 61 62 63"}},
};

TEST(SlipCodec, DecodesWholeAndByteByByte) {
    for (const DecodeCase& c : DECODE_CASES) {
        EXPECT_EQ(decodeWhole(hex(c.wire)), c.expected) << c.name;
        EXPECT_EQ(decodeByteByByte(hex(c.wire)), c.expected) << c.name << ", byte by byte";
    }
}

TEST(SlipCodec, EveryByteValueSurvivesARoundTrip) {
    Bytes packet;
    // The values wrap after 255, so the packet holds all 256 of them and is also longer than its
    // length byte can express.
    for (int i = 0; i < 300; ++i) {
        packet.push_back(static_cast<std::uint8_t>(i));
    }
    SlipCodec codec;
    EXPECT_EQ(decodeByteByByte(codec.encode(packet)),
              std::vector<std::string>{"frame " + Hex::format(packet)});
}

TEST(SlipCodec, RejectsAnOversizedFrameAndRecovers) {
    SlipCodec codec;
    Bytes wire = codec.encode(Bytes(SlipCodec::MAX_PACKET + 1, 0x11));
    Bytes next = codec.encode(hex("61 62 63"));
    wire.insert(wire.end(), next.begin(), next.end());
    std::vector<std::string> found = decodeWhole(wire);
    // Just the first and last results are fixed; what the rest of the long frame turns into is
    // left open.
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.front(), "bad: frame longer than 4096 bytes");
    EXPECT_EQ(found.back(), "frame 61 62 63");
}

}  // namespace
