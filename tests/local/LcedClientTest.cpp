#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/ClientManager.h"
#include "core/IoWatch.h"
#include "core/KvException.h"
#include "core/TracedRoot.h"
#include "events/KvSysEvent.h"
#include "global/GlobalConfig.h"
#include "local/LcedClient.h"
#include "local/LcedConfig.h"
#include "support/NetNamespace.h"
#include "support/Wire.h"

namespace {

using Wires = std::vector<std::string>;

// "ABCD" and its NUL: the registration answer is FF FB and these five bytes.
const std::string CEC = "ABCD";
const char* const CEC_ANSWER = "FF FB 41 42 43 44 00";
constexpr unsigned int CEC_VPORT = 0x1403;
const char* const REFUSED = "FF FF FF";

// A service processor's line: records what it is sent; its deletion takes its path down.
class FakeCsp : public Client {
  public:
    FakeCsp(const std::string& mtms, std::vector<Message>& received)
        : Client(CSP_CLIENT), received(received) {
        fd = -1;
        client_status = CLIENT_ACTIVE;
        id_string = mtms;
    }
    ~FakeCsp() override {
        if (on_close) on_close();
    }
    void sendMessage(MessagePtr msg) override { received.push_back(*msg); }
    void processMessages() override {}

    std::function<void()> on_close;

  private:
    std::vector<Message>& received;
};

// Real LCED connections over socketpairs, driven by a real registry over a real poll set.
class LcedClientTest : public ::testing::Test {
  protected:
    struct Connection {
        ClientId id;
        int far;
    };

    // A write to a socket whose reader has gone raises SIGPIPE, which would end the whole test
    // process. Ignored, it lets the write fail with EPIPE instead, which the tests that shut down
    // the far end depend on.
    void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }

    // The descriptor number is kept in near because client is empty after the move; it must be in
    // the read set before serve() can notice input.
    Connection connect() {
        pairs.push_back(std::make_unique<SocketPair>());
        SocketPair& pair = *pairs.back();
        const int near = pair.releaseNear();
        auto client = std::make_unique<LcedClient>(manager, global, lced, near);
        client->setStatus(CLIENT_ACTIVE);
        const ClientId id = manager.addClient(std::move(client));
        io_watch.addReadFd(near);
        return {id, pair.far()};
    }
    LcedClient& lcedClient(ClientId id) {
        // The cast is unchecked, so id must come from connect() and still be alive; the id of a
        // FakeCsp would give undefined behaviour.
        return static_cast<LcedClient&>(*manager.getClientPtr(id));
    }

    // A CEC path whose service processor is up, as its client announces it.
    ClientId cecUp(const std::string& mtms, unsigned int vport) {
        auto csp = std::make_unique<FakeCsp>(mtms, to_cec);
        FakeCsp& added = *csp;
        // The registry hands out the id, so the path can be announced only after the client is
        // added. The reference added stays valid, since moving the unique_ptr doesn't move the
        // client.
        const ClientId id = manager.addClient(std::move(csp));
        lced.cspClientUp(mtms, id, vport);
        added.on_close = [this, mtms, id, vport] { lced.cspClientDown(mtms, id, vport); };
        return id;
    }

    // Sends `hex` from the far end and runs one pass of the registry's input handling.
    void send(const Connection& connection, const std::string& hex) {
        writeBytes(connection.far, hexBytes(hex));
        serve();
    }
    void serve() {
        // A zero timeout makes the pass return at once when nothing is pending. doSelect() has to
        // come first, as checkFds() acts on the readiness it found.
        io_watch.setTimeout(0);
        io_watch.doSelect();
        manager.checkFds();
    }
    // What the far end has been sent so far.
    static std::string received(const Connection& connection) {
        return toHex(readAvailable(connection.far));
    }
    static std::string wireOf(const Message& msg) {
        Bytes bytes(msg.header, msg.header + msg.header_len);
        bytes.insert(bytes.end(), msg.payload, msg.payload + msg.payload_len);
        return toHex(bytes);
    }
    Wires toCec() const {
        Wires wires;
        for (const Message& msg : to_cec) wires.push_back(wireOf(msg));
        return wires;
    }
    bool traced(const std::string& line) const { return root.traced(line); }

    TracedRoot root;
    // Declared ahead of manager so that it outlives the registry's clients, which hold a reference
    // to it.
    std::vector<Message> to_cec;
    std::vector<std::unique_ptr<SocketPair>> pairs;
    IoWatch io_watch;
    ClientManager manager{io_watch};
    KvSysEvent sys_event;
    GlobalConfig global{manager, sys_event};
    LcedConfig lced{manager};
};

