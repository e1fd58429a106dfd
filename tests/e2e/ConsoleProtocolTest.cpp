/*
 * Drives the daemon through its console port 8877 with hand-built messages and checks what comes
 * back: error codes, address queries, registrations and the cutting of the byte stream into
 * messages. Each test writes the configuration, starts the daemon and only then connects. A
 * registration can also send messages to connections that asked for nothing, so tests with several
 * clients have to receive on each of them in the right order, or a later check would read an
 * earlier message.
 */
#include <unistd.h>

#include "client/ConsoleClient.h"
#include "support/ConsoleWords.h"
#include "support/E2eFixture.h"

namespace {

constexpr uint8_t KV_QUERY = 0x10, KV_REGISTER = 0x20, KV_CSP_PASS_THROUGH = 0x40,
                  KV_FSP_PASS_THROUGH = 0x50, KV_BPA_PASS_THROUGH = 0x80, KV_ASYNC = 0xA0,
                  KV_ERROR = 0xB0;
constexpr uint32_t LOOPBACK = 0x7F000001;

// Fills the header with recognisable values, the correlator counting up from 0xC0 (0xC0, 0xC1,
// ...), so that an answer that drops or shifts a field can't pass for an echo. Every call yields
// the same correlator, so a test that must tell two requests apart has to change it.
ConsoleMessage request(uint8_t major, uint8_t minor, std::vector<uint8_t> payload = {},
                       uint32_t vport = 0x1234567) {
    ConsoleMessage message;
    message.major = major;
    message.minor = minor;
    message.vport = vport;
    message.cage_id = 3;
    for (size_t i = 0; i < message.corr.size(); ++i)
        message.corr[i] = static_cast<uint8_t>(0xC0 + i);
    message.payload = std::move(payload);
    return message;
}

class ConsoleProtocol : public E2eFixture {
  protected:
    // Both files have to exist before the daemon starts. Without `net_config` the network file is
    // not written, and the console then reports 0xFFFFFFFF as its address.
    void startWith(bool net_config) {
        if (net_config) root.write("/opt/qorv/data/TolmNetConfig", "127.0.0.1\n");
        root.write("/opt/qorv/data/tolmconfig.def", "TOLM_MTMS=7042-CR4*CONSOLE1\n");
        ASSERT_TRUE(startDaemon().waitReady());
    }

    // Uses EXPECT because gtest's ASSERT macros return without a value and so need a void
    // function. After a failed connect the caller still gets a client, and the test goes on to its
    // next check.
    std::unique_ptr<ConsoleClient> connect() {
        auto client = std::make_unique<ConsoleClient>();
        EXPECT_TRUE(client->connectTo("127.0.0.1", 8877));
        return client;
    }
};

// One request with the answer it must get; `major`, `minor` and `error` describe the answer, not
// the request.
struct ErrorCase {
    const char* name;
    ConsoleMessage sent;
    uint8_t major;
    uint8_t minor;
    uint32_t error;
};

TEST_F(ConsoleProtocol, BadRequestsAreAnsweredWithTheirErrorKeepingVportAndCorrelator) {
    startWith(true);
    // Errors come in two shapes. A request that can't be dispatched gets KV_ERROR with minor 0; a
    // recognised one with bad contents keeps its major and gets its own minor plus two, as 0x40
    // gives 0x42 and 0x29 gives 0x2B.
    const ErrorCase cases[] = {
        {"unhandled major", request(KV_FSP_PASS_THROUGH, 0x60), KV_ERROR, 0, 1001},
        {"unhandled query minor", request(KV_QUERY, 0x1D), KV_ERROR, 0, 1002},
        {"korvan registration from an application", request(KV_REGISTER, 0x34), KV_ERROR, 0, 1002},
        {"pass-through to a vport without a device", request(KV_CSP_PASS_THROUGH, 0x57, {1, 2}),
         KV_ERROR, 0, 1003},
        {"power request to a vport without a device", request(KV_BPA_PASS_THROUGH, 0x54, {1}),
         KV_ERROR, 0, 1003},
        {"mask registration with 12 bytes", request(KV_REGISTER, 0x40, words({1, 2, 3})),
         KV_REGISTER, 0x42, 1010},
        {"remote query with 5 bytes", request(KV_QUERY, 0x29, {1, 0, 0, 127, 0}), KV_QUERY, 0x2B,
         1010},
        {"remote query for an unknown console", request(KV_QUERY, 0x2C, words({0x0A000009})),
         KV_QUERY, 0x2E, 1010},
    };
    auto client = connect();
    // All cases share one connection, so each also shows that the error before it left the
    // connection open and in step.
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = client->exchange(c.sent);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->bop, ConsoleMessage::BOP);
        EXPECT_EQ(answer->major, c.major);
        EXPECT_EQ(answer->minor, c.minor);
        EXPECT_EQ(answer->length, 4);
        EXPECT_EQ(answer->payloadWord(), c.error);
        EXPECT_EQ(answer->vport, c.sent.vport);
        EXPECT_EQ(answer->cage_id, c.sent.cage_id);
        EXPECT_EQ(answer->corr, c.sent.corr);
    }
}

