// The port table hands its lines to service-processor clients and tries a line again when
// its client has gone.

#include <filesystem>
#include <iterator>

#include "core/LineDevice.h"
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
        LineDevice::resetAllForTest();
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
    // The loop's passes until the registry has found the hang-up of the client's line.
    void hangUp(ClientId client) {
        for (int pass = 0; pass < 5 && clients().isClientAlive(client); ++pass) {
            daemon->getIoWatch().doSelect();
            clients().checkFds();
        }
    }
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

// A line without its node is absent: the housekeeping leaves it, the retry looks for the node
// without a trace line of its own, and the line is detected from the start once it is there.
TEST_F(SerialPortTableTest, AbsentLineIsTriedAgainAndToldOnceEachWay) {
    KvMain::SerialPortRecord& line = record("/dev/ttyS1");
    const unsigned int vport = line.vport;
    daemon->createNewCspClient(line);
    EXPECT_EQ(line.status, KvMain::IGNORE_PORT);
    EXPECT_TRUE(line.absent);
    EXPECT_EQ(line.client_number, 0u);
    daemon->checkSerialPorts();
    EXPECT_EQ(clients().size(), 0u);
    const size_t lines_traced = root.trace().size();
    for (int period = 0; period < 3; ++period) daemon->retryAbsentLines();
    EXPECT_EQ(root.trace().size(), lines_traced);

    Pty returned;
    DeviceEnd returned_device{returned.master()};
    root.linkDevice("/dev/ttyS1", returned.slaveName());
    FrozenClock::advance(9000);
    daemon->retryAbsentLines();
    EXPECT_EQ(line.status, KvMain::CSP_PORT);
    EXPECT_FALSE(line.absent);
    EXPECT_EQ(line.vport, vport);
    EXPECT_TRUE(clients().isClientAlive(line.client_number));
    EXPECT_EQ(toHex(returned_device.rawFrames(1).front()), ECHO_DETECT_FRAME);
    EXPECT_EQ(root.tracedCount(
                  "QKRVKVMD: KvMain serial port /dev/ttyS1 is absent, trying it again every 60 "
                  "seconds."),
              1u);
    EXPECT_EQ(root.tracedCount("QKRVKVMD: KvMain serial port /dev/ttyS1 is back after 90 seconds."),
              1u);
}

// Why an absent line cannot be used is kept and traced when it changes, never at every retry.
TEST_F(SerialPortTableTest, AnAbsentLinesReasonIsToldWhenItChanges) {
    KvMain::SerialPortRecord& line = record("/dev/ttyS1");
    const std::string told = "QKRVKVMF: KvMain serial port /dev/ttyS1 cannot be used: ";
    daemon->createNewCspClient(line);
    EXPECT_EQ(line.absent_reason, "No such file or directory");
    root.temp().write("/dev/ttyS1", "");
    for (int period = 0; period < 3; ++period) daemon->retryAbsentLines();
    EXPECT_EQ(line.absent_reason, "not a character device");
    std::filesystem::remove(root.temp().file("/dev/ttyS1"));
    root.linkDevice("/dev/ttyS1", "/dev/null");
    for (int period = 0; period < 3; ++period) daemon->retryAbsentLines();
    EXPECT_EQ(line.absent_reason, "not usable as a terminal: Inappropriate ioctl for device");
    EXPECT_EQ(root.tracedCount(told), 3u);
    EXPECT_EQ(root.tracedCount(told + "No such file or directory."), 1u);
    EXPECT_EQ(root.tracedCount(told + "not a character device."), 1u);
    EXPECT_EQ(root.tracedCount(told + "not usable as a terminal: Inappropriate ioctl for device."),
              1u);

    Pty returned;
    std::filesystem::remove(root.temp().file("/dev/ttyS1"));
    root.linkDevice("/dev/ttyS1", returned.slaveName());
    daemon->retryAbsentLines();
    EXPECT_FALSE(line.absent);
    EXPECT_TRUE(line.absent_reason.empty());
}

// An absent line that the exclusion file then lists is excluded, and no longer tried.
TEST_F(SerialPortTableTest, AbsentLineThatIsExcludedIsNoLongerTried) {
    KvMain::SerialPortRecord& line = record("/dev/ttyS1");
    daemon->createNewCspClient(line);
    ASSERT_TRUE(line.absent);
    root.temp().makeDirectory("/opt/qorv/data");
    root.temp().write("/opt/qorv/data/TolmTTYConfig", "/dev/ttyS1\n");
    daemon->parseTolmTtyConfig();
    EXPECT_FALSE(line.absent);
    Pty returned;
    root.linkDevice("/dev/ttyS1", returned.slaveName());
    daemon->retryAbsentLines();
    EXPECT_EQ(line.status, KvMain::IGNORE_PORT);
    EXPECT_EQ(clients().size(), 0u);
}

