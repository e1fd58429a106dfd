// A peer link is never stopped for one line: requests a peer console relays to a line whose
// queue is full are refused at once with 1003, and every request is answered exactly once.

#include <atomic>
#include <cstdint>
#include <iostream>
#include <map>
#include <thread>

#include "support/FloodSender.h"
#include "support/MemoryBound.h"
#include "support/PeerFixture.h"
#include "support/ResidentWatch.h"
#include "support/SlowLineTraffic.h"

namespace {

constexpr uint8_t KV_CSP_PASS_THROUGH = 0x40, CSP_RESPONSE = 0x58, CSP_FAILURE = 0x59,
                  KV_ERROR = 0xB0;
constexpr uint32_t KV_BAD_VPORT = 1003;
constexpr long MEMORY_GROWTH_LIMIT_KIB = 64 * 1024;
const std::string A = "192.0.2.1", B = "192.0.2.2";

class PeerBoundedQueues : public PeerFixture {};

TEST_F(PeerBoundedQueues, RequestsAPeerRelaysToAFullLineAreRefusedAndEachAnsweredOnce) {
    // Both consoles get the same list of two addresses, and both namespaces are prepared before
    // either daemon starts.
    for (const std::string& address : {A, B}) {
        addConsole(address, A + "\n" + B + "\n");
        ScopedNamespace inside(consoles.at(address).ns_path);
        ASSERT_TRUE(inside.entered() && SlowLineTraffic::prepareNamespace()) << address;
    }
    SimProcess& device = cableDevice(A, "ok");
    start(A);
    start(B);
    auto app = application(B);
    // The flood must not begin before B reports the device on A's line, as the requests are meant
    // to travel over the peer link.
    ASSERT_TRUE(eventually([&] {
        auto global = app->exchange(query(0x17));
        return global && global->payload == words({deviceOf(A)});
    }));
    device.command("read-rate " + std::to_string(SlowLineTraffic::SLOW_LINE_BYTES_PER_SECOND));

    ResidentWatch memory(consoles.at(A).daemon->pid());
    // The application reads its answers while it sends, as one must: answers it leaves unread
    // pile up on its own connection until the daemon closes it.
    std::map<uint64_t, int> answers;
    // Apart from the two atomics, these counters and the map belong to the reader thread until
    // join(), after which the main thread may read them without a lock. expected starts at the
    // highest value so that the reader cannot finish before the number sent is known.
    uint64_t answered = 0, refused = 0;
    std::atomic<uint64_t> expected = UINT64_MAX;
    std::atomic<bool> flooding = true;
    std::thread reader([&] {
        while (answered < expected) {
            // During the flood a silence of 500 ms is just tried again. Afterwards 10 s without an
            // answer end the loop, so a lost answer fails the counts below instead of hanging the
            // test.
            auto answer = app->receive(flooding ? 500 : 10000);
            if (!answer) {
                if (flooding) continue;
                break;
            }
            const bool response =
                answer->major == KV_CSP_PASS_THROUGH && answer->minor == CSP_RESPONSE;
            const bool refusal =
                (answer->major == KV_ERROR ||
                 (answer->major == KV_CSP_PASS_THROUGH && answer->minor == CSP_FAILURE)) &&
                answer->payloadWord() == KV_BAD_VPORT;
            if (!response && !refusal) continue;  // an announcement
            if (refusal) ++refused;
            ++answers[SlowLineTraffic::requestNumber(answer->corr.data())];
            ++answered;
        }
    });
    const uint64_t sent = FloodSender::run(
        app->descriptor(), std::chrono::seconds(5),
        [](uint64_t n) { return SlowLineTraffic::consoleRequest(n, deviceOf(A)); });
    memory.sample();
    expected = sent;
    flooding = false;
    device.command("read-rate 0");
    reader.join();

    std::cout << sent << " requests sent, " << refused << " refused at the full line; resident "
              << "memory of the line's console " << memory.startKib() << " KiB, at most "
              << memory.peakKib() << " KiB\n";
    // Only together do these checks prove one answer for each request. With 3 sent and answers to
    // 0, 1 and 1, the total is right but the map holds 2 numbers; the bound keeps out numbers that
    // were never sent.
    EXPECT_EQ(answered, sent);
    EXPECT_EQ(answers.size(), sent);
    for (const auto& [number, count] : answers) {
        EXPECT_LT(number, sent);
        EXPECT_EQ(count, 1) << "request " << number;
    }
    // Without a refusal the line's queue was never full, and the test would have shown nothing
    // about that case.
    EXPECT_GT(refused, 0u);
    EXPECT_TRUE(consoles.at(A).daemon->waitForTrace("ClientManager refused a request of client"));
    if (MemoryBound::MEANINGFUL) {
        EXPECT_LT(memory.growthKib(), MEMORY_GROWTH_LIMIT_KIB);
    }
}

}  // namespace
