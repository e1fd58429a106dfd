// The status snapshot reads the daemon's tables and keeps its files current: a changed state
// at once, changed counters at most once a second, nothing when nothing has changed.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "core/DaemonCounters.h"
#include "core/LineCounters.h"
#include "core/LineDevice.h"
#include "core/TracedRoot.h"
#include "daemon/AtomicFile.h"
#include "daemon/KvMain.h"
#include "daemon/StatusSnapshot.h"
#include "support/FrozenClock.h"
#include "tools/JsonReader.h"

namespace {

constexpr timeval START{1797210000, 0};

// Moments are given relative to START, so at(0, 900000) is nine tenths of a second after it.
timeval at(long seconds, long microseconds = 0) {
    return {START.tv_sec + seconds, microseconds};
}

// A daemon with its port table built (ttyS0 and ttyS1, neither of which opens) and nothing
// started.
class StatusSnapshotTest : public ::testing::Test {
  protected:
    StatusSnapshotTest() {
        LineCounters::resetAllForTest();
        LineDevice::resetAllForTest();
        DaemonCounters::resetForTest();
        daemon->initializePortTable();
    }

    // The port list is handed out read-only. The cast lets a test put a record straight into a
    // state that would otherwise take real hardware.
    KvMain::SerialPortRecord& record(const std::string& name) {
        for (const KvMain::SerialPortRecord& line : daemon->getPortList()) {
            if (line.name == name) return const_cast<KvMain::SerialPortRecord&>(line);
        }
        // A misspelt name ends the test with a message, where a null result would crash it.
        throw std::runtime_error("no line " + name);
    }

    // The result points into the report, which must outlive it. A gather() call written inside an
    // EXPECT is fine, as the temporary lives to the end of that expression.
    const StatusReport::Line& line(const StatusReport& report, const std::string& name) {
        for (const StatusReport::Line& entry : report.lines) {
            if (entry.name == name) return entry;
        }
        throw std::runtime_error("no line " + name);
    }

    bool written() const { return std::filesystem::exists(status_file); }

    // The order of these members matters: the root must exist before the daemon, the snapshot
    // refers to the daemon, and the two paths are made from the root. Destruction runs the other
    // way.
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
    // Tells apart the two meanings of IGNORE_PORT: a port that is excluded and one that could not
    // be opened.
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
    // A reason left from an earlier absence shows only while the line is absent.
    ttyS0.absent_reason = "Permission denied";
    const StatusReport report = snapshot.gather(at(1));
    EXPECT_EQ(line(report, "/dev/ttyS0").state, GetParam().state);
    EXPECT_EQ(line(report, "/dev/ttyS0").reason, GetParam().absent ? "Permission denied" : "");
    EXPECT_EQ(line(report, "/dev/ttyS0").kind, GetParam().kind);
    EXPECT_EQ(line(report, "/dev/ttyS0").vport, ttyS0.vport);
}

// For a probing port the client number decides. With 0 no probe has run, and the port's own kind
// is shown as the next to try. With 4711, which no client has, the probe has ended and the kind
// shown is the other one: CSP_PORT gives "bpa".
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
    // The record is the same as in the case csp_probe_gave_up. This flag alone turns "waiting" for
    // a bpa into "absent" with no kind.
    LineCounters::of(ttyS0.vport).line_lost = true;
    const StatusReport report = snapshot.gather(at(1));
    // Put back before the checks, because the flag lives outside the fixture.
    LineCounters::of(ttyS0.vport).line_lost = false;
    EXPECT_EQ(line(report, "/dev/ttyS0").state, "absent");
    EXPECT_EQ(line(report, "/dev/ttyS0").kind, "");
}

struct LostCase {
    const char* name;
    KvMain::SerialPortStatus status;
    ClientId client;
};

class LostDevice : public StatusSnapshotTest, public ::testing::WithParamInterface<LostCase> {};

