#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "CtlProcess.h"
#include "PcapWriter.h"
#include "client/ConsoleClient.h"
#include "sim/Hex.h"
#include "sim/SlipCodec.h"
#include "sim/SosiCodec.h"
#include "support/DeviceFixture.h"
#include "support/E2eFixture.h"
#include "support/PcapngWriter.h"

namespace {

// The program's path when it is installed ("" otherwise): tshark and dumpcap come with the
// Debian package tshark, which the tests do not require.
std::string installed(const std::string& name) {
    for (const char* folder : {"/usr/bin/", "/usr/sbin/", "/usr/local/bin/"}) {
        const std::string path = folder + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

// The Wireshark dissector of tools/wireshark run through tshark: every frame's fields, one
// line a frame, fields separated by '|', repeated fields joined by ','.
std::vector<std::string> dissect(const std::string& capture,
                                 const std::vector<std::string>& fields) {
    std::vector<std::string> arguments{
        "-r", capture,  "-X", std::string("lua_script:") + KORVAN_DISSECTOR,
        "-T", "fields", "-E", "separator=|"};
    for (const std::string& field : fields) {
        arguments.push_back("-e");
        arguments.push_back(field);
    }
    CtlProcess tshark(arguments, installed("tshark"));
    EXPECT_EQ(tshark.wait(30000), 0) << tshark.err;
    EXPECT_EQ(tshark.err.find("Lua"), std::string::npos) << tshark.err;
    std::vector<std::string> lines;
    std::istringstream in(tshark.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// How often each name appears in the lines (names separated by '|' and ',').
std::map<std::string, int> tally(const std::vector<std::string>& lines) {
    std::map<std::string, int> counts;
    for (const std::string& line : lines) {
        std::string name;
        for (char c : line + "|") {
            if (c == '|' || c == ',') {
                if (!name.empty()) ++counts[name];
                name.clear();
            } else {
                name += c;
            }
        }
    }
    return counts;
}

// Waits until the file holds more than a capture header and has stopped growing.
bool waitUntilSettled(const std::string& path) {
    std::error_code ignored;
    uintmax_t last = 0;
    int steady = 0;
    for (int i = 0; i < 100 && steady < 6; ++i) {
        usleep(50000);
        const uintmax_t size = std::filesystem::file_size(path, ignored);
        steady = size > 1000 && size == last ? steady + 1 : 0;
        last = size;
    }
    return steady >= 6;
}

ConsoleMessage query(uint8_t minor, std::vector<uint8_t> payload = {}) {
    ConsoleMessage message;
    message.major = 0x10;
    message.minor = minor;
    message.payload = std::move(payload);
    return message;
}

class WiresharkDissector : public E2eFixture {
  protected:
    void SetUp() override {
        if (installed("tshark").empty() || installed("dumpcap").empty()) {
            GTEST_SKIP() << "tshark is not installed (Debian package tshark)";
        }
        E2eFixture::SetUp();
    }
};

TEST_F(WiresharkDissector, NamesTheOpcodesOfCapturedDaemonTraffic) {
    root.write("/opt/qorv/data/TolmNetConfig", "127.0.0.1\n");
    root.write("/opt/qorv/data/tolmconfig.def", "TOLM_MTMS=7042-CR4*CONSOLE1\n");
    ASSERT_TRUE(startDaemon().waitReady());
    const std::string capture = root.path() + "/capture.pcapng";
    CtlProcess dumpcap(
        {"-i", "lo", "-q", "-f", "tcp port 8877 or tcp port 8899 or tcp port 9734", "-w", capture},
        installed("dumpcap"));
    // dumpcap names its file on standard error once it captures.
    ASSERT_TRUE(dumpcap.waitForError("File:")) << dumpcap.err;

    for (const char* command : {"local", "addresses", "mtms"}) {
        EXPECT_EQ(CtlProcess({command}).wait(), 0) << command;
    }
    EXPECT_EQ(CtlProcess({"csp", "0x205", "80 00 00 00 00 01 01 02"}).wait(), 1);

    ConsoleClient client;
    ASSERT_TRUE(client.connectTo("127.0.0.1", 8877));
    const int on = 1;
    setsockopt(client.descriptor(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    // Three requests in one segment.
    std::vector<uint8_t> three;
    for (uint8_t minor : {0x11, 0x26, 0x14}) {
        const auto bytes = query(minor).encode();
        three.insert(three.end(), bytes.begin(), bytes.end());
    }
    ASSERT_TRUE(client.sendRaw(three));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.receive());
    // One request split over two segments.
    const auto split = query(0x2C, {1, 0, 0, 127}).encode();
    ASSERT_TRUE(client.sendRaw({split.begin(), split.begin() + 10}));
    usleep(50000);
    ASSERT_TRUE(client.sendRaw({split.begin() + 10, split.end()}));
    ASSERT_TRUE(client.receive());

    // The CIM side asks for the next CEC and hears that there is none.
    ConsoleClient lced;
    ASSERT_TRUE(lced.connectTo("127.0.0.1", 9734));
    ASSERT_TRUE(lced.sendRaw({0xFF, 0x00}));
    pollfd readable = {lced.descriptor(), POLLIN, 0};
    ASSERT_EQ(poll(&readable, 1, 5000), 1);
    // dumpcap hands packets over in blocks; stop it once the file has them all.
    EXPECT_TRUE(waitUntilSettled(capture));
    dumpcap.signal(SIGINT);
    ASSERT_EQ(dumpcap.wait(), 0) << dumpcap.err;

    const auto lines =
        dissect(capture, {"korvan.opcode", "korvan.error", "lced.command", "lced.answer"});
    const auto counts = tally(lines);
    for (const char* name :
         {"QUERY_CSPS_REQUEST", "QUERY_CSPS_RESPONSE", "QUERY_BPAS_REQUEST", "QUERY_BPAS_RESPONSE",
          "QUERY_GLOBAL_IPS_REQUEST", "QUERY_GLOBAL_IPS_RESPONSE", "QUERY_TOLM_MTMS_REQUEST",
          "QUERY_TOLM_MTMS_RESPONSE", "CSP_REQUEST", "KV_ERROR", "1003", "0xff00", "no CEC"}) {
        EXPECT_GT(counts.count(name), 0u) << name;
    }
    EXPECT_EQ(counts.at("QUERY_REMOTE_BPAS_REQUEST"), 1) << "the split request, once";
    EXPECT_EQ(counts.at("QUERY_REMOTE_BPAS_RESPONSE"), 1);
    bool three_in_one = false;
    for (const std::string& line : lines) {
        three_in_one |=
            line.rfind("QUERY_BPAS_REQUEST,QUERY_GLOBAL_IPS_REQUEST,QUERY_CSPS_REQUEST", 0) == 0;
    }
    EXPECT_TRUE(three_in_one);
}

std::vector<uint8_t> peerMessage(uint8_t major, uint8_t minor, uint32_t vport,
                                 std::vector<uint8_t> payload, std::vector<uint8_t> trailer) {
    ConsoleMessage message;
    message.major = major;
    message.minor = minor;
    message.vport = vport;
    message.internal_use = 1;
    message.payload = std::move(payload);
    auto bytes = message.encode();
    bytes.insert(bytes.end(), trailer.begin(), trailer.end());
    return bytes;
}

std::vector<uint8_t> trailer(std::initializer_list<uint8_t> head) {
    std::vector<uint8_t> bytes(head);
    bytes.resize(24, 0);
    return bytes;
}

TEST_F(WiresharkDissector, ReadsThePeerTrailerAcrossSegments) {
    const std::string capture = root.path() + "/peer.pcap";
    {
        PcapWriter pcap(capture, 40001, 8899);
        // A forwarded request of client 0x11 with sequence number 16, split inside the header.
        const auto request = peerMessage(0x40, 0x57, 0x405, {0x80, 0, 0, 0, 0, 1, 1, 2},
                                         trailer({0x11, 0, 0, 0, 16, 0, 0, 0, 0x11}));
        pcap.segment(true, {request.begin(), request.begin() + 12});
        pcap.segment(true, {request.begin() + 12, request.end()});
        // Its response and a device-up message for KV_SERVER in one segment, the second
        // message's trailer left for the next segment.
        auto both = peerMessage(0x40, 0x58, 0x405, {0x80, 0, 1, 0, 0, 1, 1, 2, 'S'},
                                trailer({0x12, 0, 0, 0, 16, 0, 0, 0, 0x11}));
        const auto up = peerMessage(0xA0, 0x74, 0x405, {}, trailer({0x13, 0, 0, 0, 0x10}));
        both.insert(both.end(), up.begin(), up.end());
        pcap.segment(false, {both.begin(), both.end() - 20});
        pcap.segment(false, {both.end() - 20, both.end()});
    }
    const auto lines = dissect(
        capture, {"korvan.opcode", "korvan.trailer.type", "korvan.trailer.seq_num",
                  "korvan.trailer.source_client", "korvan.trailer.reg_mask", "korvan.csp.status"});
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "|||||");
    EXPECT_EQ(lines[1], "CSP_REQUEST|0x11|16|17||0x00");
    EXPECT_EQ(lines[2], "CSP_RESPONSE|0x12|16|17||0x00");
    EXPECT_EQ(lines[3], "CSP_UP_ASYNC|0x13|||0x00000010|");
}

// A scripted session on a service processor's line and a power controller's, as the daemon's
// capture holds it: every frame found with its fields, bytes no frame took shown as such, and
// bad checksums flagged.
TEST_F(WiresharkDissector, DecodesTheFramesAndPacketsOfCapturedSerialLines) {
    const std::string capture = root.path() + "/korvan.pcapng";
    {
        auto hex = [](const char* text) { return Hex::parse(text).value(); };
        PcapngWriter pcapng(capture);
        const uint32_t csp = pcapng.line("/dev/dg/epca/ttyD0", "line 0 csp");
        const uint32_t bpa = pcapng.line("/dev/dg/epca/ttyD1", "line 1 bpa");
        const SlipCodec slip;
        const SosiCodec sosi;
        uint64_t t = 1767225600000000;
        auto csp_frame = [&](uint32_t direction, const char* packet) {
            pcapng.record(csp, ++t, direction, slip.encode(hex(packet)));
        };
        auto bpa_frame = [&](uint32_t direction, const char* packet) {
            pcapng.record(bpa, ++t, direction, sosi.encode(hex(packet)));
        };
        csp_frame(PcapngWriter::OUTBOUND, "80 00 01 00 EC 00 00 00");
        csp_frame(PcapngWriter::INBOUND, "80 00 01 00 00 00 00 00");
        // A name with an END and an ESC in it: both escaped on the line.
        csp_frame(PcapngWriter::OUTBOUND, "80 00 02 00 00 01 01 02");
        csp_frame(PcapngWriter::INBOUND, "80 00 02 00 00 01 01 02 C0 DB 41");
        csp_frame(PcapngWriter::INBOUND, "80 00 00 00 08 05 00 00 00 01 0C AA");
        csp_frame(PcapngWriter::INBOUND, "80 00 00 00 10 00 03 01 6F 6B");
        csp_frame(PcapngWriter::OUTBOUND, "80 00 03 00 00 02 06 14 03 01 6C 73");
        pcapng.record(csp, ++t, PcapngWriter::INBOUND, hex("11 C0 22"), true);
        // The daemon refuses a frame with a bad checksum and records it as unframed.
        Bytes bad = slip.encode(hex("80 00 04 00 00 01 01 23"));
        bad[bad.size() - 2] ^= 1;
        pcapng.record(csp, ++t, PcapngWriter::INBOUND, bad, true);
        bpa_frame(PcapngWriter::OUTBOUND, "0A 01");
        bpa_frame(PcapngWriter::INBOUND, "5B 01");
        bpa_frame(PcapngWriter::INBOUND, "00 01");
        // A request with an F9 in its data: doubled on the line.
        bpa_frame(PcapngWriter::OUTBOUND, "20 02 F9 01");
        bpa_frame(PcapngWriter::INBOUND, "52 02");
        bpa_frame(PcapngWriter::INBOUND, "7B 00 01 02");
        Bytes bad_sosi = sosi.encode(hex("4A 03"));
        bad_sosi.back() ^= 1;
        pcapng.record(bpa, ++t, PcapngWriter::INBOUND, bad_sosi);
    }
    const auto lines =
        dissect(capture, {"korvan_line.kind", "korvan_line.direction", "korvan.csp.seq_num",
                          "korvan.csp.status", "korvan.csp.event_type", "korvan.csp.lpar_id",
                          "korvan.csp.console", "korvan.csp.data", "korvan_line.bpa.kind",
                          "korvan.bpa.type", "korvan.bpa.seq_num", "korvan.bpa.data",
                          "korvan_line.unframed", "korvan_line.bad_checksum"});
    const std::vector<std::string> expected = {
        "csp|to device|1|0xec||||||||||",
        "csp|from device|1|0x00||||||||||",
        "csp|to device|2|0x00||||||||||",
        "csp|from device|2|0x00||||c0db41||||||",
        "csp|from device|0|0x08|12|||00010caa||||||",
        "csp|from device|0|0x10||3|ok|6f6b||||||",
        "csp|to device|3|0x00||3|ls|03016c73||||||",
        "csp|from device|||||||||||11c022|",
        "csp|from device|4|0x00|||||||||c00880000400000101234ec0|1",
        "bpa|to device|||||||request|0x0a|1|||",
        "bpa|from device|||||||acknowledge|0x5b|1|||",
        "bpa|from device|||||||response|0x00|1|||",
        "bpa|to device|||||||request|0x20|2|f901||",
        "bpa|from device|||||||refusal|0x52|2|||",
        "bpa|from device|||||||event|0x7b|0|0102||",
        "bpa|from device|||||||response|0x4a|3|||1",
    };
    EXPECT_EQ(lines, expected);
}

class WiresharkOnTheDaemonsCapture : public DeviceFixture {
  protected:
    void SetUp() override {
        if (installed("tshark").empty())
            GTEST_SKIP() << "tshark is not installed (Debian package tshark)";
        DeviceFixture::SetUp();
    }
};

// The daemon's own capture of a scripted session with a simulated service processor: every
// frame of it is found with its fields, the noise as unframed and the frame refused for its
// checksum flagged.
TEST_F(WiresharkOnTheDaemonsCapture, FindsEveryFrameOfAScriptedSession) {
    root.write("/opt/qorv/data/korvan.capture", "all\n");
    SimProcess& sim = addSim("csp", {"--answer", "80 00 00 00 00 03 01 07 AA C0 BB"});
    ASSERT_TRUE(startDaemon().waitReady());
    auto app = application();
    const auto vports = waitForCsps(*app, 1);
    ASSERT_EQ(vports.size(), 4u);
    const uint32_t vport =
        static_cast<uint32_t>(vports[0]) | static_cast<uint32_t>(vports[1]) << 8 |
        static_cast<uint32_t>(vports[2]) << 16 | static_cast<uint32_t>(vports[3]) << 24;
    auto answer = app->exchange(
        request(0x40, 0x57, vport, {0x80, 0x00, 0x00, 0x00, 0x00, 0x03, 0x01, 0x07, 0xDB}), 5000);
    ASSERT_TRUE(answer.has_value());
    sim.command("event 0D 01");
    sim.command("console 2 1 ok");
    sim.command("raw 11 22");
    // Length 8, the data of a console packet, a checksum of 00 that does not match it.
    sim.command("raw C0 08 80 00 00 00 10 00 01 01 00 C0");
    // The daemon has read them long before the next housekeeping pass ends the capture.
    ASSERT_TRUE(sim.waitForLog("raw [C0 08"));
    std::filesystem::remove(root.file("/opt/qorv/data/korvan.capture"));
    ASSERT_TRUE(daemon->waitForTrace("QKRVKVMF: Capture of serial lines ended", 10000))
        << daemon->traceLine("QKRVKVMF: Capture");

    const auto lines =
        dissect(root.file("/var/qorv/log/korvan.pcapng"),
                {"korvan_line.kind", "korvan_line.direction", "korvan.csp.seq_num",
                 "korvan.csp.status", "korvan.csp.event_type", "korvan.csp.console",
                 "korvan.csp.data", "korvan_line.unframed", "korvan_line.bad_checksum"});
    auto found = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    // The detection, each request with its answer.
    for (const char* line :
         {"csp|to device|1|0xec|||||", "csp|from device|1|0x00|||||", "csp|to device|3|0x00|||||",
          "csp|from device|3|0x00|||53494d434543||", "csp|to device|4|0x00|||||"}) {
        EXPECT_TRUE(found(line)) << line;
    }
    // The pass-through with its escaped byte, the answer with the daemon's sequence number.
    bool request_found = false, answer_found = false;
    for (const std::string& line : lines) {
        request_found |=
            line.find("csp|to device|") == 0 && line.find("|0x00|||db||") != std::string::npos;
        answer_found |= line.find("csp|from device|") == 0 &&
                        line.find("|0x00|||aac0bb||") != std::string::npos;
    }
    EXPECT_TRUE(request_found);
    EXPECT_TRUE(answer_found);
    EXPECT_TRUE(found("csp|from device|0|0x08|13||00010d01||"));
    EXPECT_TRUE(found("csp|from device|0|0x10||ok|6f6b||"));
    EXPECT_TRUE(found("csp|from device||||||1122|"));
    EXPECT_TRUE(found("csp|from device|0|0x10||||c008800000001000010100c0|1"));
    // Every record is a service-processor frame with its direction.
    for (const std::string& line : lines) {
        EXPECT_TRUE(line.rfind("csp|to device|", 0) == 0 || line.rfind("csp|from device|", 0) == 0)
            << line;
    }
}

}  // namespace
