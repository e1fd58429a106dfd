#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "support/StressSettings.h"

namespace {

// The bench's scale runs, shortened: what doc/bench.md shows for 8 to 64
// lines and 2 to 32 consoles, here at the small end, so that the runs keep working.
struct ScaleRun {
    const char* name;
    const char* options;
    // Rows the run's table must hold, each the first cell of one.
    std::vector<std::string> rows;
    // Line use depends on the load of the machine; the mesh's figures are bound by the
    // daemon's timers and its message counts, and must meet their targets anywhere (but one).
    bool targets_must_hold;
};

void PrintTo(const ScaleRun& run, std::ostream* out) {
    *out << run.name;
}

struct Outcome {
    int status = -1;
    std::string output;
};

Outcome runBench(const std::string& options) {
    Outcome outcome;
    const std::string command = std::string(KORVAN_BENCH_BINARY) + " " + options + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return outcome;
    std::array<char, 4096> buffer;
    size_t n = 0;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        outcome.output.append(buffer.data(), n);
    const int raw = pclose(pipe);
    outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return outcome;
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

class ScaleRunTest : public testing::TestWithParam<ScaleRun> {
  protected:
    void SetUp() override {
        if (!StressSettings::enabled()) {
            GTEST_SKIP() << "stress test: set KORVAN_STRESS_SECONDS to run it";
        }
        if (geteuid() != 0) GTEST_SKIP() << "the bench makes network namespaces: run as root";
    }
};

TEST_P(ScaleRunTest, RunsToTheEndWithItsTable) {
    const ScaleRun& run = GetParam();
    const Outcome outcome = runBench(run.options);
    std::cout << outcome.output;
    ASSERT_TRUE(outcome.status == 0 || outcome.status == 1) << "exit status " << outcome.status;
    EXPECT_EQ(outcome.output.find("FAILED"), std::string::npos);
    for (const std::string& row : run.rows) {
        EXPECT_NE(outcome.output.find("\n| " + row + " |"), std::string::npos) << "no row " << row;
    }
    if (run.targets_must_hold) {
        // Only a restart's message count may miss: it grows with the network by the rule that
        // re-sends the candidate lists to every console on every new connection.
        EXPECT_EQ(occurrences(outcome.output, "MISSED"),
                  occurrences(outcome.output, "linear per restart MISSED"))
            << outcome.output;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shortened, ScaleRunTest,
    testing::Values(ScaleRun{"EightLines", "--only lines --lines 8 --seconds 1.5", {"8"}, false},
                    ScaleRun{"TwoAndFourConsoles", "--only mesh --consoles 2,4", {"2", "4"}, true}),
    [](const testing::TestParamInfo<ScaleRun>& info) { return std::string(info.param.name); });

}  // namespace
