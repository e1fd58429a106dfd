#include <chrono>
#include <filesystem>
#include <functional>

#include "sim/SlipCodec.h"
#include "support/DeviceFixture.h"
#include "support/PcapngWriter.h"

namespace {

constexpr uint8_t KV_CSP_PASS_THROUGH = 0x40, CSP_REQUEST = 0x57, CSP_RESPONSE = 0x58;
constexpr uint8_t CSP_ASYNC = 0x70, CSP_UP_ASYNC = 0x74;
constexpr uint8_t KV_BPA_PASS_THROUGH = 0x80, BPA_DATA_REQUEST = 0x54, BPA_ASYNC = 0x71,
                  BPA_UP_ASYNC = 0x72;
constexpr uint32_t KV_SWITCH = 0x01, KV_ADAPTER = 0x02, KV_BPA = 0x04, KV_SERVER = 0x10;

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

// What a fresh daemon's application sees of one device session: the device coming up, its
// events, and the answers to a pass-through request, each answer with the time it took.
struct Seen {
    uint32_t vport = 0;
    std::vector<Packet> events;
    std::vector<Packet> answers;
    std::chrono::milliseconds answer_time{0};
};

class Replay : public DeviceFixture {
  protected:
    // Starts a daemon whose ttyD0 is opened only once the returned application listens for
    // devices and events, so that it hears everything the line brings: the line is excluded
    // until openTheLine.
    std::unique_ptr<ConsoleClient> startListening() {
        root.write("/opt/qorv/data/TolmTTYConfig", "/dev/dg/epca/ttyD0\n");
        std::filesystem::create_symlink(root.file("/line0"), root.file("/dev/dg/epca/ttyD0"));
        EXPECT_TRUE(startDaemon().waitReady());
        auto app = application();
        registerMask(*app, KV_SERVER | KV_ADAPTER | KV_BPA | KV_SWITCH);
        return app;
    }

    // Lets the daemon open the line the simulator has linked.
    void openTheLine() { root.write("/opt/qorv/data/TolmTTYConfig", ""); }

    // Plays `session` against a live simulator of `kind` (its `options`) under the daemon's
    // capture, then against the capture replayed into a fresh daemon, without the live
    // device's commands; both must see the same device, events and answers, the answer no
    // sooner than `delay`. Returns what the recording saw; the replay's log is `replay_log`.
    Seen recordAndReplay(const std::string& kind, std::vector<std::string> options,
                         const std::function<Seen(ConsoleClient&, SimProcess*)>& session,
                         std::chrono::milliseconds delay) {
        root.write("/opt/qorv/data/korvan.capture", "all\n");
        auto recording_app = startListening();
        options.insert(options.end(), {"--link", root.file("/line0")});
        auto device = std::make_unique<SimProcess>(kind, root.file("/device.log"), options);
        openTheLine();
        const Seen recorded = session(*recording_app, device.get());
        recording_app.reset();
        const std::string capture = root.file("/recorded.pcapng");
        stopRecording(capture);
        device.reset();

        auto app = startListening();
        SimProcess replay(kind, root.file("/replay.log"),
                          {"--replay", capture, "--link", root.file("/line0")});
        openTheLine();
        const Seen replayed = session(*app, nullptr);
        EXPECT_EQ(replayed.vport, recorded.vport);
        EXPECT_EQ(replayed.events, recorded.events);
        EXPECT_EQ(replayed.answers, recorded.answers);
        EXPECT_GE(replayed.answer_time, delay) << "the recorded delay";
        replay_log = replay.log();
        return recorded;
    }

    // Ends the capture and the daemon, the daemon's capture kept as `path`.
    void stopRecording(const std::string& path) {
        std::filesystem::remove(root.file("/opt/qorv/data/korvan.capture"));
        EXPECT_TRUE(daemon->waitForTrace("QKRVKVMF: Capture of serial lines ended", 10000))
            << daemon->trace().substr(0, 3000);
        daemon.reset();
        std::filesystem::rename(root.file("/var/qorv/log/korvan.pcapng"), path);
        std::filesystem::remove(root.file("/dev/dg/epca/ttyD0"));
    }

