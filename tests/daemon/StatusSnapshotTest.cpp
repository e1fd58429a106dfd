// The status snapshot reads the daemon's tables and keeps its files current: a changed state
// at once, changed counters at most once a second, nothing when nothing has changed.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "core/DaemonCounters.h"
#include "core/LineCounters.h"
#include "core/TracedRoot.h"
#include "daemon/AtomicFile.h"
#include "daemon/KvMain.h"
#include "daemon/StatusSnapshot.h"
#include "tools/JsonReader.h"

namespace {

constexpr timeval START{1797210000, 0};

timeval at(long seconds, long microseconds = 0) {
    return {START.tv_sec + seconds, microseconds};
}

// A daemon with its port table built (ttyS0 and ttyS1, neither of which opens) and nothing
// started.
class StatusSnapshotTest : public ::testing::Test {
  protected:
    StatusSnapshotTest() {
        LineCounters::resetAllForTest();
        DaemonCounters::resetForTest();
        daemon->initializePortTable();
    }

    KvMain::SerialPortRecord& record(const std::string& name) {
        for (const KvMain::SerialPortRecord& line : daemon->getPortList()) {
            if (line.name == name) return const_cast<KvMain::SerialPortRecord&>(line);
        }
        throw std::runtime_error("no line " + name);
    }

    const StatusReport::Line& line(const StatusReport& report, const std::string& name) {
        for (const StatusReport::Line& entry : report.lines) {
            if (entry.name == name) return entry;
        }
        throw std::runtime_error("no line " + name);
    }

    bool written() const { return std::filesystem::exists(status_file); }

    TracedRoot traced;
    std::unique_ptr<KvMain> daemon = std::make_unique<KvMain>();
    StatusSnapshot snapshot{*daemon, START};
    std::string status_file = traced.temp().file(StatusSnapshot::STATUS_FILE_PATH);
    std::string metrics_file = traced.temp().file(StatusSnapshot::METRICS_FILE_PATH);
};

struct LineCase {
    const char* name;
    KvMain::SerialPortStatus status;
    ClientId client;  // an id the registry does not know stands for a deleted client
    bool absent;
    const char* state;
    const char* kind;
};

class LineStates : public StatusSnapshotTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LineStates, PortRecordShowsAs) {
    KvMain::SerialPortRecord& ttyS0 = record("/dev/ttyS0");
    ttyS0.status = GetParam().status;
    ttyS0.client_number = GetParam().client;
    ttyS0.absent = GetParam().absent;
    const StatusReport report = snapshot.gather(at(1));
    EXPECT_EQ(line(report, "/dev/ttyS0").state, GetParam().state);
    EXPECT_EQ(line(report, "/dev/ttyS0").kind, GetParam().kind);
    EXPECT_EQ(line(report, "/dev/ttyS0").vport, ttyS0.vport);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineStates,
    ::testing::Values(
        LineCase{"not_tried_yet", KvMain::START_UP, 0, false, "waiting", ""},
        LineCase{"reserved_for_tarvik", KvMain::TARVIK, 0, false, "reserved", ""},
        LineCase{"excluded_by_the_file", KvMain::IGNORE_PORT, 0, false, "excluded", ""},
        LineCase{"could_not_be_opened", KvMain::IGNORE_PORT, 0, true, "absent", ""},
        LineCase{"csp_to_be_tried_again", KvMain::CSP_PORT, 0, false, "waiting", "csp"},
        // A probe that found nothing is no lost device: the other kind is tried next.
        LineCase{"csp_probe_gave_up", KvMain::CSP_PORT, 4711, false, "waiting", "bpa"},
        LineCase{"bpa_probe_gave_up", KvMain::BPA_PORT, 4711, false, "waiting", "csp"}),
    [](const auto& info) { return std::string(info.param.name); });