// A device that stopped answering stays on its line, as it was and since the moment it was
// lost, whatever probe of the line comes next.
TEST_P(LostDevice, ShowsThroughTheProbesOfItsLine) {
    KvMain::SerialPortRecord& ttyS0 = record("/dev/ttyS0");
    LineDevice& device = LineDevice::of(ttyS0.vport);
    device.deviceUp(CSP_CLIENT, "CEC-ONE", "9999-AB1*SN123");
    device.deviceLost(at(2).tv_sec);
    ttyS0.status = GetParam().status;
    ttyS0.client_number = GetParam().client;
    for (long seconds : {3, 9, 40}) {
        const StatusReport::Line shown = line(snapshot.gather(at(seconds)), "/dev/ttyS0");
        EXPECT_EQ(shown.state, "lost");
        EXPECT_EQ(shown.kind, "csp");
        EXPECT_EQ(shown.vport, ttyS0.vport);
        EXPECT_EQ(shown.device_name, "CEC-ONE");
        EXPECT_EQ(shown.device_mtms, "9999-AB1*SN123");
        EXPECT_EQ(shown.since, at(2).tv_sec);
    }
    EXPECT_EQ(line(snapshot.gather(at(41)), "/dev/ttyS1").state, "waiting");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LostDevice,
    ::testing::Values(LostCase{"its_client_just_ended", KvMain::CSP_PORT, 4711},
                      LostCase{"probe_as_bpa_to_come", KvMain::BPA_PORT, 0},
                      LostCase{"probe_as_bpa_gave_up", KvMain::BPA_PORT, 4712}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StatusSnapshotTest, LostDeviceGivesWayToAnAbsentLineAndToAReservation) {
    KvMain::SerialPortRecord& ttyS0 = record("/dev/ttyS0");
    LineDevice& device = LineDevice::of(ttyS0.vport);
    device.deviceUp(BPA_CLIENT, "", "");
    device.deviceLost(at(2).tv_sec);
    ttyS0.status = KvMain::CSP_PORT;
    ttyS0.client_number = 4711;
    EXPECT_EQ(line(snapshot.gather(at(3)), "/dev/ttyS0").state, "lost");
    EXPECT_EQ(line(snapshot.gather(at(3)), "/dev/ttyS0").kind, "bpa");
    ttyS0.status = KvMain::TARVIK;
    EXPECT_EQ(line(snapshot.gather(at(4)), "/dev/ttyS0").state, "reserved");
    ttyS0.status = KvMain::IGNORE_PORT;
    ttyS0.absent = true;
    EXPECT_EQ(line(snapshot.gather(at(5)), "/dev/ttyS0").state, "absent");
}

// A line whose node went away while in use is absent since its client ended on the failure,
// both before the housekeeping has noticed it and after, not since the pass that noticed it.
TEST_F(StatusSnapshotTest, LineThatFailedInUseIsAbsentSinceTheMomentOfLoss) {
    KvMain::SerialPortRecord& ttyS0 = record("/dev/ttyS0");
    ttyS0.status = KvMain::CSP_PORT;
    ttyS0.client_number = 4711;
    LineCounters::of(ttyS0.vport).line_lost = true;
    LineCounters::of(ttyS0.vport).line_lost_at = at(2).tv_sec;
    EXPECT_EQ(line(snapshot.gather(at(3)), "/dev/ttyS0").since, at(2).tv_sec);
    FrozenClock::set(at(6));
    daemon->checkSerialPorts();
    FrozenClock::release();
    ASSERT_TRUE(ttyS0.absent);
    EXPECT_EQ(ttyS0.absent_since, at(2).tv_sec);
    const StatusReport::Line shown = line(snapshot.gather(at(7)), "/dev/ttyS0");
    EXPECT_EQ(shown.state, "absent");
    EXPECT_EQ(shown.since, at(2).tv_sec);
}

TEST_F(StatusSnapshotTest, SinceStaysWhileTheStateStaysAndMovesWhenItChanges) {
    KvMain::SerialPortRecord& ttyS0 = record("/dev/ttyS0");
    ttyS0.status = KvMain::TARVIK;
    // The snapshot remembers the state from one gather to the next. First seen at second 1, the
    // state keeps that time at second 5, and the new state takes second 7.
    EXPECT_EQ(line(snapshot.gather(at(1)), "/dev/ttyS0").since, at(1).tv_sec);
    EXPECT_EQ(line(snapshot.gather(at(5)), "/dev/ttyS0").since, at(1).tv_sec);
    ttyS0.status = KvMain::IGNORE_PORT;
    EXPECT_EQ(line(snapshot.gather(at(7)), "/dev/ttyS0").since, at(7).tv_sec);
    // An absent line is absent since the moment the table noted, not since it was seen so.
    ttyS0.absent = true;
    ttyS0.absent_since = at(6).tv_sec;
    // Second 6 is reported although the absence is first seen at 9, and although it lies before
    // the 7 reported for the previous state.
    EXPECT_EQ(line(snapshot.gather(at(9)), "/dev/ttyS0").since, at(6).tv_sec);
}

TEST_F(StatusSnapshotTest, LineCountersAndDaemonFactsAreReported) {
    // One call counts one frame and its 10 bytes.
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
    // The first update has nothing to compare with and writes both files.
    snapshot.update(at(0));
    ASSERT_TRUE(written());
    EXPECT_TRUE(std::filesystem::exists(metrics_file));
    auto first = JsonReader::parse(traced.temp().read(StatusSnapshot::STATUS_FILE_PATH));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ((*first)["lines"].items.size(), 2u);

    // A change within the second waits for the second to pass.
    std::filesystem::remove(status_file);
    DaemonCounters::countRequest(DaemonCounters::CONSOLE_QUERY);
    // Nine tenths of a second after the last write the new count is held back. At exactly one
    // second it is written. The file was removed beforehand, so its presence proves a fresh write.
    snapshot.update(at(0, 900000));
    EXPECT_FALSE(written());
    snapshot.update(at(1));
    ASSERT_TRUE(written());
    auto second = JsonReader::parse(traced.temp().read(StatusSnapshot::STATUS_FILE_PATH));
    EXPECT_EQ((*second)["counters"]["requests"]["console_query"].number, 1);

    // Nothing changed: nothing is written.
    std::filesystem::remove(status_file);
    // The second has long passed, but the contents equal those last written. The missing file is
    // not noticed, since the comparison is not made with the disk.
    snapshot.update(at(3));
    EXPECT_FALSE(written());
    // The temporary name must not be left behind either.
    EXPECT_FALSE(std::filesystem::exists(status_file + ".tmp"));
}

TEST_F(StatusSnapshotTest, AChangedLineStateIsWrittenWithinATenthOfASecond) {
    snapshot.update(at(0));
    ASSERT_TRUE(written());
    std::filesystem::remove(status_file);
    record("/dev/ttyS0").status = KvMain::TARVIK;
    // A changed state has a shorter wait than a changed counter, but it has one: at 0.05 seconds
    // nothing is written, at 0.1 seconds it is.
    snapshot.update(at(0, 50000));
    EXPECT_FALSE(written());
    snapshot.update(at(0, 100000));
    ASSERT_TRUE(written());
    auto shown = JsonReader::parse(traced.temp().read(StatusSnapshot::STATUS_FILE_PATH));
    // Index 0 relies on ttyS0 coming first in the port table.
    EXPECT_EQ((*shown)["lines"].items[0]["state"].text, "reserved");
}

// The metrics sample of `name` without labels, as its text ("" when there is none).
std::string sampleOf(const std::string& metrics, const std::string& name) {
    const size_t at = metrics.find("\n" + name + " ");
    if (at == std::string::npos) return "";
    const size_t value = at + name.size() + 2;
    return metrics.substr(value, metrics.find('\n', value) - value);
}

TEST_F(StatusSnapshotTest, UnchangedFilesAreWrittenAgainEveryRewritePeriodWithTheirTime) {
    StatusSnapshot every_five{*daemon, START, 5};
    every_five.update(at(0));
    std::string metrics = traced.temp().read(StatusSnapshot::METRICS_FILE_PATH);
    EXPECT_EQ(sampleOf(metrics, "korvan_up"), "1");
    EXPECT_EQ(sampleOf(metrics, "korvan_metrics_written_seconds"), std::to_string(at(0).tv_sec));

    std::filesystem::remove(metrics_file);
    std::filesystem::remove(status_file);
    every_five.update(at(4, 900000));
    EXPECT_FALSE(std::filesystem::exists(metrics_file));
    every_five.update(at(5));
    ASSERT_TRUE(std::filesystem::exists(metrics_file));
    EXPECT_TRUE(written());
    metrics = traced.temp().read(StatusSnapshot::METRICS_FILE_PATH);
    EXPECT_EQ(sampleOf(metrics, "korvan_metrics_written_seconds"), std::to_string(at(5).tv_sec));

    // The period runs from the last write, whatever made it.
    record("/dev/ttyS0").status = KvMain::TARVIK;
    every_five.update(at(7));
    std::filesystem::remove(metrics_file);
    every_five.update(at(11, 900000));
    EXPECT_FALSE(std::filesystem::exists(metrics_file));
    every_five.update(at(12));
    EXPECT_TRUE(std::filesystem::exists(metrics_file));
}

TEST_F(StatusSnapshotTest, TheDefaultRewritePeriodIsFifteenSeconds) {
    snapshot.update(at(0));
    std::filesystem::remove(metrics_file);
    snapshot.update(at(14, 900000));
    EXPECT_FALSE(std::filesystem::exists(metrics_file));
    snapshot.update(at(15));
    EXPECT_TRUE(std::filesystem::exists(metrics_file));
}

// A wall clock set back an hour must not hold the files back for an hour.
TEST_F(StatusSnapshotTest, AClockSetBackDoesNotHoldTheFilesBack) {
    snapshot.update(at(3600));
    std::filesystem::remove(metrics_file);
    snapshot.update(at(1));
    ASSERT_TRUE(std::filesystem::exists(metrics_file));
    EXPECT_EQ(sampleOf(traced.temp().read(StatusSnapshot::METRICS_FILE_PATH),
                       "korvan_metrics_written_seconds"),
              std::to_string(at(1).tv_sec));
    // From there on the periods count from the new time.
    std::filesystem::remove(metrics_file);
    snapshot.update(at(2));
    EXPECT_FALSE(std::filesystem::exists(metrics_file));
    snapshot.update(at(16));
    EXPECT_TRUE(std::filesystem::exists(metrics_file));
}

TEST_F(StatusSnapshotTest, TheStoppedFilesTakeTheLastCountersAndSayTheDaemonIsNotUp) {
    record("/dev/ttyS0").status = KvMain::TARVIK;
    snapshot.update(at(0));
    DaemonCounters::countRequest(DaemonCounters::CONSOLE_QUERY);
    snapshot.writeStopped(at(0, 200000));
    auto shown = JsonReader::parse(traced.temp().read(StatusSnapshot::STATUS_FILE_PATH));
    EXPECT_EQ((*shown)["counters"]["requests"]["console_query"].number, 1);
    EXPECT_FALSE((*shown)["daemon"]["up"].boolean);
    EXPECT_EQ(line(snapshot.gather(at(1)), "/dev/ttyS0").state, "reserved");
    EXPECT_EQ((*shown)["lines"].items[0]["state"].text, "reserved");

    const std::string metrics = traced.temp().read(StatusSnapshot::METRICS_FILE_PATH);
    EXPECT_EQ(sampleOf(metrics, "korvan_up"), "0");
    EXPECT_EQ(sampleOf(metrics, "korvan_metrics_written_seconds"), std::to_string(at(0).tv_sec));
    EXPECT_NE(metrics.find("korvan_requests_total{kind=\"console_query\"} 1"), std::string::npos);
    EXPECT_NE(metrics.find("korvan_line_frames_received_total{line=\"/dev/ttyS0\"}"),
              std::string::npos);
    // The states of a daemon that no longer runs are not true any more.
    for (const char* gauge : {"korvan_line_state", "korvan_line_queued_bytes", "korvan_connections",
                              "korvan_registrations"}) {
        EXPECT_EQ(metrics.find(std::string("\n") + gauge + "{"), std::string::npos) << gauge;
    }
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

TEST(AtomicFile, ReplacesTheFileWholeAndLeavesNoTemporaryFile) {
    TempRoot root;
    const std::string path = root.file("/status");
    ASSERT_TRUE(AtomicFile::write(path, "first"));
    ASSERT_TRUE(AtomicFile::write(path, "second"));
    EXPECT_EQ(root.read("/status"), "second");
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    // A missing folder is reported as false and is not created.
    EXPECT_FALSE(AtomicFile::write(root.file("/no/such/folder/status"), "text"));
}

// Either link could lead a write to a file elsewhere: the one at the temporary name when the text
// is written, the one at the path if the file were opened in place. Both are set up at once, so
// one write has to deal with the two.
TEST(AtomicFile, LinksAtTheFileAndItsTemporaryNameAreReplacedAndTraced) {
    TracedRoot traced;
    const TempRoot& root = traced.temp();
    root.write("/precious/file", "precious file");
    root.write("/precious/temporary", "precious temporary");
    const std::string path = root.file("/var/qorv/log/korvan.status.json");
    std::filesystem::create_symlink(root.file("/precious/file"), path);
    std::filesystem::create_symlink(root.file("/precious/temporary"), path + ".tmp");

    ASSERT_TRUE(AtomicFile::write(path, "snapshot"));

    // The targets keep their text, which shows that the links were removed and not followed.
    EXPECT_EQ(root.read("/precious/file"), "precious file");
    EXPECT_EQ(root.read("/precious/temporary"), "precious temporary");
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_EQ(root.read("/var/qorv/log/korvan.status.json"), "snapshot");
    // Each replaced link is traced under its own path, the temporary name included.
    EXPECT_TRUE(traced.traced("QKRVKVMF: " + path +
                              ".tmp was a symbolic link, replaced by a file of the daemon's own"));
    EXPECT_TRUE(traced.traced("QKRVKVMF: " + path +
                              " was a symbolic link, replaced by a file of the daemon's own"));
}

}  // namespace
