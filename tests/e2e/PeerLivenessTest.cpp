#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/PeerFixture.h"
#include "support/ProcessProbe.h"
#include "support/SilentListener.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string A = "192.0.2.1", B = "192.0.2.2", C = "192.0.2.3";

// Short liveness figures for the daemons: keepalive probes after 1 s of silence, every 1 s,
// 2 of them, so that a silent link, or data left unacknowledged, fails its connection after
// 3 s (1 + 1 x 2); an outbound peer connection must be up within 2 s.
const ScopedEnvironment::Variables SHORT_LIVENESS = {{"KORVAN_KEEPALIVE", "1,1,2"},
                                                     {"KORVAN_PEER_CONNECT_TIMEOUT", "2"}};
constexpr int LINK_BOUND_SECONDS = 3;
constexpr int CONNECT_BOUND_SECONDS = 2;
// Outbound connections are retried at each housekeeping pass.
constexpr int HOUSEKEEPING_SECONDS = 6;
// What a check allows beyond a bound, for the daemon's 100 ms passes and a loaded machine.
// The default figures would take 25 s to find a dead link and 10 s to give up a connect.
constexpr int SLACK_SECONDS = 4;

constexpr uint8_t CSP_UP_ASYNC = 0x74, CSP_DOWN_ASYNC = 0x75;
constexpr uint8_t PASS_THROUGH_RESPONSE = 0x58, PASS_THROUGH_FAILURE = 0x59, KV_ERROR = 0xB0;
constexpr uint32_t KV_BAD_VPORT = 1003, KV_GLOBAL_COMM_ERROR = 1011;
constexpr uint32_t KV_SERVER = 0x10;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int milliseconds(int seconds) {
    return seconds * 1000;
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

class PeerLiveness : public PeerFixture {
  protected:
    // Consoles at `addresses`, each configured with all of them.
    void addConsoles(const std::vector<std::string>& addresses) {
        std::string net_config;
        for (const std::string& address : addresses) net_config += address + "\n";
        for (const std::string& address : addresses) addConsole(address, net_config);
    }

    // A namespace with `address` on the network and no daemon: a machine that runs something
    // else, or nothing, where a console is configured.
    std::string addHost(const std::string& address) {
        const std::string ns_path = network->addConsole(address);
        EXPECT_FALSE(ns_path.empty()) << address;
        return ns_path;
    }

    std::string trace(const std::string& address) { return consoles.at(address).daemon->trace(); }

    size_t connectionsUp(const std::string& address) {
        return occurrences(trace(address), "came up.");
    }

    static std::vector<uint8_t> globalCsps(ConsoleClient& app) {
        auto answer = app.exchange(query(0x17));
        return answer ? answer->payload : std::vector<uint8_t>{0xFF};
    }

    static bool listsOnly(ConsoleClient& app, std::initializer_list<uint32_t> vports) {
        return globalCsps(app) == words(vports);
    }

    // Registers `app` for the up and down messages of every device.
    static void watchDevices(ConsoleClient& app) {
        ConsoleMessage reg;
        reg.major = 0x20;
        reg.minor = 0x40;
        reg.payload = words({0x0A000009, 1, 0, KV_SERVER});
        auto answer = app.exchange(reg);
        ASSERT_TRUE(answer.has_value());
        ASSERT_EQ(answer->minor, 0x41);
    }

    // The next device message `minor` for `vport`; other messages are passed over.
    static std::optional<ConsoleMessage> awaitDeviceAsync(ConsoleClient& app, uint8_t minor,
                                                          uint32_t vport, int timeout_ms) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (Clock::now() < deadline) {
            auto message = app.receive(100);
            if (message && message->major == 0xA0 && message->minor == minor &&
                message->vport == vport) {
                return message;
            }
        }
        return std::nullopt;
    }

    // The next message on `app` carrying the correlator of `request`.
    static std::optional<ConsoleMessage> answerTo(ConsoleClient& app, const ConsoleMessage& request,
                                                  int timeout_ms) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (Clock::now() < deadline) {
            auto message = app.receive(100);
            if (message && message->corr == request.corr) return message;
        }
        return std::nullopt;
    }

    static bool servedByDevice(ConsoleClient& app, uint32_t vport) {
        const ConsoleMessage request = passThrough(vport, 0x90);
        if (!app.send(request)) return false;
        auto answer = answerTo(app, request, 5000);
        return answer && answer->minor == PASS_THROUGH_RESPONSE && answer->payload.size() == 9 &&
               answer->payload[8] == 0xCC;
    }

    // A ZOR master registration of an application at `address` started at `seconds`.
    static ConsoleMessage zorRegistration(uint32_t address, uint32_t seconds, uint32_t micros) {
        ConsoleMessage zor;
        zor.major = 0x20;
        zor.minor = 0x31;
        zor.corr[0] = static_cast<uint8_t>(address);
        zor.payload = words({address, seconds, micros});
        return zor;
    }

    // The answer to `app`'s own ZOR registration; the candidate lists that other consoles'
    // registrations send to every master may come first.
    static std::optional<ConsoleMessage> registerZor(ConsoleClient& app,
                                                     const ConsoleMessage& zor) {
        if (!app.send(zor)) return std::nullopt;
        return answerTo(app, zor, 5000);
    }

    // How often a candidate list names the application at `address`.
    static int candidateCount(const ConsoleMessage& list, uint32_t address) {
        int count = 0;
        for (size_t entry = 0; entry + 12 <= list.payload.size(); entry += 12) {
            count += list.payloadWord(entry) == address ? 1 : 0;
        }
        return count;
    }

    static constexpr char DEVICE_ANSWER[] = "80 00 00 00 00 03 01 07 CC";
};

