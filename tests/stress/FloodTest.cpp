// A slow line flooded from every side at once for the stress run's time: console data from the
// CIM side and pass-through requests from several console applications. The daemon's memory
// and descriptors end where they began, every packet of console data reaches the device in
// order and every request is answered exactly once.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <thread>
#include <vector>

#include "support/FloodSender.h"
#include "support/SlowLineTraffic.h"
#include "support/StressFixture.h"

namespace {

constexpr const char* MTMS = "9999-AB1*SN123";
constexpr size_t APPLICATIONS = 3;

class Flood : public StressFixture {
  protected:
    void SetUp() override {
        StressFixture::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(SlowLineTraffic::prepareNamespace());
        root.write("/opt/qorv/data/tolmconfig.def", "TOLM_MTMS=7042-CR4*CON\n");
    }
};

TEST_F(Flood, ASlowLineFloodedFromEverySideKeepsItsBoundsAndLosesNothing) {
    SimProcess& sim = addSim("csp", {"--mtms", MTMS});
    ASSERT_TRUE(startDaemon().waitReady());
    const uint32_t vport = GLOBAL_PART | 1;
    {
        auto probe = application();
        ASSERT_EQ(waitForCsps(*probe, 1), words({vport}));
    }
    auto cim = cimConnection();
    ASSERT_TRUE(cim->send(SlowLineTraffic::cimEventRegistration(MTMS)));
    ASSERT_EQ(cim->receive(17).size(), 17u);
    std::vector<std::unique_ptr<ConsoleClient>> apps;
    for (size_t i = 0; i < APPLICATIONS; ++i) {
        apps.push_back(application());
        // Answered once the daemon has taken the connection, so that the count below holds it.
        ASSERT_TRUE(apps.back()->exchange(request(KV_QUERY, 0x26, 0)).has_value());
    }
    const ProcessProbe::Descriptors quiet = descriptors();
    const long before = residentKib();

    sim.command("read-rate " + std::to_string(SlowLineTraffic::SLOW_LINE_BYTES_PER_SECOND));
    const auto duration = std::chrono::seconds(StressSettings::seconds());
    uint64_t data_sent = 0;
    std::vector<uint64_t> requests_sent(APPLICATIONS, 0);
    std::atomic<size_t> finished = 0;
    std::vector<std::thread> senders;
    senders.emplace_back([&] {
        data_sent =
            FloodSender::run(cim->descriptor(), duration, &SlowLineTraffic::cimConsoleInput);
        ++finished;
    });
    for (size_t i = 0; i < APPLICATIONS; ++i) {
        senders.emplace_back([&, i] {
            requests_sent[i] = FloodSender::run(apps[i]->descriptor(), duration, [&](uint64_t n) {
                return SlowLineTraffic::consoleRequest(n, vport);
            });
            ++finished;
        });
    }
    long peak = before;
    const auto time_up = std::chrono::steady_clock::now() + duration;
    bool slow = true;
    while (finished < APPLICATIONS + 1) {
        // The device reads at full speed again once the time is up, so that every sender can
        // finish the packet it began.
        if (slow && std::chrono::steady_clock::now() >= time_up) {
            sim.command("read-rate 0");
            slow = false;
        }
        peak = std::max(peak, residentKib());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    for (std::thread& sender : senders) sender.join();
    if (slow) sim.command("read-rate 0");

    for (size_t i = 0; i < APPLICATIONS; ++i) {
        std::map<uint64_t, int> answers;
        uint64_t answered = 0;
        while (answered < requests_sent[i]) {
            auto answer = apps[i]->receive(20000);
            if (!answer) break;
            if (answer->major != KV_CSP_PASS_THROUGH) continue;
            EXPECT_EQ(answer->minor, CSP_RESPONSE);
            ++answers[SlowLineTraffic::requestNumber(answer->corr.data())];
            ++answered;
        }
        EXPECT_EQ(answered, requests_sent[i]) << "application " << i;
        EXPECT_EQ(answers.size(), requests_sent[i]) << "application " << i;
    }
    std::vector<uint64_t> received;
    for (int wait = 0; wait < 600 && received.size() < data_sent; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        received = SlowLineTraffic::consoleInputReceived(sim.log());
    }
    ASSERT_EQ(received.size(), data_sent);
    for (uint64_t i = 0; i < data_sent; ++i) ASSERT_EQ(received[i], i) << "at packet " << i;

    std::cout << data_sent << " packets of console data and " << requests_sent[0] << ", "
              << requests_sent[1] << ", " << requests_sent[2] << " requests; resident memory "
              << before << " KiB, at most " << peak << " KiB\n";
    if (MemoryBound::MEANINGFUL) {
        EXPECT_LT(peak - before, 64 * 1024);
    }
    const ProcessProbe::Descriptors now = descriptors();
    EXPECT_EQ(now.sockets, quiet.sockets) << now.text() << " against " << quiet.text();
    EXPECT_EQ(now.terminals, quiet.terminals) << now.text() << " against " << quiet.text();
}

}  // namespace
