/*
 * Pins the byte layout that a correlator writes behind a message and checks that reading it back
 * restores the same values. A table compares the trailers of fresh, request and asynchronous
 * correlators as hex text, so a mismatch prints both byte strings. The second test changes the
 * type byte in place before reading, as happens to a request that comes back answered.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "global/GlobalCorrelator.h"
#include "messages/KvMessage.h"
#include "messages/Message.h"

namespace {

std::string hexOf(const unsigned char* bytes, int n) {
    std::string text;
    // One entry is at most a space, two hex digits and the terminating NUL, so four characters are
    // just enough.
    char digits[4];
    for (int i = 0; i < n; ++i) {
        std::snprintf(digits, sizeof(digits), i == 0 ? "%02X" : " %02X", bytes[i]);
        text += digits;
    }
    return text;
}

std::string trailerOf(const Message& msg) {
    return hexOf(msg.trailer, GLOBAL_TRAILER_SIZE);
}

struct TrailerCase {
    const char* name;
    GlobalCorrelator correlator;
    const char* bytes;
};

TEST(GlobalCorrelator, TrailerBytes) {
    // Each number takes four bytes with the low one first, so 0x01020304 becomes 04 03 02 01.
    const TrailerCase cases[] = {
        {"fresh correlator is all zero", GlobalCorrelator(),
         "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"request of client 0x11 with sequence number 16", GlobalCorrelator::forRequest(16, 0x11),
         "11 00 00 00 10 00 00 00 11 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"request with wide numbers is little-endian",
         GlobalCorrelator::forRequest(0x01020304, 0xA1B2C3D4),
         "11 00 00 00 04 03 02 01 D4 C3 B2 A1 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"asynchronous message for KV_SERVER", GlobalCorrelator::forAsync(KV_SERVER),
         "13 00 00 00 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
    };
    for (const TrailerCase& c : cases) {
        Message msg;
        msg.trailer[GLOBAL_TRAILER_SIZE] = 0x77;  // past the trailer: not the correlator's
        c.correlator.toTrailer(msg);
        EXPECT_EQ(trailerOf(msg), c.bytes) << c.name;
        EXPECT_EQ(msg.trailer_len, GLOBAL_TRAILER_SIZE) << c.name;
        EXPECT_EQ(msg.trailer[GLOBAL_TRAILER_SIZE], 0x77) << c.name;
    }
}

TEST(GlobalCorrelator, ReadBackFromAReceivedTrailer) {
    Message msg;
    GlobalCorrelator::forRequest(42, 0x1234).toTrailer(msg);
    msg.trailer[0] = KV_RESPONSE_MSG;  // what the answering peer turns it into

    const GlobalCorrelator read = GlobalCorrelator::fromTrailer(msg);
    EXPECT_EQ(read.trailer_type, KV_RESPONSE_MSG);
    EXPECT_EQ(read.synch.seq_num, 42u);
    EXPECT_EQ(read.synch.source_client, 0x1234u);

    // Bytes 4 to 7 held the sequence number 42 until now; for an asynchronous message they hold
    // the mask.
    GlobalCorrelator::forAsync(KV_ZOR_LIST).toTrailer(msg);
    EXPECT_EQ(GlobalCorrelator::fromTrailer(msg).asynch.reg_mask, KV_ZOR_LIST);
}

}  // namespace
