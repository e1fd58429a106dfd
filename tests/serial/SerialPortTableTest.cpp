// The port table hands its lines to service-processor clients and tries a line again when
// its client has gone.

#include "core/KvMain.h"
#include "serial/CspClientFixture.h"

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
        Clock::advanceForTest(hundredths);
        clients().checkTimers(Clock::now());
    }

    TestRoot root;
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

// Until power controllers are known, the other kind of attempt is a service processor too;
// the record still alternates, so the line's kind can be told later.
TEST_F(SerialPortTableTest, LineWhoseClientWentIsTriedAgainAlternatingTheRecordsKind) {
    KvMain::SerialPortRecord& line = record("/dev/ttyS0");
    daemon->createNewCspClient(line);
    const ClientId first = line.client_number;
    device.rawFrames(1);
    const std::vector<KvMain::SerialPortStatus> expected = {KvMain::BPA_PORT, KvMain::CSP_PORT,
                                                            KvMain::BPA_PORT};
    ClientId previous = first;
    for (KvMain::SerialPortStatus status : expected) {
        advance(6001);  // nothing answers the echo request
        EXPECT_FALSE(clients().isClientAlive(previous));
        daemon->checkSerialPorts();
        EXPECT_TRUE(
            root.traced("QKRVKVMD: A Serial port has gone down, redetecting it, client_id = " +
                        std::to_string(previous)));
        EXPECT_EQ(line.status, status);
        ASSERT_NE(line.client_number, previous);
        EXPECT_EQ(clients().getClientPtr(line.client_number)->getClientType(), CSP_CLIENT);
        EXPECT_EQ(toHex(device.rawFrames(1).front()), ECHO_DETECT_FRAME);
        previous = line.client_number;
    }
    EXPECT_EQ(clients().size(), 1u);
}

}  // namespace
