// The capture of serial lines, turned on and off by its file while the daemon runs: what the
// file holds is exactly what crossed the line, in order, on the line's interface.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "support/DeviceFixture.h"
#include "support/Eventually.h"
#include "support/LineRelay.h"
#include "support/PcapngReader.h"
#include "support/StatusFiles.h"
#include "support/Wire.h"

namespace {

constexpr uint8_t KV_CSP_PASS_THROUGH = 0x40, CSP_REQUEST = 0x57, CSP_RESPONSE = 0x58;
constexpr const char* CAPTURE_FILE = "/opt/qorv/data/korvan.capture";
constexpr const char* PCAPNG = "/var/qorv/log/korvan.pcapng";
constexpr const char* LINE0 = "/dev/dg/epca/ttyD0";

std::vector<uint8_t> packet(size_t size, uint8_t fill) {
    std::vector<uint8_t> bytes(size, fill);
    const uint8_t head[] = {0x80, 0x00, 0x00, 0x00, 0x00, 0x03, 0x01, 0x07};
    for (size_t i = 0; i < sizeof(head) && i < size; ++i) bytes[i] = head[i];
    return bytes;
}

class LineCaptureTest : public DeviceFixture {
  protected:
    // A service processor behind a relay on the first adapter line, answering every request
    // with bytes that need escapes on the line.
    void startDevice() {
        relay = std::make_unique<LineRelay>(root.file(LINE0));
        sims.push_back(std::make_unique<SimProcess>(
            "csp", root.file("/sim0.log"),
            std::vector<std::string>{"--tty", relay->deviceTerminal(), "--mtms", "9999-AB1*SN123",
                                     "--answer", "80 00 00 00 00 03 01 07 C0 DB"}));
    }

    // A few requests whose packets hold END and ESC, and their answers.
    void session(ConsoleClient& app) {
        for (uint8_t fill : {uint8_t{0xC0}, uint8_t{0xDB}, uint8_t{0x41}}) {
            auto answer = app.exchange(
                request(KV_CSP_PASS_THROUGH, CSP_REQUEST, GLOBAL_PART | 1, packet(40, fill)), 5000);
            ASSERT_TRUE(answer.has_value());
            EXPECT_EQ(answer->minor, CSP_RESPONSE);
        }
    }

