// Serial lines that go away while served and come back, lines added while the daemon runs,
// and lines named by stable paths in the lines file. The retry period is 2 s here.

#include <unistd.h>

#include <filesystem>

#include "support/DeviceFixture.h"
#include "support/ProcessProbe.h"

namespace {

constexpr uint8_t KV_CSP_PASS_THROUGH = 0x40, CSP_REQUEST = 0x57, CSP_FAILURE = 0x59,
                  KV_ERROR = 0xB0;
constexpr uint8_t CSP_UP_ASYNC = 0x74, CSP_DOWN_ASYNC = 0x75, BPA_UP_ASYNC = 0x72,
                  BPA_DOWN_ASYNC = 0x73;
constexpr uint32_t KV_SERVER = 0x10;
constexpr uint32_t KV_BAD_VPORT = 1003, KV_MSG_TIME_OUT = 1004;
const char* const MTMS = "9999-AB1*SN123";

class LinesComeAndGo : public DeviceFixture {
  protected:
    uint32_t vport(int line_index) const { return GLOBAL_PART | static_cast<uint32_t>(line_index); }

    // The device goes with its line: the simulator ends and its node is removed.
    void pullLine(SimProcess& sim, const std::string& link) {
        sim.kill();
        std::filesystem::remove(root.file(link));
    }

    size_t traced(const std::string& text) const {
        const std::string all = daemon->trace();
        size_t count = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
            ++count;
        }
        return count;
    }

    static std::vector<uint8_t> passThroughPacket() {
        return {0x80, 0x00, 0x00, 0x00, 0x00, 0x03, 0x01, 0x07, 0x5A, 0x5A, 0x5A, 0x5A};
    }
};

// A service processor's line is pulled with requests waiting: each is failed once, as when the
// device stops answering, and the device is announced down. While the line is absent the
// trace says so once, however many periods pass; the line re-created with the device on it is
// found again within the period, under the same vport, and announced on both sides again.
TEST_F(LinesComeAndGo, ServiceProcessorLineThatGoesAndReturnsKeepsItsVport) {
    const std::string link = "/dev/dg/epca/ttyD0";
    SimProcess& sim = addSim("csp", {"--mtms", MTMS, "--delay-ms", "5000"});
    ASSERT_TRUE(startDaemon().waitReady());
    auto app = application();
    ASSERT_EQ(waitForCsps(*app, 1), words({vport(1)}));
    auto watcher = application();
    registerMask(*watcher, KV_SERVER);
    auto cim_daemon = cimConnection();
    ASSERT_TRUE(cim_daemon->send({0xFF, 0x01}));
    const std::vector<uint8_t> cec_up = {0x00, 16,  0xBF, '9', '9', '9', '9', '-', 'A',
                                         'B',  '1', '*',  'S', 'N', '1', '2', '3', 0x00};
    ASSERT_EQ(cim_daemon->receive(18), cec_up);

    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(
            app->send(request(KV_CSP_PASS_THROUGH, CSP_REQUEST, vport(1), passThroughPacket())));
    }
    ASSERT_TRUE(sim.waitForLog("00 03 01 07 5A 5A 5A 5A]", 5000));
    pullLine(sim, link);
    for (int i = 0; i < 2; ++i) {
        auto failed = app->receive(8000);
        ASSERT_TRUE(failed.has_value()) << "request " << i;
        // As for a device that stops answering: failed on the line, or refused once the
        // device is gone.
        const bool line_failure =
            failed->major == KV_CSP_PASS_THROUGH && failed->minor == CSP_FAILURE &&
            (failed->payloadWord() == KV_BAD_VPORT || failed->payloadWord() == KV_MSG_TIME_OUT);
        const bool refusal = failed->major == KV_ERROR && failed->payloadWord() == KV_BAD_VPORT;
        EXPECT_TRUE(line_failure || refusal)
            << std::hex << int{failed->major} << "/" << int{failed->minor} << " " << std::dec
            << failed->payloadWord();
    }
    EXPECT_FALSE(app->receive(300).has_value()) << "a request answered twice";
    auto down = nextAsync(*watcher, CSP_DOWN_ASYNC);
    ASSERT_TRUE(down.has_value());
    EXPECT_EQ(down->vport, vport(1));
    auto refused =
        app->exchange(request(KV_CSP_PASS_THROUGH, CSP_REQUEST, vport(1), passThroughPacket()));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->major, KV_ERROR);

    ASSERT_TRUE(daemon->waitForTrace(
        "KvMain serial port /dev/dg/epca/ttyD0 is absent, trying it again every 2 seconds.",
        10000));
    // Three periods without the line: no attempt to open it, nothing more in the trace, and
    // no spinning.
    const size_t attempts = traced("-> KvMain::createNewCspClient()");
    const long cpu_before = ProcessProbe::cpuMilliseconds(daemon->pid());
    usleep(6500 * 1000);
    EXPECT_EQ(traced("-> KvMain::createNewCspClient()"), attempts);
    EXPECT_LT(ProcessProbe::cpuMilliseconds(daemon->pid()) - cpu_before, 500);
    EXPECT_EQ(traced("/dev/dg/epca/ttyD0 is absent"), 1u);

    addSim("csp", {"--mtms", MTMS});
    auto up = nextAsync(*watcher, CSP_UP_ASYNC, LINE_BACK_MS);
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ(up->vport, vport(1));
    EXPECT_EQ(waitForCsps(*app, 1), words({vport(1)}));
    EXPECT_EQ(cim_daemon->receive(18, LINE_BACK_MS), cec_up);
    EXPECT_EQ(traced("/dev/dg/epca/ttyD0 is back after"), 1u);
    // Never tried as a power controller meanwhile.
    EXPECT_EQ(traced("-> KvMain::createNewBpaClient()"), 0u);
}

