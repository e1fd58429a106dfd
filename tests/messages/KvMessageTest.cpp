/*
 * Checks how Message builds, reads and classifies KV messages, whose 30-byte header has
 * little-endian numbers. Most builder tests start from a message filled with a known pattern,
 * apply one builder, and compare whole regions with an expected copy, so an unwanted write shows
 * up as well as a missing one. Pass-through responses get their own tests because they take header
 * and trailer from a request, which may be the very message being built. The last tests cover how
 * major and minor opcodes together decide what is a request and how it is turned into a failure.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "messages/KvMessage.h"
#include "messages/Message.h"

namespace {

// Parses hex pairs separated by blanks and stops at the end of the text or at the first thing that
// is not hex. Empty text gives an empty vector, which the builder table uses for "no payload
// written".
std::vector<unsigned char> hex(const std::string& text) {
    std::vector<unsigned char> bytes;
    std::istringstream in(text);
    // An unsigned int is needed here: extraction into an unsigned char would take one character,
    // such as 'A', instead of the number AB.
    unsigned int byte;
    while (in >> std::hex >> byte) bytes.push_back(static_cast<unsigned char>(byte));
    return bytes;
}

std::string hexOf(const unsigned char* bytes, int n) {
    std::string text;
    // Room for a blank, two digits and the terminating NUL.
    char digits[4];
    for (int i = 0; i < n; ++i) {
        std::snprintf(digits, sizeof(digits), i == 0 ? "%02X" : " %02X", bytes[i]);
        text += digits;
    }
    return text;
}

// A received request as the console client holds it: header bytes E0..FD (bop E0 E1 E2 E3,
// major E4, minor E5, length E6 E7, vport E8..EB, cage_id EC, internal_use ED, correlator
// EE..FD), header_len already 0, six payload bytes, a 24-byte trailer, and recognisable bytes
// past every length.
Message patternedRequest() {
    Message msg;
    for (int i = 0; i < BaseMessage::HEADER_CAPACITY; ++i) msg.header[i] = 0xE0 + i;
    // The value is cut to its low byte: index 0 gives 11, index 14 gives FF and index 15 gives 10.
    // Neighbouring bytes differ, so data shifted by a few places would not pass unnoticed.
    for (int i = 0; i < BaseMessage::PAYLOAD_CAPACITY; ++i) msg.payload[i] = (i * 0x11 + 0x11);
    for (int i = 0; i < BaseMessage::TRAILER_CAPACITY; ++i) msg.trailer[i] = 0x80 + i;
    msg.header_len = 0;
    msg.payload_len = 6;
    msg.trailer_len = 24;
    return msg;
}

// Every byte of every region, and every field, must be as expected.
void expectSameMessage(const Message& actual, const Message& expected) {
    EXPECT_EQ(hexOf(actual.header, BaseMessage::HEADER_CAPACITY),
              hexOf(expected.header, BaseMessage::HEADER_CAPACITY));
    // The whole region is compared, including bytes past payload_len. A failure prints only the
    // first sixteen bytes, so a difference further on has to be looked for separately.
    EXPECT_EQ(0, std::memcmp(actual.payload, expected.payload, BaseMessage::PAYLOAD_CAPACITY))
        << "payload starts " << hexOf(actual.payload, 16);
    EXPECT_EQ(hexOf(actual.trailer, BaseMessage::TRAILER_CAPACITY),
              hexOf(expected.trailer, BaseMessage::TRAILER_CAPACITY));
    EXPECT_EQ(actual.header_len, expected.header_len);
    EXPECT_EQ(actual.payload_len, expected.payload_len);
    EXPECT_EQ(actual.trailer_len, expected.trailer_len);
    EXPECT_EQ(actual.message_type, expected.message_type);
}

// The correlator occupies the last sixteen header bytes. Request and response rows expect the
// pattern to remain there, while asynchronous rows expect zeros.
const char* const KEPT_CORR = "EE EF F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD";
const char* const ZERO_CORR = "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";

// One builder call and the complete state it must leave behind. head and corr together describe
// all 30 header bytes. The unnamed namespace keeps this type apart from the BuilderCase of the CSP
// tests.
struct BuilderCase {
    const char* name;
    std::function<void(Message&)> build;
    const char* head;  // header bytes 0..13
    const char* corr;  // header bytes 14..29
    // These are the lengths held in the Message itself. The length sent on the wire is in bytes 6
    // and 7 of head, and a builder may leave that one alone.
    int header_len, payload_len, trailer_len;
    unsigned char message_type;
    const char* payload;  // the payload bytes the builder writes; "" when it writes none
};

// Reading a row: with vport 0x01020304 and length 5, head has 05 00 at bytes 6 and 7 and 04 03 02
// 01 at bytes 8 to 11. A requested length of 0xFFFF is cut to 2000, which is 0x07D0 and so appears
// as D0 07. Any E0 to ED left in head is a pattern byte that the builder must not touch. Most
// failure rows therefore keep the first five bytes, and the rows that only mark the type keep the
// entire header.
const BuilderCase BUILDER_CASES[] = {
    {"ErrorResponseKeepsVportCageMarkerAndCorrelator",
     [](Message& m) { m.kvErrorResponse(KV_BAD_VPORT); },
     "AB AB AB AB B0 00 04 00 E8 E9 EA EB EC ED", KEPT_CORR, 30, 4, 0, KV_RESPONSE_MSG,
     "EB 03 00 00"},
    {"CspFailureKeepsBopAndMajor", [](Message& m) { m.kvCspPassThroughFail(KV_MSG_TIME_OUT); },
     "E0 E1 E2 E3 E4 59 04 00 E8 E9 EA EB EC ED", KEPT_CORR, 30, 4, 0, KV_RESPONSE_MSG,
     "EC 03 00 00"},
    {"BpaDataFailure", [](Message& m) { m.kvBpaDataPassThroughFail(KV_BPA_REJECTED_PACKET); },
     "E0 E1 E2 E3 E4 56 04 00 E8 E9 EA EB EC ED", KEPT_CORR, 30, 4, 0, KV_RESPONSE_MSG,
     "ED 03 00 00"},
    {"BpaNoDataFailure", [](Message& m) { m.kvBpaNoDataPassThroughFail(KV_BAD_VPORT); },
     "E0 E1 E2 E3 E4 53 04 00 E8 E9 EA EB EC ED", KEPT_CORR, 30, 4, 0, KV_RESPONSE_MSG,
     "EB 03 00 00"},
    {"RegisterFailureWithGivenMinor",
     [](Message& m) { m.kvRegisterFail(REG_ZOR_FAILURE, KV_DUPLICATE_REG); },
     "E0 E1 E2 E3 E4 33 04 00 E8 E9 EA EB EC ED", KEPT_CORR, 30, 4, 0, KV_RESPONSE_MSG,
     "F0 03 00 00"},
    {"QueryIpFailureWritesNoErrorCode", [](Message& m) { m.kvQueryIPFail(); },
     "AB AB AB AB 10 28 06 00 E8 E9 EA EB EC ED", KEPT_CORR, 30, 6, 0, KV_RESPONSE_MSG, ""},
    {"CspRequestClearsCageId", [](Message& m) { m.kvCspPassThroughRequest(0x01020304, 5); },
     "AB AB AB AB 40 57 05 00 04 03 02 01 00 ED", KEPT_CORR, 30, 5, 0, KV_REQUEST_MSG, ""},
    {"CspRequestLongerThanRegionIsCut",
     [](Message& m) { m.kvCspPassThroughRequest(0x01020304, 0xFFFF); },
     "AB AB AB AB 40 57 D0 07 04 03 02 01 00 ED", KEPT_CORR, 30, 2000, 0, KV_REQUEST_MSG, ""},
    {"BpaDataRequestWritesCageId",
     [](Message& m) { m.kvBpaDataPassThroughRequest(0x00000A00, 3, 2); },
     "AB AB AB AB 80 54 02 00 00 0A 00 00 03 ED", KEPT_CORR, 30, 2, 0, KV_REQUEST_MSG, ""},
    {"BpaNoDataRequestWithoutPayload", [](Message& m) { m.kvBpaNoDataPassThroughRequest(7, 1, 0); },
     "AB AB AB AB 80 51 00 00 07 00 00 00 01 ED", KEPT_CORR, 30, 0, 0, KV_REQUEST_MSG, ""},
    {"QueryBpasRequest", [](Message& m) { m.kvQueryBpasRequest(); },
     "AB AB AB AB 10 11 00 00 00 00 00 00 00 ED", KEPT_CORR, 30, 0, 0, KV_REQUEST_MSG, ""},
    {"QueryCspsRequest", [](Message& m) { m.kvQueryCspsRequest(); },
     "AB AB AB AB 10 14 00 00 00 00 00 00 00 ED", KEPT_CORR, 30, 0, 0, KV_REQUEST_MSG, ""},
    {"QueryVportRequestWithGivenMinor",
     [](Message& m) { m.kvQueryVportRequest(QUERY_GLOBAL_CSPS_REQUEST); },
     "AB AB AB AB 10 17 00 00 00 00 00 00 00 ED", KEPT_CORR, 30, 0, 0, KV_REQUEST_MSG, ""},
    {"RemoteQueryCarriesAddressLittleEndian",
     [](Message& m) { m.kvQueryRemoteVportRequest(QUERY_REMOTE_CSPS_REQUEST, 0x0A000001); },
     "AB AB AB AB 10 29 04 00 00 00 00 00 00 ED", KEPT_CORR, 30, 4, 0, KV_REQUEST_MSG,
     "01 00 00 0A"},
    {"QueryIpRequestLeavesVportAndCage", [](Message& m) { m.kvQueryIPRequest(); },
     "AB AB AB AB 10 26 00 00 E8 E9 EA EB EC ED", KEPT_CORR, 30, 0, 0, KV_REQUEST_MSG, ""},
    {"RegisterRequestLeavesLengthAndPayload",
     [](Message& m) { m.kvRegisterRequest(REG_MASK_REQUEST); },
     "AB AB AB AB 20 40 E6 E7 00 00 00 00 00 ED", KEPT_CORR, 30, 6, 0, KV_REQUEST_MSG, ""},
    {"RegisterRequestWithAddressAndTime",
     [](Message& m) {
         // The payload is the address followed by the 64-bit time, both low byte first: 4 + 8 = 12
         // bytes, hence 0C in the header. The time's low half 5F5E1000 comes out first as 00 10 5E
         // 5F, then 000186A0 as A0 86 01 00. The ULL suffix makes the shift by 32 happen in 64
         // bits.
         m.kvRegisterRequest(REG_ZOR_REQUEST, 0xC0A80105, (0x000186A0ULL << 32) | 0x5F5E1000);
     },
     "AB AB AB AB 20 31 0C 00 00 00 00 00 00 ED", KEPT_CORR, 30, 12, 0, KV_REQUEST_MSG,
     "05 01 A8 C0 00 10 5E 5F A0 86 01 00"},
    {"VportListResponse", [](Message& m) { m.kvQueryVportResponse(QUERY_BPAS_RESPONSE); },
     "AB AB AB AB 10 12 06 00 E8 E9 EA EB EC ED", KEPT_CORR, 30, 6, 0, KV_RESPONSE_MSG, ""},
    {"MtmsResponse", [](Message& m) { m.kvQueryMtmsResponse(); },
     "AB AB AB AB 10 30 06 00 E8 E9 EA EB EC ED", KEPT_CORR, 30, 6, 0, KV_RESPONSE_MSG, ""},
    {"IpResponse", [](Message& m) { m.kvQueryIPResponse(); },
     "AB AB AB AB 10 27 06 00 E8 E9 EA EB EC ED", KEPT_CORR, 30, 6, 0, KV_RESPONSE_MSG, ""},
    {"RegisterResponseKeepsBopAndMajor", [](Message& m) { m.kvRegisterResponse(REG_EL_RESPONSE); },
     "E0 E1 E2 E3 E4 38 06 00 E8 E9 EA EB EC ED", KEPT_CORR, 30, 6, 0, KV_RESPONSE_MSG, ""},
    {"QueryBpasResponseOnlyMarksTheType", [](Message& m) { m.kvQueryBpasResponse(); },
     "E0 E1 E2 E3 E4 E5 E6 E7 E8 E9 EA EB EC ED", KEPT_CORR, 0, 6, 24, KV_RESPONSE_MSG, ""},
    {"QueryCspsFailOnlyMarksTheType", [](Message& m) { m.kvQueryCspsFail(KV_BAD_VPORT); },
     "E0 E1 E2 E3 E4 E5 E6 E7 E8 E9 EA EB EC ED", KEPT_CORR, 0, 6, 24, KV_RESPONSE_MSG, ""},
    {"CspAsyncClearsCageMarkerAndCorrelator", [](Message& m) { m.kvCspAsync(0x11223344); },
     "AB AB AB AB A0 70 06 00 44 33 22 11 00 00", ZERO_CORR, 30, 6, 0, KV_ASYNC_MSG, ""},
    {"BpaAsync", [](Message& m) { m.kvBpaAsync(5); }, "AB AB AB AB A0 71 06 00 05 00 00 00 00 00",
     ZERO_CORR, 30, 6, 0, KV_ASYNC_MSG, ""},
    {"VportAsyncEmptiesThePayload", [](Message& m) { m.kvVportAsync(CSP_UP_ASYNC, 0x200); },
     "AB AB AB AB A0 74 00 00 00 02 00 00 00 00", ZERO_CORR, 30, 0, 0, KV_ASYNC_MSG, ""},
    {"RegListAsync", [](Message& m) { m.kvRegListAsync(ZOR_LIST_ASYNC); },
     "AB AB AB AB A0 76 06 00 00 00 00 00 00 00", ZERO_CORR, 30, 6, 0, KV_ASYNC_MSG, ""},
    {"MtmsAsyncCarriesStringAndNul", [](Message& m) { m.kvMtmsAsync("9119*10"); },
     "AB AB AB AB A0 80 08 00 00 00 00 00 00 00", ZERO_CORR, 30, 8, 0, KV_ASYNC_MSG,
     "39 31 31 39 2A 31 30 00"},
    {"MtmsAsyncOfEmptyStringIsOneNul", [](Message& m) { m.kvMtmsAsync(""); },
     "AB AB AB AB A0 80 01 00 00 00 00 00 00 00", ZERO_CORR, 30, 1, 0, KV_ASYNC_MSG, "00"},
    {"RegUpAsync", [](Message& m) { m.kvGlobalRegUpAsync(); },
     "AB AB AB AB A0 78 06 00 00 00 00 00 00 00", ZERO_CORR, 30, 6, 0, KV_ASYNC_MSG, ""},
    {"RegDownAsync", [](Message& m) { m.kvGlobalRegDownAsync(); },
     "AB AB AB AB A0 79 06 00 00 00 00 00 00 00", ZERO_CORR, 30, 6, 0, KV_ASYNC_MSG, ""},
    {"ConfigMismatchAsync", [](Message& m) { m.kvGlobalConfigMismatchAsync(); },
     "AB AB AB AB A0 81 06 00 00 00 00 00 00 00", ZERO_CORR, 30, 6, 0, KV_ASYNC_MSG, ""},
    {"ConnectionUpAsync", [](Message& m) { m.kvGlobalConnectionUpAsync(); },
     "AB AB AB AB A0 82 06 00 00 00 00 00 00 00", ZERO_CORR, 30, 6, 0, KV_ASYNC_MSG, ""},
    {"ZeroHeaderClearsThirtyBytesOnly", [](Message& m) { m.kvZeroHeader(); },
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00", ZERO_CORR, 30, 6, 24, 0, ""},
};

class KvMessageBuilder : public testing::TestWithParam<BuilderCase> {};

// Two identical patterned messages are made. One is patched by hand from the row and the other
// goes through the builder, and then they must match byte for byte. Any byte the row does not
// mention is thereby required to keep its pattern.
TEST_P(KvMessageBuilder, WritesItsFieldsAndLeavesEveryOtherByte) {
    const BuilderCase& c = GetParam();
    Message msg = patternedRequest();
    Message expected = patternedRequest();
    const std::vector<unsigned char> head = hex(c.head), corr = hex(c.corr),
                                     payload = hex(c.payload);
    // A mistyped row stops here, before its bytes are copied. Fourteen bytes of head must end
    // exactly where the correlator begins.
    ASSERT_EQ(head.size(), 14u);
    std::memcpy(expected.header, head.data(), head.size());
    std::memcpy(expected.header + 14, corr.data(), corr.size());
    // An empty vector may return a null pointer from data(), which memcpy must not receive even
    // for zero bytes.
    if (!payload.empty()) std::memcpy(expected.payload, payload.data(), payload.size());
    expected.header_len = c.header_len;
    expected.payload_len = c.payload_len;
    expected.trailer_len = c.trailer_len;
    expected.message_type = c.message_type;

    c.build(msg);

    expectSameMessage(msg, expected);
}

// The row name becomes part of the test name, so it has to be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Table, KvMessageBuilder, testing::ValuesIn(BUILDER_CASES),
                         [](const testing::TestParamInfo<BuilderCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(KvMessage, MtmsTooLongForThePayloadIsCutAndStillTerminated) {
    Message msg;
    msg.kvMtmsAsync(std::string(3000, 'x'));
    // The terminator is part of the count: the region holds PAYLOAD_CAPACITY - 1 characters and
    // one NUL, and the header length reports the same total.
    EXPECT_EQ(msg.payload_len, BaseMessage::PAYLOAD_CAPACITY);
    EXPECT_EQ(msg.kvGetHdrPtr()->length, BaseMessage::PAYLOAD_CAPACITY);
    EXPECT_EQ(msg.payload[BaseMessage::PAYLOAD_CAPACITY - 2], 'x');
    EXPECT_EQ(msg.payload[BaseMessage::PAYLOAD_CAPACITY - 1], '\0');
    EXPECT_EQ(msg.trailer[0], 0);  // nothing spilled into the next region
}

TEST(KvMessage, AccessorsReadTheLittleEndianHeader) {
    Message msg;
    // Twelve bytes reach exactly to the end of the vport. The length 05 00 reads as 5, and 04 03
    // 02 01 reads as 0x01020304.
    const std::vector<unsigned char> head = hex("AB AB AB AB 40 57 05 00 04 03 02 01");
    std::memcpy(msg.header, head.data(), head.size());
    EXPECT_EQ(msg.kvGetHdrPtr()->bop, KV_BOP);
    EXPECT_EQ(msg.kvGetMajorOpcode(), KV_CSP_PASS_THROUGH);
    EXPECT_EQ(msg.kvGetMinorOpcode(), CSP_REQUEST);
    EXPECT_EQ(msg.kvGetHdrPtr()->length, 5);
    EXPECT_EQ(msg.kvGetVport(), 0x01020304u);
    // The header pointer is a view of the message's own bytes and not a copy, so a write through
    // it changes what will be sent. The casts let two different pointer types be compared by
    // address.
    EXPECT_EQ(static_cast<void*>(msg.kvGetHdrPtr()), static_cast<void*>(msg.header));
}

// ---- Pass-through responses: built from the request's header and trailer ----

struct PassThroughCase {
    const char* name;
    // A pointer to a member of KvMessage can be applied to a Message because Message derives from
    // it. The argument is the request being answered.
    void (KvMessage::*build)(const BaseMessage&);
    unsigned char minor;
};

const PassThroughCase PASS_THROUGH_CASES[] = {
    {"Csp", &KvMessage::kvCspPassThroughResponse, CSP_RESPONSE},
    {"BpaData", &KvMessage::kvBpaDataPassThroughResponse, BPA_DATA_RESPONSE},
    {"BpaNoData", &KvMessage::kvBpaNoDataPassThroughResponse, BPA_NO_DATA_RESPONSE},
};

class KvPassThroughResponse : public testing::TestWithParam<PassThroughCase> {};

TEST_P(KvPassThroughResponse, CopiesRequestHeaderAndTrailerIntoAnotherMessage) {
    Message request = patternedRequest();
    request.header[13] = 1;  // internal_use: it came over the peer link
    Message response;
    response.trailer[24] = 0x5A;  // past the copied trailer: stays
    const std::vector<unsigned char> answer = hex("01 02 03");
    std::memcpy(response.payload, answer.data(), answer.size());
    // The length has to be set before the build, because the builder puts it into the header: 3
    // becomes 03 00 at bytes 6 and 7.
    response.payload_len = 3;
    response.trailer_len = 24;

    (response.*GetParam().build)(request);

    Message expected = response;
    // The expected header is the request's, with just the minor opcode and the two length bytes
    // replaced. Vport, cage_id, marker and correlator thus lead the answer back to whoever asked.
    std::memcpy(expected.header, request.header, KV_HEADER_SIZE);
    expected.header[5] = GetParam().minor;
    expected.header[6] = 3;
    expected.header[7] = 0;
    // The trailer bytes are carried over although trailer_len becomes 0, so the length does not
    // tell whether they were copied.
    std::memcpy(expected.trailer, request.trailer, 24);
    expected.header_len = 30;
    expected.trailer_len = 0;
    expected.message_type = KV_RESPONSE_MSG;
    expectSameMessage(response, expected);
    EXPECT_EQ(response.header[13], 1);
}

// Source and target are the same object here, so the builder must not clear or overwrite anything
// it has yet to read. Only the minor opcode and the length change in the header, with six payload
// bytes giving 06 00, and payload and trailer keep their pattern.
TEST_P(KvPassThroughResponse, BuildsInPlaceOverItsOwnRequest) {
    Message msg = patternedRequest();
    (msg.*GetParam().build)(msg);

    Message expected = patternedRequest();
    expected.header[5] = GetParam().minor;
    expected.header[6] = 6;
    expected.header[7] = 0;
    expected.header_len = 30;
    expected.trailer_len = 0;
    expected.message_type = KV_RESPONSE_MSG;
    expectSameMessage(msg, expected);
}

INSTANTIATE_TEST_SUITE_P(Table, KvPassThroughResponse, testing::ValuesIn(PASS_THROUGH_CASES),
                         [](const testing::TestParamInfo<PassThroughCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- kvIsRequest ----

struct OpcodeCase {
    unsigned char major, minor;
    bool request;
};

// This set is narrower than the requests that kvFailMessage can turn into failures. The mask
// registration and the MTMS query are false here, yet both have a failure opcode in the table
// further down.
TEST(KvMessage, IsRequestOnlyForTheRequestsRoutedAsRequests) {
    const OpcodeCase cases[] = {
        {KV_QUERY, QUERY_BPAS_REQUEST, true},
        {KV_QUERY, QUERY_CSPS_REQUEST, true},
        {KV_QUERY, QUERY_GLOBAL_BPAS_REQUEST, true},
        {KV_QUERY, QUERY_GLOBAL_CSPS_REQUEST, true},
        {KV_REGISTER, REG_ZOR_REQUEST, true},
        {KV_REGISTER, REG_KORVAN_REQUEST, true},
        {KV_REGISTER, REG_EL_REQUEST, true},
        {KV_CSP_PASS_THROUGH, CSP_REQUEST, true},
        {KV_BPA_PASS_THROUGH, BPA_NO_DATA_REQUEST, true},
        {KV_BPA_PASS_THROUGH, BPA_DATA_REQUEST, true},
        {KV_REGISTER, REG_MASK_REQUEST, false},
        {KV_QUERY, QUERY_GLOBAL_IPS_REQUEST, false},
        {KV_QUERY, QUERY_TOLM_MTMS_REQUEST, false},
        {KV_QUERY, QUERY_BPAS_RESPONSE, false},
        {KV_QUERY, REG_ZOR_REQUEST, false},  // 0x31 under the query major is a failure
        {KV_CSP_PASS_THROUGH, CSP_RESPONSE, false},
        {KV_BPA_PASS_THROUGH, CSP_REQUEST, false},
        {KV_FSP_PASS_THROUGH, FSP_REQUEST, false},
        {KV_ASYNC, CSP_ASYNC, false},
        {KV_ERROR, 0, false},
    };
    for (const OpcodeCase& c : cases) {
        // Just the two opcode bytes are set, so the answer cannot depend on message_type, on
        // lengths or on a valid bop.
        Message msg;
        msg.header[4] = c.major;
        msg.header[5] = c.minor;
        // The opcodes are converted to int for the failure text because an unsigned char would be
        // streamed as a character.
        EXPECT_EQ(msg.kvIsRequest(), c.request)
            << std::hex << "major 0x" << int(c.major) << " minor 0x" << int(c.minor);
    }
}

// ---- kvFailMessage ----

struct FailCase {
    const char* shows;
    unsigned char major, minor;
    // Equal to minor in the rows where kvFailMessage finds no matching failure and must leave the
    // opcode as it is.
    unsigned char failed_minor;
    const char* payload;
};

// There are three outcomes. A known request gets its failure opcode and the error code passed in,
// F3. A handled major with a minor that is no request of its own keeps that minor and reports EA,
// as 0x31 does under the query major. A major outside the handled ones reports E9. In the last two
// cases the code passed in is dropped.
TEST(KvMessage, FailMessageTurnsRequestsIntoFailuresAndNamesBadOpcodes) {
    const FailCase cases[] = {
        {"query request", KV_QUERY, QUERY_TOLM_MTMS_REQUEST, QUERY_TOLM_MTMS_FAILURE,
         "F3 03 00 00"},
        {"unhandled query request", KV_QUERY, QUERY_VERSION_REQUEST, QUERY_VERSION_FAILURE,
         "F3 03 00 00"},
        {"query response", KV_QUERY, QUERY_BPAS_RESPONSE, QUERY_BPAS_RESPONSE, "EA 03 00 00"},
        {"0x31 under query", KV_QUERY, 0x31, 0x31, "EA 03 00 00"},
        {"0x31 under register", KV_REGISTER, REG_ZOR_REQUEST, REG_ZOR_FAILURE, "F3 03 00 00"},
        {"korvan registration", KV_REGISTER, REG_KORVAN_REQUEST, REG_KORVAN_FAILURE, "F3 03 00 00"},
        {"mask registration", KV_REGISTER, REG_MASK_REQUEST, REG_MASK_FAILURE, "F3 03 00 00"},
        {"bpa no data", KV_BPA_PASS_THROUGH, BPA_NO_DATA_REQUEST, BPA_NO_DATA_FAILURE,
         "F3 03 00 00"},
        {"bpa data", KV_BPA_PASS_THROUGH, BPA_DATA_REQUEST, BPA_DATA_FAILURE, "F3 03 00 00"},
        {"csp minor under bpa", KV_BPA_PASS_THROUGH, CSP_REQUEST, CSP_REQUEST, "EA 03 00 00"},
        {"csp", KV_CSP_PASS_THROUGH, CSP_REQUEST, CSP_FAILURE, "F3 03 00 00"},
        {"fsp major", KV_FSP_PASS_THROUGH, FSP_REQUEST, FSP_REQUEST, "E9 03 00 00"},
        {"async major", KV_ASYNC, CSP_ASYNC, CSP_ASYNC, "E9 03 00 00"},
    };
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.shows);
        Message msg = patternedRequest();
        msg.header[4] = c.major;
        msg.header[5] = c.minor;
        msg.header_len = 30;
        msg.message_type = KV_REQUEST_MSG;
        // Copied before the call, so whatever is not changed below must survive. That includes
        // message_type, which stays KV_REQUEST_MSG, and the trailer with its length of 24.
        Message expected = msg;
        expected.header[5] = c.failed_minor;
        // The error payload is four bytes, so the length reads 04 00 whatever the request carried
        // before.
        expected.header[6] = 4;
        expected.header[7] = 0;
        const std::vector<unsigned char> code = hex(c.payload);
        std::memcpy(expected.payload, code.data(), code.size());
        expected.payload_len = 4;

        msg.kvFailMessage(KV_GLOBAL_COMM_ERROR);

        expectSameMessage(msg, expected);
    }
}

TEST(KvMessage, ConstantsThatShareAValueAndTheComposedMasks) {
    // One value serves as a failure under one major and as a request under another, so a minor
    // opcode must not be judged without its major.
    EXPECT_EQ(QUERY_TOLM_MTMS_FAILURE, REG_ZOR_REQUEST);
    // As bits, 115 is 64 + 32 + 16 + 2 + 1 and 404 is 256 + 128 + 16 + 4. The two masks share only
    // the bit 16, and the second does not fit in one byte.
    EXPECT_EQ(KV_ZOR_LIST, 115u);
    EXPECT_EQ(KV_EL_LIST, 404u);
    // The fields add up to 4 + 1 + 1 + 2 + 4 + 1 + 1 + 16 = 30. Padding to a multiple of four
    // would make it 32 and break the copies that use the header size.
    EXPECT_EQ(sizeof(KvHeader), 30u);
}

}  // namespace
