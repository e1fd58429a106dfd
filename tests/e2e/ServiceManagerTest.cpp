#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/ActivatedDaemon.h"
#include "support/DeviceFixture.h"
#include "support/NotifyListener.h"
#include "support/ProcessProbe.h"
#include "support/ScopedEnvironment.h"

namespace {

using std::chrono::milliseconds;

bool accepts(uint16_t port) {
    ConsoleClient client;
    return client.connectTo("127.0.0.1", port, 500);
}

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits until the daemon's trace under `root` holds `text` (it reaches the file once a pass).
bool traceHas(const TempRoot& root, const std::string& text, int timeout_ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(timeout_ms);
    while (slurp(root.file("/var/qorv/log/korvan.trace")).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return true;
}

// The daemon under the test as its service manager, told over a datagram socket of the test.
class ServiceNotifications : public DeviceFixture {
  protected:
    std::string notifySocket() const { return root.file("/notify"); }

    DaemonProcess& startNotifying(const ScopedEnvironment::Variables& more = {}) {
        ScopedEnvironment::Variables variables = {{"NOTIFY_SOCKET", notifySocket()}};
        variables.insert(variables.end(), more.begin(), more.end());
        ScopedEnvironment environment(variables);
        return startDaemon();
    }
};

TEST_F(ServiceNotifications, ReadyComesOnceAllThreePortsAcceptAndStoppingOnSigterm) {
    NotifyListener manager(notifySocket());
    ASSERT_TRUE(manager.bound());
    DaemonProcess& korvan = startNotifying();

    const auto ready = manager.nextStartingWith("READY=1", 5000);
    ASSERT_TRUE(ready.has_value()) << korvan.standardError();
    for (uint16_t port : {8877, 9734, 8899}) EXPECT_TRUE(accepts(port)) << port;
    EXPECT_TRUE(std::regex_match(ready->text,
                                 std::regex("READY=1\nSTATUS=[0-9]+ of [0-9]+ lines up, [0-9]+ of "
                                            "[0-9]+ peers up, [0-9]+ connections \\(.*\\)")))
        << ready->text;

    korvan.signal(SIGTERM);
    EXPECT_TRUE(manager.nextStartingWith("STOPPING=1", 5000).has_value());
    EXPECT_EQ(korvan.waitExit(), 15);
}

// While a port is taken the daemon sleeps between its attempts to bind: it is not ready, and a
// stop then says so without ever having said ready.
TEST_F(ServiceNotifications, NotReadyWhileAPortIsTaken) {
    const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(8899);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(holder, 5), 0);
    NotifyListener manager(notifySocket());
    DaemonProcess& korvan = startNotifying();

    ASSERT_TRUE(korvan.waitForTrace("QKRVCLFD: Could not open a server socket, going to sleep"));
    std::this_thread::sleep_for(milliseconds(300));
    korvan.signal(SIGTERM);
    EXPECT_EQ(korvan.waitExit(), 15);
    EXPECT_EQ(manager.received(), std::vector<std::string>{"STOPPING=1"});
    close(holder);
}

TEST_F(ServiceNotifications, StatusFollowsADeviceComingUp) {
    addSim("csp", {"--mtms", "9999-AB1*SN123"}, 0);
    NotifyListener manager(notifySocket());
    startNotifying();

    const auto ready = manager.nextStartingWith("READY=1", 5000);
    ASSERT_TRUE(ready.has_value());
    EXPECT_NE(ready->text.find("STATUS=0 of 3 lines up"), std::string::npos) << ready->text;
    // The housekeeping, every six seconds, tells the new state.
    const auto up = manager.nextStartingWith("STATUS=1 of 3 lines up", 20000);
    ASSERT_TRUE(up.has_value());
    auto app = application();
    EXPECT_EQ(waitForCsps(*app, 1, 2000).size(), 4u);
}

// The beat comes from the loop: every half period while it turns, none while it is stopped.
// An abstract socket name serves as well as a path.
TEST_F(ServiceNotifications, WatchdogBeatsAtHalfThePeriodAndStopsWhileTheDaemonIsStopped) {
    const std::string name = "@korvan-e2e-watchdog-" + std::to_string(getpid());
    NotifyListener manager(name);
    ASSERT_TRUE(manager.bound());
    ScopedEnvironment environment({{"NOTIFY_SOCKET", name}, {"WATCHDOG_USEC", "400000"}});
    DaemonProcess& korvan = startDaemon();
    ASSERT_TRUE(manager.nextStartingWith("READY=1", 5000).has_value());

    std::vector<NotifyListener::Moment> beats;
    const auto until = std::chrono::steady_clock::now() + milliseconds(2000);
    while (std::chrono::steady_clock::now() < until) {
        if (auto beat = manager.nextStartingWith("WATCHDOG=1", 300)) beats.push_back(beat->arrived);
    }
    // About ten in two seconds: a beat is due 200 ms after the last, and a pass of the loop
    // comes at least every 100 ms.
    EXPECT_GE(beats.size(), 6u);
    EXPECT_LE(beats.size(), 11u);
    for (size_t i = 1; i < beats.size(); ++i) {
        EXPECT_LT(beats[i] - beats[i - 1], milliseconds(450)) << i;
    }

    korvan.signal(SIGSTOP);
    std::this_thread::sleep_for(milliseconds(100));
    manager.received();
    std::this_thread::sleep_for(milliseconds(1200));
    EXPECT_TRUE(manager.received().empty());
    korvan.signal(SIGCONT);
    EXPECT_TRUE(manager.nextStartingWith("WATCHDOG=1", 1000).has_value());
}

// The test as the service manager that holds the listening sockets and starts the daemon on
// them.
class HandedOverSockets : public DeviceFixture {
  protected:
    void SetUp() override {
        DeviceFixture::SetUp();
        if (IsSkipped()) return;
        // Handed over in another order than the daemon binds them: each is known by its port.
        korvan = std::make_unique<ActivatedDaemon>(root.path(),
                                                   std::vector<uint16_t>{8899, 8877, 9734, 7000});
        ASSERT_TRUE(korvan->listening());
    }

