// What a sender hands a slow line waits in a bounded queue: a console or CIM connection that
// fills a line's queue is no longer read until the line has drained, so TCP holds the sender;
// the daemon's memory stays bounded, every other connection is served as before, and nothing
// the daemon accepted is lost or reordered.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "support/BystanderApplication.h"
#include "support/DeviceFixture.h"
#include "support/FloodSender.h"
#include "support/MemoryBound.h"
#include "support/NetNamespace.h"
#include "support/ResidentWatch.h"

namespace {

constexpr uint8_t KV_CSP_PASS_THROUGH = 0x40, CSP_REQUEST = 0x57, CSP_RESPONSE = 0x58;
constexpr const char* MTMS = "9999-AB1*SN123";
// About what a slow device on a busy 19200-baud line takes.
constexpr int SLOW_LINE_BYTES_PER_SECOND = 2000;
constexpr auto ANSWER_LIMIT = std::chrono::milliseconds(1000);
constexpr long MEMORY_GROWTH_LIMIT_KIB = 64 * 1024;
constexpr size_t PACKET_SIZE = 200;

// Console data for partition 1, session 1, numbered in its text ("#00000042") so that the
// device's log shows the order it arrived in.
std::vector<uint8_t> consoleInput(uint64_t number) {
    std::vector<uint8_t> packet = {0x80, 0x00, 0x00, 0x00, 0x00, 0x02, 0x06, 0x14, 0x01, 0x01};
    char text[16];
    std::snprintf(text, sizeof(text), "#%08llu", static_cast<unsigned long long>(number));
    packet.insert(packet.end(), text, text + 9);
    packet.resize(PACKET_SIZE, 'x');
    return packet;
}

// The same as the CIM side sends it: a pass-through header of the length, big-endian.
std::vector<uint8_t> lcedPassThrough(const std::vector<uint8_t>& packet) {
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(packet.size() >> 8),
                                  static_cast<uint8_t>(packet.size())};
    bytes.insert(bytes.end(), packet.begin(), packet.end());
    return bytes;
}

// The numbers of the console input the device received, in the order it received them.
std::vector<uint64_t> consoleInputReceived(const std::string& log) {
    std::vector<uint64_t> numbers;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t at = line.find("console input");
        const size_t mark = line.find(": \"#", at == std::string::npos ? line.size() : at);
        if (at == std::string::npos || mark == std::string::npos) continue;
        numbers.push_back(std::stoull(line.substr(mark + 4, 8)));
    }
    return numbers;
}

// The value of the metric sample that begins with `sample`, -1 when there is none.
double metric(const std::string& metrics, const std::string& sample) {
    const size_t at = metrics.find(sample);
    if (at == std::string::npos) return -1;
    return std::stod(metrics.substr(metrics.find(' ', at + sample.size()) + 1));
}

class BoundedQueues : public DeviceFixture {
  protected:
    void SetUp() override {
        DeviceFixture::SetUp();
        if (IsSkipped()) return;
        // Socket buffers of 64 KiB: what the daemon does not read waits with the sender, not
        // in megabytes of kernel memory that would take minutes to drain through a slow line;
        // large beside an Ethernet segment, so that a receiver that drains its buffer opens
        // its window at once rather than at the sender's next window probe, seconds later.
        for (const char* sysctl : {"/proc/sys/net/ipv4/tcp_rmem", "/proc/sys/net/ipv4/tcp_wmem"}) {
            std::ofstream(sysctl) << "65536 65536 65536\n";
        }
        ASSERT_TRUE(NetNamespace::setLoopbackMtu(1500));
        // A flooded line keeps the daemon's polls waiting behind the data; the surveillance
        // keeps its full length here, as on a console.
        root.write("/opt/qorv/data/tolmconfig.def", "TOLM_MTMS=7042-CR4*CON\n");
    }

    // A service processor that reads its line at SLOW_LINE_BYTES_PER_SECOND once it is up.
    SimProcess& startWithSlowDevice() {
        SimProcess& sim = addSim("csp", {"--mtms", MTMS});
        EXPECT_TRUE(startDaemon().waitReady());
        auto probe = application();
        EXPECT_EQ(waitForCsps(*probe, 1), words({vport()}));
        sim.command("read-rate " + std::to_string(SLOW_LINE_BYTES_PER_SECOND));
        return sim;
    }

    static uint32_t vport() { return GLOBAL_PART | 1; }

