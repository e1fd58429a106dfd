/*
 * Holds LcedMessage to exact bytes: builders are compared with the packet they put on the wire,
 * and accessors read payloads laid out by hand. A packet starts with a two-byte big-endian header.
 * Pass-through mode stores the payload length as it is, so the top bit is clear; command mode
 * stores the negated length or a reserved code, so the top bit is set. Length headers are derived
 * from payload_len, which has to be set first. One parameterized test runs the builder table, and
 * single tests cover trailers, tracing, length limits and reading.
 */
#include <gtest/gtest.h>

#include "messages/LcedMessage.h"
#include "messages/Message.h"
#include "support/Wire.h"

namespace {

// The packet as it goes on the wire: the header bytes, then the payload bytes.
std::string wireHex(const Message& msg) {
    // Lengths, not capacities, bound both copies, so stale bytes behind them stay out. The trailer
    // is not part of the result and needs checks of its own.
    Bytes wire(msg.header, msg.header + msg.header_len);
    wire.insert(wire.end(), msg.payload, msg.payload + msg.payload_len);
    return toHex(wire);
}

struct BuilderCase {
    const char* name;
    void (*build)(Message&);
    const char* wire;
};

// ABCD with its NUL is 5 bytes, so command mode gives -5, which is FF FB; a one-byte refusal gives
// -1, which is FF FF. Numbers inside pass-through payloads go low byte first: 0x205 becomes 05 02
// 00 00. In the vcon request the byte 07 counts what follows it: two id bytes, four characters and
// the NUL.
const BuilderCase BUILDER_CASES[] = {
    {"reg_response_ABCD", [](Message& m) { m.lcedGenericRegResponse("ABCD"); },
     "FF FB 41 42 43 44 00"},
    {"vcon_response", [](Message& m) { m.lcedRegVconResponse("ABCD"); }, "FF FB 41 42 43 44 00"},
    {"event_response", [](Message& m) { m.lcedRegEventResponse("ABCD"); }, "FF FB 41 42 43 44 00"},
    {"provider_response", [](Message& m) { m.lcedRegProviderResponse("ABCD"); },
     "FF FB 41 42 43 44 00"},
    {"query_response", [](Message& m) { m.lcedCspQueryResponse("ABCD"); }, "FF FB 41 42 43 44 00"},
    {"reg_refused", [](Message& m) { m.lcedGenericRegFail(); }, "FF FF FF"},
    {"vcon_refused", [](Message& m) { m.lcedRegVconFail(); }, "FF FF FF"},
    {"event_refused", [](Message& m) { m.lcedRegEventFail(); }, "FF FF FF"},
    {"provider_refused", [](Message& m) { m.lcedRegProviderFail(); }, "FF FF FF"},
    {"query_found_no_cec", [](Message& m) { m.lcedCspQueryFail(); }, "FF FF 00"},
    {"no_connection", [](Message& m) { m.lcedNoConnectionAsync(); }, "00 05 80 00 00 00 69"},
    {"new_bpa_0x205", [](Message& m) { m.lcedNewBpaAsync(0x205); }, "00 05 CF 05 02 00 00"},
    {"bpa_down", [](Message& m) { m.lcedBpaDownAsync(0x12345678); }, "00 05 EF 78 56 34 12"},
    {"new_cec", [](Message& m) { m.lcedNewCecAsync("AB*C"); }, "00 06 BF 41 42 2A 43 00"},
    {"close_vcon", [](Message& m) { m.lcedCloseVconAsync(3, 1, "AB"); }, "00 06 DF 03 01 41 42 00"},
    {"query_request", [](Message& m) { m.lcedCspQueryRequest(); }, "FF 00"},
    {"reg_daemon_request", [](Message& m) { m.lcedRegDaemonRequest(); }, "FF 01"},
    {"detect_request", [](Message& m) { m.lcedDetectCspRequest(); }, "FF 04"},
    {"reg_vcon_request", [](Message& m) { m.lcedRegVconRequest(3, 1, "ABCD"); },
     "FF 02 07 03 01 41 42 43 44 00"},
    {"reg_event_request", [](Message& m) { m.lcedRegEventRequest("ABCD"); },
     "FF 03 05 41 42 43 44 00"},
    {"reg_provider_request", [](Message& m) { m.lcedRegProviderRequest("ABCD"); },
     "FF FB 41 42 43 44 00"},
};

class LcedBuilder : public TracedTest, public ::testing::WithParamInterface<BuilderCase> {};

// Stale lengths are planted before the build, so a builder that leaves one alone yields surplus
// bytes. The row FF 00, for example, passes only if payload_len was brought down to 0.
TEST_P(LcedBuilder, PacketOnTheWireIsExact) {
    Message msg;
    msg.header_len = 30;
    msg.payload_len = 1500;
    GetParam().build(msg);
    EXPECT_EQ(wireHex(msg), GetParam().wire);
    // The joined hex looks the same wherever the header ends, so the split is checked separately.
    EXPECT_EQ(msg.header_len, 2);
}

class LcedMessageTest : public TracedTest {};

INSTANTIATE_TEST_SUITE_P(Builders, LcedBuilder, ::testing::ValuesIn(BUILDER_CASES),
                         [](const ::testing::TestParamInfo<BuilderCase>& info) {
                             // GoogleTest needs these names to be unique within the suite, so two
                             // rows must not share one.
                             return std::string(info.param.name);
                         });

TEST_F(LcedMessageTest, BuildersClearTheTrailerExceptTheGenericRefusal) {
    Message msg;
    msg.trailer_len = 24;
    msg.lcedGenericRegFail();
    EXPECT_EQ(msg.trailer_len, 24);
    msg.lcedCspQueryFail();
    EXPECT_EQ(msg.trailer_len, 0);
    msg.trailer_len = 24;
    msg.lcedNewCecAsync("X");
    EXPECT_EQ(msg.trailer_len, 0);
}

// Only payload byte 4 changes, from 00 to 69, the same place the no_connection row has it. The
// header 00 09 comes from payload_len, which stays as it was.
TEST_F(LcedMessageTest, SetNoConnectionMarksThePacketInPlace) {
    Message msg;
    const Bytes packet = hexBytes("80 00 07 00 00 01 01 03 41");
    std::copy(packet.begin(), packet.end(), msg.payload);
    msg.payload_len = 9;
    msg.lcedSetNoConnection();
    EXPECT_EQ(wireHex(msg), "00 09 80 00 07 00 69 01 01 03 41");
}

// The traced number is the two header bytes read low byte first: FF FB prints as fbff, and 00 05
// as 500 without its leading zero.
TEST_F(LcedMessageTest, HeaderBuildersTraceTheHeaderBytesLowByteFirst) {
    Message msg;
    msg.lcedRegProviderResponse("ABCD");
    msg.lcedNewBpaAsync(1);
    const std::string text = trace();
    EXPECT_NE(text.find("QKRVLMSD: lced command mode header 5 -> fbff\n"), std::string::npos);
    EXPECT_NE(text.find("QKRVLMSD: lced pass through header 5 -> 500\n"), std::string::npos);
}

TEST_F(LcedMessageTest, ReservedCommandHeaderIsTheCodeBigEndian) {
    Message msg;
    msg.lcedReservedCommandHeader(LCED_REG_EVENT);
    EXPECT_EQ(toHex(msg.header, msg.header_len), "FF 03");
    // The header is read back as a signed 16-bit number: 0xFF03 is 65283, and 65283 - 65536 =
    // -253.
    EXPECT_EQ(msg.lcedGetHeader(), -253);
    EXPECT_FALSE(msg.lcedIsPassThrough());
}

// A length of 255 negates to -255, whose bits are 0xFF01, the same as the reserved registration
// code. The cast is needed because the signed value would not compare equal to the positive
// constant.
TEST_F(LcedMessageTest, CommandModeOf255BytesReadsAsRegDaemon) {
    Message msg;
    msg.payload_len = 255;
    msg.lcedCommandModeHeader();
    EXPECT_EQ(static_cast<unsigned short>(msg.lcedGetHeader()), LCED_REG_DAEMON);
    EXPECT_EQ(msg.payload_len, 255);
}

TEST_F(LcedMessageTest, OverlongMtmsIsCutToTheRegion) {
    Message msg;
    // A marker outside the payload: it has to survive both overlong builds, with and without bytes
    // in front of the text.
    msg.trailer[0] = 0x5A;
    msg.lcedCloseVconAsync(1, 2, std::string(3000, 'M'));
    EXPECT_EQ(msg.payload_len, BaseMessage::PAYLOAD_CAPACITY);
    EXPECT_EQ(msg.payload[BaseMessage::PAYLOAD_CAPACITY - 1], 0);
    msg.lcedGenericRegResponse(std::string(3000, 'M'));
    EXPECT_EQ(msg.payload_len, BaseMessage::PAYLOAD_CAPACITY);
    EXPECT_EQ(msg.trailer[0], 0x5A);
}

// The length byte stops at 255 and payload_len is that plus the byte itself, 256. Uncapped, the
// vcon request would need 2 + 300 + 1 = 303, which would wrap to 47 in one byte.
TEST_F(LcedMessageTest, RequestLengthByteNeverWraps) {
    Message msg;
    msg.lcedRegVconRequest(1, 2, std::string(300, 'M'));
    EXPECT_EQ(msg.payload[0], 255);
    EXPECT_EQ(msg.payload_len, 256);
    msg.lcedRegEventRequest(std::string(300, 'M'));
    EXPECT_EQ(msg.payload[0], 255);
    EXPECT_EQ(msg.payload_len, 256);
}

// Received registrations keep the length byte at payload byte 0 with payload_len equal to it.
Message received(const char* payload_hex, int payload_len) {
    Message msg;
    const Bytes bytes = hexBytes(payload_hex);
    std::copy(bytes.begin(), bytes.end(), msg.payload);
    // Passed separately because it need not be the number of bytes given: the vcon sample has 8
    // bytes and length 7, and other samples plant extra bytes behind the end.
    msg.payload_len = payload_len;
    return msg;
}

TEST_F(LcedMessageTest, AccessorsReadReceivedRegistrations) {
    const Message vcon = received("07 03 01 41 42 43 44 00", 7);
    EXPECT_EQ(vcon.lcedGetVconLparId(), 3);
    EXPECT_EQ(vcon.lcedGetVconSessionNumber(), 1);
    EXPECT_EQ(vcon.lcedGetVconMtms(), "ABCD");
    EXPECT_EQ(received("05 41 42 43 44 00", 5).lcedGetEventMtms(), "ABCD");
    EXPECT_EQ(received("41 42 43 44 00", 5).lcedGetProviderMtms(), "ABCD");
}

// The 58 bytes lie just past the end and must not be read. With length 2 the vcon text would start
// at byte 3, behind the last stored byte 2, so it is empty.
TEST_F(LcedMessageTest, AccessorsStopAtTheLastStoredByteWithoutANul) {
    Message msg = received("03 41 42 43 58 58", 3);
    EXPECT_EQ(msg.lcedGetEventMtms(), "ABC");
    msg = received("41 42 43 58", 3);
    EXPECT_EQ(msg.lcedGetProviderMtms(), "ABC");
    msg = received("02 03 01 58", 2);
    EXPECT_EQ(msg.lcedGetVconMtms(), "");
    // A length beyond the region must not carry the read past it: the text ends at the capacity
    // even though no NUL stops it.
    msg.payload_len = 5000;
    msg.payload[BaseMessage::PAYLOAD_CAPACITY - 1] = 'Z';
    std::fill(msg.payload, msg.payload + BaseMessage::PAYLOAD_CAPACITY, 'Z');
    EXPECT_EQ(msg.lcedGetProviderMtms().size(), static_cast<size_t>(BaseMessage::PAYLOAD_CAPACITY));
}

TEST_F(LcedMessageTest, PassThroughIsTheTopHeaderBitClear) {
    Message msg;
    msg.payload_len = 5;
    msg.lcedPassThroughHeader();
    EXPECT_TRUE(msg.lcedIsPassThrough());
    EXPECT_EQ(msg.lcedGetHeader(), 5);
}

}  // namespace
