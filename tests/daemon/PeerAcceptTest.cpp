#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <memory>

#include "core/Clock.h"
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

// Accepting peer consoles on the daemon's fixed ports, in a network namespace of the test's own.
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
    global.localAddressUpdate(0x7F000001, "127.0.0.1");
    GlobalConfig::GlobalList_t configured(1);
    configured.front().ip_address = 0x7F000002;
    configured.front().string_address = "127.0.0.2";
    global.addNewPeers(configured);

    const int peer = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in source = loopback("127.0.0.2", 0);
    ASSERT_EQ(bind(peer, reinterpret_cast<const sockaddr*>(&source), sizeof(source)), 0);
    const sockaddr_in target = loopback("127.0.0.1", KvMain::GLOBAL_PORT);
    ASSERT_EQ(connect(peer, reinterpret_cast<const sockaddr*>(&target), sizeof(target)), 0);
    const linger reset = {1, 0};
    ASSERT_EQ(setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset)), 0);
    close(peer);

    EXPECT_NO_THROW(korvan->runOnePass());

    EXPECT_EQ(korvan->getClientManager().size(), 0u);
    const GlobalConfig::GlobalPeerRecord& record = global.getGlobalList().front();
    EXPECT_EQ(record.client_number, 0u);
    EXPECT_EQ(record.status, GlobalConfig::WAITING_FOR_CONNECT);
}

}  // namespace
