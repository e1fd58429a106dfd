// The network configuration file: finding this console among the configured addresses, and
// what deleting the file undoes. Each test runs in a network namespace of its own, whose
// interfaces it sets up itself.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "core/Client.h"
#include "core/TracedRoot.h"
#include "daemon/KvMain.h"
#include "global/GlobalConfig.h"
#include "support/NetNamespace.h"

namespace {

unsigned int hostOrder(const std::string& dotted) {
    in_addr address = {};
    EXPECT_EQ(inet_pton(AF_INET, dotted.c_str(), &address), 1) << dotted;
    return ntohl(address.s_addr);
}

// Gives the loopback interface the addresses 10.9.0.1 to 10.9.0.<count>, in that order, each
// under a label of its own.
bool addLoopbackAddresses(int count) {
    const int control = socket(AF_INET, SOCK_DGRAM, 0);
    bool ok = control >= 0;
    for (int i = 1; ok && i <= count; ++i) {
        ifreq request = {};
        std::snprintf(request.ifr_name, IFNAMSIZ, "lo:%d", i);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(hostOrder("10.9.0." + std::to_string(i)));
        std::memcpy(&request.ifr_addr, &address, sizeof(address));
        ok = ioctl(control, SIOCSIFADDR, &request) == 0;
    }
    if (control >= 0) close(control);
    return ok;
}

// The daemon's end of a peer connection, as far as the peer table is concerned.
class PeerStandIn : public Client {
  public:
    PeerStandIn() : Client(GLOBAL_PEER) { fd = -1; }
    void sendMessage(MessagePtr) override {}
    void processMessages() override {}
};

class NetConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        original_namespace = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(original_namespace, 0);
        if (!NetNamespace::enterPrivate()) GTEST_SKIP() << NetNamespace::failure();
    }
    void TearDown() override {
        korvan.reset();
        if (original_namespace >= 0) {
            EXPECT_EQ(setns(original_namespace, CLONE_NEWNET), 0);
            close(original_namespace);
        }
    }

    // Start-up reads the network file, when there is one, with the listening sockets open.
    void start() {
        korvan = std::make_unique<KvMain>();
        korvan->startPortMonitoring();
    }
    void writeNetConfig(const std::string& text) {
        traced.temp().write(KvMain::TOLM_NET_FILE_NAME, text);
    }
    GlobalConfig& global() { return korvan->getGlobalConfig(); }
    const GlobalConfig::GlobalPeerRecord* peer(const std::string& dotted) {
        for (const GlobalConfig::GlobalPeerRecord& record : global().getGlobalList()) {
            if (record.string_address == dotted) return &record;
        }
        return nullptr;
    }

    TracedRoot traced;
    std::unique_ptr<KvMain> korvan;
    int original_namespace = -1;
};

TEST_F(NetConfigTest, OwnAddressIsFoundAmongFortyOthersOnTheConsole) {
    ASSERT_TRUE(addLoopbackAddresses(40));
    writeNetConfig("10.9.0.200\n10.9.0.39\n");

    start();

    EXPECT_EQ(global().getLocalAddress(), hostOrder("10.9.0.39"));
    EXPECT_TRUE(traced.traced("QKRVKVMF: Local korvan peer identified: 10.9.0.39"));
    EXPECT_EQ(global().getGlobalList().size(), 1u);
    ASSERT_NE(peer("10.9.0.200"), nullptr);
    EXPECT_EQ(peer("10.9.0.200")->status, GlobalConfig::WAITING_FOR_CONNECT);
    EXPECT_TRUE(traced.messagesStartingWith("QKRVKVMD: ioctl failed").empty());
}

// The interface list is kept from one reading to the next; one that has grown since is read
// whole all the same.
TEST_F(NetConfigTest, InterfaceListThatGrewSinceTheLastReadingIsReadWhole) {
    writeNetConfig("10.9.0.40\n");
    start();
    EXPECT_EQ(global().getLocalAddress(), GlobalConfig::NO_LOCAL_ADDRESS);
    EXPECT_TRUE(traced.traced("QKRVKVMD: Unable to determine local peer address."));

    ASSERT_TRUE(addLoopbackAddresses(40));
    korvan->parseTolmNetConfig();

    EXPECT_EQ(global().getLocalAddress(), hostOrder("10.9.0.40"));
    EXPECT_TRUE(traced.traced("QKRVKVMF: Local korvan peer identified: 10.9.0.40"));
}

// The pairs of consoles whose vports collide are those of the file as last read: reading it
// again names each pair once, and a mended file names none.
TEST_F(NetConfigTest, CollidingConsolesAreThoseOfTheFileAsLastRead) {
    writeNetConfig("127.0.0.1\n10.1.0.1\n10.129.0.1\n");
    start();
    ASSERT_EQ(korvan->getVportCollisions().size(), 1u);
    korvan->parseTolmNetConfig();
    EXPECT_EQ(korvan->getVportCollisions().size(), 1u);

    writeNetConfig("127.0.0.1\n10.1.0.1\n10.2.0.1\n");
    korvan->parseTolmNetConfig();
    EXPECT_TRUE(korvan->getVportCollisions().empty());
}

TEST_F(NetConfigTest, DeletingTheFileTakesEveryPeerDownAndLeavesNoLocalAddress) {
    writeNetConfig("127.0.0.1\n127.0.0.2\n10.0.0.1\n");
    start();
    korvan->checkConfigFiles();  // the first housekeeping pass reads the file once more
    ASSERT_EQ(global().getLocalAddress(), hostOrder("127.0.0.1"));
    ASSERT_EQ(global().getGlobalList().size(), 2u);
    const ClientId connection =
        korvan->getClientManager().addClient(std::make_unique<PeerStandIn>());
    global().globalPeerUp(connection, hostOrder("127.0.0.2"), GlobalConfig::INBOUND_CONNECTION);

    std::filesystem::remove(traced.temp().file(KvMain::TOLM_NET_FILE_NAME));
    korvan->checkConfigFiles();

    EXPECT_TRUE(global().getGlobalList().empty());
    EXPECT_FALSE(korvan->getClientManager().isClientAlive(connection));
    EXPECT_EQ(global().getLocalAddress(), GlobalConfig::NO_LOCAL_ADDRESS);
    EXPECT_TRUE(traced.traced("QKRVKVMD: An error occured during TolmNetConfig stat(), errno = 2"));
    EXPECT_TRUE(
        traced.traced("QKRVGLCF: Removed 127.0.0.2 from global korvan peer configuration."));
    EXPECT_TRUE(traced.traced("QKRVGLCF: Removed 10.0.0.1 from global korvan peer configuration."));
}

}  // namespace
