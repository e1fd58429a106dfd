#include <chrono>
#include <filesystem>

#include "sim/SlipCodec.h"
#include "support/DeviceFixture.h"
#include "support/PcapngWriter.h"

namespace {

constexpr uint8_t KV_CSP_PASS_THROUGH = 0x40, CSP_REQUEST = 0x57, CSP_RESPONSE = 0x58;
constexpr uint8_t CSP_ASYNC = 0x70, CSP_UP_ASYNC = 0x74;
constexpr uint32_t KV_ADAPTER = 0x02, KV_SERVER = 0x10;

using Packet = std::vector<uint8_t>;

Packet text(Packet head, const std::string& text) {
    head.insert(head.end(), text.begin(), text.end());
    head.push_back(0);
    return head;
}

// The service processor's side of a session as the daemon's capture holds it: the detection
// (echo, set poll, name, type), polls, an event 800 ms after the detection and a pass-through
// request answered 400 ms late, with line noise between.
void writeSession(const std::string& path, const Packet& event, const Packet& request,
                  const Packet& answer) {
    PcapngWriter capture(path);
    const uint32_t line = capture.line("/dev/dg/epca/ttyD0", "line 0 csp");
    SlipCodec slip;
    const uint64_t start = 1767225600000000;  // microseconds
    auto out = [&](uint64_t ms, const Packet& p) {
        capture.record(line, start + ms * 1000, PcapngWriter::OUTBOUND, slip.encode(p));
    };
    auto in = [&](uint64_t ms, const Packet& p) {
        capture.record(line, start + ms * 1000, PcapngWriter::INBOUND, slip.encode(p));
    };
    out(0, {0x80, 0x00, 0x01, 0x00, 0xEC, 0x00, 0x00, 0x00});
    in(3, {0x80, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00});
    out(10, text({0x80, 0x00, 0x02, 0x00, 0x00, 0x02, 0x01, 0x23, 0x00, 0x03, 0x01, 0x01},
                 "7042-CR4*CON"));
    in(12, {0x80, 0x00, 0x02, 0x00, 0x00, 0x02, 0x01, 0x23});
    out(20, {0x80, 0x00, 0x03, 0x00, 0x00, 0x01, 0x01, 0x02});
    in(22, {0x80, 0x00, 0x03, 0x00, 0x00, 0x01, 0x01, 0x02, 'R', 'E', 'P', 'L', 'A', 'Y'});
    out(30, {0x80, 0x00, 0x04, 0x00, 0x00, 0x01, 0x01, 0x03});
    in(32, text(text({0x80, 0x00, 0x04, 0x00, 0x00, 0x01, 0x01, 0x03}, "9999-AB1"), "SN123"));
    capture.record(line, start + 40000, PcapngWriter::INBOUND, {0x11, 0x22}, true);
    out(500, {0x80, 0x00, 0x05, 0x00, 0x00, 0x01, 0x01, 0x23});
    in(501, {0x80, 0x00, 0x05, 0x00, 0x00, 0x01, 0x01, 0x23});
    in(800, event);
    out(1000, request);
    in(1400, answer);
}

class Replay : public DeviceFixture {};

TEST_F(Replay, AFreshDaemonSeesTheRecordedDeviceAnswersAndEvents) {
    const Packet event = {0x80, 0x00, 0x00, 0x00, 0x08, 0x05, 0x00,
                          0x00, 0x00, 0x01, 0x08, 0x01, 0x02};
    Packet asked = {0x80, 0x00, 0x06, 0x00, 0x00, 0x03, 0x01, 0x07, 0x5A, 0x5A, 0x5A, 0x5A};
    Packet answer = {0x80, 0x00, 0x06, 0x00, 0x00, 0x03, 0x01, 0x07, 0xAA, 0xBB};
    const std::string capture = root.file("/korvan.pcapng");
    writeSession(capture, event, asked, answer);

    // The line can only be opened once the application listens, so that it hears everything.
    std::filesystem::create_symlink(root.file("/line0"), root.file("/dev/dg/epca/ttyD0"));
    ASSERT_TRUE(startDaemon().waitReady());
    auto app = application();
    registerMask(*app, KV_SERVER | KV_ADAPTER);
    SimProcess sim("csp", root.file("/sim.log"),
                   {"--replay", capture, "--link", root.file("/line0")});
    root.write("/opt/qorv/data/TolmTTYConfig", "");

    auto up = nextAsync(*app, CSP_UP_ASYNC, 15000);
    ASSERT_TRUE(up.has_value()) << sim.log();
    const uint32_t vport = up->vport;
    auto heard = nextAsync(*app, CSP_ASYNC, 10000);
    ASSERT_TRUE(heard.has_value()) << sim.log();
    EXPECT_EQ(heard->vport, vport);
    EXPECT_EQ(heard->payload, event);

    const auto sent_at = std::chrono::steady_clock::now();
    auto reply = app->exchange(request(KV_CSP_PASS_THROUGH, CSP_REQUEST, vport, asked), 10000);
    ASSERT_TRUE(reply.has_value()) << sim.log();
    EXPECT_GE(std::chrono::steady_clock::now() - sent_at, std::chrono::milliseconds(400));
    EXPECT_EQ(reply->minor, CSP_RESPONSE);
    // The recorded answer with the sequence number of the request the daemon sent now.
    ASSERT_EQ(reply->payload.size(), answer.size());
    answer[2] = reply->payload[2];
    EXPECT_EQ(reply->payload, answer);

    // The detection was answered from the recording, the CEC's name and type included.
    const std::string log = sim.log();
    EXPECT_NE(log.find("replaying line 0 csp on /dev/dg/epca/ttyD0: 6 requests, 1 unasked frames"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("52 45 50 4C 41 59] "), std::string::npos) << log;
}

}  // namespace
