/*
 * Checks the CSP side of Message in both directions: builders that write request payloads, and
 * predicates that recognise received packets by bytes at fixed payload positions. Builder output
 * is compared as hex text, while the predicate tests start from a packet given in hex and then
 * change one byte or shorten it to find what each decision depends on. Some predicates respect
 * payload_len and others look at the status byte alone, so several tests place meaningful bytes
 * beyond the length.
 */
#include <gtest/gtest.h>

#include "messages/CspMessage.h"
#include "messages/Message.h"
#include "support/Wire.h"

namespace {

// Only payload_len bytes are printed, so a wrong length fails the comparison just as a wrong byte
// does.
std::string payloadHex(const Message& msg) {
    return toHex(msg.payload, msg.payload_len);
}

struct BuilderCase {
    const char* name;
    // This is a plain function pointer, so the lambdas in the table must not capture anything.
    void (*build)(Message&);
    const char* payload;
};

// Numbers of two bytes go high byte first: 180 is 0x00B4 and appears as 00 B4 at payload bytes 8
// and 9. In that row the two ones follow, then "AB" as 41 42 and a closing NUL, 15 bytes in total.
const BuilderCase BUILDER_CASES[] = {
    {"echo_detect", [](Message& m) { m.cspEchoDetectRequest(); }, "80 00 00 00 EC 00 00 00"},
    {"cec_name", [](Message& m) { m.cspCecNameRequest(); }, "80 00 00 00 00 01 01 02"},
    {"cec_mtms", [](Message& m) { m.cspCecMtmsRequest(); }, "80 00 00 00 00 01 01 03"},
    {"poll", [](Message& m) { m.cspPollRequest(); }, "80 00 00 00 00 01 01 23"},
    {"close_vcon_3_1", [](Message& m) { m.cspCloseVconRequest(3, 1); },
     "80 00 00 00 00 04 03 01 FF"},
    {"set_poll_180_seconds", [](Message& m) { m.cspSetPollFreqRequest(180, 1, 1, "AB"); },
     "80 00 00 00 00 02 01 23 00 B4 01 01 41 42 00"},
};

class CspBuilder : public ::testing::TestWithParam<BuilderCase> {};

TEST_P(CspBuilder, WritesThePayloadAndClearsHeaderAndTrailer) {
    Message msg;
    msg.header_len = 30;
    msg.trailer_len = 24;
    msg.payload[2] = 0x55;  // a sequence number left by an earlier use is cleared
    GetParam().build(msg);
    EXPECT_EQ(payloadHex(msg), GetParam().payload);
    EXPECT_EQ(msg.header_len, 0);
    EXPECT_EQ(msg.trailer_len, 0);
}

INSTANTIATE_TEST_SUITE_P(Requests, CspBuilder, ::testing::ValuesIn(BUILDER_CASES),
                         [](const ::testing::TestParamInfo<BuilderCase>& info) {
                             return std::string(info.param.name);
                         });

// Twelve fixed bytes, fourteen characters and the NUL make 27, which puts the terminator at index
// 26.
TEST(CspMessage, SetPollWithFourteenCharacterMtmsIs27Bytes) {
    Message msg;
    msg.cspSetPollFreqRequest(180, 1, 1, "7315-C04*10ABC");
    ASSERT_EQ(msg.payload_len, 27);
    EXPECT_EQ(msg.payload[8], 0x00);
    EXPECT_EQ(msg.payload[9], 0xB4);
    EXPECT_EQ(msg.payload[26], 0);
    // The string is read up to the first NUL, so this comparison also relies on the terminator
    // checked just above.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(msg.payload + 12)), "7315-C04*10ABC");
}

TEST(CspMessage, SetPollWithAnOverlongMtmsStaysInsideThePayload) {
    Message msg;
    // A marker in the first trailer byte, which must survive a string far longer than the payload
    // region.
    msg.trailer[0] = 0x5A;
    msg.cspSetPollFreqRequest(180, 1, 1, std::string(5000, 'M'));
    EXPECT_EQ(msg.payload_len, BaseMessage::PAYLOAD_CAPACITY);
    EXPECT_EQ(msg.payload[BaseMessage::PAYLOAD_CAPACITY - 1], 0);
    EXPECT_EQ(msg.trailer[0], 0x5A);
}

TEST(CspMessage, PacketViewsPointAtThePayload) {
    Message msg;
    msg.cspCloseVconRequest(3, 1);
    EXPECT_EQ(msg.cspGetSynchPtr()->function_id, FUN_ID);
    EXPECT_EQ(msg.cspGetSynchPtr()->opcode, CLOSE_VCON_OPCODE);
    EXPECT_EQ(msg.cspGetSynchPtr()->subopcode3, CLOSE_FORCE);
    EXPECT_EQ(msg.cspGetVconPtr()->lpar_id, 3);
    EXPECT_EQ(msg.cspGetVconPtr()->session_number, 1);
    // The event type is the byte at offset 10, the last of the 11-byte packet. Padding inside
    // these structures would move their fields off the wire positions, which the size checks below
    // would reveal.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(&msg.cspGetAsynchPtr()->event_type), msg.payload + 10);
    EXPECT_EQ(sizeof(CspAsynchPacket), 11u);
    EXPECT_EQ(sizeof(CspSynchPacket), 10u);
    EXPECT_EQ(sizeof(CspVconPacket), 8u);
}

Message packet(const char* hex) {
    Message msg;
    const Bytes bytes = hexBytes(hex);
    std::copy(bytes.begin(), bytes.end(), msg.payload);
    msg.payload_len = static_cast<int>(bytes.size());
    return msg;
}

TEST(CspMessage, CloseVconResponseNeedsEightBytesAndOpcode4) {
    EXPECT_TRUE(packet("80 00 05 00 00 04 03 01").cspIsCloseVconResponse());
    // The opcode at byte 5 is right here and only the eighth byte is absent, so the length alone
    // causes the refusal. The next line has the length but opcode 2.
    EXPECT_FALSE(packet("80 00 05 00 00 04 03").cspIsCloseVconResponse());
    EXPECT_FALSE(packet("80 00 05 00 00 02 03 01").cspIsCloseVconResponse());
}

TEST(CspMessage, AsyncAndUpstreamDataTestTheStatusByteWhateverTheLength) {
    EXPECT_TRUE(packet("80 00 00 00 08").cspIsAsync());
    EXPECT_FALSE(packet("80 00 00 00 10").cspIsAsync());
    EXPECT_TRUE(packet("80 00 00 00 10").cspIsUpStreamData());
    Message empty;
    // Only the status byte is written and payload_len is not touched, yet the packet counts as
    // async.
    empty.payload[STATUS_BYTE] = ASYNC_STATUS;
    EXPECT_TRUE(empty.cspIsAsync());
}

// Three bytes decide: 02 at offset 5, 06 at offset 6 and 14 at offset 7. Each of the last three
// packets changes one of them, and the second shows that eight bytes are enough.
TEST(CspMessage, DownstreamDataIsSetVconDownstream) {
    EXPECT_TRUE(packet("80 00 01 00 04 02 06 14 03 01").cspIsDownStreamData());
    EXPECT_TRUE(packet("80 00 01 00 04 02 06 14").cspIsDownStreamData());
    EXPECT_FALSE(packet("80 00 01 00 04 02 06").cspIsDownStreamData());
    EXPECT_FALSE(packet("80 00 01 00 04 01 06 14").cspIsDownStreamData());
    EXPECT_FALSE(packet("80 00 01 00 04 02 01 14").cspIsDownStreamData());
    EXPECT_FALSE(packet("80 00 01 00 04 02 06 15").cspIsDownStreamData());
}

TEST(CspMessage, SevenBytePacketIsNeitherCloseVconNorDownstream) {
    Message msg = packet("80 00 01 00 04 04 06");
    msg.payload[7] = DOWNSTREAM_DATA;  // bytes past the length do not count
    msg.payload[CMD_OPCODE] = CLOSE_VCON_OPCODE;
    EXPECT_FALSE(msg.cspIsCloseVconResponse());
    msg.payload[CMD_OPCODE] = SET_OPCODE;
    EXPECT_FALSE(msg.cspIsDownStreamData());
}

// The pair holds the event type byte and whether it must count as a ZOR event.
class ZorEvent : public ::testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(ZorEvent, OnlyTheListedEventTypesAreZorEvents) {
    // The packet has its full eleven bytes and status 8, so only the event type put in at offset
    // 10 varies between cases.
    Message msg = packet("80 00 00 00 08 05 00 00 00 01 00");
    msg.payload[10] = static_cast<uint8_t>(std::get<0>(GetParam()));
    EXPECT_TRUE(msg.cspIsAsync());
    EXPECT_EQ(msg.cspIsZorAsync(), std::get<1>(GetParam()));
}

// The accepted values are not one range: 11 is refused between 10 and 12. The values 7 and 14 test
// both outer edges.
INSTANTIATE_TEST_SUITE_P(EventTypes, ZorEvent,
                         ::testing::Values(std::make_tuple(8, true), std::make_tuple(9, true),
                                           std::make_tuple(10, true), std::make_tuple(11, false),
                                           std::make_tuple(12, true), std::make_tuple(13, true),
                                           std::make_tuple(7, false), std::make_tuple(14, false)));

// The first packet meets each condition: eleven bytes, 08 at offset 4, 05 at offset 5 and event
// type 0C, which is 12. The refused packets each break one of the first three.
TEST(CspMessage, ZorEventNeedsElevenBytesStatus8AndNotification) {
    EXPECT_TRUE(packet("80 00 00 00 08 05 00 00 00 01 0C").cspIsZorAsync());
    EXPECT_FALSE(packet("80 00 00 00 08 05 00 00 00").cspIsZorAsync());
    Message ten_bytes = packet("80 00 00 00 08 05 00 00 00 01");
    ten_bytes.payload[10] = ZOR_INFO_EVENT;  // what lies past the length does not count
    EXPECT_FALSE(ten_bytes.cspIsZorAsync());
    EXPECT_TRUE(ten_bytes.cspIsAsync());
    EXPECT_FALSE(packet("80 00 00 00 00 05 00 00 00 01 0C").cspIsZorAsync());
    EXPECT_FALSE(packet("80 00 00 00 08 04 00 00 00 01 0C").cspIsZorAsync());
}

TEST(CspMessage, ConstantsHaveTheirWireValues) {
    EXPECT_EQ(CSP_SEQ_NUM, 2);
    EXPECT_EQ(STATUS_BYTE, 4);
    EXPECT_EQ(CMD_OPCODE, 5);
    EXPECT_EQ(TYPE_OPCODE, 6);
    EXPECT_EQ(LPAR_CMD, 2);
    EXPECT_EQ(GET_OPCODE, 1);
    EXPECT_EQ(LPAR_TERMINAL_XON, 8);
    EXPECT_EQ(INVALID_COMMAND_SEQUENCE, 4);
    EXPECT_EQ(TERMINAL_BUFFER_FULL, 9);
    EXPECT_EQ(FUNCTION_DISABLED, 12);
    EXPECT_EQ(COMMAND_BUSY, 0xFF);
    EXPECT_EQ(LCED_NO_CONNECTION, 0x69);
    EXPECT_EQ(LCED_NEW_CEC, 0xBF);
    EXPECT_EQ(LCED_NEW_BPA, 0xCF);
    EXPECT_EQ(LCED_CLOSE_VCON, 0xDF);
    EXPECT_EQ(LCED_BPA_VPORT_DOWN, 0xEF);
}

}  // namespace
