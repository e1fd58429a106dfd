#include <sys/socket.h>

#include <iostream>
#include <memory>

#include "support/StressFixture.h"

namespace {

class ConnectionChurn : public StressFixture {
  protected:
    // Starts the daemon with a slow service processor and returns its vport.
    uint32_t startWithDevice() {
        addSim("csp", {"--delay-ms", "5"});
        EXPECT_TRUE(startDaemon().waitReady());
        auto probe = application();
        return firstVport(waitForCsps(*probe, 1));
    }

    // Sockets of the daemon when no application is connected.
    int quietSockets() {
        usleep(300000);
        return descriptors().sockets;
    }

    // Waits until the device has answered everything queued before (a request of a new
    // application comes back after them) and the daemon holds `sockets` sockets again.
    void quiesce(uint32_t vport, int sockets) {
        {
            auto last = application();
            auto answer = last->exchange(passThrough(vport), 10000);
            ASSERT_TRUE(answer.has_value());
            EXPECT_EQ(answer->minor, CSP_RESPONSE);
        }
        EXPECT_TRUE(ProcessProbe::waitForSockets(daemonPid(), sockets))
            << "expected " << sockets << " sockets; now " << descriptors().text();
    }
};

enum class Leaving { AT_ONCE, AFTER_ANSWER, IN_A_HEADER, WITH_REQUEST_WAITING, BY_RESET };

struct Cycle {
    const char* name;
    Leaving how;
};

const Cycle CYCLES[] = {
    {"closed at once", Leaving::AT_ONCE},
    {"closed after an answer", Leaving::AFTER_ANSWER},
    {"closed in the middle of a header", Leaving::IN_A_HEADER},
    {"closed with a pass-through request waiting", Leaving::WITH_REQUEST_WAITING},
    {"reset after an answer", Leaving::BY_RESET},
};

// Two thousand connections come and go in five ways; those that wait for their answer get it
// once, and the daemon ends with the descriptors it started with and no more memory than after
// the first thousand.
TEST_F(ConnectionChurn, TwoThousandConnectAndCloseCycles) {
    const uint32_t vport = startWithDevice();
    ASSERT_NE(vport, 0u);
    const int sockets = quietSockets();
    RequestLedger ledger;
    long warm = 0;
    for (int i = 0; i < 2000; ++i) {
        const Cycle& cycle = CYCLES[i % std::size(CYCLES)];
        SCOPED_TRACE(cycle.name);
        ConsoleClient client;
        ASSERT_TRUE(client.connectTo("127.0.0.1", 8877)) << "cycle " << i;
        ConsoleMessage query = request(KV_QUERY, 0x26, 0);
        switch (cycle.how) {
            case Leaving::AT_ONCE:
                break;
            case Leaving::AFTER_ANSWER:
            case Leaving::BY_RESET: {
                ledger.expect(query, {{KV_QUERY, 0x27}});
                auto answer = client.exchange(query);
                ASSERT_TRUE(answer.has_value()) << "cycle " << i;
                EXPECT_TRUE(ledger.take(*answer));
                if (cycle.how == Leaving::BY_RESET) {
                    const linger abort = {1, 0};
                    setsockopt(client.descriptor(), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
                }
                break;
            }
            case Leaving::IN_A_HEADER: {
                const auto bytes = query.encode();
                ASSERT_TRUE(client.sendRaw({bytes.begin(), bytes.begin() + 15}));
                break;
            }
            case Leaving::WITH_REQUEST_WAITING:
                ASSERT_TRUE(client.send(passThrough(vport)));
                break;
        }
        client.close();
        if (i == 999) {
            quiesce(vport, sockets);
            warm = residentKib();
        }
    }
    // The device is still served, and every descriptor is back.
    quiesce(vport, sockets);
    const long after = residentKib();
    std::cout << "resident memory " << warm << " KiB after 1000 cycles, " << after
              << " KiB after 2000\n";
    MemoryBound::expectKept(warm, after);
    expectClean(ledger);
}

// Connections beyond the 511 descriptors of the poll set are closed at once; every connection
// inside it is answered, once. Three rounds, and the daemon lets every connection go each time.
TEST_F(ConnectionChurn, ConnectionsBeyondThePollSetAreRefusedAndTheOthersServed) {
    ASSERT_TRUE(startDaemon().waitReady());
    const int sockets = quietSockets();
    constexpr int OFFERED = 540;
    long after_first = 0;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::unique_ptr<ConsoleClient>> clients;
        for (int i = 0; i < OFFERED; ++i) {
            clients.push_back(std::make_unique<ConsoleClient>());
            ASSERT_TRUE(clients.back()->connectTo("127.0.0.1", 8877)) << i;
            // One accept per loop pass from a backlog of 20: no handshake waits for the kernel
            // to retransmit it.
            if (i % 10 == 9) usleep(30000);
        }
        for (int i = 0; i < OFFERED; ++i) {
            ConsoleMessage query = request(KV_QUERY, 0x26, 0);
            query.corr[0] = static_cast<uint8_t>(i);
            query.corr[1] = static_cast<uint8_t>(i >> 8);
            clients[i]->send(query);
        }
        int served = 0, refused = 0;
        for (int i = 0; i < OFFERED; ++i) {
            auto answer = clients[i]->receive(3000);
            if (!answer) {
                EXPECT_TRUE(clients[i]->closedByPeer()) << "connection " << i << " hangs";
                refused += clients[i]->closedByPeer();
                continue;
            }
            ++served;
            EXPECT_EQ(answer->minor, 0x27) << i;
            EXPECT_EQ(answer->corr[0] | answer->corr[1] << 8, i);
            // Exactly one answer.
            EXPECT_FALSE(clients[i]->receive(0).has_value()) << i;
        }
        std::cout << "round " << round << ": " << served << " served, " << refused << " refused\n";
        EXPECT_EQ(served + refused, OFFERED);
        EXPECT_GT(refused, 0);
        EXPECT_GT(served, 480);
        clients.clear();
        EXPECT_TRUE(ProcessProbe::waitForSockets(daemonPid(), sockets))
            << "expected " << sockets << " sockets; now " << descriptors().text();
        if (round == 0) after_first = residentKib();
    }
    const long after = residentKib();
    std::cout << "resident memory " << after_first << " KiB after the first round, " << after
              << " KiB after the third\n";
    MemoryBound::expectKept(after_first, after);
    EXPECT_TRUE(daemon->waitForTrace("does not fit the poll set, closing it"));
    ConsoleClient late;
    ASSERT_TRUE(late.connectTo("127.0.0.1", 8877));
    EXPECT_TRUE(late.exchange(request(KV_QUERY, 0x26, 0)).has_value());
}

}  // namespace
