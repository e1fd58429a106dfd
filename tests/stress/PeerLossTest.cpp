/*
 * Runs two linked daemons and kills the one that owns the device again and again, while a swarm of
 * connections loads the other. A separate watcher connection on console A receives the down and up
 * announcements, which pace each cycle: load, kill, down, drain, restart, up, load again. The
 * ledger shared by all bursts holds each request against the outcomes allowed when it was sent.
 * Console A's daemon is never restarted, so its descriptors and memory can be compared across the
 * whole run.
 */
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>

#include "support/ConsoleSwarm.h"
#include "support/ConsoleWords.h"
#include "support/MemoryBound.h"
#include "support/PeerFixture.h"
#include "support/ProcessProbe.h"
#include "support/RequestLedger.h"
#include "support/SimProcess.h"
#include "support/StressSettings.h"

namespace {

using Outcome = RequestLedger::Outcome;

constexpr const char* CONSOLE_A = "192.0.2.1";
constexpr const char* CONSOLE_B = "192.0.2.2";
constexpr uint8_t KV_QUERY = 0x10, KV_REGISTER = 0x20, KV_CSP_PASS_THROUGH = 0x40, KV_ERROR = 0xB0,
                  KV_ASYNC = 0xA0;
constexpr uint8_t CSP_RESPONSE = 0x58, CSP_FAILURE = 0x59, CSP_UP_ASYNC = 0x74,
                  CSP_DOWN_ASYNC = 0x75;
constexpr uint32_t KV_SERVER = 0x10, KV_BAD_VPORT = 1003, KV_GLOBAL_COMM_ERROR = 1011;

// The condition is tested before the clock, so it runs at least once even with a timeout of 0. The
// deadline is checked only between attempts, so a slow condition can overrun it.
template <typename Condition>
bool eventually(Condition condition, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// A vport takes 4 payload bytes and a trailing partial word is ignored: 10 bytes give two vports,
// an empty payload none.
std::vector<uint32_t> vportsIn(const ConsoleMessage& answer) {
    std::vector<uint32_t> vports;
    for (size_t i = 0; i < answer.payload.size() / 4; ++i) vports.push_back(answer.payloadWord(i));
    return vports;
}

class PeerLoss : public PeerFixture {
  protected:
    // One burst is 10 x 20 = 200 requests.
    static constexpr size_t CONNECTIONS = 10;
    static constexpr int BURST = 20;

    void SetUp() override {
        // The skip returns before the base class sets anything up, so a normal test run builds no
        // consoles.
        if (!StressSettings::enabled()) {
            GTEST_SKIP() << "stress test: set KORVAN_STRESS_SECONDS to run it";
        }
        PeerFixture::SetUp();
    }

    static ConsoleMessage passThrough(uint32_t vport) {
        return consoleMessage(
            KV_CSP_PASS_THROUGH, 0x57, vport,
            {0x80, 0x00, 0x00, 0x00, 0x00, 0x03, 0x01, 0x07, 0x5A, 0x5A, 0x5A, 0x5A});
    }

    // The vports a device query lists on `client` (local 0x14, every console 0x17).
    static std::vector<uint32_t> listed(ConsoleClient& client, uint8_t minor) {
        auto answer = client.exchange(consoleMessage(KV_QUERY, minor));
        // No answer reads the same as an empty list, so callers that poll simply try again.
        return answer ? vportsIn(*answer) : std::vector<uint32_t>{};
    }

    // Reads and discards whatever arrives before the wanted announcement, so no other answer may
    // be outstanding on this connection. Each receive waits up to 500 ms, which lets the call end
    // slightly after its timeout.
    static std::optional<ConsoleMessage> nextAsync(ConsoleClient& client, uint8_t minor,
                                                   int timeout_ms) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            auto received = client.receive(500);
            if (received && received->major == KV_ASYNC && received->minor == minor) {
                return received;
            }
        }
        return std::nullopt;
    }

    // A failed send ends the burst at once but only marks the test as failed; the caller goes on.
    void burst(ConsoleSwarm& swarm, uint32_t vport, const std::vector<Outcome>& allowed) {
        for (size_t c = 0; c < CONNECTIONS; ++c) {
            for (int i = 0; i < BURST; ++i) ASSERT_TRUE(swarm.send(c, passThrough(vport), allowed));
        }
    }
};