    // Runs `flood` on a thread of its own while a bystander application asks the daemon a
    // query at a time and the daemon's memory is watched; returns what `flood` returned.
    uint64_t floodWhileWatching(const std::function<uint64_t()>& flood) {
        BystanderApplication bystander(application());
        ResidentWatch memory(daemon->pid());
        std::atomic<bool> done = false;
        uint64_t sent = 0;
        std::thread sender([&] {
            sent = flood();
            done = true;
        });
        while (!done) {
            EXPECT_TRUE(bystander.ask());
            memory.sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        sender.join();
        std::cout << sent << " packets sent; slowest of " << bystander.answered() << " queries "
                  << bystander.slowest().count() << " ms; resident memory " << memory.startKib()
                  << " KiB, at most " << memory.peakKib() << " KiB\n";
        EXPECT_LT(bystander.slowest().count(), ANSWER_LIMIT.count());
        if (MemoryBound::MEANINGFUL) EXPECT_LT(memory.growthKib(), MEMORY_GROWTH_LIMIT_KIB);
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
    std::vector<uint8_t> registration = {0xFF, 0x03, static_cast<uint8_t>(strlen(MTMS) + 1)};
    registration.insert(registration.end(), MTMS, MTMS + strlen(MTMS) + 1);
    ASSERT_TRUE(cim->send(registration));
    ASSERT_EQ(cim->receive(17).size(), 17u);  // the registration's answer

    const uint64_t sent = floodWhileWatching([&] {
        return FloodSender::run(cim->descriptor(), std::chrono::seconds(15),
                                [](uint64_t n) { return lcedPassThrough(consoleInput(n)); });
    });
    EXPECT_TRUE(daemon->waitForTrace("ClientManager stopped reading client"));

    // Once the device reads at full speed again, every packet the daemon was handed arrives,
    // in the order it was sent.
    sim.command("read-rate 0");
    std::vector<uint64_t> received;
    for (int wait = 0; wait < 300 && received.size() < sent; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        received = consoleInputReceived(sim.log());
    }
    ASSERT_EQ(received.size(), sent);
    for (uint64_t i = 0; i < sent; ++i) ASSERT_EQ(received[i], i) << "at packet " << i;

    // The line stayed up throughout, and the snapshot tells how often its senders waited.
    auto probe = application();
    EXPECT_EQ(waitForCsps(*probe, 1), words({vport()}));
    EXPECT_EQ(sim.log().find("line closed"), std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::string line_label = "{line=\"/dev/dg/epca/ttyD0\"}";
    EXPECT_GE(metric(metrics(), "korvan_line_senders_slowed_total" + line_label), 1);
    EXPECT_EQ(metric(metrics(), "korvan_line_queued_bytes" + line_label), 0);
}

// A console application sends pass-through requests to the slow line as fast as it can: the
// daemon stops reading it while the line's queue is full, and every request it sent is
// answered exactly once.
TEST_F(BoundedQueues, ConsoleRequestsToASlowLineAreHeldBackAndEachAnsweredOnce) {
    SimProcess& sim = startWithSlowDevice();
    auto app = application();
    auto request = [](uint64_t n) {
        ConsoleMessage message;
        message.major = KV_CSP_PASS_THROUGH;
        message.minor = CSP_REQUEST;
        message.vport = vport();
        for (int i = 0; i < 8; ++i) message.corr[i] = static_cast<uint8_t>(n >> (8 * i));
        message.payload.assign(PACKET_SIZE, 0x5A);
        const uint8_t head[] = {0x80, 0x00, 0x00, 0x00, 0x00, 0x03, 0x01, 0x07};
        std::copy(std::begin(head), std::end(head), message.payload.begin());
        return message.encode();
    };

    const uint64_t sent = floodWhileWatching(
        [&] { return FloodSender::run(app->descriptor(), std::chrono::seconds(5), request); });
    EXPECT_TRUE(daemon->waitForTrace("ClientManager stopped reading client"));

    sim.command("read-rate 0");
    std::map<uint64_t, int> answers;
    uint64_t answered = 0;
    while (answered < sent) {
        auto answer = app->receive(10000);
        if (!answer) break;
        if (answer->major != KV_CSP_PASS_THROUGH) continue;
        EXPECT_EQ(answer->minor, CSP_RESPONSE);
        uint64_t number = 0;
        for (int i = 0; i < 8; ++i) number |= static_cast<uint64_t>(answer->corr[i]) << (8 * i);
        ++answers[number];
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
