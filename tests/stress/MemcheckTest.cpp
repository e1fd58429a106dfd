#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/Eventually.h"
#include "support/NoiseSource.h"
#include "support/PeerFixture.h"
#include "support/StressFixture.h"

namespace {

constexpr const char* VALGRIND = "/usr/bin/valgrind";
constexpr int VALGRIND_ERROR = 99;
constexpr int SLOW_START_MS = 60000;

// Valgrind cannot run a daemon built with AddressSanitizer.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool RUNS_UNDER_VALGRIND = false;
#else
constexpr bool RUNS_UNDER_VALGRIND = true;
#endif

// Why the memcheck tests cannot run here; empty when they can.
std::string memcheckUnavailable() {
    if (!RUNS_UNDER_VALGRIND) return "the daemon is built with AddressSanitizer";
    if (access(VALGRIND, X_OK) != 0) return "valgrind is not installed";
    return "";
}

// The daemon under memcheck: any error, and any block definitely lost at the end, makes it end
// with VALGRIND_ERROR instead of its own status.
std::vector<std::string> memcheck(const std::string& log_path) {
    return {VALGRIND,
            "--error-exitcode=" + std::to_string(VALGRIND_ERROR),
            "--leak-check=full",
            "--show-leak-kinds=definite",
            "--errors-for-leak-kinds=definite",
            "--log-file=" + log_path};
}

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Stops the daemon as its supervisor would and reads the verdict.
void expectCleanStop(DaemonProcess& korvan, const std::string& log_path) {
    korvan.signal(SIGTERM);
    const int status = korvan.waitExit(120000);
    const std::string log = slurp(log_path);
    EXPECT_EQ(status, SIGTERM) << log;
    EXPECT_NE(log.find("ERROR SUMMARY: 0 errors"), std::string::npos) << log;
    EXPECT_EQ(log.find("definitely lost: "), log.find("definitely lost: 0 bytes")) << log;
}

class Memcheck : public StressFixture {
  protected:
    void SetUp() override {
        StressFixture::SetUp();
        if (IsSkipped()) return;
        if (!memcheckUnavailable().empty()) GTEST_SKIP() << memcheckUnavailable();
    }

  public:
    // The scenarios, each a method so that a table can name them.
    // The console protocol: queries, the three registrations and their refusals, requests the
    // daemon refuses, connections that break their framing, and connections that come and go.
    void consoleProtocol() {
        startUnderMemcheck();
        auto app = application();
        for (uint8_t minor : {0x11, 0x14, 0x17, 0x1A, 0x26, 0x1D}) {
            ASSERT_TRUE(app->exchange(request(KV_QUERY, minor, 0), 10000).has_value());
        }
        ASSERT_TRUE(app->exchange(request(KV_QUERY, 0x2F, 0, words({LOOPBACK})), 10000));
        ASSERT_TRUE(app->exchange(request(KV_QUERY, 0x29, 0, {1, 2, 3, 4, 5}), 10000));
        for (uint8_t minor : {0x31, 0x37}) {
            auto other = application();
            ASSERT_TRUE(other->exchange(request(0x20, minor, 0, words({0x0A000001u + minor, 5, 6})),
                                        10000));
        }
        registerMask(*app, KV_SERVER);
        // Adding the ZOR master class brings the candidate list first, then the echo.
        ASSERT_TRUE(app->send(request(0x20, 0x40, 0, words({0x0A000001 + KV_SERVER, 1, 0, 0x20}))));
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(app->receive(10000).has_value());
        ASSERT_TRUE(app->exchange(request(0x20, 0x40, 0, words({1, 2, 3})), 10000));
        ASSERT_TRUE(app->exchange(request(0x50, 0x60, 0), 10000));
        ASSERT_TRUE(app->exchange(passThrough(0x1234567), 10000));
        for (int i = 0; i < 30; ++i) {
            ConsoleClient passing;
            ASSERT_TRUE(passing.connectTo("127.0.0.1", 8877));
            auto header = request(KV_QUERY, 0x26, 0).encode();
            if (i % 3 == 1) header[0] = 0;     // lost framing
            if (i % 3 == 2) header[7] = 0xFF;  // announces too much
            passing.sendRaw({header.begin(), header.begin() + (i % 2 == 0 ? 30 : 17)});
        }
        ASSERT_TRUE(app->exchange(request(KV_QUERY, 0x26, 0), 10000));
    }

