#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <memory>

#include "core/Clock.h"
#include "core/PeerCounters.h"
#include "core/TracedRoot.h"
#include "daemon/KvMain.h"
#include "global/GlobalConfig.h"
#include "support/FrozenClock.h"
#include "support/NetNamespace.h"

namespace {

sockaddr_in loopback(const char* dotted, uint16_t port) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, dotted, &address.sin_addr);
    return address;
}

// Accepting peer consoles on the daemon's fixed ports, and connecting to them, in a network
// namespace of the test's own.
class PeerAcceptTest : public ::testing::Test {
  protected:
    void SetUp() override {
        previous_pipe_action = std::signal(SIGPIPE, SIG_IGN);
        original_namespace = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(original_namespace, 0);
        if (!NetNamespace::enterPrivate()) {
            GTEST_SKIP() << NetNamespace::failure();
        }
        FrozenClock::set({1000, 0});
        korvan = std::make_unique<KvMain>();
        korvan->startPortMonitoring();
    }
    void TearDown() override {
        korvan.reset();
        FrozenClock::release();
        if (original_namespace >= 0) {
            EXPECT_EQ(setns(original_namespace, CLONE_NEWNET), 0);
            close(original_namespace);
        }
        std::signal(SIGPIPE, previous_pipe_action);
    }

    // This console on 127.0.0.1 with the one peer `dotted` (`address` as a number) configured;
    // a socket from that peer's address connected to the peer port, or -1.
    int peerConnects(unsigned int address, const char* dotted) {
        GlobalConfig& global = korvan->getGlobalConfig();
        global.localAddressUpdate(0x7F000001, "127.0.0.1");
        GlobalConfig::GlobalList_t configured(1);
        configured.front().ip_address = address;
        configured.front().string_address = dotted;
        global.addNewPeers(configured);

        const int peer = socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in source = loopback(dotted, 0);
        const sockaddr_in target = loopback("127.0.0.1", KvMain::GLOBAL_PORT);
        if (bind(peer, reinterpret_cast<const sockaddr*>(&source), sizeof(source)) != 0 ||
            connect(peer, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) != 0) {
            close(peer);
            return -1;
        }
        return peer;
    }

    TracedRoot traced;
    std::unique_ptr<KvMain> korvan;
    int original_namespace = -1;
    void (*previous_pipe_action)(int) = SIG_DFL;
};

// The configured peer 127.0.0.2 connects and resets the connection before it is accepted: the
// first announcement written to it fails, and the failed send deletes the connection while it
// is still being accepted.
TEST_F(PeerAcceptTest, PeerThatResetsBeforeAcceptIsDroppedWithoutUseAfterFree) {
    GlobalConfig& global = korvan->getGlobalConfig();
    const int peer = peerConnects(0x7F000002, "127.0.0.2");
    ASSERT_GE(peer, 0);
    const linger reset = {1, 0};
    ASSERT_EQ(setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset)), 0);
    close(peer);

    EXPECT_NO_THROW(korvan->runOnePass());

    EXPECT_EQ(korvan->getClientManager().size(), 0u);
    const GlobalConfig::GlobalPeerRecord& record = global.getGlobalList().front();
    EXPECT_EQ(record.client_number, 0u);
    EXPECT_EQ(record.status, GlobalConfig::WAITING_FOR_CONNECT);
}

// 127.128.0.1 keeps the low 23 bits of 127.0.0.1: its vports would be this console's. Its link
// is refused as a configuration mismatch, over loopback in the test's own namespace.
TEST_F(PeerAcceptTest, ALinkFromAPeerWithThisConsolesVportsIsRefusedWithAMismatch) {
    PeerCounters::resetAllForTest();
    GlobalConfig& global = korvan->getGlobalConfig();
    const int peer = peerConnects(0x7F800001, "127.128.0.1");
    ASSERT_GE(peer, 0);

    EXPECT_NO_THROW(korvan->runOnePass());

    // The one message it hears is CONFIG_MISMATCH_ASYNC with its trailer; then the link ends.
    // (The receive time-out only keeps a broken daemon from hanging the test.)
    const timeval guard = {10, 0};
    ASSERT_EQ(setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof(guard)), 0);
    unsigned char received[128] = {};
    size_t length = 0;
    while (true) {
        const ssize_t n = recv(peer, received + length, sizeof(received) - length, 0);
        if (n <= 0) break;
        length += static_cast<size_t>(n);
    }
    close(peer);
    ASSERT_EQ(length, 30u + 24u);
    EXPECT_EQ(received[4], 0xA0);
    EXPECT_EQ(received[5], 0x81);
    EXPECT_EQ(korvan->getClientManager().size(), 0u);
    const GlobalConfig::GlobalPeerRecord& record = global.getGlobalList().front();
    EXPECT_EQ(record.client_number, 0u);
    EXPECT_EQ(global.vportRival(record), &global.getLocalPeer());
    EXPECT_EQ(PeerCounters::of(0x7F800001).links_refused, 1u);
    EXPECT_TRUE(traced.traced(
        "QKRVGLCF: Peer 127.128.0.1 refused: its vports (global part 200) are those of this "
        "console (127.0.0.1), so its link is refused and nothing is routed to it."));
}

// This console on 127.128.0.1: the lower 127.0.0.1 keeps its low 23 bits and is never connected
// to, while the lower 127.0.0.2 is (both on loopback, in the test's own namespace).
TEST_F(PeerAcceptTest, NoLinkIsOpenedToALowerPeerWithThisConsolesVports) {
    GlobalConfig& global = korvan->getGlobalConfig();
    global.localAddressUpdate(0x7F800001, "127.128.0.1");
    GlobalConfig::GlobalList_t configured(2);
    configured.front().ip_address = 0x7F000001;
    configured.front().string_address = "127.0.0.1";
    configured.back().ip_address = 0x7F000002;
    configured.back().string_address = "127.0.0.2";
    global.addNewPeers(configured);

    korvan->checkGlobalPeers();

    const GlobalConfig::GlobalPeerRecord& twin = global.getGlobalList().front();
    EXPECT_EQ(twin.status, GlobalConfig::WAITING_TO_CONNECT);
    EXPECT_EQ(twin.client_number, 0u);
    EXPECT_EQ(global.getGlobalList().back().status, GlobalConfig::CONNECTION_PENDING);
    EXPECT_EQ(korvan->getClientManager().size(), 1u);
}

}  // namespace