TEST_F(PeerLiveness, ACutLinkTakesThePeerDownWithinTheBoundAndThePairMeetsAgainWhenItIsBack) {
    addConsoles({A, B, C});
    cableDevice(B, DEVICE_ANSWER);
    for (const std::string& address : {A, B, C}) start(address, SHORT_LIVENESS);
    const uint32_t device = deviceOf(B);
    auto watcher = application(A);
    watchDevices(*watcher);
    auto app = application(A);
    auto app_on_c = application(C);
    ASSERT_TRUE(eventually([&] {
        return connectionsUp(A) == 2 && connectionsUp(B) == 2 && connectionsUp(C) == 2 &&
               listsOnly(*app, {device}) && listsOnly(*app_on_c, {device});
    }));

    cutLink(A, B);
    const auto cut = Clock::now();
    auto down = awaitDeviceAsync(*watcher, CSP_DOWN_ASYNC, device,
                                 milliseconds(LINK_BOUND_SECONDS + SLACK_SECONDS));
    ASSERT_TRUE(down.has_value()) << "no down message after " << secondsSince(cut) << " s";
    EXPECT_TRUE(listsOnly(*app, {}));
    EXPECT_TRUE(eventually([&] { return occurrences(trace(B), "went down.") == 1; },
                           milliseconds(LINK_BOUND_SECONDS + SLACK_SECONDS)));
    // The third console's links carry on: it still reaches the device and lost no peer.
    EXPECT_TRUE(listsOnly(*app_on_c, {device}));
    EXPECT_TRUE(servedByDevice(*app_on_c, device));
    EXPECT_EQ(occurrences(trace(C), "went down."), 0u);

    restoreLink(A, B);
    const auto restored = Clock::now();
    auto up = awaitDeviceAsync(
        *watcher, CSP_UP_ASYNC, device,
        milliseconds(HOUSEKEEPING_SECONDS + CONNECT_BOUND_SECONDS + SLACK_SECONDS));
    ASSERT_TRUE(up.has_value()) << "no up message after " << secondsSince(restored) << " s";
    EXPECT_TRUE(servedByDevice(*app, device));
    // Served through the new connection, so the peer's announcements on it are all in.
    EXPECT_TRUE(listsOnly(*app, {device})) << "global list after the reconnection";
    EXPECT_EQ(connectionsUp(A), 3u);
    EXPECT_EQ(ProcessProbe::establishedTcp(consoles.at(A).daemon->pid(), addressOf(B)), 1);
}

