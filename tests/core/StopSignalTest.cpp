#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include "core/StopSignal.h"

namespace {

const std::vector<int> STOP_SIGNALS = {SIGABRT, SIGHUP, SIGILL, SIGQUIT, SIGINT, SIGTERM};

// Installs the handler and puts the previous handlers back afterwards.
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

    // As a supervisor or an operator would: the signal comes from another process.
    static void sendFromAnotherProcess(int signal_number) {
        const pid_t sender = fork();
        if (sender == 0) {
            kill(getppid(), signal_number);
            _exit(0);
        }
        waitpid(sender, nullptr, 0);
        for (int i = 0; i < 1000 && !StopSignal::pending(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::vector<struct sigaction> previous;
};

TEST_F(StopSignalTest, EveryStopSignalFromAnotherProcessIsRecordedWithItsNumber) {
    for (int signal_number : STOP_SIGNALS) {
        SCOPED_TRACE(signal_number);
        StopSignal::clearForTest();
        ASSERT_FALSE(StopSignal::pending());
        sendFromAnotherProcess(signal_number);
        EXPECT_TRUE(StopSignal::pending());
        EXPECT_EQ(StopSignal::number(), signal_number);
    }
}

// Only SIGABRT and SIGILL tell of a failure when the daemon raises them itself.
TEST_F(StopSignalTest, TerminationSignalRaisedByTheDaemonItselfIsRecorded) {
    for (int signal_number : {SIGHUP, SIGQUIT, SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal_number);
        StopSignal::clearForTest();
        raise(signal_number);
        EXPECT_EQ(StopSignal::number(), signal_number);
    }
}

TEST_F(StopSignalTest, FirstSignalWinsAndTheHandlerAllowsReentry) {
    raise(SIGTERM);
    sendFromAnotherProcess(SIGILL);
    raise(SIGINT);
    EXPECT_EQ(StopSignal::number(), SIGTERM);

    struct sigaction installed = {};
    sigaction(SIGTERM, nullptr, &installed);
    EXPECT_NE(installed.sa_flags & SA_NODEFER, 0);
    EXPECT_NE(installed.sa_flags & SA_SIGINFO, 0);  // the sender tells a failure from a stop
    EXPECT_EQ(installed.sa_flags & SA_RESTART, 0);  // poll must return EINTR
}

}  // namespace
