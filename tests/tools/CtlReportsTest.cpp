/*
 * Compares the text and the JSON that Reports makes of query results with the exact output
 * expected. Each case builds its result while the table is set up, from vports, addresses, an MTMS
 * or payload bytes written as hexadecimal text, and one loop then compares both forms. A separate
 * test covers the decoding of a vport list.
 */
#include <gtest/gtest.h>

#include "ctl/HexText.h"
#include "ctl/Reports.h"

namespace {

using ctl::Reports;

struct ReportCase {
    const char* name;
    ctl::Decoded decoded;
    const char* text;
    const char* json;
};

ctl::Bytes hex(const char* text) {
    return ctl::HexText::parse(text).value();
}

TEST(KorvanctlReports, WhatTheQueryCommandsPrint) {
    // Addresses in a payload have their lowest byte first: 01 00 00 7F is 0x7F000001, shown as
    // 127.0.0.1. The first address is this console's and the others are peers; FF FF FF FF stands
    // for no address and becomes null in the JSON.
    const ReportCase cases[] = {
        {"local lists, one empty",
         Reports::devices("local", std::nullopt, {{"csps", {0x205, 0x405}}, {"bpas", {}}}),
         "csps: 0x00000205 0x00000405\nbpas: none",
         R"({"scope":"local","csps":["0x00000205","0x00000405"],"bpas":[]})"},
        {"one list of another console",
         Reports::devices("remote", 0x0A000002, {{"bpas", {0xFE000206}}}),
         "console: 10.0.0.2\nbpas: 0xFE000206",
         R"({"scope":"remote","console":"10.0.0.2","bpas":["0xFE000206"]})"},
        {"this console and two peers",
         Reports::addresses(hex("01 00 00 7F 02 00 00 0A 03 00 00 0A")),
         "this console: 127.0.0.1\npeer: 10.0.0.2\npeer: 10.0.0.3",
         R"({"console":"127.0.0.1","peers":["10.0.0.2","10.0.0.3"]})"},
        {"a console without an address of its own", Reports::addresses(hex("FF FF FF FF")),
         "this console: no address", R"({"console":null,"peers":[]})"},
        {"MTMS of a console", Reports::mtms(0x7F000001, "7042-CR4*CONSOLE1"),
         "127.0.0.1: 7042-CR4*CONSOLE1", R"({"console":"127.0.0.1","mtms":"7042-CR4*CONSOLE1"})"},
        {"no MTMS set", Reports::mtms(0xFFFFFFFF, ""), "this console: no MTMS",
         R"({"console":null,"mtms":""})"},
        // A peer's MTMS that would forge a line of the report and clear the screen.
        {"a peer's MTMS stays on its line",
         Reports::mtms(0x0A000002, "7042*SN\n10.0.0.3: 7042*FORGED\tx\x1b[2J"),
         "10.0.0.2: 7042*SN\\x0a10.0.0.3: 7042*FORGED\\x09x\\x1b[2J",
         R"({"console":"10.0.0.2","mtms":"7042*SN\n10.0.0.3: 7042*FORGED\tx\u001b[2J"})"},
    };
    for (const ReportCase& c : cases) {
        // The cases share one test, so the name is needed to tell which of them failed.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.decoded.text, c.text);
        EXPECT_EQ(c.decoded.json.dump(), c.json);
    }
}

TEST(KorvanctlReports, VportsOfAListPayloadIgnoreATrailingPart) {
    // Nine bytes hold two whole entries of four, lowest byte first: 05 02 00 00 is 0x205. The
    // ninth byte is no full entry and is dropped.
    EXPECT_EQ(Reports::vports(hex("05 02 00 00 06 02 00 00 01")),
              (std::vector<uint32_t>{0x205, 0x206}));
}

}  // namespace
