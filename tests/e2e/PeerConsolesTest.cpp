/*
 * Runs up to three console daemons, each with its own address and network file, and checks what
 * they learn from one another: addresses, MTMS, master candidates and devices. The consoles are
 * added first and started afterwards. Tests that depend on a peer link poll the daemons' traces or
 * answers until the link shows, because the daemons connect in their own time. Applications then
 * talk to one console, and their answers show what has crossed from the other.
 */
#include <signal.h>

#include "support/PeerFixture.h"

namespace {

constexpr uint32_t ADDRESS_A = 0xC0000201, ADDRESS_B = 0xC0000202, ADDRESS_C = 0xC0000203;

class PeerConsoles : public PeerFixture {
  protected:
    // Returns without waiting for the two daemons to meet, so a test has to wait for peerUp() on
    // both before it relies on the link.
    void startPair() {
        addConsole("192.0.2.1", "192.0.2.1\n192.0.2.2\n");
        addConsole("192.0.2.2", "192.0.2.1\n192.0.2.2\n");
        start("192.0.2.1");
        start("192.0.2.2");
    }
    // Searches the whole trace, so it stays true after the peer is lost again, and it does not
    // tell which peer came up. That is enough for a pair; with three consoles the lines have to be
    // counted.
    bool peerUp(const std::string& address) {
        return consoles.at(address).daemon->trace().find("came up.") != std::string::npos;
    }
};

TEST_F(PeerConsoles, TheHigherAddressConnectsAndBothSeeEachOther) {
    startPair();
    ASSERT_TRUE(eventually([&] { return peerUp("192.0.2.1") && peerUp("192.0.2.2"); }));
    // Only the connecting side traces a pending connection. 0xC0000202 is greater than 0xC0000201,
    // so that is the second console, and the first must show no such line.
    EXPECT_NE(consoles["192.0.2.2"].daemon->trace().find("CONNECTION_PENDING"), std::string::npos);
    EXPECT_EQ(consoles["192.0.2.1"].daemon->trace().find("CONNECTION_PENDING"), std::string::npos);

    auto app = application("192.0.2.1");
    auto ips = app->exchange(query(0x26));
    ASSERT_TRUE(ips.has_value());
    EXPECT_EQ(ips->payload, words({ADDRESS_A, ADDRESS_B}));
    // The peer's MTMS arrived with its announcements.
    ASSERT_TRUE(eventually([&] {
        // Asked again on each pass until the name is there. The comparison includes the closing
        // NUL, so the payload must be the 14 characters of the name plus one byte.
        auto mtms = app->exchange(query(0x2F, words({ADDRESS_B})));
        const std::string expected = "MTMS-192.0.2.2";
        return mtms && mtms->minor == 0x30 &&
               std::string(mtms->payload.begin(), mtms->payload.end()) == expected + '\0';
    }));
}

TEST_F(PeerConsoles, MasterCandidatesSpanBothConsoles) {
    startPair();
    ASSERT_TRUE(eventually([&] { return peerUp("192.0.2.1") && peerUp("192.0.2.2"); }));
    auto on_b = application("192.0.2.2");
    ConsoleMessage zor;
    zor.major = 0x20;
    zor.minor = 0x31;
    zor.payload = words({0x0A000007, 50, 1});
    auto registered = on_b->exchange(zor);
    ASSERT_TRUE(registered.has_value());
    EXPECT_EQ(registered->minor, 0x32);

    auto on_a = application("192.0.2.1");
    zor.payload = words({0x0A000008, 60, 2});
    auto answer = on_a->exchange(zor);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->minor, 0x32);
    // The first entry was registered only on the other console, so finding it here proves that the
    // registration crossed the link. It also has the earlier start, 50 s against 60 s.
    EXPECT_EQ(answer->payload, words({0x0A000007, 50, 1, 0x0A000008, 60, 2}));

    // The same application address asking on the other console is a duplicate.
    auto again = application("192.0.2.1");
    // The start time differs from the 50 and 1 registered before, so the address alone makes this
    // a duplicate. The first registration still stands because on_b stays open until the test
    // ends.
    zor.payload = words({0x0A000007, 70, 3});
    auto refused = again->exchange(zor);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->minor, 0x33);
    EXPECT_EQ(refused->payloadWord(), 1008u);
}