TEST_F(PeerLiveness, ARequestAcrossACutLinkFailsWithinTheBound) {
    addConsoles({A, B});
    cableDevice(B, DEVICE_ANSWER);
    start(A, SHORT_LIVENESS);
    start(B, SHORT_LIVENESS);
    const uint32_t device = deviceOf(B);
    auto app = application(A);
    ASSERT_TRUE(eventually([&] { return listsOnly(*app, {device}); }));
    // The link has just carried an exchange, so the connection is far from being found silent
    // when the request below goes into it.
    ASSERT_TRUE(servedByDevice(*app, device));

    cutLink(A, B);
    const ConsoleMessage request = passThrough(device, 0x70);
    const auto sent = Clock::now();
    ASSERT_TRUE(app->send(request));
    auto failure = answerTo(*app, request, milliseconds(LINK_BOUND_SECONDS + SLACK_SECONDS));
    ASSERT_TRUE(failure.has_value()) << "no answer after " << secondsSince(sent) << " s";
    EXPECT_EQ(failure->minor, PASS_THROUGH_FAILURE);
    EXPECT_EQ(failure->payloadWord(), KV_GLOBAL_COMM_ERROR);

    // With the peer down, the next request is refused at once.
    const ConsoleMessage next = passThrough(device, 0xA0);
    const auto next_sent = Clock::now();
    ASSERT_TRUE(app->send(next));
    auto refused = answerTo(*app, next, 1000);
    ASSERT_TRUE(refused.has_value()) << "no answer after " << secondsSince(next_sent) << " s";
    EXPECT_EQ(refused->major, KV_ERROR);
    EXPECT_EQ(refused->payloadWord(), KV_BAD_VPORT);
}

