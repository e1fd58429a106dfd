/*
 * Checks how console messages are rendered as text and JSON, and how class lists and hexadecimal
 * packets typed by an operator are parsed. The decoder cases sit in one table: messageOf builds a
 * row's message, MessageDecoder::decode renders it, and both renderings have to match the row
 * exactly. The table's payloads are read with HexText::parse, which has its own test at the end,
 * so a change there can fail the decoder cases as well.
 */
#include <gtest/gtest.h>

#include "ctl/HexText.h"
#include "ctl/MessageDecoder.h"
#include "ctl/ProtocolNames.h"

namespace {

using ctl::HexText;
using ctl::MessageDecoder;

struct DecodeCase {
    // Also becomes the gtest name through caseName, so it has to stay unique once its punctuation
    // is replaced.
    const char* name;
    uint8_t major;
    uint8_t minor;
    uint32_t vport;
    uint8_t cage;
    const char* payload;  // hexadecimal, may be empty
    const char* text;
    // Compared as a string, so the order of the members and the absence of blanks count. It
    // carries the vport in every case, even where the text leaves it out, as for the candidate
    // lists.
    const char* json;
};

ConsoleMessage messageOf(const DecodeCase& c) {
    ConsoleMessage message;
    message.major = c.major;
    message.minor = c.minor;
    message.vport = c.vport;
    message.cage_id = c.cage;
    // HexText::parse refuses an empty string, so value() would throw for a message without
    // payload; such a message keeps its default payload instead.
    if (*c.payload != '\0') message.payload = HexText::parse(c.payload).value();
    return message;
}

// Numbers in a payload have their least significant byte first: EB 03 00 00 is 0x3EB, error 1003,
// and 01 00 00 0A is 10.0.0.1. A candidate takes 12 bytes (address, seconds, microseconds), so 24
// bytes list two; a registration record takes 24, with console and client id ahead of those and
// the mask behind. The minor opcode has a meaning only under its major, hence the two rows for
// 0x31. Control characters are escaped differently in each rendering: 0x0A is \x0a in the text and
// \n in JSON. Adjacent literals join into one field, so a stray comma between them would shift the
// rest.
const DecodeCase DECODE_CASES[] = {
    {"device up shows its vport in hexadecimal", 0xA0, 0x74, 0x205, 0, "",
     "CSP_UP_ASYNC vport 0x00000205",
     R"({"major":"KV_ASYNC","message":"CSP_UP_ASYNC","vport":"0x00000205"})"},
    {"power controller down", 0xA0, 0x73, 0xFE000406, 0, "", "BPA_DOWN_ASYNC vport 0xFE000406",
     R"({"major":"KV_ASYNC","message":"BPA_DOWN_ASYNC","vport":"0xFE000406"})"},
    {"service-processor event names its type and keeps its bytes", 0xA0, 0x70, 0x405, 0,
     "80 00 00 00 08 05 00 00 00 01 08 01 02",
     "CSP_ASYNC vport 0x00000405 SMA_EVENT: 80 00 00 00 08 05 00 00 00 01 08 01 02",
     R"({"major":"KV_ASYNC","message":"CSP_ASYNC","vport":"0x00000405","status":"ASYNC_STATUS",)"
     R"("event":"SMA_EVENT","event_type":8,"bytes":"80 00 00 00 08 05 00 00 00 01 08 01 02"})"},
    {"power-controller event names its packet type", 0xA0, 0x71, 0x206, 0, "7B 01 02 03",
     "BPA_ASYNC vport 0x00000206 BPA_ASYNCH: 7B 01 02 03",
     R"({"major":"KV_ASYNC","message":"BPA_ASYNC","vport":"0x00000206",)"
     R"("packet_type":"BPA_ASYNCH","bytes":"7B 01 02 03"})"},
    {"candidate list as address and time entries", 0xA0, 0x76, 0, 0,
     "03 00 00 0A 64 00 00 00 09 00 00 00 02 00 00 0A C8 00 00 00 07 00 00 00",
     "ZOR_LIST_ASYNC 2 candidates:\n"
     "  10.0.0.3 at 100.000009 (1970-01-01 00:01:40 UTC)\n"
     "  10.0.0.2 at 200.000007 (1970-01-01 00:03:20 UTC)",
     R"({"major":"KV_ASYNC","message":"ZOR_LIST_ASYNC","vport":"0x00000000","candidates":[)"
     R"({"address":"10.0.0.3","seconds":100,"microseconds":9},)"
     R"({"address":"10.0.0.2","seconds":200,"microseconds":7}]})"},
    {"empty candidate list", 0xA0, 0x77, 0, 0, "", "EL_LIST_ASYNC no candidates",
     R"({"major":"KV_ASYNC","message":"EL_LIST_ASYNC","vport":"0x00000000","candidates":[]})"},
    {"registration answer carrying the list", 0x20, 0x32, 0, 0,
     "01 00 00 0A 05 00 00 00 00 00 00 00",
     "REG_ZOR_RESPONSE 1 candidate:\n  10.0.0.1 at 5.000000 (1970-01-01 00:00:05 UTC)",
     R"({"major":"KV_REGISTER","message":"REG_ZOR_RESPONSE","vport":"0x00000000","candidates":[)"
     R"({"address":"10.0.0.1","seconds":5,"microseconds":0}]})"},
    {"console MTMS announced", 0xA0, 0x80, 0, 0, "37 30 34 32 2A 41 42 00",
     "TOLM_MTMS_ASYNC 7042*AB",
     R"({"major":"KV_ASYNC","message":"TOLM_MTMS_ASYNC","vport":"0x00000000","mtms":"7042*AB"})"},
    {"console MTMS with a line end, a tab and an escape", 0xA0, 0x80, 0, 0,
     "37 30 0A 43 53 50 09 1B 5B 32 4A 00", "TOLM_MTMS_ASYNC 70\\x0aCSP\\x09\\x1b[2J",
     R"({"major":"KV_ASYNC","message":"TOLM_MTMS_ASYNC","vport":"0x00000000",)"
     R"("mtms":"70\nCSP\t\u001b[2J"})"},
    {"error code by name keeps the vport", 0xB0, 0x00, 0x1234567, 0, "EB 03 00 00",
     "KV_ERROR vport 0x01234567 KV_BAD_VPORT (1003)",
     R"({"major":"KV_ERROR","message":"KV_ERROR","vport":"0x01234567",)"
     R"("error":{"code":1003,"name":"KV_BAD_VPORT"}})"},
    {"pass-through failure by name", 0x40, 0x59, 0x205, 0, "EC 03 00 00",
     "CSP_FAILURE vport 0x00000205 KV_MSG_TIME_OUT (1004)",
     R"({"major":"KV_CSP_PASS_THROUGH","message":"CSP_FAILURE","vport":"0x00000205",)"
     R"("error":{"code":1004,"name":"KV_MSG_TIME_OUT"}})"},
    {"error code the protocol does not name", 0xB0, 0x00, 0, 0, "4D 00 00 00",
     "KV_ERROR vport 0x00000000 unknown error (77)",
     R"({"major":"KV_ERROR","message":"KV_ERROR","vport":"0x00000000",)"
     R"("error":{"code":77,"name":null}})"},
    {"0x31 is a query failure under KV_QUERY", 0x10, 0x31, 0, 0, "F2 03 00 00",
     "QUERY_TOLM_MTMS_FAILURE KV_INVALID_PAYLOAD (1010)",
     R"({"major":"KV_QUERY","message":"QUERY_TOLM_MTMS_FAILURE","vport":"0x00000000",)"
     R"("error":{"code":1010,"name":"KV_INVALID_PAYLOAD"}})"},
    {"0x31 is a registration under KV_REGISTER", 0x20, 0x31, 0, 0,
     "01 00 00 0A 64 00 00 00 05 00 00 00", "REG_ZOR_REQUEST 10.0.0.1 at 100.000005",
     R"({"major":"KV_REGISTER","message":"REG_ZOR_REQUEST","vport":"0x00000000",)"
     R"("registrant":{"address":"10.0.0.1","seconds":100,"microseconds":5}})"},
    {"mask registration answer names its classes", 0x20, 0x41, 0, 0,
     "01 00 00 0A 64 00 00 00 05 00 00 00 30 00 00 00",
     "REG_MASK_RESPONSE 10.0.0.1 at 100.000005, classes 0x030 (server,zor-master)",
     R"({"major":"KV_REGISTER","message":"REG_MASK_RESPONSE","vport":"0x00000000",)"
     R"("registrant":{"address":"10.0.0.1","seconds":100,"microseconds":5},)"
     R"("mask":"0x00000030","classes":["server","zor-master"]})"},
    {"power-controller answer with cage and return code", 0x80, 0x55, 0x206, 3, "00 05",
     "BPA_DATA_RESPONSE vport 0x00000206 cage 3 BPA_SUCCESSFUL: 00 05",
     R"({"major":"KV_BPA_PASS_THROUGH","message":"BPA_DATA_RESPONSE","vport":"0x00000206",)"
     R"("cage":3,"packet_type":"BPA_SUCCESSFUL","bytes":"00 05"})"},
    {"service-processor answer with its status", 0x40, 0x58, 0x205, 0,
     "80 00 01 00 00 01 01 02 53 49 4D",
     "CSP_RESPONSE vport 0x00000205 NO_ERROR: 80 00 01 00 00 01 01 02 53 49 4D",
     R"({"major":"KV_CSP_PASS_THROUGH","message":"CSP_RESPONSE","vport":"0x00000205",)"
     R"("status":"NO_ERROR","bytes":"80 00 01 00 00 01 01 02 53 49 4D"})"},
    {"empty pass-through answer", 0x40, 0x58, 0x205, 0, "",
     "CSP_RESPONSE vport 0x00000205, no data",
     R"({"major":"KV_CSP_PASS_THROUGH","message":"CSP_RESPONSE","vport":"0x00000205","bytes":""})"},
    {"vport list", 0x10, 0x18, 0, 0, "05 02 00 00 05 04 00 FE",
     "QUERY_GLOBAL_CSPS_RESPONSE 2 vports: 0x00000205 0xFE000405",
     R"({"major":"KV_QUERY","message":"QUERY_GLOBAL_CSPS_RESPONSE","vport":"0x00000000",)"
     R"("vports":["0x00000205","0xFE000405"]})"},
    {"addresses of a console without its own", 0x10, 0x27, 0, 0, "FF FF FF FF 02 00 00 0A",
     "QUERY_GLOBAL_IPS_RESPONSE this console none, peers 10.0.0.2",
     R"({"major":"KV_QUERY","message":"QUERY_GLOBAL_IPS_RESPONSE","vport":"0x00000000",)"
     R"("console":null,"peers":["10.0.0.2"]})"},
    {"registration record of a peer", 0xA0, 0x78, 0, 0,
     "01 00 00 7F 11 00 00 00 01 00 00 0A 64 00 00 00 05 00 00 00 10 00 00 00",
     "REG_UP_ASYNC 1 record:\n  10.0.0.1 at 100.000005, classes 0x010 (server), client 17 on "
     "127.0.0.1",
     R"({"major":"KV_ASYNC","message":"REG_UP_ASYNC","vport":"0x00000000","records":[)"
     R"({"address":"10.0.0.1","seconds":100,"microseconds":5,"console":"127.0.0.1",)"
     R"("client_id":17,"mask":"0x00000010","classes":["server"]}]})"},
    {"opcodes the protocol does not define", 0x55, 0x01, 0, 0, "01 02",
     "major 0x55 minor 0x01: 01 02",
     R"({"major":"0x55","message":"major 0x55 minor 0x01","vport":"0x00000000","bytes":"01 02"})"},
};

// Its tests run under the suite name Messages/KorvanctlDecode. The plain TEST further down, which
// uses the same name without the prefix, therefore forms a suite of its own, and gtest does not
// see two fixture classes mixed in one suite.
class KorvanctlDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(KorvanctlDecode, TextAndJson) {
    const ctl::Decoded decoded = MessageDecoder::decode(messageOf(GetParam()));
    // EXPECT rather than ASSERT, so that a wrong text does not hide a wrong JSON rendering of the
    // same message.
    EXPECT_EQ(decoded.text, GetParam().text);
    EXPECT_EQ(decoded.json.dump(), GetParam().json);
}

// Test names may hold only letters, digits and underscores, so every other character becomes an
// underscore: "0x31 is a query failure under KV_QUERY" runs as
// 0x31_is_a_query_failure_under_KV_QUERY.
std::string caseName(const ::testing::TestParamInfo<DecodeCase>& info) {
    std::string name;
    for (const char* c = info.param.name; *c != '\0'; ++c) name += std::isalnum(*c) ? *c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Messages, KorvanctlDecode, ::testing::ValuesIn(DECODE_CASES), caseName);

TEST(KorvanctlDecode, PeerMarkerAndDeviceBytesSurviveInJson) {
    ConsoleMessage message;
    message.major = 0xA0;
    message.minor = 0x80;
    message.internal_use = 1;
    message.payload = {'a', '"', '\\', 0x01, 0xC8, 0};
    const std::string json = MessageDecoder::decode(message).json.dump();
    EXPECT_NE(json.find(R"("internal_use":1)"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("mtms":"a\"\\\u0001\u00c8")"), std::string::npos) << json;
}

struct ClassCase {
    const char* text;
    // Empty when the text has to be refused as a whole.
    std::optional<uint32_t> mask;
};

// Names combine by OR: zor-master is 0x020 and el-master 0x080, together 0x0A0. Composite names
// stand for several bits, and a number may be hexadecimal with 0x or decimal, so 404 gives the
// same 0x194 as el-list. Refused are an empty name after a trailing comma, a name in the wrong
// case, a prefix without digits, and -1, which must not wrap round to a mask with all bits set.
TEST(KorvanctlNames, ClassListsByNameCompositeOrNumber) {
    const ClassCase cases[] = {
        {"server", 0x010},
        {"server,adapter,bpa,switch", 0x017},
        {"zor-master,el-master", 0x0A0},
        {"zor-list", 0x073},
        {"el-list", 0x194},
        {"all", 0x1FF},
        {"0x60", 0x060},
        {"404", 0x194},
        {"server,", std::nullopt},
        {"Server", std::nullopt},
        {"master", std::nullopt},
        {"", std::nullopt},
        {"0x", std::nullopt},
        {"-1", std::nullopt},
    };
    for (const ClassCase& c : cases) {
        EXPECT_EQ(ctl::ProtocolNames::parseClasses(c.text), c.mask) << c.text;
    }
    // 0x1FF has nine bits set, and each has a name of its own; composite names are not used on the
    // way back.
    EXPECT_EQ(ctl::ProtocolNames::classNames(0x1FF).size(), 9u);
    // 0x210 is 0x010, the server class, plus 0x200, which lies above the named bits and is kept as
    // a number rather than dropped. The parentheses keep the macro from splitting its argument at
    // the comma inside the braces.
    EXPECT_EQ(ctl::ProtocolNames::classNames(0x210), (std::vector<std::string>{"server", "0x200"}));
}

// Separators may stand between bytes but not between the two digits of one, so "80 00 ec" passes
// and "8 0" does not. An odd number of digits is refused rather than padded, and no digits at all
// is a refusal, not an empty packet.
TEST(KorvanctlHexText, PacketsAsOperatorsTypeThem) {
    const std::pair<const char*, std::optional<ctl::Bytes>> cases[] = {
        {"80 00 ec", ctl::Bytes{0x80, 0x00, 0xEC}},
        {"8000EC", ctl::Bytes{0x80, 0x00, 0xEC}},
        {"0x8000ec", ctl::Bytes{0x80, 0x00, 0xEC}},
        {"80:00:ec", ctl::Bytes{0x80, 0x00, 0xEC}},
        {"8 0", std::nullopt},
        {"800", std::nullopt},
        {"zz", std::nullopt},
        {"", std::nullopt},
    };
    // Comparing the optionals covers both outcomes: the bytes of an accepted text and the refusal
    // of a bad one.
    for (const auto& [text, bytes] : cases) EXPECT_EQ(HexText::parse(text), bytes) << text;
}

}  // namespace