TEST_F(PeerConsoles, AnUnconfiguredConsoleIsRefusedWithAMismatch) {
    addConsole("192.0.2.1", "192.0.2.1\n");
    addConsole("192.0.2.3", "192.0.2.1\n192.0.2.3\n");
    start("192.0.2.1");
    start("192.0.2.3");
    // Either text in the refused console's trace is accepted as its sign of the refusal.
    ASSERT_TRUE(eventually([&] {
        return consoles["192.0.2.3"].daemon->trace().find("CONFIG_MISMATCH") != std::string::npos ||
               consoles["192.0.2.3"].daemon->trace().find("A0810000") != std::string::npos;
    }));
    // The refusing console's trace reaches its file at its next loop pass.
    EXPECT_TRUE(consoles["192.0.2.1"].daemon->waitForTrace(
        "Peer Connection from Invalid Peer denied, ip_address = c0000203"));
}

TEST_F(PeerConsoles, AConsoleOutsideTheNetworkFileKeepsNoAddress) {
    addConsole("192.0.2.3", "192.0.2.1\n192.0.2.2\n");
    start("192.0.2.3");
    auto app = application("192.0.2.3");
    auto ips = app->exchange(query(0x26));
    ASSERT_TRUE(ips.has_value());
    // The daemon still answers, but with the single word 0xFFFFFFFF: neither its own address nor
    // the two listed in its file appear.
    EXPECT_EQ(ips->payload, words({0xFFFFFFFF}));
}

TEST_F(PeerConsoles, RemovingAPeerFromTheNetworkFileDropsItsConnection) {
    startPair();
    ASSERT_TRUE(eventually([&] { return peerUp("192.0.2.1") && peerUp("192.0.2.2"); }));
    // The file is rewritten under the running daemon, which has to notice the change without a
    // restart. The other console's file still lists both addresses.
    consoles["192.0.2.1"].root->write("/opt/qorv/data/TolmNetConfig", "192.0.2.1\n");
    ASSERT_TRUE(eventually([&] {
        return consoles["192.0.2.1"].daemon->trace().find(
                   "Removed 192.0.2.2 from global korvan peer configuration.") != std::string::npos;
    }));
    auto app = application("192.0.2.1");
    auto ips = app->exchange(query(0x26));
    ASSERT_TRUE(ips.has_value());
    EXPECT_EQ(ips->payload, words({ADDRESS_A}));
    // Nothing changed in this console's own configuration, so it can report the loss only because
    // its connection was dropped from the other end.
    EXPECT_TRUE(eventually([&] {
        return consoles["192.0.2.2"].daemon->trace().find("went down.") != std::string::npos;
    }));
}

TEST_F(PeerConsoles, ThreeConsolesConnectPairwise) {
    const std::string all = "192.0.2.1\n192.0.2.2\n192.0.2.3\n";
    for (const char* address : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) addConsole(address, all);
    for (const char* address : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) start(address);
    // Counts the links that came up, each search starting one character past the last match so
    // that no line is counted twice.
    auto count = [&](const std::string& address) {
        const std::string trace = consoles[address].daemon->trace();
        int ups = 0;
        for (size_t at = trace.find("came up."); at != std::string::npos;
             at = trace.find("came up.", at + 1)) {
            ++ups;
        }
        return ups;
    };
    // Three consoles form three links, and each console is an end of two. Asking for exactly 2
    // also rejects a link that came up a second time, which would count 3.
    ASSERT_TRUE(eventually([&] {
        return count("192.0.2.1") == 2 && count("192.0.2.2") == 2 && count("192.0.2.3") == 2;
    }));
    auto app = application("192.0.2.2");
    auto ips = app->exchange(query(0x26));
    ASSERT_TRUE(ips.has_value());
    // The console's own address comes first, then its peers, so the answer starts with B although
    // A is lower.
    EXPECT_EQ(ips->payload, words({ADDRESS_B, ADDRESS_A, ADDRESS_C}));
}

class PeerDevices : public PeerConsoles {
  protected:
    // A service processor cabled to console B, which answers pass-throughs with `answer`.
    SimProcess& cableToB(const std::string& answer) { return cableDevice("192.0.2.2", answer); }
    // The shift drops the top nine bits of the address and leaves the low nine for the device
    // number: 0xC0000202 shifted by 9 gives 0x00040400 in 32 bits, and device 1 makes it
    // 0x00040401.
    static constexpr uint32_t B_DEVICE = (ADDRESS_B << 9) | 1;
};