TEST_F(PeerLiveness, APeerRestartedBehindACutLinkReplacesItsOldConnection) {
    addConsoles({A, B});
    cableDevice(B, DEVICE_ANSWER);
    // A's keepalive waits longer than this test, so A still holds the old connection when the
    // restarted B connects again.
    start(A, {{"KORVAN_KEEPALIVE", "30,5,2"}, {"KORVAN_PEER_CONNECT_TIMEOUT", "2"}});
    start(B, SHORT_LIVENESS);
    const uint32_t device = deviceOf(B);
    auto app = application(A);
    ASSERT_TRUE(eventually([&] { return listsOnly(*app, {device}); }));

    // A ZOR master on each console; A learns of B's through B's registration message.
    constexpr uint32_t ON_A = 0x0A000008, ON_B = 0x0A000007;
    auto master_on_a = application(A);
    auto answer = registerZor(*master_on_a, zorRegistration(ON_A, 60, 2));
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->minor, 0x32);
    auto master_on_b = application(B);
    answer = registerZor(*master_on_b, zorRegistration(ON_B, 50, 1));
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->minor, 0x32);
    ASSERT_TRUE(eventually([&] {
        auto list = master_on_a->receive(100);
        return list && list->major == 0x20 && list->minor == 0x32 &&
               candidateCount(*list, ON_B) == 1;
    }));

    cutLink(A, B);
    consoles.at(B).daemon->signal(SIGKILL);
    ASSERT_NE(consoles.at(B).daemon->waitExit(), -1);
    master_on_b.reset();
    start(B, SHORT_LIVENESS);
    auto local_on_b = application(B);
    ASSERT_TRUE(eventually([&] {
        auto local = local_on_b->exchange(query(0x14));
        return local && local->payload == words({device});
    }));
    // The dead daemon's connection lingers in B's kernel, which would send its FIN once the
    // link is back, where a machine that restarted would have forgotten it: wait until B's
    // user time-out has ended it.
    ASSERT_TRUE(eventually(
        [&] {
            return ProcessProbe::tcpConnections(consoles.at(B).daemon->pid(), addressOf(A)) == 0;
        },
        milliseconds(LINK_BOUND_SECONDS + SLACK_SECONDS)));
    // Nothing reached A of all this.
    EXPECT_EQ(occurrences(trace(A), "went down."), 0u);
    EXPECT_TRUE(listsOnly(*app, {device}));

    restoreLink(A, B);
    ASSERT_TRUE(
        eventually([&] { return connectionsUp(A) == 2; },
                   milliseconds(HOUSEKEEPING_SECONDS + CONNECT_BOUND_SECONDS + SLACK_SECONDS)));
    EXPECT_TRUE(eventually(
        [&] {
            return trace(A).find("replacing the standing connection to 192.0.2.2") !=
                   std::string::npos;
        },
        2000));
    EXPECT_TRUE(eventually(
        [&] {
            return ProcessProbe::establishedTcp(consoles.at(A).daemon->pid(), addressOf(B)) == 1;
        },
        2000));
    EXPECT_TRUE(servedByDevice(*app, device));
    // Answered over the new connection, after the restarted peer's announcements on it.
    EXPECT_TRUE(listsOnly(*app, {device}));

    // The same application registers again on the restarted console: accepted there, with
    // A's master among the candidates, and taken by A in place of the registration it had.
    master_on_b = application(B);
    answer = registerZor(*master_on_b, zorRegistration(ON_B, 50, 1));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->minor, 0x32);
    EXPECT_EQ(answer->payload, words({ON_B, 50, 1, ON_A, 60, 2}));
    ASSERT_TRUE(eventually([&] {
        auto list = master_on_a->receive(100);
        return list && list->major == 0x20 && list->minor == 0x32 &&
               candidateCount(*list, ON_B) == 1;
    }));
    auto late_master_on_a = application(A);
    answer = registerZor(*late_master_on_a, zorRegistration(0x0A000009, 70, 3));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->minor, 0x32);
    EXPECT_EQ(answer->payload, words({ON_B, 50, 1, ON_A, 60, 2, 0x0A000009, 70, 3}));
    EXPECT_EQ(trace(A).find("RegDupException"), std::string::npos);
}

TEST_F(PeerLiveness, APeerThatNeverAnnouncesIsClosedAfterTheConnectBoundAndTriedAgain) {
    // The daemon has the higher address, so it is the one that connects.
    addConsole(B, A + "\n" + B + "\n");
    SilentListener listener(addHost(A), 8899);
    ASSERT_TRUE(listener.listening());
    start(B, SHORT_LIVENESS);

    ASSERT_TRUE(listener.serveUntilClosed(
        2, milliseconds(2 * (HOUSEKEEPING_SECONDS + CONNECT_BOUND_SECONDS) + SLACK_SECONDS)));
    const auto& attempts = listener.connections();
    ASSERT_TRUE(attempts[0].closed && attempts[1].closed);
    for (size_t i = 0; i < 2; ++i) {
        const double held =
            std::chrono::duration<double>(*attempts[i].closed - attempts[i].accepted).count();
        EXPECT_GE(held, CONNECT_BOUND_SECONDS - 0.5) << "attempt " << i;
        EXPECT_LE(held, CONNECT_BOUND_SECONDS + SLACK_SECONDS) << "attempt " << i;
    }
    const double pause =
        std::chrono::duration<double>(attempts[1].accepted - *attempts[0].closed).count();
    EXPECT_LE(pause, HOUSEKEEPING_SECONDS + SLACK_SECONDS);
    // The trace reaches the file when the daemon next waits in poll, just after the close.
    EXPECT_TRUE(eventually(
        [&] {
            return occurrences(trace(B),
                               "GlobalPeer connection to 192.0.2.1 not up after 2 "
                               "seconds, closing it.") >= 2;
        },
        2000));
    EXPECT_EQ(occurrences(trace(B), "came up."), 0u);
}