// A line that hangs up under its client is not tried as the other kind: it waits, absent, and
// its device is detected as a service processor again under the same vport.
TEST_F(SerialPortTableTest, LineThatHangsUpIsAbsentUntilItsNodeWorksAgain) {
    KvMain::SerialPortRecord& line = record("/dev/ttyS0");
    const unsigned int vport = line.vport;
    daemon->createNewCspClient(line);
    device.rawFrames(1);
    const ClientId lost = line.client_number;
    pty.closeMaster();
    hangUp(lost);
    ASSERT_FALSE(clients().isClientAlive(lost));
    // A pseudo-terminal's node goes with its master: the link dangles, and the retry costs no
    // attempt and tells nothing more.
    const char* const attempt = "-> KvMain::createNewCspClient()";
    const size_t attempts = root.tracedCount(attempt);
    daemon->retryAbsentLines();
    EXPECT_EQ(line.status, KvMain::IGNORE_PORT);
    EXPECT_TRUE(line.absent);
    EXPECT_EQ(clients().size(), 0u);
    daemon->retryAbsentLines();
    EXPECT_EQ(root.tracedCount(attempt), attempts);
    EXPECT_EQ(root.tracedCount("/dev/ttyS0 is absent"), 1u);

    // Back under a new pseudo-terminal: detected at the next retry as a service processor.
    Pty returned;
    DeviceEnd returned_device{returned.master()};
    std::filesystem::remove(root.temp().file("/dev/ttyS0"));
    root.linkDevice("/dev/ttyS0", returned.slaveName());
    FrozenClock::advance(1000);
    daemon->retryAbsentLines();
    EXPECT_EQ(line.status, KvMain::CSP_PORT);
    EXPECT_EQ(line.vport, vport);
    EXPECT_EQ(toHex(returned_device.rawFrames(1).front()), ECHO_DETECT_FRAME);

    // Lost again before it had worked a retry period: not tried at once, though its node is
    // back, so a line that fails at once costs one attempt a period.
    FrozenClock::advance(1000);
    Pty second;
    returned.closeMaster();
    hangUp(line.client_number);
    std::filesystem::remove(root.temp().file("/dev/ttyS0"));
    root.linkDevice("/dev/ttyS0", second.slaveName());
    const size_t before_check = root.tracedCount(attempt);
    daemon->checkSerialPorts();
    EXPECT_TRUE(line.absent);
    EXPECT_EQ(root.tracedCount(attempt), before_check);
    daemon->retryAbsentLines();
    EXPECT_EQ(line.status, KvMain::CSP_PORT);
    EXPECT_EQ(root.tracedCount(attempt), before_check + 1);

    // After a retry period of work, a reset whose node is back already is detected at once.
    FrozenClock::advance(6000);
    const ClientId reset = line.client_number;
    Pty after_reset;
    DeviceEnd after_reset_device{after_reset.master()};
    second.closeMaster();
    hangUp(reset);
    std::filesystem::remove(root.temp().file("/dev/ttyS0"));
    root.linkDevice("/dev/ttyS0", after_reset.slaveName());
    daemon->checkSerialPorts();
    EXPECT_EQ(line.status, KvMain::CSP_PORT);
    EXPECT_NE(line.client_number, reset);
    EXPECT_EQ(toHex(after_reset_device.rawFrames(1).front()), ECHO_DETECT_FRAME);
    EXPECT_EQ(root.tracedCount("/dev/ttyS0 is absent"), 3u);
    EXPECT_EQ(root.tracedCount("/dev/ttyS0 is back after 0 seconds."), 2u);
}

// A line whose node goes while in use is absent since that moment, though the housekeeping
// notices it seconds later.
TEST_F(SerialPortTableTest, LineThatHangsUpIsAbsentSinceItHungUp) {
    KvMain::SerialPortRecord& line = record("/dev/ttyS0");
    daemon->createNewCspClient(line);
    device.rawFrames(1);
    const int64_t hung_up = Clock::now().tv_sec;
    pty.closeMaster();
    hangUp(line.client_number);
    FrozenClock::advance(550);
    daemon->checkSerialPorts();
    ASSERT_TRUE(line.absent);
    EXPECT_EQ(line.absent_since, hung_up);
}