    // A service processor: detection, pass-through, a request too large, a time-out, the
    // CIM side, random bytes on the ports, and the device lost with requests queued.
    void serviceProcessor() {
        SimProcess& sim = addSim("csp", {"--mtms", "9999-AB1*SN123", "--delay-ms", "50"});
        startUnderMemcheck();
        auto app = application();
        registerMask(*app, KV_SERVER);
        const uint32_t vport = firstVport(waitForCsps(*app, 1, 60000));
        ASSERT_NE(vport, 0u);
        auto answered = app->exchange(passThrough(vport), 10000);
        ASSERT_TRUE(answered.has_value());
        EXPECT_EQ(answered->minor, CSP_RESPONSE);
        auto refused = app->exchange(
            request(KV_CSP_PASS_THROUGH, CSP_REQUEST, vport, std::vector<uint8_t>(1401, 0x80)),
            10000);
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused->payloadWord(), 1010u);
        auto cim = cimConnection();
        ASSERT_TRUE(cim->send({0xFF, 0x00}));
        EXPECT_FALSE(cim->receive(17, 10000).empty());
        sim.command("answer none");
        auto timed_out = app->exchange(passThrough(vport), 20000);
        ASSERT_TRUE(timed_out.has_value());
        EXPECT_EQ(timed_out->payloadWord(), KV_MSG_TIME_OUT);
        sim.command("answer ok");
        {
            NoiseSource noise({{"console", 8877, NoiseSource::Shape::CONSOLE_FRAMED, "127.0.0.1"},
                               {"console", 8877, NoiseSource::Shape::RAW, "127.0.0.1"},
                               {"CIM", 9734, NoiseSource::Shape::CIM_FRAMED, "127.0.0.1"},
                               {"peer", 8899, NoiseSource::Shape::PEER_FRAMED, "127.0.0.1"}},
                              1234);
            for (int i = 0; i < 200; ++i) {
                noise.step();
                usleep(5000);
            }
        }
        for (int i = 0; i < 6; ++i) ASSERT_TRUE(app->send(passThrough(vport)));
        usleep(200000);
        sim.kill();
        auto down = nextAsync(*app, CSP_DOWN_ASYNC, 30000);
        EXPECT_TRUE(down.has_value());
    }

  protected:
    DaemonProcess& startUnderMemcheck() {
        log_path = root.file("/valgrind.log");
        daemon = std::make_unique<DaemonProcess>(root.path(), std::vector<std::string>{}, "",
                                                 memcheck(log_path));
        EXPECT_TRUE(daemon->waitReady(SLOW_START_MS));
        return *daemon;
    }

    std::string log_path;
};

struct Scenario {
    const char* name;
    void (Memcheck::*run)();
};

// Test names and failure messages show the scenario's name.
void PrintTo(const Scenario& scenario, std::ostream* out) {
    *out << scenario.name;
}

class MemcheckScenario : public Memcheck, public ::testing::WithParamInterface<Scenario> {};

// End-to-end scenarios with the daemon under valgrind's memcheck: no error, nothing definitely
// lost when it stops.
TEST_P(MemcheckScenario, NoErrorAndNothingDefinitelyLost) {
    (this->*GetParam().run)();
    expectCleanStop(*daemon, log_path);
}

INSTANTIATE_TEST_SUITE_P(UnderValgrind, MemcheckScenario,
                         ::testing::Values(Scenario{"ConsoleProtocol", &Memcheck::consoleProtocol},
                                           Scenario{"ServiceProcessor",
                                                    &Memcheck::serviceProcessor}),
                         [](const auto& info) { return std::string(info.param.name); });

class MemcheckPeers : public PeerFixture {
  protected:
    void SetUp() override {
        if (!StressSettings::enabled()) GTEST_SKIP() << "stress test: set KORVAN_STRESS_SECONDS";
        if (!memcheckUnavailable().empty()) GTEST_SKIP() << memcheckUnavailable();
        PeerFixture::SetUp();
    }
};

// Two consoles, the first under memcheck: the link comes up, a request is forwarded to the
// second console's device and answered, the second console is killed with requests waiting
// (1011) and comes back.
TEST_F(MemcheckPeers, APeerLinkWithForwardedRequestsAndALostPeer) {
    const std::string both = "192.0.2.1\n192.0.2.2\n";
    Console& a = addConsole("192.0.2.1", both);
    Console& b = addConsole("192.0.2.2", both);
    SimProcess sim("csp", b.root->file("/sim.log"),
                   {"--delay-ms", "200", "--link", b.root->file("/dev/dg/epca/ttyD0")});
    const std::string log_path = a.root->file("/valgrind.log");
    a.daemon = std::make_unique<DaemonProcess>(a.root->path(), std::vector<std::string>{},
                                               a.ns_path, memcheck(log_path));
    ASSERT_TRUE(a.daemon->waitReady(SLOW_START_MS));
    start("192.0.2.2");
    auto app = application("192.0.2.1");
    ConsoleMessage global;
    global.major = 0x10;
    global.minor = 0x17;
    std::optional<ConsoleMessage> listed;
    ASSERT_TRUE(eventually(
        [&] {
            listed = app->exchange(global, 10000);
            return listed && !listed->payload.empty();
        },
        60000));
    ConsoleMessage forwarded;
    forwarded.major = 0x40;
    forwarded.minor = 0x57;
    forwarded.vport = listed->payloadWord();
    forwarded.payload = {0x80, 0x00, 0x00, 0x00, 0x00, 0x03, 0x01, 0x07};
    auto answer = app->exchange(forwarded, 20000);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->minor, 0x58);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(app->send(forwarded));
    usleep(100000);
    b.daemon->signal(SIGKILL);
    int comm_errors = 0;
    for (int i = 0; i < 4; ++i) {
        auto failed = app->receive(20000);
        ASSERT_TRUE(failed.has_value());
        comm_errors += failed->minor == 0x59 && failed->payloadWord() == 1011;
    }
    EXPECT_GT(comm_errors, 0);
    start("192.0.2.2");
    EXPECT_TRUE(eventually(
        [&] {
            listed = app->exchange(global, 10000);
            return listed && !listed->payload.empty();
        },
        60000));
    expectCleanStop(*a.daemon, log_path);
}

}  // namespace
