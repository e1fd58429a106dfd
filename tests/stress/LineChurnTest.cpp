#include <algorithm>
#include <filesystem>
#include <iostream>

#include "support/ConsoleSwarm.h"
#include "support/ScopedEnvironment.h"
#include "support/StressFixture.h"

namespace {

class LineChurn : public StressFixture {
  protected:
    static constexpr size_t CONNECTIONS = 4;
    static constexpr int BURST = 10;  // requests on each connection
    static constexpr const char* LINK = "/dev/dg/epca/ttyD0";

    // 200 cycles in a full run, a few in a shortened one.
    static int cycles() {
        return StressSettings::seconds() >= 60 ? 200 : std::max(10, StressSettings::seconds() * 3);
    }

    void plugLine() {
        sims.clear();
        addSim("csp", {"--mtms", "9999-AB1*SN123", "--delay-ms", "20"});
    }
    void pullLine() {
        sims.clear();  // the simulator is killed, its pseudo-terminal closed
        std::filesystem::remove(root.file(LINK));
    }
    void burst(ConsoleSwarm& swarm, uint32_t vport, const std::vector<Outcome>& allowed) {
        StressFixture::burst(swarm, CONNECTIONS, BURST, vport, allowed);
    }
};

// A line pulled and plugged back again and again while requests keep coming: every request
// is answered once (by the device, or as for a lost device), the device comes back each time
// under the same vport, and the daemon ends with the descriptors and memory it had after the
// first cycles.
TEST_F(LineChurn, ALineRemovedAndReCreatedUnderLoadIsServedAgainEveryTime) {
    ScopedEnvironment fast_retry(ScopedEnvironment::Variables{{"KORVAN_LINE_RETRY", "1"}});
    plugLine();
    const WatchedDevice watched = startDaemonWatchingADevice();
    ASSERT_NE(watched.vport, 0u);
    ConsoleClient& watcher = *watched.watcher;
    const uint32_t vport = watched.vport;

    const std::vector<Outcome> healthy = deviceAnswers();
    const std::vector<Outcome> lost = deviceMayBeLost();
    RequestLedger ledger;
    ConsoleSwarm swarm(ledger);
    ASSERT_TRUE(swarm.open(CONNECTIONS));
    ProcessProbe::Descriptors settled;
    long warm = 0;
    const int total = cycles();
    for (int cycle = 0; cycle < total; ++cycle) {
        burst(swarm, vport, lost);
        swarm.pump(50);
        pullLine();
        // Requests keep coming while the line is away.
        for (size_t c = 0; c < CONNECTIONS; ++c) swarm.send(c, passThrough(vport), lost);
        auto down = nextAsync(watcher, CSP_DOWN_ASYNC, 15000);
        ASSERT_TRUE(down.has_value()) << "cycle " << cycle;
        ASSERT_EQ(down->vport, vport);
        ASSERT_TRUE(swarm.drain(20000)) << ledger.tallyText();
        plugLine();
        auto up = nextAsync(watcher, CSP_UP_ASYNC, 15000);
        ASSERT_TRUE(up.has_value()) << "cycle " << cycle;
        ASSERT_EQ(up->vport, vport);
        burst(swarm, vport, healthy);
        ASSERT_TRUE(swarm.drain(20000)) << ledger.tallyText();
        if (cycle == 2) {
            settled = descriptors();
            warm = residentKib();
        }
        if (cycle % 20 == 0) std::cout << "cycle " << cycle << ": " << ledger.tallyText() << "\n";
    }
    expectClean(ledger);
    EXPECT_EQ(swarm.closedByDaemon(), 0u);
    const ProcessProbe::Descriptors now = descriptors();
    EXPECT_EQ(now.total(), settled.total()) << now.text() << " against " << settled.text();
    EXPECT_EQ(now.terminals, 1) << now.text();
    const long after = residentKib();
    std::cout << total << " cycles; resident memory " << warm << " KiB after the third, " << after
              << " KiB after the last\n";
    MemoryBound::expectKept(warm, after);
}

}  // namespace
