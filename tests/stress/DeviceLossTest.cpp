#include <iostream>

#include "support/ConsoleSwarm.h"
#include "support/StressFixture.h"

namespace {

enum class Fault { KILLED, SILENCED };

struct FaultCase {
    const char* name;
    Fault fault;
};

// Alternated, each at least once.
const FaultCase FAULTS[] = {
    {"simulator killed, as a pulled cable", Fault::KILLED},
    {"simulator silent, as a hung service processor", Fault::SILENCED},
};

class DeviceLoss : public StressFixture {
  protected:
    static constexpr size_t CONNECTIONS = 10;
    static constexpr int BURST = 20;  // requests on each connection

    SimProcess& startDevice() {
        return addSim("csp", {"--mtms", "9999-AB1*SN123", "--delay-ms", "20"});
    }

    void burst(ConsoleSwarm& swarm, uint32_t vport, const std::vector<Outcome>& allowed) {
        StressFixture::burst(swarm, CONNECTIONS, BURST, vport, allowed);
    }
};

// Bursts of pass-through requests to a device that is lost in their middle: every request is
// answered once, with its response, or as the daemon answers requests of a lost device (1003
// for those queued or sent after, 1004 for those the device never answered). The device is
// announced down, detected again on the same line, announced up and served again; the daemon
// ends with the descriptors and memory it had.
TEST_F(DeviceLoss, ADeviceLostInABurstAnswersEveryRequestAndIsDetectedAgain) {
    SimProcess* sim = &startDevice();
    const WatchedDevice watched = startDaemonWatchingADevice();
    ASSERT_NE(watched.vport, 0u);
    ConsoleClient& watcher = *watched.watcher;
    const uint32_t vport = watched.vport;

    const std::vector<Outcome> healthy = deviceAnswers();
    const std::vector<Outcome> lost = deviceMayBeLost();
    RequestLedger ledger;
    ConsoleSwarm swarm(ledger);
    ASSERT_TRUE(swarm.open(CONNECTIONS));
    burst(swarm, vport, healthy);
    ASSERT_TRUE(swarm.drain(20000)) << ledger.tallyText();
    const ProcessProbe::Descriptors quiet = descriptors();
    const long warm = residentKib();

    const auto deadline = StressSettings::deadline();
    for (int cycle = 0; cycle < 2 || std::chrono::steady_clock::now() < deadline; ++cycle) {
        const FaultCase& fault = FAULTS[cycle % std::size(FAULTS)];
        SCOPED_TRACE(fault.name);
        burst(swarm, vport, lost);
        const auto burst_start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - burst_start < std::chrono::milliseconds(300)) {
            swarm.pump(50);
        }
        if (fault.fault == Fault::KILLED) {
            sim->kill();
        } else {
            sim->command("silent on");
        }
        // Requests keep coming while the daemon finds out.
        for (int wave = 0; wave < 5; ++wave) {
            for (size_t c = 0; c < CONNECTIONS; ++c) swarm.send(c, passThrough(vport), lost);
            swarm.pump(200);
        }
        auto down = nextAsync(watcher, CSP_DOWN_ASYNC, 15000);
        ASSERT_TRUE(down.has_value()) << "cycle " << cycle;
        EXPECT_EQ(down->vport, vport);
        ASSERT_TRUE(swarm.drain(20000)) << ledger.tallyText();
        if (fault.fault == Fault::KILLED) {
            sim = &startDevice();
        } else {
            sim->command("silent off");
        }
        // The line is tried as the other kind of device first, then again as this one.
        auto up = nextAsync(watcher, CSP_UP_ASYNC, 60000);
        ASSERT_TRUE(up.has_value()) << "cycle " << cycle;
        EXPECT_EQ(up->vport, vport);
        burst(swarm, vport, healthy);
        ASSERT_TRUE(swarm.drain(20000)) << ledger.tallyText();
        std::cout << "cycle " << cycle << " (" << fault.name << "): " << ledger.tallyText() << "\n";
    }
    expectClean(ledger);
    EXPECT_GT(ledger.count("40/59 error 1003") + ledger.count("B0/00 error 1003"), 0);
    EXPECT_EQ(swarm.closedByDaemon(), 0u);
    const ProcessProbe::Descriptors now = descriptors();
    EXPECT_EQ(now.sockets, quiet.sockets) << now.text() << " against " << quiet.text();
    EXPECT_EQ(now.terminals, quiet.terminals) << now.text() << " against " << quiet.text();
    const long after = residentKib();
    std::cout << "resident memory " << warm << " KiB before the first loss, " << after
              << " KiB after the last\n";
    MemoryBound::expectKept(warm, after);
}

}  // namespace
