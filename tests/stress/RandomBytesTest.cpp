#include <signal.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <random>

#include "support/NoiseSource.h"
#include "support/NoisyLine.h"
#include "support/StressFixture.h"

namespace {

class RandomBytes : public StressFixture {};

using Shape = NoiseSource::Shape;

// 127.0.0.2 is a configured peer: its connections get past the peer check into the peer link.
const std::vector<NoiseSource::Target> TARGETS = {
    {"console port, raw", 8877, Shape::RAW, "127.0.0.1"},
    {"console port, raw", 8877, Shape::RAW, "127.0.0.1"},
    {"console port, framed", 8877, Shape::CONSOLE_FRAMED, "127.0.0.1"},
    {"console port, framed", 8877, Shape::CONSOLE_FRAMED, "127.0.0.1"},
    {"CIM port, raw", 9734, Shape::RAW, "127.0.0.1"},
    {"CIM port, framed", 9734, Shape::CIM_FRAMED, "127.0.0.1"},
    {"peer port, from an unknown console", 8899, Shape::PEER_FRAMED, "127.0.0.1"},
    {"peer port, raw, from the configured peer", 8899, Shape::RAW, "127.0.0.2"},
    {"peer port, framed, from the configured peer", 8899, Shape::PEER_FRAMED, "127.0.0.2"},
};

std::string hexOf(std::mt19937& random, size_t count) {
    std::string text;
    char two[4];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(two, sizeof(two), "%02X", static_cast<unsigned>(random() & 0xFF));
        text += two;
    }
    return text;
}

// Random bytes on every port (raw and dressed in each port's framing, one connection from a
// configured peer), on two serial lines with nothing but noise on them, and into the frames of
// a service processor on a third, for the whole run. Meanwhile an application asks for the
// device list and passes requests through to a fourth line's device, one after the other:
// every request is answered once and correctly, none waits long. The daemon ends with the
// sockets and memory it had, and stops in order.
TEST_F(RandomBytes, RandomBytesEverywhereLeaveAnotherApplicationServed) {
    root.write("/opt/qorv/data/TolmNetConfig", "127.0.0.1\n127.0.0.2\n");
    addSim("csp", {"--mtms", "9999-AB1*SN000"}, 0);
    NoisyLine noisy_one(root.file("/dev/dg/epca/ttyD1"));
    NoisyLine noisy_two(root.file("/dev/dg/epca/ttyD2"));
    // Its answers are one byte longer, which tells the two devices apart.
    SimProcess& disturbed =
        addSim("csp", {"--mtms", "9999-AB1*SN003", "--answer", "80 00 00 00 00 03 01 07 D3"}, 3);
    ASSERT_TRUE(startDaemon().waitReady());
    auto served = application();
    const std::vector<uint8_t> both = waitForCsps(*served, 2);
    ASSERT_EQ(both.size(), 8u);
    uint32_t vport = 0;
    for (uint32_t candidate : {firstVport(both), firstVport({both.begin() + 4, both.end()})}) {
        auto answer = served->exchange(passThrough(candidate), 3000);
        ASSERT_TRUE(answer.has_value());
        if (answer->payload.size() == 8) vport = candidate;
    }
    ASSERT_NE(vport, 0u);
    usleep(300000);
    const ProcessProbe::Descriptors quiet = descriptors();

    const uint32_t seed =
        static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::cout << "seed " << seed << "\n";
    std::mt19937 random(seed);
    // Framed noise often names the vports of this console and of the configured peer.
    std::vector<uint32_t> named;
    for (uint32_t console : {0x7F000001u, 0x7F000002u}) {
        for (uint32_t line = 0; line < 5; ++line) named.push_back(console << 9 | line);
    }
    NoiseSource noise(TARGETS, seed, named);
    RequestLedger ledger;
    long warm = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto warm_up_end =
        start + std::chrono::seconds(std::max(1, StressSettings::seconds() / 5));
    const auto deadline = StressSettings::deadline();
    auto last_injection = start;
    for (long turn = 0; std::chrono::steady_clock::now() < deadline; ++turn) {
        noise.step();
        noisy_one.step(random);
        noisy_two.step(random);
        if (std::chrono::steady_clock::now() - last_injection > std::chrono::milliseconds(200)) {
            disturbed.command("raw " + hexOf(random, 1 + random() % 40));
            last_injection = std::chrono::steady_clock::now();
        }
        ConsoleMessage asked = turn % 2 == 0 ? passThrough(vport) : request(KV_QUERY, 0x14, 0);
        ledger.expect(asked, {turn % 2 == 0 ? Outcome{KV_CSP_PASS_THROUGH, CSP_RESPONSE}
                                            : Outcome{KV_QUERY, 0x15}});
        auto answer = served->exchange(asked, 3000);
        ASSERT_TRUE(answer.has_value()) << "turn " << turn << ": " << ledger.tallyText();
        EXPECT_TRUE(ledger.take(*answer));
        if (warm == 0 && std::chrono::steady_clock::now() > warm_up_end) warm = residentKib();
    }
    noise.closeAll();
    std::cout << "noise: " << noise.bytesSent() << " bytes on the ports over " << noise.reopened()
              << " connections, " << noisy_one.bytesSent() + noisy_two.bytesSent()
              << " bytes on the lines; served " << ledger.answered() << " requests, slowest "
              << ledger.slowest().count() << " ms\n";
    expectClean(ledger);
    EXPECT_LT(ledger.slowest().count(), 2000);
    EXPECT_TRUE(ProcessProbe::waitForSockets(daemonPid(), quiet.sockets))
        << "before: " << quiet.text() << "; now: " << descriptors().text();
    // A noisy line holds at most its one descriptor, whatever the detection is doing.
    EXPECT_LE(descriptors().terminals, 4) << descriptors().text();
    const long after = residentKib();
    std::cout << "resident memory " << warm << " KiB after the warm-up, " << after
              << " KiB at the end\n";
    MemoryBound::expectKept(warm, after);
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->waitExit(), SIGTERM);
}

}  // namespace