// Bursts of pass-through requests from console A to a device behind console B, whose daemon is
// killed in their middle: every request is answered once, with its response, with 1011 when
// it was waiting on B, or with 1003 once B's devices are withdrawn. The device is announced
// down on A, announced again when B is back, and served again; A ends with the descriptors and
// memory it had.
TEST_F(PeerLoss, APeerKilledInABurstFailsItsRequestsAndComesBack) {
    const std::string both = std::string(CONSOLE_A) + "\n" + CONSOLE_B + "\n";
    addConsole(CONSOLE_A, both);
    Console& b = addConsole(CONSOLE_B, both);
    b.root->write("/opt/qorv/data/tolmconfig.def",
                  "CSP_MESSAGE_TIMEOUT=2\nHDWR_SURVEILLANCE_TIMEOUT=3\nTOLM_MTMS=MTMS-B\n");
    // The simulator is a process of its own, linked into B's root only. Killing B's daemon leaves
    // it running, so the device is still there when B starts again.
    SimProcess sim("csp", b.root->file("/sim.log"),
                   {"--mtms", "9999-AB1*SN777", "--delay-ms", "20", "--link",
                    b.root->file("/dev/dg/epca/ttyD0")});
    DaemonProcess& korvan_a = start(CONSOLE_A);
    start(CONSOLE_B);

    uint32_t vport = 0;
    {
        // The local query on B gives the vport; A must then list the device under the same number.
        auto on_b = application(CONSOLE_B);
        ASSERT_TRUE(eventually([&] { return !listed(*on_b, 0x14).empty(); }, 15000));
        vport = listed(*on_b, 0x14).front();
    }
    auto watcher = application(CONSOLE_A);
    auto seenOnA = [&] {
        const auto all = listed(*watcher, 0x17);
        return std::find(all.begin(), all.end(), vport) != all.end();
    };
    ASSERT_TRUE(eventually(seenOnA, 30000));
    {
        ConsoleMessage reg = consoleMessage(KV_REGISTER, 0x40);
        for (uint32_t word : {0x0A000001u, 1u, 0u, KV_SERVER}) {
            // Words go out with the lowest byte first: 0x0A000001 becomes 01 00 00 0A, and the
            // four words make a payload of 16 bytes.
            for (int i = 0; i < 4; ++i)
                reg.payload.push_back(static_cast<uint8_t>(word >> (8 * i)));
        }
        auto echo = watcher->exchange(reg);
        ASSERT_TRUE(echo.has_value());
        ASSERT_EQ(echo->minor, 0x41);
    }

    const std::vector<Outcome> healthy = {{KV_CSP_PASS_THROUGH, CSP_RESPONSE}};
    const std::vector<Outcome> lost = {{KV_CSP_PASS_THROUGH, CSP_RESPONSE},
                                       {KV_CSP_PASS_THROUGH, CSP_FAILURE, KV_GLOBAL_COMM_ERROR},
                                       {KV_ERROR, 0, KV_BAD_VPORT}};
    RequestLedger ledger;
    ConsoleSwarm swarm(ledger);
    {
        // A socket stays in the network namespace it was created in, so only the opening has to
        // happen inside A's; later sends work from outside.
        ScopedNamespace inside(consoles.at(CONSOLE_A).ns_path);
        ASSERT_TRUE(inside.entered() && swarm.open(CONNECTIONS));
    }
    // This burst warms A up and is drained before the baseline is taken, so the figures include
    // the open connections and the link to B but no request in flight.
    burst(swarm, vport, healthy);
    ASSERT_TRUE(swarm.drain(20000)) << ledger.tallyText();
    const pid_t pid_a = korvan_a.pid();
    const ProcessProbe::Descriptors quiet = ProcessProbe::descriptors(pid_a);
    const long warm = ProcessProbe::residentKib(pid_a);

    const auto deadline = StressSettings::deadline();
    // At least one cycle runs even if the deadline has already passed. The clock is checked only
    // between cycles, so a cycle once begun is completed.
    for (int cycle = 0; cycle < 1 || std::chrono::steady_clock::now() < deadline; ++cycle) {
        burst(swarm, vport, lost);
        // The device delays each answer by 20 ms. If it takes requests one at a time, 200 need
        // about 4 seconds, so after 300 ms many are still waiting when B is killed.
        const auto burst_start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - burst_start < std::chrono::milliseconds(300)) {
            swarm.pump(50);
        }
        consoles.at(CONSOLE_B).daemon->signal(SIGKILL);
        // Five waves of 10 requests, about 200 ms apart, reach A at different stages of the loss:
        // while it still forwards to B, and after it has withdrawn the device.
        for (int wave = 0; wave < 5; ++wave) {
            for (size_t c = 0; c < CONNECTIONS; ++c) swarm.send(c, passThrough(vport), lost);
            swarm.pump(200);
        }
        auto down = nextAsync(*watcher, CSP_DOWN_ASYNC, 15000);
        ASSERT_TRUE(down.has_value()) << "cycle " << cycle;
        EXPECT_EQ(down->vport, vport);
        ASSERT_TRUE(swarm.drain(20000)) << ledger.tallyText();
        EXPECT_FALSE(seenOnA()) << "cycle " << cycle;
        // A death by signal is reported as 128 plus its number, here 128 + 9 = 137. The old
        // process must be gone before its successor starts.
        EXPECT_EQ(consoles.at(CONSOLE_B).daemon->waitExit(5000), 128 + SIGKILL);

        start(CONSOLE_B);
        auto up = nextAsync(*watcher, CSP_UP_ASYNC, 30000);
        ASSERT_TRUE(up.has_value()) << "cycle " << cycle;
        EXPECT_EQ(up->vport, vport);
        // Only real responses are allowed from here on. That holds because the up announcement
        // came first; sent earlier, a request could still be refused with 1003.
        burst(swarm, vport, healthy);
        ASSERT_TRUE(swarm.drain(20000)) << ledger.tallyText();
        std::cout << "cycle " << cycle << ": " << ledger.tallyText() << "\n";
    }
    for (const std::string& fault : ledger.faults()) ADD_FAILURE() << fault;
    EXPECT_EQ(ledger.waiting(), 0u);
    // Without this check the run would also pass if no kill had ever caught a request waiting on
    // B.
    EXPECT_GT(ledger.count("40/59 error 1011"), 0) << ledger.tallyText();
    EXPECT_EQ(swarm.closedByDaemon(), 0u);
    const ProcessProbe::Descriptors now = ProcessProbe::descriptors(pid_a);
    EXPECT_EQ(now.sockets, quiet.sockets) << now.text() << " against " << quiet.text();
    const long after = ProcessProbe::residentKib(pid_a);
    std::cout << "console A: resident memory " << warm << " KiB before the first loss, " << after
              << " KiB after the last\n";
    MemoryBound::expectKept(warm, after);
}

}  // namespace
