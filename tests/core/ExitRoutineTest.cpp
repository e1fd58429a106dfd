#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/ExitRoutine.h"
#include "core/KvMain.h"
#include "core/TracedRoot.h"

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

TEST_F(ExitRoutineTest, FatalExceptionPathExitsWith255) {
    EXPECT_EXIT(ExitRoutine(-1), ::testing::ExitedWithCode(255), "");
    EXPECT_EQ(traced.messages(), std::vector<std::string>{"QKRVMAND: Stopping Korvan"});
}

}  // namespace