    // Stops the daemon and waits until the relay has passed on every byte it wrote.
    void stopDaemon() {
        daemon->signal(SIGTERM);
        ASSERT_NE(daemon->waitExit(10000), -1);
        ASSERT_TRUE(eventually([this] { return relay->unreadFromDaemon() == 0; }, 5000));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    std::unique_ptr<LineRelay> relay;
};

// Present at start-up, the capture holds the line from its first byte: the records of each
// direction, joined, are what the device received and sent, noise among it as records of
// their own.
TEST_F(LineCaptureTest, FromStartUpRecordsExactlyWhatCrossedTheLine) {
    root.write(CAPTURE_FILE, "# the first adapter line\n1   size 8\n");
    startDevice();
    ASSERT_TRUE(startDaemon().waitReady());
    auto app = application();
    ASSERT_EQ(waitForCsps(*app, 1), words({GLOBAL_PART | 1}));
    session(*app);
    relay->inject(hexBytes("11 22 33"));
    session(*app);
    // The device gone, the daemon reads what it sent; then only the daemon's polls cross.
    sims.front()->kill();
    ASSERT_TRUE(eventually([this] { return relay->quiet(); }, 5000));
    stopDaemon();

    const PcapngReader capture = PcapngReader::readFile(root.file(PCAPNG));
    ASSERT_TRUE(capture.problems.empty()) << capture.problems.front();
    ASSERT_EQ(capture.sections, 1u);
    ASSERT_GE(capture.interfaces[0].size(), 1u);
    EXPECT_EQ(capture.interfaces[0][0].name, LINE0);
    EXPECT_EQ(capture.interfaces[0][0].description, "line 1 csp");
    EXPECT_EQ(capture.interfaces[0][0].link_type, 147);
    // The line's close flushes what the relay had not read of the daemon's last write (a poll
    // of the device that is gone): the device received the captured bytes up to that frame.
    const std::string outbound = toHex(capture.joined(LINE0, "", 2));
    const std::string to_device = toHex(relay->toDevice());
    ASSERT_EQ(outbound.substr(0, to_device.size()), to_device);
    EXPECT_LE(outbound.size() - to_device.size(), 3 * 16u) << outbound.substr(to_device.size());
    const Bytes from_device = relay->fromDevice();
    const Bytes inbound = capture.joined(LINE0, "", 1);
    // What the daemon never read is on its terminal still, and no more.
    const int unread = relay->unreadByDaemon();
    ASSERT_GE(unread, 0);
    ASSERT_EQ(inbound.size() + static_cast<size_t>(unread), from_device.size());
    EXPECT_EQ(
        toHex(inbound),
        toHex(Bytes(from_device.begin(), from_device.begin() + static_cast<long>(inbound.size()))));
    // The first record is the daemon's first frame, whole; the noise is a record of its own.
    ASSERT_FALSE(capture.packets.empty());
    EXPECT_EQ(capture.packets[0].flags, 2u);
    EXPECT_EQ(capture.packets[0].bytes.front(), 0xC0);
    EXPECT_EQ(capture.packets[0].bytes.back(), 0xC0);
    bool noise_found = false;
    for (const PcapngReader::Packet& record : capture.packets) {
        if (record.comment == "unframed" && toHex(record.bytes).find("22") != std::string::npos) {
            noise_found = true;
        }
        if (record.comment.empty()) {
            EXPECT_EQ(record.bytes.front(), 0xC0) << toHex(record.bytes);
            EXPECT_EQ(record.bytes.back(), 0xC0) << toHex(record.bytes);
        }
    }
    EXPECT_TRUE(noise_found);
}

// Written while the daemon runs, the file starts a capture within a housekeeping pass and the
// status shows it; removed, the capture ends complete and the file grows no more.
TEST_F(LineCaptureTest, TurnedOnAndOffByItsFileWhileTheDaemonRuns) {
    startDevice();
    ASSERT_TRUE(startDaemon().waitReady());
    auto app = application();
    ASSERT_EQ(waitForCsps(*app, 1), words({GLOBAL_PART | 1}));
    root.write(CAPTURE_FILE, std::string(LINE0) + "\n");
    ASSERT_TRUE(eventually([this] { return std::filesystem::exists(root.file(PCAPNG)); },
                           FILE_CHANGE_SEEN_MS));
    ASSERT_TRUE(StatusFiles::reaches(
        root, [](const StatusFiles::Json& s) { return s["capture"]["on"].boolean; }, 5000));
    session(*app);
    EXPECT_NE(root.read(StatusFiles::METRICS_FILE).find("\nkorvan_capture_on 1\n"),
              std::string::npos);
    // korvanctl status tells the operator as the snapshot does.
    const auto [status, tables] = StatusFiles::runProgram(
        std::string("KORVAN_ROOT=") + root.path() + " " + KORVANCTL_BINARY + " status --wide");
    EXPECT_EQ(status, 0);
    EXPECT_NE(tables.find("capture on, lines /dev/dg/epca/ttyD0, in " + root.file(PCAPNG)),
              std::string::npos)
        << tables;

    std::filesystem::remove(root.file(CAPTURE_FILE));
    ASSERT_TRUE(StatusFiles::reaches(
        root,
        [](const StatusFiles::Json& s) {
            return s["capture"].has("on") && !s["capture"]["on"].boolean &&
                   s["capture"]["records"].number > 0;
        },
        FILE_CHANGE_SEEN_MS));
    const auto ended_size = std::filesystem::file_size(root.file(PCAPNG));
    const auto [off_status, off_tables] = StatusFiles::runProgram(
        std::string("KORVAN_ROOT=") + root.path() + " " + KORVANCTL_BINARY + " status --wide");
    EXPECT_NE(off_tables.find("capture off; "), std::string::npos) << off_tables;
    const PcapngReader capture = PcapngReader::readFile(root.file(PCAPNG));
    ASSERT_TRUE(capture.problems.empty()) << capture.problems.front();
    // The session's requests are in it, each inside one outbound record.
    size_t requests = 0;
    for (const PcapngReader::Packet& record : capture.packets) {
        if (record.flags == 2 && record.bytes.size() > 40) ++requests;
    }
    EXPECT_GE(requests, 3u);
    // The outbound records are one run of what the device received.
    const std::string outbound = toHex(capture.joined(LINE0, "line 1 csp", 2));
    ASSERT_FALSE(outbound.empty());
    EXPECT_NE(toHex(relay->toDevice()).find(outbound), std::string::npos);
    // Traffic goes on (the device is polled), the file does not grow.
    session(*app);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(std::filesystem::file_size(root.file(PCAPNG)), ended_size);
}

// A link planted at the capture's name is removed, never written through.
TEST_F(LineCaptureTest, LinkPlantedAtTheCaptureFileIsNotFollowed) {
    root.write("/outside", "kept");
    std::filesystem::create_symlink(root.file("/outside"), root.file(PCAPNG));
    root.write(CAPTURE_FILE, "all\n");
    startDevice();
    ASSERT_TRUE(startDaemon().waitReady());
    auto app = application();
    ASSERT_EQ(waitForCsps(*app, 1), words({GLOBAL_PART | 1}));
    session(*app);
    EXPECT_EQ(root.read("/outside"), "kept");
    EXPECT_FALSE(std::filesystem::is_symlink(root.file(PCAPNG)));
    EXPECT_FALSE(std::filesystem::is_symlink(root.file("/var/qorv/log/korvan.pcapng.old")));
    struct stat made {};
    ASSERT_EQ(lstat(root.file(PCAPNG).c_str(), &made), 0);
    EXPECT_TRUE(S_ISREG(made.st_mode));
}

}  // namespace