TEST_F(PeerDevices, AnApplicationReachesADeviceCabledToAnotherConsole) {
    addConsole("192.0.2.1", "192.0.2.1\n192.0.2.2\n");
    addConsole("192.0.2.2", "192.0.2.1\n192.0.2.2\n");
    cableToB("80 00 00 00 00 03 01 07 CC");
    start("192.0.2.1");
    start("192.0.2.2");
    auto app = application("192.0.2.1");
    // The first console has no device of its own, so this list fills only once the other one has
    // announced its device. A request sent earlier could find the vport unknown.
    ASSERT_TRUE(eventually([&] {
        auto global = app->exchange(query(0x17));
        return global && global->payload == words({B_DEVICE});
    }));
    ConsoleMessage pass;
    pass.major = 0x40;
    pass.minor = 0x57;
    pass.vport = B_DEVICE;
    // Each byte differs from its neighbours (0x90, 0x91 and so on), so a correlator cut short or
    // shuffled on its way through two daemons fails the comparison below.
    for (size_t i = 0; i < pass.corr.size(); ++i) pass.corr[i] = static_cast<uint8_t>(0x90 + i);
    pass.payload = {0x80, 0x00, 0x00, 0x00, 0x00, 0x03, 0x01, 0x07};
    auto answer = app->exchange(pass, 5000);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->minor, 0x58);
    EXPECT_EQ(answer->vport, B_DEVICE);
    EXPECT_EQ(answer->corr, pass.corr);
    EXPECT_EQ(answer->internal_use, 1);
    ASSERT_EQ(answer->payload.size(), 9u);
    EXPECT_EQ(answer->payload[8], 0xCC);
}

TEST_F(PeerDevices, APeerThatGoesFailsWaitingRequestsAndWithdrawsItsDevices) {
    addConsole("192.0.2.1", "192.0.2.1\n192.0.2.2\n");
    addConsole("192.0.2.2", "192.0.2.1\n192.0.2.2\n");
    SimProcess& sim = cableToB("none");
    start("192.0.2.1");
    start("192.0.2.2");
    auto app = application("192.0.2.1");
    ConsoleMessage reg;
    reg.major = 0x20;
    reg.minor = 0x40;
    // The last word is the event mask. Without this registration the application would not be sent
    // the device's down message that the loop below waits for.
    reg.payload = words({0x0A000009, 1, 0, 0x10});
    ASSERT_TRUE(app->exchange(reg).has_value());
    ASSERT_TRUE(eventually([&] {
        auto global = app->exchange(query(0x17));
        return global && global->payload == words({B_DEVICE});
    }));
    ConsoleMessage pass;
    pass.major = 0x40;
    pass.minor = 0x57;
    pass.vport = B_DEVICE;
    pass.corr[0] = 0x77;
    pass.payload = {0x80, 0x00, 0x00, 0x00, 0x00, 0x03, 0x01, 0x07};
    ASSERT_TRUE(app->send(pass));
    // The request must have reached the device before the console is killed; otherwise the failure
    // might concern a request that never crossed the link.
    ASSERT_TRUE(sim.waitForLog("rx [80 00 06"));
    // SIGKILL cannot be caught, so the daemon has no chance to sign off and its peer must notice
    // the closed connection by itself.
    consoles["192.0.2.2"].daemon->signal(SIGKILL);
    bool failed = false;
    bool withdrawn = false;
    // The failure and the withdrawal may come in either order, with other messages between them. A
    // silent wait uses up a round too, so 20 rounds of 500 ms end the loop after about 10 s.
    for (int i = 0; i < 20 && !(failed && withdrawn); ++i) {
        auto message = app->receive(500);
        if (!message) continue;
        if (message->minor == 0x59 && message->corr[0] == 0x77) {
            EXPECT_EQ(message->payloadWord(), 1011u);
            failed = true;
        }
        if (message->major == 0xA0 && message->minor == 0x75 && message->vport == B_DEVICE) {
            withdrawn = true;
        }
    }
    EXPECT_TRUE(failed);
    EXPECT_TRUE(withdrawn);
}

}  // namespace
