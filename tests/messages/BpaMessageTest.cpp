/*
 * Checks the BPA side of Message: a request builder, the predicates that sort a packet by its
 * first byte, and the values of the protocol constants. A table of packets feeds one parameterized
 * test, which asks five predicates about each packet, so a row also states which of them must stay
 * false. A separate loop then tries the nack range against all 256 first bytes.
 */
#include <gtest/gtest.h>

#include "messages/BpaMessage.h"
#include "messages/Message.h"
#include "support/Wire.h"

namespace {

// Fills the payload from its start and sets payload_len, leaving the other lengths as a new
// Message has them. The copy does not check the size, so the bytes must fit the payload region.
Message packet(const Bytes& bytes) {
    Message msg;
    std::copy(bytes.begin(), bytes.end(), msg.payload);
    msg.payload_len = static_cast<int>(bytes.size());
    return msg;
}

TEST(BpaMessage, NopRequestIsTwoBytesWithoutHeaderOrTrailer) {
    Message msg;
    // Non-zero lengths come first, so the zeros expected below must come from the builder.
    msg.header_len = 30;
    msg.trailer_len = 24;
    msg.payload[1] = 0x55;  // a sequence number left by an earlier use is cleared
    msg.payload[2] = 0x66;
    msg.bpaNopRequest();
    EXPECT_EQ(toHex(msg.payload, msg.payload_len), "0A 00");
    EXPECT_EQ(msg.header_len, 0);
    EXPECT_EQ(msg.trailer_len, 0);
    EXPECT_EQ(msg.payload[2], 0x66);  // nothing past the packet is touched
}

// At most one flag is true in a row. Five false flags describe a packet that none of the
// predicates claims, such as 4A 04.
struct ClassifyCase {
    const char* name;
    Bytes payload;
    bool ack;
    bool nack;
    bool dca_async;
    bool bpa_async;
    bool good;
};

const ClassifyCase CLASSIFY_CASES[] = {
    {"ack", hexBytes("5B 03"), true, false, false, false, false},
    {"ack_with_data", hexBytes("5B 03 00 01"), true, false, false, false, false},
    {"one_byte_5B_is_no_ack", hexBytes("5B"), false, false, false, false, false},
    {"nack_51_lowest", hexBytes("51 03"), false, true, false, false, false},
    {"nack_53_booting", hexBytes("53 00"), false, true, false, false, false},
    {"nack_58_highest", hexBytes("58 03"), false, true, false, false, false},
    {"50_is_no_nack", hexBytes("50 03"), false, false, false, false, false},
    {"59_is_no_nack", hexBytes("59 03"), false, false, false, false, false},
    {"one_byte_52_is_no_nack", hexBytes("52"), false, false, false, false, false},
    {"dca_event", hexBytes("7A 01 02"), false, false, true, false, false},
    {"bpa_event", hexBytes("7B 01 02"), false, false, false, true, false},
    {"one_byte_7B_is_no_event", hexBytes("7B"), false, false, false, false, false},
    {"good_response", hexBytes("00 04 11"), false, false, false, false, true},
    {"negative_response_4A", hexBytes("4A 04"), false, false, false, false, false},
    {"empty", {}, false, false, false, false, false},
};

class BpaClassify : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(BpaClassify, PredicatesLookAtTheFirstOfAtLeastTwoBytes) {
    const ClassifyCase& c = GetParam();
    const Message msg = packet(c.payload);
    EXPECT_EQ(msg.bpaIsAck(), c.ack);
    EXPECT_EQ(msg.bpaIsNack(), c.nack);
    EXPECT_EQ(msg.bpaIsDcaAsync(), c.dca_async);
    EXPECT_EQ(msg.bpaIsBpaAsync(), c.bpa_async);
    EXPECT_EQ(msg.bpaIsGoodResponse(), c.good);
}

INSTANTIATE_TEST_SUITE_P(Packets, BpaClassify, ::testing::ValuesIn(CLASSIFY_CASES),
                         [](const ::testing::TestParamInfo<ClassifyCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(BpaMessage, EveryCodeFrom51To58IsANack) {
    // The counter is an int because a uint8_t would wrap from FF to 00 and the loop would not end.
    for (int code = 0; code <= 0xFF; ++code) {
        const Message msg = packet({static_cast<uint8_t>(code), 0x03});
        EXPECT_EQ(msg.bpaIsNack(), code >= 0x51 && code <= 0x58) << std::hex << code;
    }
}

// The character constants are the first bytes used in the table above: '[' is 5B, 'S' is 53, 'z'
// is 7A and '{' is 7B.
TEST(BpaMessage, ProtocolConstants) {
    EXPECT_EQ(BPA_SEQUENCE_NO, 1);
    EXPECT_EQ(BPA_COMMAND, 0);
    EXPECT_EQ(BPA_NOP, 0x0A);
    EXPECT_EQ(BPA_POLL, 0x90);
    EXPECT_EQ(BPA_ACK, '[');
    EXPECT_EQ(BPA_NACK_BOOT_STATE, 'S');
    EXPECT_EQ(DCA_ASYNCH, 'z');
    EXPECT_EQ(BPA_ASYNCH, '{');
    EXPECT_EQ(BPA_BAD_COMMAND, 0x4A);
    EXPECT_EQ(BPA_JTAG_ERROR, 0x4F);
}

}  // namespace