TEST_F(ConsoleProtocol, QueriesWithTheLocalAddressFromTheNetworkFile) {
    startWith(true);
    auto client = connect();
    auto ips = client->exchange(request(KV_QUERY, 0x26));
    ASSERT_TRUE(ips.has_value());
    EXPECT_EQ(ips->minor, 0x27);
    EXPECT_EQ(ips->payload, words({LOOPBACK}));
    EXPECT_EQ(ips->vport, 0x1234567u);

    // A successful answer carries the request's minor plus one: 0x11 is answered by 0x12.
    for (uint8_t minor : {0x11, 0x14, 0x17, 0x1A}) {
        auto answer = client->exchange(request(KV_QUERY, minor));
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->minor, minor + 1);
        EXPECT_EQ(answer->length, 0) << "no devices yet";
    }
    auto remote = client->exchange(request(KV_QUERY, 0x29, words({LOOPBACK})));
    ASSERT_TRUE(remote.has_value());
    EXPECT_EQ(remote->minor, 0x2A);

    auto mtms = client->exchange(request(KV_QUERY, 0x2F, words({LOOPBACK})));
    ASSERT_TRUE(mtms.has_value());
    EXPECT_EQ(mtms->minor, 0x30);
    const std::string text = "7042-CR4*CONSOLE1";
    std::vector<uint8_t> expected(text.begin(), text.end());
    // The text goes out with its terminating zero: 17 characters make an 18-byte payload.
    expected.push_back(0);
    EXPECT_EQ(mtms->payload, expected);
}

TEST_F(ConsoleProtocol, WithoutNetworkFileTheConsoleHasNoAddress) {
    startWith(false);
    auto client = connect();
    auto ips = client->exchange(request(KV_QUERY, 0x26));
    ASSERT_TRUE(ips.has_value());
    EXPECT_EQ(ips->payload, words({0xFFFFFFFF}));
    // The no-address value still works as the key for asking the console's own name.
    auto mtms = client->exchange(request(KV_QUERY, 0x2F, words({0xFFFFFFFF})));
    ASSERT_TRUE(mtms.has_value());
    EXPECT_EQ(mtms->minor, 0x30);
}

TEST_F(ConsoleProtocol, MaskRegistrationIsEchoedAndRepeatedMasksMerge) {
    startWith(true);
    auto client = connect();
    // The last word is the class mask; the three before it are what the candidate list later shows
    // for a master.
    const auto payload = words({0x0A000001, 100, 5, 0x10});
    auto first = client->exchange(request(KV_REGISTER, 0x40, payload));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->minor, 0x41);
    EXPECT_EQ(first->payload, payload);
    // Adding the ZOR master class makes the daemon share the candidate list with every ZOR
    // master first, this one included; the echo follows.
    const auto with_master = words({0x0A000001, 100, 5, 0x20});
    auto list = client->exchange(request(KV_REGISTER, 0x40, with_master));
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->minor, 0x32);
    EXPECT_EQ(list->payload, words({0x0A000001, 100, 5}));
    auto second = client->receive();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->minor, 0x41);
    // The echo repeats the mask just sent, 0x20, not the merged 0x30, so the merge has to be
    // proved through the second connection below.
    EXPECT_EQ(second->payload, with_master);
    // The merged registration now holds the ZOR master class: a second connection with the
    // same application address asking for it is a duplicate.
    auto other = connect();
    // The start time and third word differ from the first registration, so the refusal rests on
    // address and class alone.
    auto refused = other->exchange(request(KV_REGISTER, 0x40, words({0x0A000001, 200, 0, 0x20})));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->minor, 0x42);
    EXPECT_EQ(refused->payloadWord(), 1008u);
}

