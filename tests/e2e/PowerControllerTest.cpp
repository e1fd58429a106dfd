/*
 * Drives the daemon against a simulated power controller on a serial line and checks detection,
 * pass-through requests and the routing of events. Each test starts the simulator and the daemon,
 * waits until the controller is found, and then sets the simulator's behaviour with text commands
 * before an application sends its request. Answers come back on the requesting connection, while
 * events go to the connections whose registered mask selects them.
 */
#include "support/DeviceFixture.h"

namespace {

constexpr uint8_t KV_BPA_PASS_THROUGH = 0x80, BPA_NO_DATA_REQUEST = 0x51, BPA_DATA_REQUEST = 0x54,
                  BPA_DATA_RESPONSE = 0x55, BPA_ASYNC = 0x71, BPA_UP_ASYNC = 0x72;
// Each value is a separate bit of the mask given to registerMask().
constexpr uint32_t KV_SWITCH = 0x01, KV_BPA = 0x04, KV_SERVER = 0x10;

class PowerController : public DeviceFixture {
  protected:
    uint32_t vport() const { return GLOBAL_PART | 1; }

    // A power controller on ttyD0: the line is tried as a service processor first, then, once
    // that attempt has given up, as a power controller.
    SimProcess& startWithController(std::vector<std::string> options = {}) {
        SimProcess& sim = addSim("bpa", options);
        // A ready daemon has not necessarily found the controller yet, so tests go on to wait for
        // the up message or for waitForBpas().
        EXPECT_TRUE(startDaemon().waitReady());
        return sim;
    }

    // Asks every 200 ms until the list of controllers is not empty. On a time-out it returns an
    // empty vector, which fails the caller's comparison with the expected vport. The long default
    // leaves room for the service processor attempt that comes first.
    std::vector<uint8_t> waitForBpas(ConsoleClient& client, int timeout_ms = 30000) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            auto answer = client.exchange(request(0x10, 0x11, 0));
            if (answer && !answer->payload.empty()) return answer->payload;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return {};
    }
};

TEST_F(PowerController, FoundAfterTheServiceProcessorAttemptAndAnnounced) {
    // The boot time of 60 s is longer than the 30 s allowed for the up message below, so the
    // controller has to be found before it has finished booting.
    startWithController({"--boot-ms", "60000"});
    auto app = application();
    // Registered before the controller is found, since the up message is sent once and a later
    // registration could miss it.
    registerMask(*app, KV_SERVER);
    auto cim_daemon = cimConnection();
    ASSERT_TRUE(cim_daemon->send({0xFF, 0x01}));
    // Detected by its NACK while booting.
    auto up = nextAsync(*app, BPA_UP_ASYNC, 30000);
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ(up->vport, vport());
    EXPECT_EQ(waitForBpas(*app), words({vport()}));
    EXPECT_TRUE(daemon->waitForTrace("QKRVKVMD: A Serial port has gone down, redetecting it"));
    // The CIM client daemon hears of the new power controller: CF and the vport.
    const std::vector<uint8_t> notice = {0x00, 0x05, 0xCF, 0x01, 0x02, 0x00, 0x00};
    // The leading 00 05 matches the five bytes after it: CF and the four of the vport, low byte
    // first.
    EXPECT_EQ(cim_daemon->receive(7, 5000), notice);
}

TEST_F(PowerController, PassThroughsFollowTheAcknowledgeDiscipline) {
    SimProcess& sim = startWithController();
    auto app = application();
    ASSERT_EQ(waitForBpas(*app), words({vport()}));

    // A data request: ACK, then the controller's negative response 4A is the answer.
    sim.command("answer 4A 00");
    auto sent = request(KV_BPA_PASS_THROUGH, BPA_DATA_REQUEST, vport(), {0x20, 0x00, 0x01});
    auto answer = app->exchange(sent, 10000);
    ASSERT_TRUE(answer.has_value());
    // The controller's refusal still travels as an ordinary data response; only the first payload
    // byte tells it from a success.
    EXPECT_EQ(answer->minor, BPA_DATA_RESPONSE);
    EXPECT_EQ(answer->corr, sent.corr);
    ASSERT_FALSE(answer->payload.empty());
    EXPECT_EQ(answer->payload[0], 0x4A);

    // A request without data answer is answered by the ACK.
    sim.command("answer ack");
    auto no_data = app->exchange(
        request(KV_BPA_PASS_THROUGH, BPA_NO_DATA_REQUEST, vport(), {0x21, 0x00}), 10000);
    ASSERT_TRUE(no_data.has_value());
    EXPECT_EQ(no_data->major, KV_BPA_PASS_THROUGH);
    ASSERT_FALSE(no_data->payload.empty());
    EXPECT_EQ(no_data->payload[0], 0x5B);
}

TEST_F(PowerController, RefusedRequestsAreRetriedAndAFifthRefusalIsTheAnswer) {
    SimProcess& sim = startWithController();
    auto app = application();
    ASSERT_EQ(waitForBpas(*app), words({vport()}));
    sim.command("answer ok");
    // Four refusals leave the fifth attempt to succeed, so the application sees only the final
    // answer, 0x00.
    sim.command("nack 4");
    auto answer = app->exchange(
        request(KV_BPA_PASS_THROUGH, BPA_DATA_REQUEST, vport(), {0x22, 0x00, 0x01}), 15000);
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(answer->payload.empty());
    EXPECT_EQ(answer->payload[0], 0x00);
    // The request went on the line five times, each with a new sequence number.
    const std::string log = sim.log();
    // 0x22 is the first byte of this request alone, and the bracket ties the match to the start of
    // a received frame. Four refused writes and one accepted make five.
    int writes = 0;
    for (size_t at = log.find("rx [22 "); at != std::string::npos;
         at = log.find("rx [22 ", at + 1)) {
        ++writes;
    }
    EXPECT_EQ(writes, 5);

    // Now the fifth attempt is refused as well, which uses up the retries, and the refusal itself,
    // 0x52, is handed to the application.
    sim.command("nack 5");
    auto refused = app->exchange(
        request(KV_BPA_PASS_THROUGH, BPA_DATA_REQUEST, vport(), {0x23, 0x00, 0x01}), 15000);
    ASSERT_TRUE(refused.has_value());
    ASSERT_FALSE(refused->payload.empty());
    EXPECT_EQ(refused->payload[0], 0x52);
}

TEST_F(PowerController, EventsReachTheirClasses) {
    SimProcess& sim = startWithController();
    auto bpa_listener = application();
    ASSERT_EQ(waitForBpas(*bpa_listener), words({vport()}));
    registerMask(*bpa_listener, KV_BPA);
    auto switch_listener = application();
    registerMask(*switch_listener, KV_SWITCH);
    sim.command("event 01 02");
    auto event = nextAsync(*bpa_listener, BPA_ASYNC);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->vport, vport());
    ASSERT_GE(event->payload.size(), 4u);
    EXPECT_EQ(event->payload[0], 0x7B);
    // This check has to precede the next command, whose message has the same minor and does go to
    // this listener.
    EXPECT_FALSE(nextAsync(*switch_listener, BPA_ASYNC, 1000).has_value());
    sim.command("send 7A 01 09");
    auto dca = nextAsync(*switch_listener, BPA_ASYNC);
    ASSERT_TRUE(dca.has_value());
    // The first byte decides the class: 0x7B went to the KV_BPA listener, 0x7A goes to the
    // KV_SWITCH one.
    EXPECT_EQ(dca->payload[0], 0x7A);
}

}  // namespace
