/*
 * Holds one daemon under a steady mix of requests and compares its state before and after. A
 * rotating generator gives the swarm each next request together with the answers allowed for it,
 * and the ledger tallies what comes back. The measurements depend on their order: descriptors are
 * counted before the swarm opens, memory is read after a warm-up and again at the end while the
 * connections are still open, and descriptors are compared only once the swarm has closed.
 */
#include <algorithm>
#include <iostream>

#include "support/ConsoleSwarm.h"
#include "support/StressFixture.h"

namespace {

class ManyConsoles : public StressFixture {};

// Five hundred applications keep two requests each waiting for the whole run: queries,
// pass-through to two devices and requests the daemon refuses. Every request is answered once
// with its own answer; the connections leave no descriptor behind, and resident memory after
// the run is what it was after the warm-up.
TEST_F(ManyConsoles, FiveHundredApplicationsAskTogetherAndEachIsAnsweredOnce) {
    addSim("csp", {"--mtms", "9999-AB1*SN001"}, 0);
    addSim("csp", {"--mtms", "9999-AB1*SN002"}, 1);
    ASSERT_TRUE(startDaemon({"--trace-off"}).waitReady());
    std::vector<uint8_t> listed;
    {
        auto probe = application();
        listed = waitForCsps(*probe, 2);
        ASSERT_EQ(listed.size(), 8u);
    }
    const uint32_t first = firstVport(listed);
    const uint32_t second = firstVport({listed.begin() + 4, listed.end()});
    // The probe's connection ends with the block above. The pause gives the daemon time to drop
    // it, so that the baseline does not count it.
    usleep(300000);
    const ProcessProbe::Descriptors quiet = descriptors();

    struct Kind {
        const char* name;
        ConsoleMessage message;
        std::vector<Outcome> allowed;
    };
    const Kind kinds[] = {
        {"device list", request(KV_QUERY, 0x14, 0), {{KV_QUERY, 0x15}}},
        {"console addresses", request(KV_QUERY, 0x26, 0), {{KV_QUERY, 0x27}}},
        {"pass-through to the first device",
         passThrough(first),
         {{KV_CSP_PASS_THROUGH, CSP_RESPONSE}}},
        {"pass-through to the second device",
         passThrough(second),
         {{KV_CSP_PASS_THROUGH, CSP_RESPONSE}}},
        {"pass-through to a vport without a device",
         passThrough(std::max(first, second) + 5),
         {{KV_ERROR, 0, KV_BAD_VPORT}}},
        {"unhandled major", request(0x50, 0x60, 0), {{KV_ERROR, 0, 1001}}},
    };
    size_t made = 0;
    auto make = [&](size_t, std::vector<Outcome>& allowed) {
        // The counter is shared by the whole swarm, so the kinds rotate over all requests and not
        // per connection: request 0 asks for the device list, and so does request 6.
        const Kind& kind = kinds[made++ % std::size(kinds)];
        allowed = kind.allowed;
        return kind.message;
    };

    RequestLedger ledger;
    ConsoleSwarm swarm(ledger);
    ASSERT_TRUE(swarm.open(500));
    // A setting of 60 seconds warms up for 12; one of 5 seconds would give 1 and is raised to 2.
    const int warm_up = std::max(2, StressSettings::seconds() / 5);
    swarm.keepBusy(std::chrono::steady_clock::now() + std::chrono::seconds(warm_up), 2, make);
    const long warm = residentKib();
    const long answered_in_warm_up = ledger.answered();
    swarm.keepBusy(StressSettings::deadline(), 2, make);
    const long after = residentKib();

    expectClean(ledger);
    EXPECT_EQ(swarm.closedByDaemon(), 0u);
    for (const Kind& kind : kinds) {
        const uint8_t answer_minor = kind.allowed[0].minor;
        char name[8];
        std::snprintf(name, sizeof(name), "%02X/%02X", kind.allowed[0].major, answer_minor);
        // The key must match the ledger's own text: two hex pairs, and the error number only where
        // the outcome names one. The unhandled major ends in "/00 error 1001", while the device
        // list ends in "/15".
        const std::string tallied =
            kind.allowed[0].error == Outcome::ANY
                ? name
                : std::string(name) + " error " + std::to_string(kind.allowed[0].error);
        EXPECT_GT(ledger.count(tallied), 0) << kind.name;
    }
    std::cout << "answered " << ledger.answered() << " requests ("
              << (ledger.answered() - answered_in_warm_up) / StressSettings::seconds()
              << " per second after the warm-up), slowest " << ledger.slowest().count()
              << " ms: " << ledger.tallyText() << "\nresident memory " << warm << " KiB after the "
              << "warm-up, " << after << " KiB at the end\n";
    MemoryBound::expectKept(warm, after);

    swarm.closeAll();
    // The daemon notices the closed connections in its own time, so the socket count is waited for
    // and not read once.
    EXPECT_TRUE(ProcessProbe::waitForSockets(daemonPid(), quiet.sockets))
        << "before: " << quiet.text() << "; now: " << descriptors().text();
    EXPECT_EQ(descriptors().terminals, quiet.terminals);
    EXPECT_TRUE(ProcessProbe::alive(daemonPid()));
}

}  // namespace