// Between the hang-up of a line and the table's next look, the line shows absent already, not
// as a probe of the other kind to come.
TEST_F(StatusSnapshotTest, LineWhoseClientEndedOnItsOwnFailureShowsAbsent) {
    KvMain::SerialPortRecord& ttyS0 = record("/dev/ttyS0");
    ttyS0.status = KvMain::CSP_PORT;
    ttyS0.client_number = 4711;
    LineCounters::of(ttyS0.vport).line_lost = true;
    const StatusReport report = snapshot.gather(at(1));
    LineCounters::of(ttyS0.vport).line_lost = false;
    EXPECT_EQ(line(report, "/dev/ttyS0").state, "absent");
    EXPECT_EQ(line(report, "/dev/ttyS0").kind, "");
}

TEST_F(StatusSnapshotTest, SinceStaysWhileTheStateStaysAndMovesWhenItChanges) {
    KvMain::SerialPortRecord& ttyS0 = record("/dev/ttyS0");
    ttyS0.status = KvMain::TARVIK;
    EXPECT_EQ(line(snapshot.gather(at(1)), "/dev/ttyS0").since, at(1).tv_sec);
    EXPECT_EQ(line(snapshot.gather(at(5)), "/dev/ttyS0").since, at(1).tv_sec);
    ttyS0.status = KvMain::IGNORE_PORT;
    EXPECT_EQ(line(snapshot.gather(at(7)), "/dev/ttyS0").since, at(7).tv_sec);
    // An absent line is absent since the moment the table noted, not since it was seen so.
    ttyS0.absent = true;
    ttyS0.absent_since = at(6).tv_sec;
    EXPECT_EQ(line(snapshot.gather(at(9)), "/dev/ttyS0").since, at(6).tv_sec);
}

TEST_F(StatusSnapshotTest, LineCountersAndDaemonFactsAreReported) {
    LineCounters::of(record("/dev/ttyS1").vport).countFrameIn(10);
    DaemonCounters::countRequest(DaemonCounters::LCED_REQUEST);
    const StatusReport report = snapshot.gather(at(1));
    EXPECT_EQ(line(report, "/dev/ttyS1").counters.frames_in, 1u);
    EXPECT_EQ(line(report, "/dev/ttyS1").counters.bytes_in, 10u);
    EXPECT_EQ(report.counters.requests[DaemonCounters::LCED_REQUEST], 1u);
    EXPECT_EQ(report.daemon.pid, getpid());
    EXPECT_EQ(report.daemon.started, START.tv_sec);
    EXPECT_TRUE(report.peers.empty());
    EXPECT_EQ(report.connections.console, 0u);
}

TEST_F(StatusSnapshotTest, WrittenAtOnceThenAtMostOnceASecondAndOnlyOnAChange) {
    snapshot.update(at(0));
    ASSERT_TRUE(written());
    EXPECT_TRUE(std::filesystem::exists(metrics_file));
    auto first = JsonReader::parse(traced.temp().read(StatusSnapshot::STATUS_FILE_PATH));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ((*first)["lines"].items.size(), 2u);

    // A change within the second waits for the second to pass.
    std::filesystem::remove(status_file);
    DaemonCounters::countRequest(DaemonCounters::CONSOLE_QUERY);
    snapshot.update(at(0, 900000));
    EXPECT_FALSE(written());
    snapshot.update(at(1));
    ASSERT_TRUE(written());
    auto second = JsonReader::parse(traced.temp().read(StatusSnapshot::STATUS_FILE_PATH));
    EXPECT_EQ((*second)["counters"]["requests"]["console_query"].number, 1);

    // Nothing changed: nothing is written.
    std::filesystem::remove(status_file);
    snapshot.update(at(3));
    EXPECT_FALSE(written());
    EXPECT_FALSE(std::filesystem::exists(status_file + ".tmp"));
}

TEST_F(StatusSnapshotTest, AChangedLineStateIsWrittenWithinATenthOfASecond) {
    snapshot.update(at(0));
    ASSERT_TRUE(written());
    std::filesystem::remove(status_file);
    record("/dev/ttyS0").status = KvMain::TARVIK;
    snapshot.update(at(0, 50000));
    EXPECT_FALSE(written());
    snapshot.update(at(0, 100000));
    ASSERT_TRUE(written());
    auto shown = JsonReader::parse(traced.temp().read(StatusSnapshot::STATUS_FILE_PATH));
    EXPECT_EQ((*shown)["lines"].items[0]["state"].text, "reserved");
}

