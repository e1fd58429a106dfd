// A device that stops answering stays visible, lost, with the vport, name and MTMS it had and
// since the moment it was lost, through the probes of its line, until a device answers there
// again; the snapshot, the metrics and korvanctl agree, and the metrics' series is the one the
// alert rules are tested with.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/DeviceFixture.h"
#include "support/StatusFiles.h"

namespace {

using Json = StatusFiles::Json;

const std::string LINE = "/dev/dg/epca/ttyD0";
constexpr int64_t LINE_VPORT = 0x201;  // 127.0.0.1's global part, the adapter's first line
const char* const SERIES_FILE = KORVAN_SOURCE_DIR "/doc/prometheus/series/device-lost.prom";

int64_t wallSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The sample lines of one metric family for the line, as korvan.prom holds them.
std::vector<std::string> samplesOf(const std::string& metrics, const std::string& family) {
    std::vector<std::string> samples;
    std::istringstream lines(metrics);
    std::string sample;
    while (std::getline(lines, sample)) {
        if (sample.rfind(family + "{line=\"" + LINE + "\"", 0) == 0) samples.push_back(sample);
    }
    return samples;
}

// The checked-in series: its sample lines, comments passed over.
std::vector<std::string> checkedInSeries() {
    std::vector<std::string> samples;
    std::ifstream file(SERIES_FILE);
    std::string sample;
    while (std::getline(file, sample)) {
        if (!sample.empty() && sample[0] != '#') samples.push_back(sample);
    }
    return samples;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

class DeviceLost : public DeviceFixture {
  protected:
    // Reads the snapshot and the metrics every 50 ms until `done` holds of the line, checking
    // `each` of every look at the line before; the line's state samples are kept each time
    // they change. False when `done` never held within the time.
    bool watch(const std::function<bool(const Json&)>& done,
               const std::function<void(const Json&)>& each, int timeout_ms) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            keepSeries();
            const auto snapshot = JsonReader::parse(root.read(StatusFiles::STATUS_FILE));
            const Json* line = snapshot ? StatusFiles::lineNamed(*snapshot, LINE) : nullptr;
            if (line != nullptr) {
                if (done(*line)) return true;
                each(*line);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    void keepChecking(const std::function<void(const Json&)>& each, int ms) {
        watch([](const Json&) { return false; }, each, ms);
    }

    void keepSeries() {
        const std::vector<std::string> now =
            samplesOf(root.read(StatusFiles::METRICS_FILE), "korvan_line_state");
        if (now.size() != 1) return;  // written whole, so only before the first write
        if (series.empty() || series.back() != now.front()) series.push_back(now.front());
    }

    static std::function<bool(const Json&)> is(const std::string& state,
                                               const std::string& name = "") {
        return [=](const Json& line) {
            return line["state"].text == state && line["kind"].text == "csp" &&
                   (name.empty() || line["device"]["name"].text == name);
        };
    }

    // The line shows the device lost as it was, since `since`.
    static void expectLost(const Json& line, const std::string& name, const std::string& mtms,
                           int64_t since) {
        EXPECT_EQ(line["state"].text, "lost");
        EXPECT_EQ(line["kind"].text, "csp");
        EXPECT_EQ(line["vport"].number, LINE_VPORT);
        EXPECT_EQ(line["device"]["name"].text, name);
        EXPECT_EQ(line["device"]["mtms"].text, mtms);
        EXPECT_EQ(line["since"].number, since);
    }

    std::string korvanctl(const std::string& arguments) {
        return StatusFiles::runProgram(std::string("KORVAN_ROOT=") + root.path() + " " +
                                       KORVAN_TOOLS_DIR + "/korvanctl " + arguments)
            .second;
    }

    // Starts the daemon with a service processor on the line, up; the silent device is lost.
    SimProcess& loseTheDevice(int64_t& lost_since) {
        SimProcess& sim = addSim("csp", {"--name", "CEC-ONE", "--mtms", "9999-AB1*SN123"}, 0);
        EXPECT_TRUE(startDaemon().waitReady());
        EXPECT_TRUE(watch(
            is("up"), [](const Json&) {}, 15000));
        series.clear();  // from the device up on
        keepSeries();
        const int64_t silenced = wallSeconds();
        sim.command("silent on");
        // The device is lost when surveillance gives it up, 3 s after its last answer.
        Json lost;
        EXPECT_TRUE(watch(
            [&](const Json& line) {
                lost = line;
                return is("lost")(line);
            },
            [](const Json& line) { EXPECT_EQ(line["state"].text, "up"); }, 10000));
        lost_since = lost["since"].number;
        EXPECT_GE(lost_since, silenced);
        EXPECT_LE(lost_since, wallSeconds());
        expectLost(lost, "CEC-ONE", "9999-AB1*SN123", lost_since);
        return sim;
    }

    std::vector<std::string> series;
};

TEST_F(DeviceLost, SilentDeviceStaysLostThroughTheProbesAndIsUpWhenItAnswersAgain) {
    int64_t lost_since = 0;
    SimProcess& sim = loseTheDevice(lost_since);
    ASSERT_NE(lost_since, 0);
    const std::string table = korvanctl("status");
    EXPECT_NE(table.find("0x00000201  lost as csp"), std::string::npos) << table;
    EXPECT_NE(table.find("CEC-ONE (9999-AB1*SN123)"), std::string::npos) << table;

    // The line is probed as a power controller next, and stays lost as it was meanwhile.
    const auto stillLost = [&](const Json& line) {
        expectLost(line, "CEC-ONE", "9999-AB1*SN123", lost_since);
    };
    EXPECT_TRUE(watch(
        [&](const Json&) {
            return daemon->trace().find("KvMain added new BpaClient") != std::string::npos;
        },
        stillLost, 15000));
    keepChecking(stillLost, 1000);

    // Answering again, the device is up at the next probe as a service processor.
    sim.command("silent off");
    EXPECT_TRUE(watch(is("up", "CEC-ONE"), stillLost, 45000));
    const auto up = StatusFiles::waitForSnapshot(root, StatusFiles::lineIs(LINE, "up", "csp"), 0);
    ASSERT_TRUE(up.has_value());
    const Json& line = *StatusFiles::lineNamed(*up, LINE);
    EXPECT_EQ(line["device"]["mtms"].text, "9999-AB1*SN123");
    EXPECT_GT(line["since"].number, lost_since);
    keepSeries();

    // What the alert rules' test feeds is what this run wrote.
    EXPECT_EQ(joined(series), joined(checkedInSeries()))
        << "the run wrote these korvan_line_state samples, " << SERIES_FILE << " holds others";
}

TEST_F(DeviceLost, ADeviceThatComesBackAsAnotherShowsTheNewOne) {
    int64_t lost_since = 0;
    loseTheDevice(lost_since);
    ASSERT_NE(lost_since, 0);

    // Another service processor is cabled to the line: the line's node leads to it now.
    SimProcess other(
        "csp", root.file("/other-sim.log"),
        {"--name", "CEC-TWO", "--mtms", "8888-CD2*SN789", "--link", root.file("/other-line")});
    ASSERT_EQ(other.lines().size(), 1u);
    std::filesystem::create_symlink(other.lines().front(), root.file("/line-moved"));
    std::filesystem::rename(root.file("/line-moved"), root.file(LINE));

    EXPECT_TRUE(watch(
        is("up", "CEC-TWO"),
        [&](const Json& line) { expectLost(line, "CEC-ONE", "9999-AB1*SN123", lost_since); },
        45000));
    const auto up = StatusFiles::waitForSnapshot(root, StatusFiles::lineIs(LINE, "up", "csp"), 0);
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ((*StatusFiles::lineNamed(*up, LINE))["device"]["mtms"].text, "8888-CD2*SN789");
    EXPECT_EQ((*StatusFiles::lineNamed(*up, LINE))["vport"].number, LINE_VPORT);
}

}  // namespace