// ---- Registrations ----

struct RegistrationCase {
    const char* name;
    const char* request;
    const char* answer;
    TolmSocket_t socket_type;  // afterwards
};

// In the 03 and 02 requests the third byte counts what follows: 05 covers "ABCD" and its NUL,
// while 07 also covers partition 03 and session 01. The FB request carries no count. The bytes 57
// 58 59 5A spell "WXYZ", a CEC the test doesn't bring up, so those requests are refused and the
// socket type stays unassigned.
const RegistrationCase REGISTRATION_CASES[] = {
    {"event_handler", "FF 03 05 41 42 43 44 00", CEC_ANSWER, EVENT_HANDLER},
    {"cim_provider", "FF FB 41 42 43 44 00", CEC_ANSWER, CIM_PROVIDER},
    {"vcon_window", "FF 02 07 03 01 41 42 43 44 00", CEC_ANSWER, VCON_SESSION},
    {"event_handler_unknown_cec", "FF 03 05 57 58 59 5A 00", REFUSED, UNASSIGNED},
    {"cim_provider_unknown_cec", "FF FB 57 58 59 5A 00", REFUSED, UNASSIGNED},
    {"vcon_window_unknown_cec", "FF 02 07 03 01 57 58 59 5A 00", REFUSED, UNASSIGNED},
    {"vcon_session_2_refused", "FF 02 07 03 02 41 42 43 44 00", REFUSED, UNASSIGNED},
};

class RegistrationTest : public LcedClientTest,
                         public ::testing::WithParamInterface<RegistrationCase> {};

INSTANTIATE_TEST_SUITE_P(Requests, RegistrationTest, ::testing::ValuesIn(REGISTRATION_CASES),
                         [](const auto& info) { return info.param.name; });

TEST_P(RegistrationTest, IsAnsweredOnTheWire) {
    cecUp(CEC, CEC_VPORT);
    const Connection connection = connect();

    send(connection, GetParam().request);

    EXPECT_EQ(received(connection), GetParam().answer);
    EXPECT_EQ(lcedClient(connection.id).getSocketType(), GetParam().socket_type);
}

TEST_F(LcedClientTest, EventHandlerReceivesItsCecsEvents) {
    cecUp(CEC, CEC_VPORT);
    const Connection handler = connect();
    send(handler, "FF 03 05 41 42 43 44 00");
    ASSERT_EQ(received(handler), CEC_ANSWER);

    // The event is given as a bare 11-byte payload. The far end sees it behind a two-byte length,
    // high byte first: 00 0B.
    auto event = std::make_unique<Message>();
    const Bytes bytes = hexBytes("80 00 00 00 08 05 00 00 00 01 08");
    std::copy(bytes.begin(), bytes.end(), event->payload);
    event->payload_len = static_cast<int>(bytes.size());
    lced.sendToEventHandler(std::move(event), CEC_VPORT);

    EXPECT_EQ(received(handler), "00 0B 80 00 00 00 08 05 00 00 00 01 08");
}

TEST_F(LcedClientTest, DaemonRegistrationIsNotAnsweredButCaughtUp) {
    // Two paths lead to the same CEC, and the catch-up names it once for each: 00 06 counts BF and
    // the five bytes of the name. The power controller follows as CF and its vport, low byte
    // first, so 0x205 becomes 05 02 00 00.
    cecUp(CEC, CEC_VPORT);
    cecUp(CEC, CEC_VPORT + 1);
    lced.bpaClientUp(0x205);
    const Connection cim_daemon = connect();

    send(cim_daemon, "FF 01");

    EXPECT_EQ(received(cim_daemon),
              "00 06 BF 41 42 43 44 00 00 06 BF 41 42 43 44 00 00 05 CF 05 02 00 00");
    EXPECT_EQ(lcedClient(cim_daemon.id).getSocketType(), CIM_CLIENT_DAEMON);
}

TEST_F(LcedClientTest, DetectRequestIsConsumedSilently) {
    const Connection connection = connect();

    send(connection, "FF 04");

    // Silence alone could also mean that the request was ignored, so the trace is what shows it
    // was handled.
    EXPECT_EQ(received(connection), "");
    EXPECT_TRUE(manager.isClientAlive(connection.id));
    EXPECT_TRUE(
        traced("QKRVLCLD: LcedClient processed a detect CSPs request, this command is "
               "deprecated, client_id = " +
               std::to_string(connection.id)));
}

// ---- Pass-through ----

