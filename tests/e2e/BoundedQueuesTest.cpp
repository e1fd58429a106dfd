// What a sender hands a slow line waits in a bounded queue: a console or CIM connection that
// fills a line's queue is no longer read until the line has drained, so TCP holds the sender;
// the daemon's memory stays bounded, every other connection is served as before, and nothing
// the daemon accepted is lost or reordered.

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include "support/BystanderApplication.h"
#include "support/DeviceFixture.h"
#include "support/FloodSender.h"
#include "support/MemoryBound.h"
#include "support/ResidentWatch.h"
#include "support/SlowLineTraffic.h"

namespace {

constexpr uint8_t KV_CSP_PASS_THROUGH = 0x40, CSP_RESPONSE = 0x58;
constexpr const char* MTMS = "9999-AB1*SN123";
constexpr auto ANSWER_LIMIT = std::chrono::milliseconds(1000);
constexpr long MEMORY_GROWTH_LIMIT_KIB = 64 * 1024;

// The value of the metric sample that begins with `sample`, -1 when there is none.
double metric(const std::string& metrics, const std::string& sample) {
    const size_t at = metrics.find(sample + " ");
    if (at == std::string::npos) return -1;
    return std::stod(metrics.substr(at + sample.size() + 1));
}

class BoundedQueues : public DeviceFixture {
  protected:
    void SetUp() override {
        DeviceFixture::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(SlowLineTraffic::prepareNamespace());
        // A flooded line keeps the daemon's polls waiting behind the data; the surveillance
        // keeps its full length here, as on a console.
        root.write("/opt/qorv/data/tolmconfig.def", "TOLM_MTMS=7042-CR4*CON\n");
    }

    // A service processor that reads its line at the slow rate once it is up.
    SimProcess& startWithSlowDevice() {
        SimProcess& sim = addSim("csp", {"--mtms", MTMS});
        EXPECT_TRUE(startDaemon().waitReady());
        auto probe = application();
        EXPECT_EQ(waitForCsps(*probe, 1), words({vport()}));
        sim.command("read-rate " + std::to_string(SlowLineTraffic::SLOW_LINE_BYTES_PER_SECOND));
        return sim;
    }

    static uint32_t vport() { return GLOBAL_PART | 1; }

    // Runs `flood` for `duration` on a thread of its own while a bystander application asks
    // the daemon a query at a time and the daemon's memory is watched; when the time is up the
    // device reads at full speed again, so that the sender can finish the packet it began.
    // Returns what `flood` returned.
    uint64_t floodWhileWatching(SimProcess& sim, std::chrono::seconds duration,
                                const std::function<uint64_t(std::chrono::seconds)>& flood) {
        BystanderApplication bystander(application());
        ResidentWatch memory(daemon->pid());
        std::atomic<bool> done = false;
        uint64_t sent = 0;
        std::thread sender([&] {
            sent = flood(duration);
            done = true;
        });
        const auto time_up = std::chrono::steady_clock::now() + duration;
        bool slow = true;
        while (!done) {
            if (slow && std::chrono::steady_clock::now() >= time_up) {
                sim.command("read-rate 0");
                slow = false;
            }
            EXPECT_TRUE(bystander.ask());
            memory.sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        sender.join();
        if (slow) sim.command("read-rate 0");
        std::cout << sent << " packets sent; slowest of " << bystander.answered() << " queries "
                  << bystander.slowest().count() << " ms; resident memory " << memory.startKib()
                  << " KiB, at most " << memory.peakKib() << " KiB\n";
        EXPECT_LT(bystander.slowest().count(), ANSWER_LIMIT.count());
        if (MemoryBound::MEANINGFUL) {
            EXPECT_LT(memory.growthKib(), MEMORY_GROWTH_LIMIT_KIB);
        }
        return sent;
    }

    std::string metrics() const { return root.read("/var/qorv/log/korvan.prom"); }
};

// A CIM-side connection registered for the CEC sends console data for a partition as fast as
// it can to a line whose device takes 2 KB/s. Console data goes to the line outside the
// request window, so only the line's bound stops it.
TEST_F(BoundedQueues, ConsoleDataFromTheCimSideIsHeldBackAtTheLineAndAllOfItArrivesInOrder) {
    SimProcess& sim = startWithSlowDevice();
    auto cim = cimConnection();
    ASSERT_TRUE(cim->send(SlowLineTraffic::cimEventRegistration(MTMS)));
    ASSERT_EQ(cim->receive(17).size(), 17u);  // the registration's answer

    const uint64_t sent = floodWhileWatching(sim, std::chrono::seconds(15), [&](auto duration) {
        return FloodSender::run(cim->descriptor(), duration, &SlowLineTraffic::cimConsoleInput);
    });
    EXPECT_TRUE(daemon->waitForTrace("ClientManager stopped reading client"));

    // Once the device reads at full speed again, every packet the daemon was handed arrives,
    // in the order it was sent.
    std::vector<uint64_t> received;
    for (int wait = 0; wait < 300 && received.size() < sent; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        received = SlowLineTraffic::consoleInputReceived(sim.log());
    }
    ASSERT_EQ(received.size(), sent);
    for (uint64_t i = 0; i < sent; ++i) ASSERT_EQ(received[i], i) << "at packet " << i;

    // The line stayed up throughout, and the metrics tell how often its senders waited.
    auto probe = application();
    EXPECT_EQ(waitForCsps(*probe, 1), words({vport()}));
    EXPECT_EQ(sim.log().find("line closed"), std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::string line = "{line=\"/dev/dg/epca/ttyD0\"}";
    EXPECT_GE(metric(metrics(), "korvan_line_senders_slowed_total" + line), 1);
    EXPECT_EQ(metric(metrics(), "korvan_line_queued_bytes" + line), 0);
}

// A console application sends pass-through requests to the slow line as fast as it can: the
// daemon stops reading it while the line's queue is full, and every request it sent is
// answered exactly once.
TEST_F(BoundedQueues, ConsoleRequestsToASlowLineAreHeldBackAndEachAnsweredOnce) {
    SimProcess& sim = startWithSlowDevice();
    auto app = application();
    const uint64_t sent = floodWhileWatching(sim, std::chrono::seconds(5), [&](auto duration) {
        return FloodSender::run(app->descriptor(), duration, [](uint64_t n) {
            return SlowLineTraffic::consoleRequest(n, vport());
        });
    });
    EXPECT_TRUE(daemon->waitForTrace("ClientManager stopped reading client"));

    std::map<uint64_t, int> answers;
    uint64_t answered = 0;
    while (answered < sent) {
        auto answer = app->receive(10000);
        if (!answer) break;
        if (answer->major != KV_CSP_PASS_THROUGH) continue;
        EXPECT_EQ(answer->minor, CSP_RESPONSE);
        ++answers[SlowLineTraffic::requestNumber(answer->corr.data())];
        ++answered;
    }
    EXPECT_EQ(answered, sent);
    EXPECT_EQ(answers.size(), sent);
    for (const auto& [number, count] : answers) {
        EXPECT_LT(number, sent);
        EXPECT_EQ(count, 1) << "request " << number;
    }
    EXPECT_FALSE(app->receive(500).has_value());  // and nothing more
}

}  // namespace