// A lost device stays shown only while its line is probed for it: a line reserved, excluded
// or absent has lost nothing.
TEST_F(SerialPortTableTest, LostDeviceIsForgottenWhenItsLineLeavesDetection) {
    root.temp().makeDirectory("/opt/qorv/data");
    const auto loseOn = [](const KvMain::SerialPortRecord& line) {
        LineDevice::of(line.vport).deviceUp(CSP_CLIENT, "CEC-ONE", CEC_MTMS);
        LineDevice::of(line.vport).deviceLost(Clock::now().tv_sec);
    };
    KvMain::SerialPortRecord& ttyS0 = record("/dev/ttyS0");
    KvMain::SerialPortRecord& ttyS1 = record("/dev/ttyS1");

    loseOn(ttyS0);
    root.temp().write("/opt/qorv/data/TarvikTTYConfig", "/dev/ttyS0\n");
    daemon->parseTarvikConfig();
    EXPECT_EQ(ttyS0.status, KvMain::TARVIK);
    EXPECT_FALSE(LineDevice::of(ttyS0.vport).lost);

    loseOn(ttyS1);
    root.temp().write("/opt/qorv/data/TolmTTYConfig", "/dev/ttyS1\n");
    ttyS1.status = KvMain::CSP_PORT;
    daemon->parseTolmTtyConfig();
    EXPECT_EQ(ttyS1.status, KvMain::IGNORE_PORT);
    EXPECT_FALSE(LineDevice::of(ttyS1.vport).lost);

    // ttyS1 has no node: probed again, it is absent.
    loseOn(ttyS1);
    daemon->createNewCspClient(ttyS1);
    EXPECT_TRUE(ttyS1.absent);
    EXPECT_FALSE(LineDevice::of(ttyS1.vport).lost);
}

// Lines that appear while the daemon runs are appended with the next index, whether in the
// adapter folder or named by the lines file; the exclusion and Tarvik files still hold for
// them, and a second name of a device in the table is no second line.
TEST_F(SerialPortTableTest, LinesThatAppearLaterAreAppendedWithTheNextIndex) {
    root.temp().makeDirectory("/dev/dg/epca");
    root.temp().makeDirectory("/dev/serial/by-id");
    root.temp().makeDirectory("/opt/qorv/data");
    root.temp().write("/opt/qorv/data/korvan.lines", "/dev/serial/by-id/usb-*  # adapters\n");
    root.temp().write("/opt/qorv/data/TolmTTYConfig", "/dev/serial/by-id/usb-B\n");
    root.temp().write("/opt/qorv/data/TarvikTTYConfig", "/dev/serial/by-id/usb-C\n");
    daemon->parseTolmTtyConfig();
    daemon->parseTarvikConfig();
    daemon->checkConfigFiles();
    Pty adapter_line;
    Pty usb_a;
    Pty usb_b;
    Pty usb_c;
    root.linkDevice("/dev/dg/epca/ttyD0", adapter_line.slaveName());
    root.linkDevice("/dev/serial/by-id/usb-B", usb_b.slaveName());
    root.linkDevice("/dev/serial/by-id/usb-A", usb_a.slaveName());
    root.linkDevice("/dev/serial/by-id/usb-C", usb_c.slaveName());
    root.linkDevice("/dev/serial/by-id/usb-D", adapter_line.slaveName());
    daemon->takeNewLines();
    daemon->takeNewLines();

    struct Expected {
        const char* name;
        unsigned int index;
        KvMain::SerialPortStatus status;
    };
    const Expected expected[] = {{"/dev/ttyS0", 1, KvMain::START_UP},
                                 {"/dev/ttyS1", 2, KvMain::START_UP},
                                 {"/dev/dg/epca/ttyD0", 3, KvMain::CSP_PORT},
                                 {"/dev/serial/by-id/usb-A", 4, KvMain::CSP_PORT},
                                 {"/dev/serial/by-id/usb-B", 5, KvMain::IGNORE_PORT},
                                 {"/dev/serial/by-id/usb-C", 6, KvMain::TARVIK}};
    ASSERT_EQ(daemon->getPortList().size(), std::size(expected));
    auto at = daemon->getPortList().begin();
    for (const Expected& line : expected) {
        EXPECT_EQ(at->name, line.name);
        EXPECT_EQ(at->vport & 0x1FFu, line.index) << line.name;
        EXPECT_EQ(at->status, line.status) << line.name;
        EXPECT_FALSE(at->absent) << line.name;
        ++at;
    }
}

// The local part of a vport has nine bits, and its value 512 would run into the console's
// address: the table holds 511 lines, says once that it is full, and refuses the 512th.
TEST_F(SerialPortTableTest, TableHolds511LinesAndRefusesThe512th) {
    root.temp().makeDirectory("/opt/qorv/data");
    std::string lines;
    for (int n = 3; n <= 513; ++n) lines += "/dev/serial/by-id/line-" + std::to_string(n) + "\n";
    root.temp().write("/opt/qorv/data/korvan.lines", lines);
    daemon->checkConfigFiles();
    daemon->takeNewLines();
    daemon->takeNewLines();

    const std::list<KvMain::SerialPortRecord>& table = daemon->getPortList();
    ASSERT_EQ(table.size(), 511u);
    EXPECT_EQ(table.back().name, "/dev/serial/by-id/line-511");
    EXPECT_EQ(table.back().vport & 0x1FFu, 511u);
    EXPECT_EQ(table.back().vport & ~0x1FFu, table.front().vport & ~0x1FFu);
    EXPECT_EQ(root.tracedCount("QKRVKVMD: KvMain the list of serial ports is full (511 lines), "
                               "/dev/serial/by-id/line-512 and any further line are not added."),
              1u);
    EXPECT_EQ(root.tracedCount("the list of serial ports is full"), 1u);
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
