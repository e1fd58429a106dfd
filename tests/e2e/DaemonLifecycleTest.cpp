#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "client/ConsoleClient.h"
#include "support/E2eFixture.h"

namespace {

class DaemonLifecycle : public E2eFixture {};

std::string firstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

TEST_F(DaemonLifecycle, StartsListensOnThreePortsAndStopsOnSigterm) {
    DaemonProcess& korvan = startDaemon();
    ASSERT_TRUE(korvan.waitReady());
    for (uint16_t port : {8877, 9734, 8899}) {
        ConsoleClient client;
        EXPECT_TRUE(client.connectTo("127.0.0.1", port)) << "port " << port;
    }
    // The trace reaches the file once per loop pass.
    ASSERT_TRUE(korvan.waitForTrace("QKRVMANT: -> main()"));
    EXPECT_TRUE(std::regex_match(firstLine(korvan.trace()),
                                 std::regex(R"(\d+\.\d{6} QKRVMANT: -> main\(\))")));
    korvan.signal(SIGTERM);
    EXPECT_EQ(korvan.waitExit(), 15);
    const std::string trace = korvan.trace();
    EXPECT_NE(trace.find("QKRVMAND: Stopping Korvan\n"), std::string::npos);
    EXPECT_LT(trace.find("QKRVKVMT: <- ~KvMain()"), trace.find("QKRVMAND: Stopping Korvan"));
}

TEST_F(DaemonLifecycle, SecondStartKeepsThePreviousTraceAsOld) {
    {
        DaemonProcess& first = startDaemon();
        ASSERT_TRUE(first.waitReady());
        first.signal(SIGINT);
        ASSERT_EQ(first.waitExit(), 2);
    }
    const std::string first_trace = root.read("/var/qorv/log/korvan.trace");
    DaemonProcess& second = startDaemon({"--trace-off"});
    ASSERT_TRUE(second.waitReady());
    EXPECT_EQ(root.read("/var/qorv/log/korvan.trace.old"), first_trace);
    second.signal(SIGTERM);
    EXPECT_EQ(second.waitExit(), 15);
    // With the trace off only the first line is written.
    const std::string trace = second.trace();
    EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 1);
    EXPECT_NE(trace.find("QKRVMANT: -> main()"), std::string::npos);
}

TEST_F(DaemonLifecycle, RunsWithoutTraceWhenTheLogDirectoryIsMissing) {
    std::filesystem::remove_all(root.file("/var/qorv/log"));
    DaemonProcess& korvan = startDaemon();
    ASSERT_TRUE(korvan.waitReady());
    korvan.signal(SIGTERM);
    EXPECT_EQ(korvan.waitExit(), 15);
    // Said once, among the start-up lines.
    const std::string err = korvan.standardError();
    const size_t complaint = err.find("cannot create the trace file");
    EXPECT_NE(complaint, std::string::npos) << err;
    EXPECT_EQ(err.find("cannot create the trace file", complaint + 1), std::string::npos) << err;
}

TEST_F(DaemonLifecycle, SecondSignalDuringShutdownChangesNothing) {
    DaemonProcess& korvan = startDaemon();
    ASSERT_TRUE(korvan.waitReady());
    korvan.signal(SIGTERM);
    korvan.signal(SIGINT);
    korvan.signal(SIGHUP);
    // Signals pending together are delivered lowest number first, so any of the three may be
    // the one recorded; the shut-down still runs once, with that signal's number.
    const int status = korvan.waitExit();
    EXPECT_TRUE(status == 15 || status == 2 || status == 1) << status;
    const std::string trace = korvan.trace();
    EXPECT_EQ(trace.find("QKRVMAND: Stopping Korvan"), trace.rfind("QKRVMAND: Stopping Korvan"));
}

TEST_F(DaemonLifecycle, SigpipeNeverEndsTheDaemon) {
    DaemonProcess& korvan = startDaemon();
    ASSERT_TRUE(korvan.waitReady());
    korvan.signal(SIGPIPE);
    ConsoleClient client;
    EXPECT_TRUE(client.connectTo("127.0.0.1", 8877));
    korvan.signal(SIGTERM);
    EXPECT_EQ(korvan.waitExit(), 15);
}

TEST_F(DaemonLifecycle, HeldConsolePortMakesStartupSleepAndRetry) {
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(8877);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    DaemonProcess& korvan = startDaemon();
    EXPECT_TRUE(korvan.waitForTrace("QKRVCLFD: Could not open a server socket, going to sleep"));
    // 9734 opened before the failure; 8899 is not tried while 8877 fails.
    ConsoleClient lced;
    EXPECT_TRUE(lced.connectTo("127.0.0.1", 9734));
    ConsoleClient peer;
    EXPECT_FALSE(peer.connectTo("127.0.0.1", 8899));
    close(holder);
    // The sleep is cut short by the stop signal.
    korvan.signal(SIGTERM);
    EXPECT_EQ(korvan.waitExit(), 15);
}

}  // namespace

namespace {

TEST_F(DaemonLifecycle, ConnectionsBeyondThePollSetAreClosedAndTheOthersServed) {
    DaemonProcess& korvan = startDaemon();
    ASSERT_TRUE(korvan.waitReady());
    ConsoleMessage query;
    query.major = 0x10;
    query.minor = 0x26;
    std::vector<std::unique_ptr<ConsoleClient>> clients;
    for (int i = 0; i < 520; ++i) {
        clients.push_back(std::make_unique<ConsoleClient>());
        ASSERT_TRUE(clients.back()->connectTo("127.0.0.1", 8877)) << i;
        // One accept per loop pass and a backlog of 20: pace the connections so that none
        // waits for the kernel to retransmit its handshake.
        if (i % 10 == 9) usleep(30000);
    }
    ASSERT_TRUE(korvan.waitForTrace("does not fit the poll set, closing it"));
    // The last connections got descriptors past the poll set and were closed at once.
    EXPECT_FALSE(clients.back()->exchange(query, 1000).has_value());
    EXPECT_TRUE(clients.back()->closedByPeer());
    // The first ones are served, and so is a new one once descriptors are free again.
    EXPECT_TRUE(clients.front()->exchange(query).has_value());
    clients.resize(100);
    // The daemon accepts before it reads in a pass: give it a pass to see the closes first.
    usleep(300000);
    ConsoleClient late;
    ASSERT_TRUE(late.connectTo("127.0.0.1", 8877));
    EXPECT_TRUE(late.exchange(query).has_value());
}

}  // namespace
