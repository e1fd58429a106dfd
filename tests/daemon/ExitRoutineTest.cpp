#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/TraceLog.h"
#include "core/TracedRoot.h"
#include "daemon/ExitRoutine.h"
#include "daemon/KvMain.h"
#include "tools/JsonReader.h"

namespace {

// The exits run in a forked child (not a new run of the test) that shares the test's root,
// so the parent reads the lines the child wrote.
class ExitRoutineTest : public ::testing::Test {
  protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }

    TracedRoot traced;
};

TEST_F(ExitRoutineTest, DestroysTheDaemonThenExitsWithTheSignalNumber) {
    EXPECT_EXIT(
        {
            korvan = std::make_unique<KvMain>();
            ExitRoutine(15);
        },
        ::testing::ExitedWithCode(15), "");

    const std::vector<std::string> messages = traced.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "QKRVKVMT: <- ~KvMain()"),
              messages.end());
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "QKRVMAND: Stopping Korvan");
}

// Whether a signal or a fatal failure of the daemon's family ended the loop, the metrics the
// daemon leaves say that it has stopped.
TEST_F(ExitRoutineTest, TheLastFilesSayTheDaemonIsNoLongerUp) {
    for (int exit_num : {15, -1}) {
        EXPECT_EXIT(
            {
                korvan = std::make_unique<KvMain>();
                ExitRoutine(exit_num);
            },
            ::testing::ExitedWithCode(exit_num & 0xFF), "");
        const std::string metrics = traced.temp().read("/var/qorv/log/korvan.prom");
        EXPECT_NE(metrics.find("\nkorvan_up 0\n"), std::string::npos) << exit_num << metrics;
        auto snapshot = JsonReader::parse(traced.temp().read("/var/qorv/log/korvan.status.json"));
        ASSERT_TRUE(snapshot.has_value());
        EXPECT_EQ((*snapshot)["daemon"]["up"].kind, JsonReader::Value::Kind::BOOL);
        EXPECT_FALSE((*snapshot)["daemon"]["up"].boolean);
    }
}

TEST_F(ExitRoutineTest, FatalExceptionPathExitsWith255) {
    EXPECT_EXIT(ExitRoutine(-1), ::testing::ExitedWithCode(255), "");
    EXPECT_EQ(traced.messages(), std::vector<std::string>{"QKRVMAND: Stopping Korvan"});
}

// Without ExitRoutine (a return from main, an exit elsewhere) the lines buffered still reach
// the file, and so do those of destructors that run after the exit's write-out.
TEST_F(ExitRoutineTest, PlainExitWritesTheBufferOutAndLaterLinesStraightAway) {
    EXPECT_EXIT(
        {
            xtr_trace("QKRVTSTD: before the exit");
            korvan = std::make_unique<KvMain>();
            std::exit(3);
        },
        ::testing::ExitedWithCode(3), "");

    const std::vector<std::string> messages = traced.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), "QKRVTSTD: before the exit");
    EXPECT_NE(std::find(messages.begin(), messages.end(), "QKRVKVMT: <- ~KvMain()"),
              messages.end());
}

}  // namespace