    std::string replay_log;
};

TEST_F(Replay, AFreshDaemonSeesTheRecordedDeviceAnswersAndEvents) {
    const Packet event = {0x80, 0x00, 0x00, 0x00, 0x08, 0x05, 0x00,
                          0x00, 0x00, 0x01, 0x08, 0x01, 0x02};
    Packet asked = {0x80, 0x00, 0x06, 0x00, 0x00, 0x03, 0x01, 0x07, 0x5A, 0x5A, 0x5A, 0x5A};
    Packet answer = {0x80, 0x00, 0x06, 0x00, 0x00, 0x03, 0x01, 0x07, 0xAA, 0xBB};
    const std::string capture = root.file("/korvan.pcapng");
    writeSession(capture, event, asked, answer);

    auto app = startListening();
    SimProcess sim("csp", root.file("/sim.log"),
                   {"--replay", capture, "--link", root.file("/line0")});
    openTheLine();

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

TEST_F(Replay, ASessionRecordedAgainstTheSimulatorPlaysBackTheSameIntoAFreshDaemon) {
    const Packet asked = {0x80, 0x00, 0x00, 0x00, 0x00, 0x03, 0x01, 0x07, 0xC0, 0xDB};
    // The session: the device comes up, sends two events, and answers a request 300 ms late.
    auto session = [&](ConsoleClient& app, SimProcess* live) {
        Seen seen;
        auto up = nextAsync(app, CSP_UP_ASYNC, 15000);
        EXPECT_TRUE(up.has_value());
        if (!up) return seen;
        seen.vport = up->vport;
        if (live) {
            live->command("event 08 01 02");
            live->command("console 3 1 hello");
            live->command("event 0C DB C0");
        }
        for (int i = 0; i < 2; ++i) {
            auto event = nextAsync(app, CSP_ASYNC, 10000);
            EXPECT_TRUE(event.has_value());
            if (event) seen.events.push_back(event->payload);
        }
        const auto sent_at = std::chrono::steady_clock::now();
        auto reply =
            app.exchange(request(KV_CSP_PASS_THROUGH, CSP_REQUEST, seen.vport, asked), 10000);
        seen.answer_time = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - sent_at);
        EXPECT_TRUE(reply.has_value());
        if (reply) {
            // The daemon numbers its requests itself; the rest must be the same.
            reply->payload.at(2) = 0;
            seen.answers.push_back(reply->payload);
        }
        return seen;
    };

    const Seen recorded = recordAndReplay("csp",
                                          {"--mtms", "9999-AB1*SN123", "--delay-ms", "300",
                                           "--answer", "80 00 00 00 00 03 01 07 AA C0 BB"},
                                          session, std::chrono::milliseconds(300));
    EXPECT_EQ(recorded.events.size(), 2u);
    EXPECT_EQ(recorded.answers.size(), 1u);
    // The console output went out too, at its time, though no application opened the console.
    EXPECT_NE(
        replay_log.find(
            "68 65 6C 6C 6F] console output, lpar 3, session 1: \"hello\" (recorded, unasked)"),
        std::string::npos)
        << replay_log;
}

TEST_F(Replay, APowerControllerSessionWithARefusalPlaysBackTheSame) {
    const Packet asked = {0x20, 0x00, 0x01, 0xF9};
    // The controller comes up, sends an event, refuses the request once (the daemon sends it
    // again) and then answers it 200 ms after the acknowledgement.
    auto session = [&](ConsoleClient& app, SimProcess* live) {
        Seen seen;
        auto up = nextAsync(app, BPA_UP_ASYNC, 30000);
        EXPECT_TRUE(up.has_value());
        if (!up) return seen;
        seen.vport = up->vport;
        if (live) live->command("event 01 F9 02");
        auto event = nextAsync(app, BPA_ASYNC, 10000);
        EXPECT_TRUE(event.has_value());
        if (event) seen.events.push_back(event->payload);
        if (live) live->command("nack 1");
        const auto sent_at = std::chrono::steady_clock::now();
        auto reply =
            app.exchange(request(KV_BPA_PASS_THROUGH, BPA_DATA_REQUEST, seen.vport, asked), 15000);
        seen.answer_time = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - sent_at);
        EXPECT_TRUE(reply.has_value());
        if (reply) seen.answers.push_back(reply->payload);
        return seen;
    };

    const Seen recorded = recordAndReplay("bpa", {"--delay-ms", "200", "--answer", "4A 00 77"},
                                          session, std::chrono::milliseconds(200));
    EXPECT_EQ(recorded.events.size(), 1u);
    ASSERT_EQ(recorded.answers.size(), 1u);
    ASSERT_FALSE(recorded.answers[0].empty());
    EXPECT_EQ(recorded.answers[0][0], 0x4A);
    // Refused once, as recorded: the request went on the line twice.
    const std::string& log = replay_log;
    auto count = [&](const std::string& text) {
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("rx [20 "), 2) << log;
    EXPECT_EQ(count("tx [52 "), 1) << log;
}

}  // namespace
