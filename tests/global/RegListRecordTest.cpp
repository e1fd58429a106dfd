/*
 * Pins down the bytes a registration record takes in a message payload, in both of its forms. The
 * full record is six 32-bit fields, 24 bytes, written at the start of the payload and read back by
 * index; the list entry is 12 bytes, the address and start time alone, appended behind what is
 * already there. Expected bytes are little-endian. Each test fills its own message, so none
 * depends on another.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "global/RegListRecord.h"
#include "messages/Message.h"

namespace {

// Four bytes suffice for a space, two digits and the NUL, since an unsigned char never needs more
// than two hex digits.
std::string hexOf(const unsigned char* bytes, int n) {
    std::string text;
    char digits[4];
    for (int i = 0; i < n; ++i) {
        std::snprintf(digits, sizeof(digits), i == 0 ? "%02X" : " %02X", bytes[i]);
        text += digits;
    }
    return text;
}

RegListRecord registration(uint32_t kv_address, uint32_t client_id, uint32_t ip_address,
                           int32_t seconds, int32_t microseconds, uint32_t reg_mask) {
    RegListRecord record;
    record.kv_address = kv_address;
    record.client_id = client_id;
    record.ip_address = ip_address;
    record.start_time = {seconds, microseconds};
    record.reg_mask = reg_mask;
    return record;
}

TEST(RegListRecord, FreshRecordHoldsTheUnsetMarkers) {
    Message msg;
    // The three identifiers start as 0xDEADBEEF, which reads EF BE AD DE in memory, and the mask
    // has all bits set.
    RegListRecord().toPayload(msg);
    EXPECT_EQ(hexOf(msg.payload, msg.payload_len),
              "EF BE AD DE EF BE AD DE EF BE AD DE 0F 0F 0F 0F 0F 0F 0F 0F FF FF FF FF");
}

TEST(RegListRecord, PayloadIsTheTwentyFourRecordBytes) {
    Message msg;
    // A stale length shows that toPayload() sets the length to 24 rather than adding to it.
    msg.payload_len = 100;
    registration(0xC0A80001, 0x11, 0x0A000005, 0x5F5E1000, 0x000186A0, 0x73).toPayload(msg);
    EXPECT_EQ(msg.payload_len, 24);
    EXPECT_EQ(hexOf(msg.payload, 24),
              "01 00 A8 C0 11 00 00 00 05 00 00 0A 00 10 5E 5F A0 86 01 00 73 00 00 00");
}

TEST(RegListRecord, WholeRecordsInAPayload) {
    struct {
        int payload_len, records;
    } const cases[] = {{48, 2}, {23, 0}, {24, 1}, {47, 1}, {0, 0}, {-5, 0}, {2000, 83}};
    // Only whole records count: 47 bytes hold one, 2000 hold 83 with 8 bytes over, and a negative
    // length holds none.
    for (const auto& c : cases) {
        Message msg;
        msg.payload_len = c.payload_len;
        EXPECT_EQ(RegListRecord::recordsInPayload(msg), c.records) << c.payload_len;
    }
}

TEST(RegListRecord, SecondRecordOfAPayloadReadsBack) {
    Message msg;
    const RegListRecord first = registration(1, 2, 3, 4, 5, 6);
    const RegListRecord second = registration(0xC0A80002, 0x20, 0x0A000009, -1, 999999, 0x194);
    second.toPayload(msg);
    // toPayload() writes at the start of the payload, so the second record is written first and
    // moved up by 24 bytes. Its length covers one record, hence the 48 set by hand.
    std::memmove(msg.payload + 24, msg.payload, 24);
    first.toPayload(msg);
    msg.payload_len = 48;

    const RegListRecord read = RegListRecord::fromPayload(msg, 1);
    EXPECT_EQ(read.kv_address, 0xC0A80002u);
    EXPECT_EQ(read.client_id, 0x20u);
    EXPECT_EQ(read.ip_address, 0x0A000009u);
    EXPECT_EQ(read.start_time.tv_sec, -1);
    EXPECT_EQ(read.start_time.tv_usec, 999999);
    EXPECT_EQ(read.reg_mask, 0x194u);
}

TEST(RegListRecord, ListEntriesAreAddressAndTimeBackToBack) {
    Message msg;
    EXPECT_EQ(msg.payload_len, 0);  // an empty list is an empty payload
    EXPECT_TRUE(registration(9, 9, 0x0A000001, 0x100, 0x2, 0x73).appendListEntry(msg));
    EXPECT_TRUE(registration(8, 8, 0xC0A80105, 0x200, 0x3, 0x73).appendListEntry(msg));
    EXPECT_EQ(msg.payload_len, 24);
    EXPECT_EQ(hexOf(msg.payload, 24),
              "01 00 00 0A 00 01 00 00 02 00 00 00 05 01 A8 C0 00 02 00 00 03 00 00 00");
}

TEST(RegListRecord, ListEntryThatWouldOverrunThePayloadIsRefused) {
    Message msg;
    msg.payload_len = BaseMessage::PAYLOAD_CAPACITY - 12;
    // An entry needs 12 bytes. With exactly 12 free it fits; with 11 free it is refused whole, and
    // the length stays as it was.
    EXPECT_TRUE(registration(1, 1, 1, 1, 1, 1).appendListEntry(msg));
    EXPECT_EQ(msg.payload_len, BaseMessage::PAYLOAD_CAPACITY);
    msg.payload_len = BaseMessage::PAYLOAD_CAPACITY - 11;
    EXPECT_FALSE(registration(2, 2, 2, 2, 2, 2).appendListEntry(msg));
    EXPECT_EQ(msg.payload_len, BaseMessage::PAYLOAD_CAPACITY - 11);
    EXPECT_EQ(msg.trailer[0], 0);
}

TEST(RegListRecord, SameRegistrationIsTheDaemonAndClientPair) {
    const RegListRecord base = registration(0xC0A80001, 17, 1, 2, 3, 0x73);
    // Address, time and mask all differ here, yet it is the same registration.
    EXPECT_TRUE(base.sameRegistration(registration(0xC0A80001, 17, 9, 9, 9, 0x194)));
    EXPECT_FALSE(base.sameRegistration(registration(0xC0A80002, 17, 1, 2, 3, 0x73)));
    EXPECT_FALSE(base.sameRegistration(registration(0xC0A80001, 18, 1, 2, 3, 0x73)));
}

}  // namespace
