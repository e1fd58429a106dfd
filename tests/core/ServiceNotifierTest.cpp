/*
 * Checks which messages reach a service manager's notify socket, when watchdog beats are due, and
 * how the settings are read from the environment. A NotifyListener plays the manager, on a path
 * under the test's temporary root or on an abstract name, and the tests compare what it received.
 * The watchdog timing tests advance a counter by hand in place of a clock, so they need no
 * sleeping. Sends that fail are looked for in the trace.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/ServiceNotifier.h"
#include "core/TracedRoot.h"
#include "support/NotifyListener.h"

namespace {

class ServiceNotifierTest : public ::testing::Test {
  protected:
    std::string socketPath() const { return traced.temp().path() + "/notify"; }
    // Abstract names are shared by the whole network namespace, so the process id keeps test
    // processes running in parallel apart.
    std::string abstractName() const { return "@korvan-test-" + std::to_string(getpid()); }

    // The clock reads the fixture's counter at each call, so a test that advances it also moves
    // time for a notifier already built. The notifier must not outlive the fixture.
    ServiceNotifier notifierFor(const std::string& name, int64_t watchdog_usec = 0) {
        return ServiceNotifier(name, watchdog_usec, [this] { return now; });
    }

    TracedRoot traced;
    int64_t now = 1000000;
};

TEST_F(ServiceNotifierTest, ReadyStatusAndStoppingReachAPathAndAnAbstractName) {
    for (const std::string& name : {socketPath(), abstractName()}) {
        NotifyListener manager(name);
        ASSERT_TRUE(manager.bound()) << name;
        ServiceNotifier notifier = notifierFor(name);
        ASSERT_TRUE(notifier.enabled()) << name;

        notifier.ready("0 of 2 lines up");
        notifier.status("0 of 2 lines up");  // unchanged: not sent again
        notifier.status("1 of 2 lines up");
        notifier.stopping();

        // Four calls give three messages: the first status travels with READY=1, and its
        // repetition is dropped.
        EXPECT_EQ(manager.received(),
                  (std::vector<std::string>{"READY=1\nSTATUS=0 of 2 lines up",
                                            "STATUS=1 of 2 lines up", "STOPPING=1"}))
            << name;
    }
}

TEST_F(ServiceNotifierTest, TheWatchdogBeatsOnceHalfItsPeriodHasPassed) {
    NotifyListener manager(socketPath());
    ServiceNotifier notifier = notifierFor(socketPath(), 2000000);
    EXPECT_EQ(notifier.watchdogPeriod(), 2000000);

    notifier.ready("up");
    // With a watchdog period, ready() also sends the first beat, and the half period of 1000000
    // microseconds counts from there.
    EXPECT_EQ(manager.received(), (std::vector<std::string>{"READY=1\nSTATUS=up", "WATCHDOG=1"}));
    // One microsecond short of the half period, so no beat is due yet.
    now += 999999;
    notifier.pass();
    EXPECT_TRUE(manager.received().empty());
    now += 1;
    // Two passes at the same moment give one beat, because the first restarts the half period.
    notifier.pass();
    notifier.pass();
    EXPECT_EQ(manager.received(), (std::vector<std::string>{"WATCHDOG=1"}));
    // A beat before a known wait starts the half period again.
    now += 500000;
    notifier.watchdogBeat();
    // Now 1499999 microseconds after the beat sent by pass(), but only 999999 after the explicit
    // one, so the single message expected is the explicit beat.
    now += 999999;
    notifier.pass();
    EXPECT_EQ(manager.received(), (std::vector<std::string>{"WATCHDOG=1"}));
}

TEST_F(ServiceNotifierTest, WithoutAWatchdogPeriodNoBeatIsSent) {
    NotifyListener manager(socketPath());
    ServiceNotifier notifier = notifierFor(socketPath());
    // An hour in microseconds, so a missing beat can't be put down to too little time passing.
    now += 3600000000LL;
    notifier.pass();
    notifier.watchdogBeat();
    EXPECT_TRUE(manager.received().empty());
}

TEST_F(ServiceNotifierTest, WhatIsNoSocketAddressSendsNothing) {
    // Empty, neither absolute nor abstract, and two names of 201 characters, more than the 108
    // bytes of a Unix socket address on Linux.
    for (const std::string& name :
         {std::string(""), std::string("relative/notify"), std::string("/") + std::string(200, 'x'),
          std::string("@") + std::string(200, 'x')}) {
        EXPECT_FALSE(notifierFor(name).enabled()) << name;
    }
    EXPECT_FALSE(ServiceNotifier().enabled());
    EXPECT_TRUE(traced.traced(
        "QKRVKVMF: NOTIFY_SOCKET is not a socket address, the service manager is not told"));
}

// Nobody listening, or a manager that reads nothing: the send fails at once and is traced;
// the loop never waits for it.
TEST_F(ServiceNotifierTest, ASendThatCannotGoIsTracedAndNeverWaits) {
    {
        // No listener is bound yet, so the path doesn't exist and the send fails with ENOENT.
        ServiceNotifier notifier = notifierFor(socketPath());
        notifier.stopping();
    }
    EXPECT_TRUE(traced.traced("QKRVKVMD: notification to the service manager failed, errno = " +
                              std::to_string(ENOENT)));

    NotifyListener manager(socketPath());
    ServiceNotifier notifier = notifierFor(socketPath());
    const auto start = std::chrono::steady_clock::now();
    // Each text differs from the last, since an unchanged status would not be sent. Nothing is
    // read meanwhile, so the socket fills up and a send gets EAGAIN.
    for (int i = 0; i < 5000; ++i) notifier.status("state " + std::to_string(i));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(traced.traced("QKRVKVMD: notification to the service manager failed, errno = " +
                              std::to_string(EAGAIN)));
}

struct Environment {
    const char* name;
    const char* watchdog_usec;
    bool own_pid;  // WATCHDOG_PID this process's; unset when watchdog_pid is false
    bool watchdog_pid;
    // Microseconds; 0 means no watchdog, while the notifier itself stays enabled.
    int64_t period;
};

class NotifierEnvironment : public ServiceNotifierTest,
                            public ::testing::WithParamInterface<Environment> {};

TEST_P(NotifierEnvironment, GivesTheWatchdogPeriodAndLeavesNoVariableBehind) {
    const Environment& sample = GetParam();
    NotifyListener manager(socketPath());
    setenv("NOTIFY_SOCKET", socketPath().c_str(), 1);
    setenv("WATCHDOG_USEC", sample.watchdog_usec, 1);
    if (sample.watchdog_pid) {
        setenv("WATCHDOG_PID", std::to_string(getpid() + (sample.own_pid ? 0 : 1)).c_str(), 1);
    }

    ServiceNotifier notifier = ServiceNotifier::fromEnvironment();

    EXPECT_TRUE(notifier.enabled());
    EXPECT_EQ(notifier.watchdogPeriod(), sample.period);
    for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) {
        EXPECT_EQ(std::getenv(name), nullptr) << name;
    }
}

// A value that can't be used gives no watchdog rather than a shortened one: 604800000000, seven
// days, is kept, but one microsecond more gives 0.
INSTANTIATE_TEST_SUITE_P(
    Variables, NotifierEnvironment,
    ::testing::Values(Environment{"Period", "30000000", false, false, 30000000},
                      Environment{"PeriodForThisPid", "30000000", true, true, 30000000},
                      Environment{"PeriodForAnotherPid", "30000000", false, true, 0},
                      Environment{"Zero", "0", false, false, 0},
                      Environment{"Negative", "-5", false, false, 0},
                      Environment{"NotANumber", "30s", false, false, 0},
                      Environment{"Overflowing", "99999999999999999999999", false, false, 0},
                      Environment{"AWeek", "604800000000", false, false, 604800000000},
                      Environment{"LongerThanAWeek", "604800000001", false, false, 0}),
    [](const ::testing::TestParamInfo<Environment>& info) { return info.param.name; });

TEST_F(ServiceNotifierTest, WithoutNotifySocketNothingIsSent) {
    unsetenv("NOTIFY_SOCKET");
    // Set without a socket to show that the watchdog variable is removed even when the notifier is
    // disabled.
    setenv("WATCHDOG_USEC", "1000000", 1);
    ServiceNotifier notifier = ServiceNotifier::fromEnvironment();
    EXPECT_FALSE(notifier.enabled());
    EXPECT_EQ(std::getenv("WATCHDOG_USEC"), nullptr);
}

}  // namespace
