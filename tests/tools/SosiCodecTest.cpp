/*
 * Fixes the second framing, built on the start byte F9, with the same pair of tables: packets to
 * wire bytes, and wire bytes to decoded results. The results are compared as text from render(),
 * and each decode row runs both in one call and byte by byte. Nothing marks the end of a frame, so
 * the decoder has to find it from the length.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/Hex.h"
#include "sim/SosiCodec.h"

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
    SosiCodec codec;
    std::vector<Decoded> found;
    codec.decode(wire.data(), wire.size(), found);
    return render(found);
}

std::vector<std::string> decodeByteByByte(const Bytes& wire) {
    SosiCodec codec;
    std::vector<Decoded> found;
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

// A frame is F9, two length bytes, data and two checksum bytes, high byte first. The length counts
// data before doubling, but the checksum, which includes the length, counts a doubled F9 twice:
// for 01 F9 02 it is 3+01+F9+F9+02 = 01F8.
const EncodeCase ENCODE_CASES[] = {
    {"plain letters", "61 62 63", "F9 00 03 61 62 63 01 29"},
    {"0xF9 in the data is doubled and counted twice", "01 F9 02", "F9 00 03 01 F9 F9 02 01 F8"},
    {"no-operation request", "0A 03", "F9 00 02 0A 03 00 0F"},
    {"checksum low byte 0xF9 is doubled", "F8", "F9 00 01 F8 00 F9 F9"},
    {"empty packet", "", "F9 00 00 00 00"},
};

TEST(SosiCodec, EncodesTheExamples) {
    SosiCodec codec;
    for (const EncodeCase& c : ENCODE_CASES) {
        EXPECT_EQ(Hex::format(codec.encode(hex(c.packet))), c.wire) << c.name;
    }
}

TEST(SosiCodec, LengthByte0xF9IsDoubled) {
    SosiCodec codec;
    // 249 is F9, so the low length byte is itself doubled.
    Bytes wire = codec.encode(Bytes(249, 0x11));
    EXPECT_EQ(Hex::format(Bytes(wire.begin(), wire.begin() + 4)), "F9 00 F9 F9");
}

struct DecodeCase {
    const char* name;
    const char* wire;
    std::vector<std::string> expected;
};

// An F9 has a meaning only together with the next byte: another F9 makes it data, anything else a
// start. In the row that is cut short, F9 is followed by 00, so the five-byte frame is given up
// and a new one begins there.
const DecodeCase DECODE_CASES[] = {
    {"plain frame", "F9 00 03 61 62 63 01 29", {"frame 61 62 63"}},
    {"doubled 0xF9 in the data", "F9 00 03 01 F9 F9 02 01 F8", {"frame 01 F9 02"}},
    {"doubled 0xF9 in the checksum", "F9 00 01 F8 00 F9 F9", {"frame F8"}},
    {"garbage before the start byte",
     "11 22 F9 00 03 61 62 63 01 29",
     {"noise 11 22", "frame 61 62 63"}},
    {"doubled 0xF9 outside a frame is no start", "F9 F9 11", {"noise F9 F9 11"}},
    {"wrong checksum", "F9 00 03 61 62 63 01 2A", {"bad: checksum 012A, computed 0129"}},
    {"a start byte inside a frame cuts it short",
     "F9 00 05 61 F9 00 03 61 62 63 01 29",
     {"bad: cut short by a start byte", "frame 61 62 63"}},
    {"two frames back to back",
     "F9 00 02 0A 03 00 0F F9 00 02 5B 03 00 60",
     {"frame 0A 03", "frame 5B 03"}},
};

TEST(SosiCodec, DecodesWholeAndByteByByte) {
    for (const DecodeCase& c : DECODE_CASES) {
        EXPECT_EQ(decodeWhole(hex(c.wire)), c.expected) << c.name;
        EXPECT_EQ(decodeByteByByte(hex(c.wire)), c.expected) << c.name << ", byte by byte";
    }
}

TEST(SosiCodec, EveryByteValueSurvivesARoundTrip) {
    SosiCodec codec;
    // At 249 the low length byte is F9, and as the data starts with F9 too, four of them stand in
    // a row on the wire. At 300 all byte values occur and both length bytes are in use.
    for (std::size_t size : {249u, 300u}) {
        Bytes packet;
        for (std::size_t i = 0; i < size; ++i) {
            packet.push_back(static_cast<std::uint8_t>(0xF9 + i));
        }
        EXPECT_EQ(decodeByteByByte(codec.encode(packet)),
                  std::vector<std::string>{"frame " + Hex::format(packet)})
            << size << " bytes";
    }
}

}  // namespace
