// The metrics file as the real daemon writes it while it runs, after an orderly stop, after
// SIGKILL and while it is stopped with SIGSTOP: the alert rules' unit tests are built from
// these files (doc/prometheus/series), so every run checks that the checked-in files still
// have the form the daemon writes. KORVAN_SERIES_OUT=folder saves the files of this run there
// (doc/prometheus/series/README.md says how to renew them).

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/DeviceFixture.h"
#include "support/ProcessProbe.h"
#include "tools/JsonReader.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr const char* METRICS_FILE = "/var/qorv/log/korvan.prom";
constexpr const char* STATUS_FILE = "/var/qorv/log/korvan.status.json";
const std::string SERIES_FOLDER = std::string(KORVAN_SOURCE_DIR) + "/doc/prometheus/series/";

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The value of the sample `name` without labels; empty when there is none.
std::string sampleOf(const std::string& metrics, const std::string& name) {
    std::istringstream lines(metrics);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(name + " ", 0) == 0) return line.substr(name.size() + 1);
    }
    return "";
}

// When the file says it was written; 0 when it does not.
long long writtenAt(const std::string& metrics) {
    const std::string value = sampleOf(metrics, "korvan_metrics_written_seconds");
    return value.empty() ? 0 : std::stoll(value);
}

// A metrics file without what moves from run to run: every sample's value, and the version
// label's value, which moves with every release. Help and type lines stay whole.
std::set<std::string> formOf(const std::string& metrics) {
    std::set<std::string> form;
    std::istringstream lines(metrics);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        if (line[0] != '#') line = line.substr(0, line.rfind(' '));
        const size_t version = line.find("version=\"");
        if (version != std::string::npos) {
            const size_t end = line.find('"', version + 9);
            line.replace(version + 9, end - version - 9, "...");
        }
        form.insert(line);
    }
    return form;
}

// What one form has that the other has not, one line each, for a failure's message.
std::string differences(const std::set<std::string>& wanted, const std::set<std::string>& got) {
    std::string text;
    for (const std::string& line : wanted) {
        if (got.count(line) == 0) text += "  only in the checked-in file: " + line + "\n";
    }
    for (const std::string& line : got) {
        if (wanted.count(line) == 0) text += "  only in this run's file:     " + line + "\n";
    }
    return text;
}

// A console with a service processor on its first adapter line, the built-in lines absent
// (no such nodes under the test's root) and a peer console that has not connected: what the
// alert rules' tests feed. The files are written again every second instead of every 15.
class MetricsSeries : public DeviceFixture {
  protected:
    void SetUp() override {
        DeviceFixture::SetUp();
        if (IsSkipped()) return;
        root.write("/opt/qorv/data/TolmNetConfig", "127.0.0.1\n192.0.2.2\n");
        addSim("csp", {"--mtms", "9999-AB1*SN123", "--name", "CEC-ONE"}, 0);
        ASSERT_TRUE(startDaemon().waitReady());
        ASSERT_TRUE(waitForDeviceUp()) << root.read(STATUS_FILE);
    }

    bool waitForDeviceUp() const {
        const auto deadline = SteadyClock::now() + std::chrono::seconds(20);
        while (SteadyClock::now() < deadline) {
            auto snapshot = JsonReader::parse(root.read(STATUS_FILE));
            if (snapshot && !(*snapshot)["lines"].items.empty() &&
                (*snapshot)["lines"].items[0]["state"].text == "up") {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::string metrics() const { return root.read(METRICS_FILE); }

    // Waits until the daemon writes the metrics again, at the latest one period after
    // `written`; the file then written.
    std::string nextWrite(long long written, int timeout_ms = 10000) const {
        const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
        std::string now = metrics();
        while (writtenAt(now) <= written && SteadyClock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            now = metrics();
        }
        return now;
    }

    // The file is the form of the checked-in series `name`; saved first when asked to.
    static void expectSeries(const std::string& name, const std::string& written) {
        if (const char* out = std::getenv("KORVAN_SERIES_OUT")) {
            std::ofstream(std::string(out) + "/" + name) << written;
        }
        const std::string checked_in = slurp(SERIES_FOLDER + name);
        ASSERT_FALSE(checked_in.empty()) << SERIES_FOLDER + name << " is missing";
        EXPECT_EQ(formOf(checked_in), formOf(written))
            << "doc/prometheus/series/" << name
            << " no longer has the form the daemon writes; renew it (doc/prometheus/series/"
               "README.md):\n"
            << differences(formOf(checked_in), formOf(written));
    }

    // The file stays as it is for three periods: what a scraper sees of a daemon that no
    // longer runs its loop.
    void expectNoMoreWrites(const std::string& last) const {
        std::this_thread::sleep_for(std::chrono::milliseconds(3500));
        EXPECT_EQ(metrics(), last);
    }

    ScopedEnvironment every_second{{{"KORVAN_METRICS_INTERVAL", "1"}}};
};

// Running, then stopped with SIGSTOP and let go again, then stopped in order.
TEST_F(MetricsSeries, RunningHungAndStoppedInOrder) {
    const std::string first = metrics();
    EXPECT_EQ(sampleOf(first, "korvan_up"), "1");
    // Written again within a period, whatever changed.
    const std::string running = nextWrite(writtenAt(first));
    EXPECT_GT(writtenAt(running), writtenAt(first));
    EXPECT_NE(running.find("korvan_line_state{line=\"/dev/dg/epca/ttyD0\",vport=\"0x00000201\","
                           "state=\"up\",kind=\"csp\"} 1"),
              std::string::npos)
        << running;
    expectSeries("running.prom", running);

    daemon->signal(SIGSTOP);
    ASSERT_TRUE(ProcessProbe::waitUntilStopped(daemon->pid()));
    // A write under way when the signal came was a rename: the file is whole.
    const std::string hung = metrics();
    expectNoMoreWrites(hung);
    EXPECT_EQ(sampleOf(hung, "korvan_up"), "1");
    expectSeries("killed.prom", hung);
    daemon->signal(SIGCONT);
    const std::string again = nextWrite(writtenAt(hung));
    EXPECT_GT(writtenAt(again), writtenAt(hung));

    daemon->signal(SIGTERM);
    ASSERT_EQ(daemon->waitExit(), 15);
    const std::string stopped = metrics();
    EXPECT_EQ(sampleOf(stopped, "korvan_up"), "0");
    EXPECT_GE(writtenAt(stopped), writtenAt(again));
    EXPECT_EQ(stopped.find("korvan_line_state"), std::string::npos) << stopped;
    expectSeries("stopped.prom", stopped);
}

TEST_F(MetricsSeries, KilledLeavesTheLastFileAsItWas) {
    nextWrite(writtenAt(metrics()));
    daemon->signal(SIGKILL);
    daemon->waitExit();
    const std::string killed = metrics();
    EXPECT_EQ(sampleOf(killed, "korvan_up"), "1");
    expectNoMoreWrites(killed);
    expectSeries("killed.prom", killed);
}

}  // namespace