TEST_F(LcedClientTest, PassThroughBeforeRegistrationIsDropped) {
    cecUp(CEC, CEC_VPORT);
    const Connection connection = connect();

    send(connection, "00 08 80 00 00 00 00 01 01 02");

    EXPECT_TRUE(to_cec.empty());
    EXPECT_EQ(received(connection), "");
    EXPECT_TRUE(traced("QKRVLCLD: LcedClient csp pass through lost, client_id = " +
                       std::to_string(connection.id)));
}

TEST_F(LcedClientTest, PassThroughGoesToTheCecWithoutItsHeader) {
    cecUp(CEC, CEC_VPORT);
    const Connection connection = connect();
    send(connection, "FF 03 05 41 42 43 44 00");
    received(connection);

    send(connection, "00 08 80 00 00 00 00 01 01 02");

    // The leading 00 08 is the length of the eight bytes after it and is stripped.
    EXPECT_EQ(toCec(), (Wires{"80 00 00 00 00 01 01 02"}));
    EXPECT_EQ(to_cec.front().getSourceClient(), connection.id);
}

TEST_F(LcedClientTest, RefusedRegistrationKeepsTheConnectionsCec) {
    cecUp(CEC, CEC_VPORT);
    const Connection connection = connect();
    send(connection, "FF 03 05 41 42 43 44 00");
    // WXYZ is unknown, so this request is refused, but it must not overwrite the CEC stored by the
    // first; otherwise the pass-through below would have no destination.
    send(connection, "FF 03 05 57 58 59 5A 00");
    EXPECT_EQ(received(connection), std::string(CEC_ANSWER) + " " + REFUSED);

    send(connection, "00 08 80 00 00 00 00 01 01 02");

    EXPECT_EQ(lcedClient(connection.id).getCecMtms(), CEC);
    EXPECT_EQ(toCec(), (Wires{"80 00 00 00 00 01 01 02"}));
}

// ---- CEC queries ----

TEST_F(LcedClientTest, QueriesVisitEveryCecThenRepeatTheLast) {
    // Setting the highest id to 19 and then 30 makes the next ids 20 and 31, so the walk from one
    // CEC to the next has to cross unused ids. Neither client is announced to the routing table;
    // their names come from the registered clients themselves.
    manager.setMaxValueForTest(19);
    const ClientId first = manager.addClient(std::make_unique<FakeCsp>("AAAA", to_cec));
    manager.setMaxValueForTest(30);
    const ClientId second = manager.addClient(std::make_unique<FakeCsp>("BBBB", to_cec));
    ASSERT_EQ(first, 20u);
    ASSERT_EQ(second, 31u);
    const Connection connection = connect();

    send(connection, "FF 00 FF 00 FF 00");

    EXPECT_EQ(received(connection),
              "FF FB 41 41 41 41 00 FF FB 42 42 42 42 00 FF FB 42 42 42 42 00");
}

TEST_F(LcedClientTest, QueryWithNoCecIsAnsweredWithZero) {
    const Connection connection = connect();

    // The querying connection is itself a registered client but not a CEC, so it must not be named
    // in the answer.
    send(connection, "FF 00");

    EXPECT_EQ(received(connection), "FF FF 00");
}

// ---- Closing ----

TEST_F(LcedClientTest, ClosingAWindowClosesTheSessionAndTellsTheDaemon) {
    cecUp(CEC, CEC_VPORT);
    const Connection cim_daemon = connect();
    send(cim_daemon, "FF 01");
    const Connection window = connect();
    send(window, "FF 02 07 03 01 41 42 43 44 00");
    received(cim_daemon);

    close(window.far);
    serve();

    EXPECT_FALSE(manager.isClientAlive(window.id));
    // Partition 3 and session 1 from the registration return as 03 01 in both messages, and 3 is
    // also the index of the slot that must be free again.
    EXPECT_EQ(toCec(), (Wires{"80 00 00 00 00 04 03 01 FF"}));
    EXPECT_EQ(received(cim_daemon), "00 08 DF 03 01 41 42 43 44 00");
    EXPECT_EQ(lced.cspRecord(CEC_VPORT).vcon_session[3], 0u);
}