    std::string trace() const { return slurp(root.file("/var/qorv/log/korvan.trace")); }

    bool waitForTrace(const std::string& text, int timeout_ms = 5000) const {
        return traceHas(root, text, timeout_ms);
    }

    // Started and serving: the trace says so once start-up is over.
    bool startAndWait() {
        korvan->start();
        return waitForTrace("QKRVKVMT: <- KvMain::startPortMonitoring()");
    }

    std::unique_ptr<ActivatedDaemon> korvan;
};

TEST_F(HandedOverSockets, TheDaemonServesAllThreePortsOnThemAndLeavesAnUnknownOneAlone) {
    ASSERT_TRUE(startAndWait()) << korvan->standardError();
    const std::string text = trace();
    EXPECT_NE(text.find("QKRVSSOD: ServerSocket port = 8899, handed over on fd = 3"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("QKRVSSOD: ServerSocket port = 8877, handed over on fd = 4"),
              std::string::npos);
    EXPECT_NE(text.find("QKRVSSOD: ServerSocket port = 9734, handed over on fd = 5"),
              std::string::npos);
    EXPECT_EQ(text.find("QKRVSSOT: -> ServerSocket::openSocket()"), std::string::npos);
    EXPECT_NE(korvan->standardError().find(
                  "korvan: the socket handed over on descriptor 6 (port 7000) is bound to a port "
                  "the daemon does not serve; left alone"),
              std::string::npos)
        << korvan->standardError();
    EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(korvan->pid()) + "/fd/6"));
    auto app = application();
    const auto answer = app->exchange(request(0x10, 0x14, 0));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->minor, 0x15);
    auto cim = cimConnection();
    EXPECT_TRUE(waitForTrace("QKRVKVMD: new LcedClient created fd = "));
    RawConnection peer;
    ASSERT_TRUE(peer.connectTo("127.0.0.1", 8899));
    // Taken from the backlog; a console that is not in the peer list is then let go.
    EXPECT_TRUE(waitForTrace("QKRVKVMT: -> KvMain::acceptPeerConnection()"));
}

// A port that was not handed over is bound by the daemon itself, as without a service manager.
TEST_F(ServiceNotifications, APortNotHandedOverIsBoundAsUsual) {
    ActivatedDaemon partial(root.path(), {9734});
    ASSERT_TRUE(partial.listening());
    NotifyListener manager(notifySocket());
    partial.start({"NOTIFY_SOCKET=" + notifySocket()});

    ASSERT_TRUE(manager.nextStartingWith("READY=1", 5000).has_value()) << partial.standardError();
    for (uint16_t port : {8877, 9734, 8899}) EXPECT_TRUE(accepts(port)) << port;
    EXPECT_TRUE(traceHas(root, "QKRVSSOD: ServerSocket port = 9734, handed over on fd = 3"));
    EXPECT_TRUE(traceHas(root, "QKRVSSOD: ServerSocket port = 8877, opened on fd = "));
    EXPECT_TRUE(traceHas(root, "QKRVSSOD: ServerSocket port = 8899, opened on fd = "));
    EXPECT_EQ(partial.stop(SIGTERM), 15);
    EXPECT_TRUE(manager.nextStartingWith("STOPPING=1", 1000).has_value());
}