// A power controller's line likewise: detected again, service processor first, then as the
// power controller it is, under the same vport.
TEST_F(LinesComeAndGo, PowerControllerLineThatGoesAndReturnsKeepsItsVport) {
    SimProcess& sim = addSim("bpa", {});
    ASSERT_TRUE(startDaemon().waitReady());
    auto watcher = application();
    registerMask(*watcher, KV_SERVER);
    auto up = nextAsync(*watcher, BPA_UP_ASYNC, 30000);
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ(up->vport, vport(1));

    pullLine(sim, "/dev/dg/epca/ttyD0");
    auto down = nextAsync(*watcher, BPA_DOWN_ASYNC);
    ASSERT_TRUE(down.has_value());
    EXPECT_EQ(down->vport, vport(1));
    ASSERT_TRUE(daemon->waitForTrace("/dev/dg/epca/ttyD0 is absent", 10000));

    addSim("bpa", {});
    auto again = nextAsync(*watcher, BPA_UP_ASYNC, 30000);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->vport, vport(1));
    EXPECT_EQ(traced("/dev/dg/epca/ttyD0 is back after"), 1u);
}

// A line made in the adapter folder after start-up is taken with the next index: ttyD0 has 1,
// the built-in lines 2 and 3, the new ttyD1 4.
TEST_F(LinesComeAndGo, LineAddedToTheAdapterFolderTakesTheNextIndex) {
    addSim("csp", {"--mtms", MTMS});
    ASSERT_TRUE(startDaemon().waitReady());
    auto app = application();
    ASSERT_EQ(waitForCsps(*app, 1), words({vport(1)}));
    addSim("csp", {"--mtms", "9999-AB1*SN456"}, 1);
    EXPECT_EQ(waitForCsps(*app, 2), words({vport(1), vport(4)}));
    EXPECT_TRUE(daemon->waitForTrace("KvMain adding /dev/dg/epca/ttyD1 (vport " + [this] {
        char text[16];
        std::snprintf(text, sizeof(text), "%x", vport(4));
        return std::string(text);
    }() + ") to the list of serial ports."));
}

// A USB adapter named in the lines file by a pattern of stable links: taken at start-up after
// the built-in lines, and found again when it is re-plugged under a new pseudo-terminal behind
// the same link.
TEST_F(LinesComeAndGo, AdapterNamedByAPatternIsFoundAndFoundAgainWhenReplugged) {
    const std::string link = "/dev/serial/by-id/usb-FTDI_FT232R_A1B2-if00-port0";
    root.makeDirectory("/dev/serial/by-id");
    root.write("/opt/qorv/data/korvan.lines",
               "# adapters by serial number\n/dev/serial/by-id/usb-*\n");
    SimProcess* sim = &addSim("csp", {"--mtms", MTMS, "--link", root.file(link)}, 0, 0);
    ASSERT_TRUE(startDaemon().waitReady());
    auto app = application();
    ASSERT_EQ(waitForCsps(*app, 1), words({vport(3)}));
    EXPECT_NE(daemon->standardError().find("3 " + link), std::string::npos)
        << daemon->standardError();

    pullLine(*sim, link);
    ASSERT_TRUE(daemon->waitForTrace(link + " is absent", 10000));
    sim = &addSim("csp", {"--mtms", MTMS, "--link", root.file(link)}, 0, 0);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(LINE_BACK_MS);
    while (traced(link + " is back after") == 0 && std::chrono::steady_clock::now() < deadline) {
        usleep(100 * 1000);
    }
    EXPECT_EQ(waitForCsps(*app, 1), words({vport(3)}));
    EXPECT_EQ(traced(link + " is back after"), 1u);
}

}  // namespace