// A connection that registered more than once withdraws every registration when it closes.
TEST_F(LcedClientTest, ClosingWithdrawsEveryRegistration) {
    cecUp(CEC, CEC_VPORT);
    const Connection connection = connect();
    // All three registrations arrive in one write and are handled in one pass. The socket type
    // keeps just the last of them, so withdrawal on closing can't go by the type alone.
    send(connection, "FF 03 05 41 42 43 44 00 FF 02 07 03 01 41 42 43 44 00 FF FB 41 42 43 44 00");
    EXPECT_EQ(lcedClient(connection.id).getSocketType(), CIM_PROVIDER);
    const LcedConfig::CspRecord& record = lced.cspRecord(CEC_VPORT);
    ASSERT_EQ(record.event_handler[0], connection.id);
    ASSERT_EQ(record.vcon_session[3], connection.id);
    ASSERT_EQ(record.cim_provider[0], connection.id);

    close(connection.far);
    serve();

    EXPECT_FALSE(manager.isClientAlive(connection.id));
    EXPECT_EQ(record.event_handler[0], 0u);
    EXPECT_EQ(record.vcon_session[3], 0u);
    EXPECT_EQ(record.cim_provider[0], 0u);
}

TEST_F(LcedClientTest, AnswerThatCannotBeWrittenEndsTheConnectionAndItsRegistration) {
    cecUp(CEC, CEC_VPORT);
    const Connection connection = connect();
    shutdown(connection.far, SHUT_RD);  // the answer finds no reader

    send(connection, "FF 03 05 41 42 43 44 00");

    // The CEC is known, so the failure comes from writing the answer, not from the request. The
    // slot must be free afterwards, or the table would keep the id of a deleted client.
    EXPECT_FALSE(manager.isClientAlive(connection.id));
    EXPECT_EQ(lced.cspRecord(CEC_VPORT).event_handler[0], 0u);
    EXPECT_TRUE(traced("QKRVLCLD: LcedClient::processRegEvent IoException, client_id = " +
                       std::to_string(connection.id)));
}

// The catch-up fails on the registering connection itself, inside its own input handling.
TEST_F(LcedClientTest, DaemonGoneDuringItsCatchUpIsDroppedAndResigned) {
    cecUp(CEC, CEC_VPORT);
    const Connection cim_daemon = connect();
    shutdown(cim_daemon.far, SHUT_RD);

    send(cim_daemon, "FF 01");

    EXPECT_FALSE(manager.isClientAlive(cim_daemon.id));
    EXPECT_EQ(lced.cimClientDaemons(), (std::array<unsigned int, 2>{0, 0}));
    const std::string id = std::to_string(cim_daemon.id);
    // The empty slots would look the same had the daemon not registered at all, so both traces are
    // needed to show that it took slot 0 and then gave it up.
    EXPECT_TRUE(
        traced("QKRVLCCD: LcedClient " + id + ", registered as CimClientDaemon, connection = 0"));
    EXPECT_TRUE(
        traced("QKRVLCCD: LcedClient " + id + ", deregistered as CimClientDaemon, connection = 0"));
}

TEST_F(LcedClientTest, OversizedAnnouncementDropsTheConnection) {
    const Connection connection = connect();

    // The two bytes announce a length of 0x07D1, or 2001. No body follows, so the connection has
    // to be dropped on the announcement alone.
    send(connection, "07 D1");

    EXPECT_FALSE(manager.isClientAlive(connection.id));
}

// ---- Accepting ----

// A descriptor the test owns, closed however the test ends.
struct OwnedFd {
    explicit OwnedFd(int fd) : fd(fd) {}
    ~OwnedFd() {
        if (fd >= 0) close(fd);
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    const int fd;
};

TEST_F(LcedClientTest, AcceptsAConnectionFromTheListeningSocket) {
    if (!NetNamespace::enterPrivate()) GTEST_SKIP() << NetNamespace::failure();
    const OwnedFd listener(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener.fd, 1), 0);
    ASSERT_EQ(getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const OwnedFd peer(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(::connect(peer.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

    auto client = std::make_unique<LcedClient>(manager, global, lced);
    const int fd = client->acceptConnection(listener.fd);

    EXPECT_EQ(client->getFd(), fd);
    EXPECT_TRUE(traced("QKRVLCLD: LCEDCLIENT FD " + std::to_string(fd) + " opened."));
    client.reset();
    EXPECT_TRUE(traced("QKRVLCLD: LCEDCLIENT FD " + std::to_string(fd) + " closed."));
}

TEST_F(LcedClientTest, AcceptFailureIsTracedAndThrown) {
    SocketPair not_listening;
    LcedClient client(manager, global, lced);

    // accept() fails on a socket that isn't listening, and the client must be left without a
    // descriptor.
    EXPECT_THROW(client.acceptConnection(not_listening.far()), IoException);
    EXPECT_EQ(client.getFd(), -1);
    EXPECT_TRUE(traced("QKRVLCLD: LcedClient::acceptConnection failed."));
}

}  // namespace
