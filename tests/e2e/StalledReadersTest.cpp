#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <thread>

#include "support/BystanderApplication.h"
#include "support/ConsoleWords.h"
#include "support/DeviceFixture.h"
#include "support/MemoryBound.h"
#include "support/PeerFixture.h"
#include "support/ProcessProbe.h"
#include "support/ResidentWatch.h"
#include "support/ScopedNamespace.h"
#include "support/SimProcess.h"
#include "support/StalledReader.h"
#include "support/Wire.h"

// A connection that stops reading costs the daemon nothing but that connection: what it is sent
// waits in its own output queue, every other connection is served as before, and once the queue
// would pass its limit the connection is failed as if a write had failed.
namespace {

constexpr uint8_t KV_QUERY = 0x10, KV_REGISTER = 0x20, KV_CSP_PASS_THROUGH = 0x40, KV_ASYNC = 0xA0,
                  KV_ERROR = 0xB0;
constexpr uint8_t REG_ZOR_REQUEST = 0x31, REG_ZOR_RESPONSE = 0x32, REG_MASK_REQUEST = 0x40,
                  REG_MASK_RESPONSE = 0x41, ZOR_LIST_ASYNC = 0x76;
constexpr uint8_t QUERY_GLOBAL_CSPS_REQUEST = 0x17, CSP_REQUEST = 0x57, CSP_RESPONSE = 0x58,
                  CSP_FAILURE = 0x59, CSP_DOWN_ASYNC = 0x75;
constexpr uint32_t KV_SERVER = 0x10, KV_BAD_VPORT = 1003, KV_GLOBAL_COMM_ERROR = 1011;

// The most memory a connection's queue may hold in the daemon.
constexpr long OUTPUT_LIMIT_BYTES = 1024 * 1024;
// Every other connection is answered within this while one reader is stalled.
constexpr auto ANSWER_LIMIT = std::chrono::milliseconds(1000);
// What the daemon's resident memory may grow by over a run: the stalled connection's queue and
// allocator slack.
constexpr long MEMORY_GROWTH_LIMIT_KIB = 8 * 1024;

template <typename Condition>
bool eventually(Condition condition, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// The daemon's trace line for a connection failed at its queue limit ("QKRVKIND", "QKRVLIND"
// or "QKRVPIND"): the bytes it had queued and those of the message that did not fit.
struct QueueFull {
    long queued = -1;
    long refused = -1;
};

QueueFull queueFullTrace(const DaemonProcess& daemon, const std::string& prefix) {
    const std::string text =
        prefix + ": sendMessage() IoException output queue full, bytes_queued = ";
    // The trace reaches the file when the daemon next waits in poll.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::string line = daemon.traceLine(text);
    while (line.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        line = daemon.traceLine(text);
    }
    QueueFull found;
    const size_t numbers = line.find("bytes_queued = ");
    if (numbers != std::string::npos) {
        std::sscanf(line.c_str() + numbers, "bytes_queued = %ld, bytes_refused = %ld",
                    &found.queued, &found.refused);
    }
    return found;
}

// One line on what a run showed, for whoever reads the test's output.
void report(const std::string& what, const QueueFull& full, const BystanderApplication& bystander,
            const ResidentWatch& memory) {
    std::cout << what << "; failed with " << full.queued << " bytes queued and " << full.refused
              << " refused; slowest of " << bystander.answered() << " queries "
              << bystander.slowest().count() << " ms; resident memory " << memory.startKib()
              << " KiB, at most " << memory.peakKib() << " KiB\n";
}

// The limit bounds the memory the queue holds: its blocks of bytes and six bytes for each
// message, so the bytes queued when it bites are at least four fifths of it for messages of
// thirty bytes and more.
void expectFailedAtTheLimit(const QueueFull& full) {
    ASSERT_GE(full.queued, 0) << "no output-queue-full line in the trace";
    EXPECT_LE(full.queued, OUTPUT_LIMIT_BYTES);
    EXPECT_GT(full.queued + full.refused, OUTPUT_LIMIT_BYTES * 4 / 5);
}

void expectServedThroughout(const BystanderApplication& bystander) {
    EXPECT_LT(bystander.slowest().count(), ANSWER_LIMIT.count())
        << "slowest of " << bystander.answered() << " round trips";
}

void expectMemoryBounded(const ResidentWatch& memory) {
    if (!MemoryBound::MEANINGFUL) return;
    EXPECT_LT(memory.growthKib(), MEMORY_GROWTH_LIMIT_KIB)
        << "resident memory " << memory.startKib() << " KiB, at most " << memory.peakKib()
        << " KiB";
}

// ---- A console application ----

// A ZOR candidate as the candidate list names it: application address and registration time.
struct Candidate {
    uint32_t address;
    uint32_t seconds;
    bool operator==(const Candidate&) const = default;
};
using CandidateList = std::vector<Candidate>;

class StalledConsoleReader : public E2eFixture {
  protected:
    // Long-lived candidates besides the two masters under watch: with the candidate that comes
    // and goes, 31 entries make each list 402 bytes.
    static constexpr uint32_t LONG_LIVED = 28;
    // Rounds of one candidate coming and going; the stalled master passes its limit after
    // about 1300.
    static constexpr int MAX_ROUNDS = 4000;
    // Rounds that go on after the stalled master was dropped.
    static constexpr int ROUNDS_AFTER_DROP = 50;

    std::unique_ptr<ConsoleClient> connect() {
        auto client = std::make_unique<ConsoleClient>();
        EXPECT_TRUE(client->connectTo("127.0.0.1", 8877));
        return client;
    }

    static ConsoleMessage zorRegistration(const Candidate& candidate) {
        ConsoleMessage message;
        message.major = KV_REGISTER;
        message.minor = REG_ZOR_REQUEST;
        message.corr[0] = static_cast<uint8_t>(candidate.address);
        message.corr[15] = 0x5A;
        message.payload = words({candidate.address, candidate.seconds, 0});
        return message;
    }

    // The next message on `reader`, which must be a whole candidate list: the answer to a
    // registration or the list re-sent when a candidate leaves.
    static CandidateList nextList(ConsoleClient& reader) {
        auto message = reader.receive(5000);
        if (!message) {
            ADD_FAILURE() << "no candidate list";
            return {};
        }
        const bool answer = message->major == KV_REGISTER && message->minor == REG_ZOR_RESPONSE;
        const bool update = message->major == KV_ASYNC && message->minor == ZOR_LIST_ASYNC;
        EXPECT_EQ(message->bop, ConsoleMessage::BOP);
        EXPECT_TRUE(answer || update) << int(message->major) << "/" << int(message->minor);
        EXPECT_EQ(message->length, message->payload.size());
        EXPECT_EQ(message->payload.size() % 12, 0u);
        if (update) {
            EXPECT_EQ(message->corr, ConsoleMessage().corr);
        } else {
            EXPECT_EQ(message->corr[15], 0x5A);
        }
        CandidateList list;
        for (size_t i = 0; i + 3 <= message->payload.size() / 4; i += 3) {
            list.push_back({message->payloadWord(i), message->payloadWord(i + 1)});
        }
        return list;
    }

    static CandidateList without(CandidateList list, const Candidate& gone) {
        list.erase(std::remove(list.begin(), list.end(), gone), list.end());
        return list;
    }
};

// A ZOR master that stops reading while candidates come and go, each change sending the
// candidate list to every master. The daemon keeps serving: another application's queries are
// answered within a second each round and a master that reads gets every list whole and in
// order. The stalled master is dropped once its queue would pass 1 MiB, its registration
// withdrawn (the others get the list without it), and its socket ends when it reads at last.
TEST_F(StalledConsoleReader, AZorMasterThatStopsReadingIsDroppedAtItsLimitAndNoOneElseWaits) {
    ASSERT_TRUE(StalledReader::shrinkNamespaceBuffers());
    root.write("/opt/qorv/data/TolmNetConfig", "127.0.0.1\n");
    ASSERT_TRUE(startDaemon().waitReady());

    const Candidate reading_master{0x0A000001, 1};
    const Candidate stalled_master{0x0A000002, 2};
    CandidateList standing;  // the list as it stands, earliest registration first
    auto reader = connect();
    ASSERT_TRUE(reader->send(zorRegistration(reading_master)));
    standing.push_back(reading_master);
    EXPECT_EQ(nextList(*reader), standing);

    auto stalled = connect();
    const StalledReader stalled_end(stalled->descriptor());
    ASSERT_TRUE(stalled->send(zorRegistration(stalled_master)));
    standing.push_back(stalled_master);
    EXPECT_EQ(nextList(*reader), standing);

    // Every long-lived candidate is a master too and gets every list; it drains them unread.
    std::vector<std::unique_ptr<ConsoleClient>> long_lived;
    auto drainLongLived = [&] {
        for (auto& candidate : long_lived) readAvailable(candidate->descriptor());
    };
    for (uint32_t i = 0; i < LONG_LIVED; ++i) {
        const Candidate candidate{0x0A000100 + i, 10 + i};
        long_lived.push_back(connect());
        ASSERT_TRUE(long_lived.back()->send(zorRegistration(candidate)));
        standing.push_back(candidate);
        ASSERT_EQ(nextList(*reader), standing) << "registration " << i;
        drainLongLived();
    }

    BystanderApplication bystander(connect());
    ResidentWatch memory(daemon->pid());
    size_t lists = 0;
    size_t changes = 0;
    int drop_lists = 0;
    int dropped_in_round = -1;
    int round = 0;
    for (; round < MAX_ROUNDS; ++round) {
        if (dropped_in_round >= 0 && round - dropped_in_round > ROUNDS_AFTER_DROP) break;
        // One more candidate registers and leaves at once: two changes, two lists.
        const Candidate passing{0x0B000000 + static_cast<uint32_t>(round),
                                1000 + static_cast<uint32_t>(round)};
        {
            auto connection = connect();
            ASSERT_TRUE(connection->send(zorRegistration(passing)));
        }
        ASSERT_TRUE(bystander.ask()) << "round " << round;
        CandidateList with_passing = standing;
        with_passing.push_back(passing);
        std::vector<CandidateList> due = {with_passing, standing};
        CandidateList current = standing;
        while (!due.empty()) {
            const CandidateList list = nextList(*reader);
            ++lists;
            if (list == due.front()) {
                current = due.front();
                due.erase(due.begin());
                ++changes;
            } else if (dropped_in_round < 0 && list == without(current, stalled_master)) {
                // The stalled master is gone: the list is re-sent without it, and what is
                // still due changes with it.
                dropped_in_round = round;
                ++drop_lists;
                current = list;
                standing = without(standing, stalled_master);
                for (CandidateList& later : due) later = without(later, stalled_master);
            } else if (dropped_in_round == round && list == current) {
                ++drop_lists;  // the same list once more after the drop
            } else {
                FAIL() << "round " << round << ": a list of " << list.size()
                       << " entries out of order";
            }
        }
        drainLongLived();
        memory.sample();
    }
    ASSERT_GE(dropped_in_round, 0)
        << "the stalled master was never dropped in " << round << " rounds";
    // Each change sent one list; the drop one or two (its own, and again for the lost class).
    EXPECT_EQ(changes, 2u * static_cast<size_t>(round));
    EXPECT_GE(drop_lists, 1);
    EXPECT_LE(drop_lists, 2);
    EXPECT_EQ(lists, changes + static_cast<size_t>(drop_lists));
    // The stalled master had been sent about its limit: about 400 bytes per list.
    EXPECT_GT(2L * dropped_in_round * 400, OUTPUT_LIMIT_BYTES * 4 / 5);
    const QueueFull full = queueFullTrace(*daemon, "QKRVKIND");
    report("stalled master dropped in round " + std::to_string(dropped_in_round) + " of " +
               std::to_string(round),
           full, bystander, memory);
    expectFailedAtTheLimit(full);
    expectServedThroughout(bystander);
    expectMemoryBounded(memory);
    const StalledReader::Ending ending = stalled_end.readToEnd(5000);
    EXPECT_TRUE(ending.ended) << "read " << ending.bytes << " bytes and no end";
}

// ---- A CIM-side connection ----

class StalledCimReader : public DeviceFixture {
  protected:
    static constexpr const char* MTMS = "9999-AB1*SN123";
    // Events of 1400 bytes, ten a round: the stalled handler passes its limit after about 750.
    static constexpr size_t EVENT_BODY_BYTES = 1390;
    static constexpr int EVENTS_PER_ROUND = 10;
    static constexpr int MAX_ROUNDS = 400;
    static constexpr int ROUNDS_AFTER_DROP = 10;

    // A connection registered as the event handler of the CEC; its answer consumed.
    std::unique_ptr<RawConnection> eventHandler() {
        auto handler = cimConnection();
        const std::string mtms = MTMS;
        std::vector<uint8_t> registration = {0xFF, 0x03, static_cast<uint8_t>(mtms.size() + 1)};
        registration.insert(registration.end(), mtms.begin(), mtms.end());
        registration.push_back(0);
        EXPECT_TRUE(handler->send(registration));
        // Accepted in command mode with the MTMS: -(15) = FF F1.
        std::vector<uint8_t> accepted = {0xFF, 0xF1};
        accepted.insert(accepted.end(), mtms.begin(), mtms.end());
        accepted.push_back(0);
        EXPECT_EQ(handler->receive(accepted.size()), accepted);
        return handler;
    }

    // The body of every event (its type first); no byte needs escaping on the line.
    static std::vector<uint8_t> eventBody() {
        std::vector<uint8_t> body(EVENT_BODY_BYTES);
        body[0] = 0x01;
        for (size_t i = 1; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i & 0x7F);
        return body;
    }

    // Event number `counter` as an event handler receives it: a pass-through packet holding the
    // service processor's notification.
    static std::vector<uint8_t> deliveredEvent(uint16_t counter) {
        // The packet's length, then the notification: status 08, opcode 05, the counter.
        Bytes framed = hexBytes("0000 80000000 0805 0000 0000");
        const size_t length = 10 + EVENT_BODY_BYTES;
        framed[0] = static_cast<uint8_t>(length >> 8);
        framed[1] = static_cast<uint8_t>(length);
        framed[10] = static_cast<uint8_t>(counter >> 8);
        framed[11] = static_cast<uint8_t>(counter);
        const std::vector<uint8_t> body = eventBody();
        framed.insert(framed.end(), body.begin(), body.end());
        return framed;
    }
};

// An event handler of a CEC that stops reading while the service processor sends a stream of
// events. The other handler of the CEC gets every event whole and in order, console queries are
// answered within a second each round, and the stalled handler is dropped once its queue would
// pass 1 MiB; its socket ends when it reads at last.
TEST_F(StalledCimReader, AnEventHandlerThatStopsReadingIsDroppedAtItsLimitAndNoOneElseWaits) {
    ASSERT_TRUE(StalledReader::shrinkNamespaceBuffers());
    SimProcess& sim = addSim("csp", {"--mtms", MTMS});
    ASSERT_TRUE(startDaemon().waitReady());
    {
        auto probe = application();
        ASSERT_EQ(waitForCsps(*probe, 1).size(), 4u);
    }
    auto reader = eventHandler();
    auto stalled = eventHandler();
    const StalledReader stalled_end(stalled->descriptor());

    const std::string command = "event " + toHex(eventBody());
    BystanderApplication bystander(application());
    // Answered, the bystander's connection has been accepted: the daemon's sockets are all
    // there, and one fewer means the stalled handler was dropped.
    ASSERT_TRUE(bystander.ask());
    ResidentWatch memory(daemon->pid());
    const int sockets = ProcessProbe::descriptors(daemon->pid()).sockets;
    uint16_t events = 0;
    int dropped_in_round = -1;
    int round = 0;
    for (; round < MAX_ROUNDS; ++round) {
        if (dropped_in_round >= 0 && round - dropped_in_round > ROUNDS_AFTER_DROP) break;
        for (int i = 0; i < EVENTS_PER_ROUND; ++i) sim.command(command);
        ASSERT_TRUE(bystander.ask()) << "round " << round;
        for (int i = 0; i < EVENTS_PER_ROUND; ++i) {
            const std::vector<uint8_t> expected = deliveredEvent(++events);
            ASSERT_EQ(reader->receive(expected.size(), 5000), expected) << "event " << events;
        }
        if (dropped_in_round < 0 && ProcessProbe::descriptors(daemon->pid()).sockets < sockets) {
            dropped_in_round = round;
        }
        memory.sample();
    }
    ASSERT_GE(dropped_in_round, 0)
        << "the stalled handler was never dropped in " << round << " rounds";
    EXPECT_GT(static_cast<long>(dropped_in_round + 1) * EVENTS_PER_ROUND *
                  static_cast<long>(deliveredEvent(0).size()),
              OUTPUT_LIMIT_BYTES * 4 / 5);
    EXPECT_EQ(sim.log().find("line full"), std::string::npos);
    const QueueFull full = queueFullTrace(*daemon, "QKRVLIND");
    report("stalled event handler dropped after " + std::to_string(dropped_in_round + 1) +
               " rounds of " + std::to_string(EVENTS_PER_ROUND) + " events",
           full, bystander, memory);
    expectFailedAtTheLimit(full);
    expectServedThroughout(bystander);
    expectMemoryBounded(memory);
    const StalledReader::Ending ending = stalled_end.readToEnd(5000);
    EXPECT_TRUE(ending.ended) << "read " << ending.bytes << " bytes and no end";
}

// ---- A peer console ----

class StalledPeer : public PeerFixture {
  protected:
    static constexpr const char* CONSOLE_A = "192.0.2.1";
    static constexpr const char* CONSOLE_B = "192.0.2.2";
    static constexpr uint32_t ADDRESS_B = 0xC0000202;
    static constexpr uint32_t B_DEVICE = (ADDRESS_B << 9) | 1;
    // Requests of 1400 bytes: 1454 on the peer link with header and trailer.
    static constexpr size_t REQUEST_BYTES = 1400;
    static constexpr size_t ON_THE_LINK_BYTES = 30 + REQUEST_BYTES + 24;
    static constexpr int BURST = 25;
    static constexpr int MAX_REQUESTS = 3000;
    // Requests sent once the link is gone, which find the device withdrawn.
    static constexpr int AFTER_THE_DROP = 5;

    // Both consoles with small socket buffers, B with a service processor.
    void startPair() {
        const std::string both = std::string(CONSOLE_A) + "\n" + CONSOLE_B + "\n";
        for (const char* address : {CONSOLE_A, CONSOLE_B}) {
            Console& console = addConsole(address, both);
            ScopedNamespace inside(console.ns_path);
            ASSERT_TRUE(inside.entered() && StalledReader::shrinkNamespaceBuffers()) << address;
        }
        Console& b = consoles.at(CONSOLE_B);
        sim = std::make_unique<SimProcess>(
            "csp", b.root->file("/sim.log"),
            std::vector<std::string>{"--mtms", "9999-AB1*SN123", "--link",
                                     b.root->file("/dev/dg/epca/ttyD0")});
        start(CONSOLE_A);
        start(CONSOLE_B);
    }

    // Request `number` for the device behind B, its number in the correlator.
    static ConsoleMessage passThrough(uint32_t number) {
        std::vector<uint8_t> packet(REQUEST_BYTES, 0x5A);
        const uint8_t head[] = {0x80, 0x00, 0x00, 0x00, 0x00, 0x03, 0x01, 0x07};
        std::copy(std::begin(head), std::end(head), packet.begin());
        ConsoleMessage request = consoleMessage(KV_CSP_PASS_THROUGH, CSP_REQUEST, B_DEVICE, packet);
        for (int i = 0; i < 4; ++i) request.corr[i] = static_cast<uint8_t>(number >> (8 * i));
        request.corr[15] = 0xA5;
        return request;
    }

    static uint32_t numberOf(const ConsoleMessage& answer) {
        return answer.corr[0] | answer.corr[1] << 8 | answer.corr[2] << 16 |
               static_cast<uint32_t>(answer.corr[3]) << 24;
    }

    static bool listsDeviceOfB(ConsoleClient& lister) {
        auto global = lister.exchange(consoleMessage(KV_QUERY, QUERY_GLOBAL_CSPS_REQUEST));
        return global && global->payload == words({B_DEVICE});
    }

    std::unique_ptr<SimProcess> sim;
};

// Console B's daemon is stopped: its kernel still acknowledges, so until the connection's user
// time-out (25 s) nothing but A's queue limit can find it. An application on A sends pass-through
// requests of 1400 bytes to B's device until A's link to B would queue more than 1 MiB. A drops the
// link at that point: every request that was waiting on it is answered with 1011, oldest first, B's
// device is withdrawn (announced down, gone from the global list) and later requests are refused
// with 1003; A answers its other applications within a second throughout. When B runs again the
// pair comes back.
TEST_F(StalledPeer, APeerThatStopsReadingIsDroppedAtTheLimitAndItsRequestsFailWith1011) {
    startPair();
    DaemonProcess& korvan_a = *consoles.at(CONSOLE_A).daemon;
    DaemonProcess& korvan_b = *consoles.at(CONSOLE_B).daemon;
    auto lister = application(CONSOLE_A);
    ASSERT_TRUE(eventually([&] { return listsDeviceOfB(*lister); }, 20000));
    auto requester = application(CONSOLE_A);
    auto registered = requester->exchange(
        consoleMessage(KV_REGISTER, REG_MASK_REQUEST, 0, words({0x0A000009, 1, 0, KV_SERVER})));
    ASSERT_TRUE(registered.has_value());
    ASSERT_EQ(registered->minor, REG_MASK_RESPONSE);
    auto served = requester->exchange(passThrough(0xFFFF), 5000);
    ASSERT_TRUE(served.has_value());
    ASSERT_EQ(served->minor, CSP_RESPONSE);

    BystanderApplication bystander(application(CONSOLE_A));
    ResidentWatch memory(korvan_a.pid());
    korvan_b.signal(SIGSTOP);
    struct Resume {
        DaemonProcess& daemon;
        ~Resume() { daemon.signal(SIGCONT); }
    } resume{korvan_b};

    std::map<uint32_t, ConsoleMessage> answers;
    std::vector<uint32_t> failed_in_order;
    bool withdrawn = false;
    auto take = [&](const ConsoleMessage& received) {
        if (received.major == KV_ASYNC) {
            if (received.minor == CSP_DOWN_ASYNC && received.vport == B_DEVICE) withdrawn = true;
            return;
        }
        const uint32_t number = numberOf(received);
        EXPECT_TRUE(answers.emplace(number, received).second) << "answered twice: " << number;
        if (received.minor == CSP_FAILURE) failed_in_order.push_back(number);
    };
    uint32_t sent = 0;
    while (answers.empty() && sent < MAX_REQUESTS) {
        for (int i = 0; i < BURST; ++i) ASSERT_TRUE(requester->send(passThrough(sent++)));
        ASSERT_TRUE(bystander.ask()) << sent << " requests sent";
        memory.sample();
        while (auto received = requester->receive(0)) take(*received);
    }
    ASSERT_FALSE(answers.empty()) << "no answer to " << sent << " requests";
    for (int i = 0; i < AFTER_THE_DROP; ++i) ASSERT_TRUE(requester->send(passThrough(sent++)));
    while (answers.size() < sent || !withdrawn) {
        auto received = requester->receive(5000);
        ASSERT_TRUE(received.has_value()) << answers.size() << " of " << sent << " answered";
        take(*received);
    }
    ASSERT_TRUE(bystander.ask());
    EXPECT_FALSE(listsDeviceOfB(*lister));

    // The requests that were on the link failed with 1011, oldest first; those after them
    // found the device gone.
    EXPECT_TRUE(std::is_sorted(failed_in_order.begin(), failed_in_order.end()));
    const QueueFull full = queueFullTrace(korvan_a, "QKRVPIND");
    size_t on_the_link = 0;
    for (const auto& [number, answer] : answers) {
        SCOPED_TRACE("request " + std::to_string(number));
        if (number < failed_in_order.size()) {
            EXPECT_EQ(answer.major, KV_CSP_PASS_THROUGH);
            EXPECT_EQ(answer.minor, CSP_FAILURE);
            EXPECT_EQ(answer.payloadWord(), KV_GLOBAL_COMM_ERROR);
            ++on_the_link;
        } else {
            EXPECT_EQ(answer.major, KV_ERROR);
            EXPECT_EQ(answer.payloadWord(), KV_BAD_VPORT);
        }
        EXPECT_EQ(answer.vport, B_DEVICE);
        EXPECT_EQ(answer.corr[15], 0xA5);
    }
    EXPECT_GE(static_cast<long>(on_the_link * ON_THE_LINK_BYTES), full.queued);
    report("peer link dropped after " + std::to_string(on_the_link) + " of " +
               std::to_string(sent) + " requests",
           full, bystander, memory);
    expectFailedAtTheLimit(full);
    expectServedThroughout(bystander);
    expectMemoryBounded(memory);

    // B runs again, finds its link gone and connects anew.
    korvan_b.signal(SIGCONT);
    EXPECT_TRUE(eventually([&] { return listsDeviceOfB(*lister); }, 15000));
}

}  // namespace
