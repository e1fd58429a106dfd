#include <gtest/gtest.h>

#include <csignal>
#include <vector>

#include "core/StopSignal.h"

namespace {

const std::vector<int> STOP_SIGNALS = {SIGABRT, SIGHUP, SIGILL, SIGQUIT, SIGINT, SIGTERM};

// Installs the recorder and puts the previous handlers back afterwards.
class StopSignalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        previous.resize(STOP_SIGNALS.size());
        for (size_t i = 0; i < STOP_SIGNALS.size(); ++i) {
            sigaction(STOP_SIGNALS[i], nullptr, &previous[i]);
        }
        StopSignal::clearForTest();
        StopSignal::install();
    }
    void TearDown() override {
        for (size_t i = 0; i < STOP_SIGNALS.size(); ++i) {
            sigaction(STOP_SIGNALS[i], &previous[i], nullptr);
        }
        StopSignal::clearForTest();
    }

    std::vector<struct sigaction> previous;
};

TEST_F(StopSignalTest, EveryStopSignalIsRecordedWithItsNumber) {
    for (int signal_number : STOP_SIGNALS) {
        SCOPED_TRACE(signal_number);
        StopSignal::clearForTest();
        ASSERT_FALSE(StopSignal::pending());
        raise(signal_number);
        EXPECT_TRUE(StopSignal::pending());
        EXPECT_EQ(StopSignal::number(), signal_number);
    }
}

TEST_F(StopSignalTest, FirstSignalWinsAndTheHandlerAllowsReentry) {
    raise(SIGTERM);
    raise(SIGINT);
    EXPECT_EQ(StopSignal::number(), SIGTERM);

    struct sigaction installed = {};
    sigaction(SIGTERM, nullptr, &installed);
    EXPECT_NE(installed.sa_flags & SA_NODEFER, 0);
    EXPECT_EQ(installed.sa_flags & SA_RESTART, 0);  // poll must return EINTR
}

}  // namespace