// A peer whose connection is still on its way up, whichever way it is held up.
enum class Holdup { SynUnanswered, AcceptedButSilent };

struct NotUpCase {
    const char* name;
    Holdup holdup;
};

void PrintTo(const NotUpCase& holdup_case, std::ostream* out) {
    *out << holdup_case.name;
}

class PeerNotUp : public PeerLiveness, public ::testing::WithParamInterface<NotUpCase> {};

TEST_P(PeerNotUp, ARequestForItsDeviceIsRefusedAtOnceAndOthersAreServed) {
    addConsole(B, A + "\n" + B + "\n");
    const std::string host = addHost(A);
    std::unique_ptr<SilentListener> listener;
    if (GetParam().holdup == Holdup::SynUnanswered) {
        // The host drops whatever it would send back, so the handshake never completes.
        ASSERT_TRUE(ConsoleNetwork::runIn(host, "ip route add blackhole " + B + "/32"));
    } else {
        listener = std::make_unique<SilentListener>(host, 8899);
        ASSERT_TRUE(listener->listening());
    }
    // Both bounds are longer than the test, so the connection stays pending throughout (the
    // user time-out ends an unanswered handshake too).
    start(B, {{"KORVAN_KEEPALIVE", "30,5,2"}, {"KORVAN_PEER_CONNECT_TIMEOUT", "60"}});
    const std::string completed = "KvMain connection to peer 192.0.2.1 (c0000201) completed.";
    ASSERT_TRUE(eventually(
        [&] {
            const std::string text = trace(B);
            return text.find("KvMain Global Peer CONNECTION_PENDING") != std::string::npos &&
                   (GetParam().holdup == Holdup::SynUnanswered ||
                    text.find(completed) != std::string::npos);
        },
        milliseconds(HOUSEKEEPING_SECONDS + SLACK_SECONDS)));

    auto requester = application(B);
    auto other = application(B);
    const ConsoleMessage request = passThrough(deviceOf(A), 0x30);
    const ConsoleMessage ips = query(0x26);
    const auto sent = Clock::now();
    ASSERT_TRUE(requester->send(request));
    ASSERT_TRUE(other->send(ips));
    auto refused = answerTo(*requester, request, 1000);
    ASSERT_TRUE(refused.has_value()) << "no answer after " << secondsSince(sent) << " s";
    EXPECT_EQ(refused->major, KV_ERROR);
    EXPECT_EQ(refused->payloadWord(), KV_BAD_VPORT);
    auto answered = answerTo(*other, ips, 1000);
    ASSERT_TRUE(answered.has_value()) << "no answer after " << secondsSince(sent) << " s";
    EXPECT_EQ(answered->payload, words({addressOf(B), addressOf(A)}));

    // The trace reaches the file when the daemon next waits in poll, just after the answers.
    EXPECT_TRUE(eventually(
        [&] {
            return trace(B).find("sendToVport() peer 192.0.2.1 is not up, status = 5") !=
                   std::string::npos;
        },
        2000));
    const std::string text = trace(B);
    EXPECT_EQ(text.find("not up after"), std::string::npos);
    EXPECT_EQ(text.find(completed) != std::string::npos,
              GetParam().holdup == Holdup::AcceptedButSilent);
}

INSTANTIATE_TEST_SUITE_P(
    Holdups, PeerNotUp,
    ::testing::Values(NotUpCase{"SynUnanswered", Holdup::SynUnanswered},
                      NotUpCase{"AcceptedButSilent", Holdup::AcceptedButSilent}),
    [](const ::testing::TestParamInfo<NotUpCase>& info) { return std::string(info.param.name); });

}  // namespace