TEST_F(ConsoleProtocol, ZorRegistrationsGetTheCandidateListInStartTimeOrder) {
    startWith(true);
    // The later start time, 200, registers first, so a list kept in order of arrival would fail
    // the check below.
    auto late = connect();
    auto late_answer = late->exchange(request(KV_REGISTER, 0x31, words({0x0A000002, 200, 7})));
    ASSERT_TRUE(late_answer.has_value());
    EXPECT_EQ(late_answer->minor, 0x32);
    EXPECT_EQ(late_answer->payload, words({0x0A000002, 200, 7}));
    EXPECT_EQ(late_answer->corr, request(0, 0).corr);

    auto early = connect();
    auto early_request = request(KV_REGISTER, 0x31, words({0x0A000003, 100, 9}));
    // Sets this request apart from the first, whose correlator begins with 0xC0.
    early_request.corr[0] = 0x55;
    auto early_answer = early->exchange(early_request);
    ASSERT_TRUE(early_answer.has_value());
    const auto list = words({0x0A000003, 100, 9, 0x0A000002, 200, 7});
    EXPECT_EQ(early_answer->payload, list);
    EXPECT_EQ(early_answer->corr[0], 0x55);
    // Every master hears the new list, carrying the newcomer's header.
    auto shared = late->receive();
    ASSERT_TRUE(shared.has_value());
    EXPECT_EQ(shared->minor, 0x32);
    EXPECT_EQ(shared->payload, list);

    // A second master with the same application address is refused.
    auto duplicate = connect();
    auto refused = duplicate->exchange(request(KV_REGISTER, 0x31, words({0x0A000002, 300, 0})));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->minor, 0x33);
    EXPECT_EQ(refused->payloadWord(), 1008u);

    // A departing master makes the daemon re-send the list to those that remain.
    early->close();
    auto update = late->receive();
    ASSERT_TRUE(update.has_value());
    EXPECT_EQ(update->major, KV_ASYNC);
    EXPECT_EQ(update->minor, 0x76);
    EXPECT_EQ(update->payload, words({0x0A000002, 200, 7}));
    // No request caused this message, so its correlator is that of a default message, not the 0xC0
    // pattern.
    EXPECT_EQ(update->corr, ConsoleMessage().corr);
}

TEST_F(ConsoleProtocol, TheThirtyThirdZorMasterIsRefused) {
    startWith(true);
    std::vector<std::unique_ptr<ConsoleClient>> masters;
    for (uint32_t i = 0; i < 32; ++i) {
        masters.push_back(connect());
        // Sends without receiving, because the loop below collects the newcomer's answer along
        // with everyone else's copy. Over 32 rounds that is 1 + 2 + ... + 32 = 528 messages, which
        // leaves no unread list behind.
        ASSERT_TRUE(
            masters.back()->send(request(KV_REGISTER, 0x31, words({0x0A100000 + i, i, 0}))));
        // Each registration is answered to every master registered so far.
        for (auto& master : masters) ASSERT_TRUE(master->receive().has_value()) << i;
    }
    auto extra = connect();
    // The address is new, so the refusal can only come from the limit (1007), not from a duplicate
    // (1008).
    auto refused = extra->exchange(request(KV_REGISTER, 0x31, words({0x0A200000, 99, 0})));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->minor, 0x33);
    EXPECT_EQ(refused->payloadWord(), 1007u);
}

TEST_F(ConsoleProtocol, ThreeRequestsInOneSegmentAreAnsweredInOrder) {
    startWith(true);
    auto client = connect();
    std::vector<uint8_t> segment;
    // The minors are deliberately not ascending, so answers sorted by minor would not pass for
    // answers in order of arrival.
    for (uint8_t minor : {0x11, 0x26, 0x14}) {
        auto bytes = request(KV_QUERY, minor).encode();
        segment.insert(segment.end(), bytes.begin(), bytes.end());
    }
    ASSERT_TRUE(client->sendRaw(segment));
    for (uint8_t minor : {0x12, 0x27, 0x15}) {
        auto answer = client->receive();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->minor, minor);
    }
}

TEST_F(ConsoleProtocol, ARequestDeliveredOneByteAtATimeIsAnswered) {
    startWith(true);
    auto client = connect();
    const auto bytes = request(KV_QUERY, 0x26).encode();
    for (uint8_t byte : bytes) {
        ASSERT_TRUE(client->sendRaw({byte}));
        // The pause lets the daemon read each byte by itself; without it the kernel could hand
        // over several at once and partial headers would go untested.
        usleep(2000);
    }
    auto answer = client->receive();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->minor, 0x27);
}

TEST_F(ConsoleProtocol, OversizedOrUnframedHeadersCloseOnlyThatConnection) {
    startWith(true);
    // Connected before the bad headers are sent, so its answer at the end shows that an existing
    // connection survives them.
    auto bystander = connect();
    auto oversized = connect();
    auto header = request(KV_QUERY, 0x26).encode();
    // Raises the announced length to 0xFFFF. The query has no payload, so the daemon must refuse
    // on the header alone and not wait for the rest.
    header[6] = 0xFF;
    header[7] = 0xFF;
    ASSERT_TRUE(oversized->sendRaw(header));
    auto unframed = connect();
    auto garbage = request(KV_QUERY, 0x26).encode();
    // Overwrites the marker that every message starts with.
    garbage[0] = 0x00;
    ASSERT_TRUE(unframed->sendRaw(garbage));
    EXPECT_FALSE(oversized->receive().has_value());
    EXPECT_TRUE(oversized->closedByPeer());
    EXPECT_FALSE(unframed->receive().has_value());
    EXPECT_TRUE(unframed->closedByPeer());
    auto answer = bystander->exchange(request(KV_QUERY, 0x26));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->minor, 0x27);
}

}  // namespace