// A count larger than what was handed over names descriptors that are not open: the daemon
// looks at them before it opens its trace file and its notification socket, so it keeps both,
// says ready and serves.
TEST_F(ServiceNotifications, ACountLargerThanWhatWasHandedOverLeavesTheDaemonItsOwnDescriptors) {
    ActivatedDaemon partial(root.path(), {9734});
    ASSERT_TRUE(partial.listening());
    NotifyListener manager(notifySocket());
    partial.start({"NOTIFY_SOCKET=" + notifySocket(), "LISTEN_FDS=5"});

    ASSERT_TRUE(manager.nextStartingWith("READY=1", 5000).has_value()) << partial.standardError();
    EXPECT_TRUE(traceHas(root, "QKRVMANT: -> main()"));
    EXPECT_TRUE(traceHas(root, "QKRVSSOD: ServerSocket port = 9734, handed over on fd = 3"));
    for (int fd = 4; fd <= 7; ++fd) {
        EXPECT_TRUE(traceHas(root, "QKRVSSOF: handed-over socket fd = " + std::to_string(fd) +
                                       " is not open, left alone"))
            << fd;
    }
    EXPECT_TRUE(traceHas(root, "QKRVKVMT: <- KvMain::startPortMonitoring()"));
    auto app = application();
    const auto answer = app->exchange(request(0x10, 0x14, 0));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->minor, 0x15);
    EXPECT_EQ(partial.stop(SIGTERM), 15);
    EXPECT_TRUE(manager.nextStartingWith("STOPPING=1", 1000).has_value());
}

// Between two runs of the daemon the sockets stay with the service manager: whatever connects
// meanwhile waits in the backlog and is served by the next run. An orderly stop (SIGTERM) and
// a crash (SIGKILL) alike leave the sockets listening.
class HandedOverRestart : public HandedOverSockets, public ::testing::WithParamInterface<int> {};

TEST_P(HandedOverRestart, ConnectionsMadeWhileTheDaemonIsDownAreServedOnceItIsUp) {
    ASSERT_TRUE(startAndWait()) << korvan->standardError();
    const int stop_signal = GetParam();
    EXPECT_EQ(korvan->stop(stop_signal), stop_signal == SIGKILL ? 128 + SIGKILL : stop_signal);

    constexpr int APPLICATIONS = 5;
    std::vector<std::unique_ptr<ConsoleClient>> apps;
    for (int i = 0; i < APPLICATIONS; ++i) {
        apps.push_back(std::make_unique<ConsoleClient>());
        ASSERT_TRUE(apps.back()->connectTo("127.0.0.1", 8877)) << "refused: application " << i;
        ASSERT_TRUE(apps.back()->send(request(0x10, 0x14, 0)));
    }
    RawConnection cim;
    ASSERT_TRUE(cim.connectTo("127.0.0.1", 9734)) << "refused: CIM";
    RawConnection peer;
    ASSERT_TRUE(peer.connectTo("127.0.0.1", 8899)) << "refused: peer";
    std::this_thread::sleep_for(milliseconds(300));

    ASSERT_TRUE(startAndWait()) << korvan->standardError();
    for (int i = 0; i < APPLICATIONS; ++i) {
        const auto answer = apps[i]->receive(5000);
        ASSERT_TRUE(answer.has_value()) << "application " << i;
        EXPECT_EQ(answer->minor, 0x15) << "application " << i;
    }
    EXPECT_TRUE(waitForTrace("QKRVKVMD: new LcedClient created fd = "));
    // Taken from the backlog; a console that is not in the peer list is then let go.
    EXPECT_TRUE(waitForTrace("QKRVKVMT: -> KvMain::acceptPeerConnection()"));
}

// A connection taken just before an orderly stop has its request answered before the daemon
// goes, rather than being closed with the request unread: the daemon is held (SIGSTOP) between
// taking the connection and reading it, and the stop signal waits with the request.
TEST_F(HandedOverSockets, ARequestSentJustBeforeAnOrderlyStopIsAnsweredBeforeTheDaemonGoes) {
    ASSERT_TRUE(startAndWait()) << korvan->standardError();
    auto app = application();
    ASSERT_TRUE(waitForTrace("QKRVKVMD: new KvClient created fd = "));
    ASSERT_EQ(kill(korvan->pid(), SIGSTOP), 0);
    ASSERT_TRUE(ProcessProbe::waitUntilStopped(korvan->pid()));
    ASSERT_TRUE(app->send(request(0x10, 0x14, 0)));
    kill(korvan->pid(), SIGTERM);
    kill(korvan->pid(), SIGCONT);

    const auto answer = app->receive(5000);
    ASSERT_TRUE(answer.has_value()) << "closed unanswered: " << app->closedByPeer();
    EXPECT_EQ(answer->minor, 0x15);
    EXPECT_EQ(korvan->stop(0), SIGTERM);  // signal 0 sends nothing: it waits for the exit
}

INSTANTIATE_TEST_SUITE_P(StopSignals, HandedOverRestart, ::testing::Values(SIGTERM, SIGKILL),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == SIGTERM ? std::string("Sigterm")
                                                          : std::string("Sigkill");
                         });

}  // namespace