// A console connection, as the registry holds it.
class ConsoleConnection : public Client {
  public:
    ConsoleConnection() : Client(KV_CLIENT) { fd = -1; }
    void sendMessage(MessagePtr) override {}
    void processMessages() override {}
};

// A connection held back at a full queue is a change of state, not of a counter: the snapshot
// shows it within the tenth of a second, and again when it is read on.
TEST_F(StatusSnapshotTest, AConnectionHeldBackShowsSlowedWithinATenthOfASecond) {
    const ClientId console =
        daemon->getClientManager().addClient(std::make_unique<ConsoleConnection>());
    SenderFlow& flow = daemon->getClientManager().getClientPtr(console)->senderFlow();
    const auto shownSlowed = [this] {
        auto shown = JsonReader::parse(traced.temp().read(StatusSnapshot::STATUS_FILE_PATH));
        EXPECT_TRUE(shown.has_value());
        const auto& list = (*shown)["connections"]["list"].items;
        EXPECT_EQ(list.size(), 1u);
        return !list.empty() && list[0]["slowed"].boolean;
    };
    snapshot.update(at(0));
    ASSERT_TRUE(written());
    EXPECT_FALSE(shownSlowed());

    std::filesystem::remove(status_file);
    flow.held = true;
    flow.held_since = at(0, 50000);
    ++flow.times_slowed;
    snapshot.update(at(0, 100000));
    ASSERT_TRUE(written());
    EXPECT_TRUE(shownSlowed());

    std::filesystem::remove(status_file);
    flow.held = false;
    snapshot.update(at(0, 200000));
    ASSERT_TRUE(written());
    EXPECT_FALSE(shownSlowed());
    daemon->getClientManager().deleteAllClients();
}

TEST_F(StatusSnapshotTest, WriteNowTakesTheLastCountersWithoutWaiting) {
    snapshot.update(at(0));
    DaemonCounters::countRequest(DaemonCounters::CONSOLE_QUERY);
    snapshot.writeNow(at(0, 200000));
    auto shown = JsonReader::parse(traced.temp().read(StatusSnapshot::STATUS_FILE_PATH));
    EXPECT_EQ((*shown)["counters"]["requests"]["console_query"].number, 1);
    EXPECT_NE(traced.temp().read(StatusSnapshot::METRICS_FILE_PATH).find("console_query"),
              std::string::npos);
}

TEST(AtomicFile, ReplacesTheFileWholeAndLeavesNoTemporaryFile) {
    TempRoot root;
    const std::string path = root.file("/status");
    ASSERT_TRUE(AtomicFile::write(path, "first"));
    ASSERT_TRUE(AtomicFile::write(path, "second"));
    EXPECT_EQ(root.read("/status"), "second");
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    EXPECT_FALSE(AtomicFile::write(root.file("/no/such/folder/status"), "text"));
}

TEST(AtomicFile, LinksAtTheFileAndItsTemporaryNameAreReplacedAndTraced) {
    TracedRoot traced;
    const TempRoot& root = traced.temp();
    root.write("/precious/file", "precious file");
    root.write("/precious/temporary", "precious temporary");
    const std::string path = root.file("/var/qorv/log/korvan.status.json");
    std::filesystem::create_symlink(root.file("/precious/file"), path);
    std::filesystem::create_symlink(root.file("/precious/temporary"), path + ".tmp");

    ASSERT_TRUE(AtomicFile::write(path, "snapshot"));

    EXPECT_EQ(root.read("/precious/file"), "precious file");
    EXPECT_EQ(root.read("/precious/temporary"), "precious temporary");
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_EQ(root.read("/var/qorv/log/korvan.status.json"), "snapshot");
    EXPECT_TRUE(traced.traced("QKRVKVMF: " + path +
                              ".tmp was a symbolic link, replaced by a file of the daemon's own"));
    EXPECT_TRUE(traced.traced("QKRVKVMF: " + path +
                              " was a symbolic link, replaced by a file of the daemon's own"));
}

}  // namespace
