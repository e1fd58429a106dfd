// The port table hands its lines to service-processor clients and tries a line again when
// its client has gone.

#include "daemon/KvMain.h"
#include "serial/CspClientFixture.h"
#include "support/FrozenClock.h"

namespace {

const char* const ECHO_DETECT_FRAME = "C0 08 80 00 01 00 EC 00 00 00 8B C0";

// A daemon whose ttyS0 is a pseudo-terminal the test plays the device on; ttyS1 does not
// exist.
class SerialPortTableTest : public ::testing::Test {
  protected:
    SerialPortTableTest() {
        CspClient::setMsgTimeOut(6000);
        CspClient::setConnTimeOut(18000);
        root.linkDevice("/dev/ttyS0", pty.slaveName());
        daemon = std::make_unique<KvMain>();
        daemon->initializePortTable();
    }
    ~SerialPortTableTest() override { daemon.reset(); }

    // The table offers no writable access; the records are what createNewCspClient is given.
    KvMain::SerialPortRecord& record(const std::string& name) {
        for (const KvMain::SerialPortRecord& line : daemon->getPortList()) {
            if (line.name == name) return const_cast<KvMain::SerialPortRecord&>(line);
        }
        throw std::runtime_error("no line " + name);
    }
    ClientManager& clients() { return daemon->getClientManager(); }
    void advance(long hundredths) {
        FrozenClock::advance(hundredths);
        clients().checkTimers(Clock::now());
    }

    FrozenRoot root;
    Pty pty;
    DeviceEnd device{pty.master()};
    std::unique_ptr<KvMain> daemon;
};

TEST_F(SerialPortTableTest, UsableLineIsGivenToAServiceProcessorClient) {
    KvMain::SerialPortRecord& line = record("/dev/ttyS0");
    daemon->createNewCspClient(line);
    EXPECT_EQ(line.status, KvMain::CSP_PORT);
    ASSERT_NE(line.client_number, 0u);
    const Client* client = clients().getClientPtr(line.client_number);
    EXPECT_EQ(client->getClientType(), CSP_CLIENT);
    EXPECT_EQ(client->getVportNumber(), line.vport);
    EXPECT_TRUE(daemon->getIoWatch().isInSet(client->getFd()));
    EXPECT_EQ(toHex(device.rawFrames(1).front()), ECHO_DETECT_FRAME);

    // The housekeeping leaves a live client alone.
    const ClientId id = line.client_number;
    daemon->checkSerialPorts();
    EXPECT_EQ(line.client_number, id);
    EXPECT_EQ(clients().size(), 1u);
}

TEST_F(SerialPortTableTest, LineThatCannotBeOpenedIsIgnoredFromThenOn) {
    KvMain::SerialPortRecord& line = record("/dev/ttyS1");
    daemon->createNewCspClient(line);
    EXPECT_EQ(line.status, KvMain::IGNORE_PORT);
    EXPECT_EQ(line.client_number, 0u);
    EXPECT_EQ(clients().size(), 0u);
    daemon->checkSerialPorts();
    EXPECT_EQ(line.status, KvMain::IGNORE_PORT);
    EXPECT_EQ(clients().size(), 0u);
}

// A line whose client went is tried as the other kind of device next, and back: service
// processor, power controller, service processor, power controller.
TEST_F(SerialPortTableTest, LineWhoseClientWentIsTriedAsTheOtherKindOfDevice) {
    KvMain::SerialPortRecord& line = record("/dev/ttyS0");
    daemon->createNewCspClient(line);
    device.rawFrames(1);
    struct Attempt {
        KvMain::SerialPortStatus status;
        ClientType type;
    };
    const Attempt attempts[] = {{KvMain::BPA_PORT, BPA_CLIENT},
                                {KvMain::CSP_PORT, CSP_CLIENT},
                                {KvMain::BPA_PORT, BPA_CLIENT}};
    ClientId previous = line.client_number;
    for (const Attempt& attempt : attempts) {
        // Nothing answers: a few time-outs of either kind of detection take the client away.
        for (int step = 0; step < 8 && clients().isClientAlive(previous); ++step) advance(6001);
        EXPECT_FALSE(clients().isClientAlive(previous));
        daemon->checkSerialPorts();
        EXPECT_TRUE(
            root.traced("QKRVKVMD: A Serial port has gone down, redetecting it, client_id = " +
                        std::to_string(previous)));
        EXPECT_EQ(line.status, attempt.status);
        ASSERT_NE(line.client_number, previous);
        EXPECT_EQ(clients().getClientPtr(line.client_number)->getClientType(), attempt.type);
        if (attempt.type == CSP_CLIENT) {
            EXPECT_EQ(toHex(device.rawFrames(1).front()), ECHO_DETECT_FRAME);
        } else {
            // The power controller's detection is a no-operation request in a SOSI frame.
            usleep(50000);
            const Bytes sosi = readAvailable(pty.master());
            ASSERT_FALSE(sosi.empty());
            EXPECT_EQ(sosi.front(), 0xF9);
        }
        previous = line.client_number;
    }
    EXPECT_EQ(clients().size(), 1u);
}

}  // namespace
