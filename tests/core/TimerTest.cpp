/*
 * Checks Timer's deadline arithmetic and its expiry rule with a frozen clock, so each result is
 * exact to the microsecond. Setting a timer reads the frozen time, while the expiry check compares
 * with the time passed to it; the clock must therefore be set before the timer is.
 */
#include <gtest/gtest.h>

#include "core/Clock.h"
#include "core/Timer.h"
#include "support/FrozenClock.h"

namespace {

class TimerTest : public ::testing::Test {
  protected:
    // The frozen clock is global state, so it is released even when a test fails.
    void TearDown() override { FrozenClock::release(); }
};

struct DeadlineCase {
    timeval set_at;
    int length;  // hundredths of a second
    timeval deadline;
};

TEST_F(TimerTest, DeadlineIsNowPlusHundredthsWithMicrosecondsCarried) {
    // In the first case 950000 plus 500000 microseconds is 1450000, which carries one second: 10 +
    // 1 + 1 = 12 and 450000 remain. The fourth case lands on exactly 1000000, which must become a
    // full second and 0.
    for (const DeadlineCase& c : {
             DeadlineCase{{10, 950000}, 150, {12, 450000}},
             DeadlineCase{{10, 0}, 600, {16, 0}},
             DeadlineCase{{10, 999999}, 1, {11, 9999}},
             DeadlineCase{{10, 990000}, 1, {11, 0}},
             DeadlineCase{{10, 123456}, 0, {10, 123456}},
             DeadlineCase{{1700000000, 500000}, 18000, {1700000180, 500000}},
         }) {
        SCOPED_TRACE(::testing::Message()
                     << c.set_at.tv_sec << "." << c.set_at.tv_usec << " + " << c.length);
        FrozenClock::set(c.set_at);
        const Timer timer(c.length);
        EXPECT_EQ(timer.deadline().tv_sec, c.deadline.tv_sec);
        EXPECT_EQ(timer.deadline().tv_usec, c.deadline.tv_usec);
    }
}

TEST_F(TimerTest, ExpiresOnlyStrictlyAfterTheDeadline) {
    FrozenClock::set({10, 950000});
    Timer timer;
    timer.setTimer(150);  // deadline 12.450000

    struct Case {
        timeval now;
        bool expired;
    };
    // At 11.999999 the microseconds exceed those of the deadline but the seconds do not, and at
    // 13.0 it is the reverse; seconds must decide first.
    for (const Case& c :
         {Case{{12, 450000}, false}, Case{{12, 450001}, true}, Case{{12, 449999}, false},
          Case{{11, 999999}, false}, Case{{13, 0}, true}, Case{{10, 950000}, false}}) {
        SCOPED_TRACE(::testing::Message() << c.now.tv_sec << "." << c.now.tv_usec);
        EXPECT_EQ(timer.hasTimerExpired(c.now), c.expired);
    }
}

TEST_F(TimerTest, ZeroLengthExpiresAtTheFirstLaterMicrosecond) {
    FrozenClock::set({20, 999999});
    const Timer timer(0);
    EXPECT_FALSE(timer.hasTimerExpired({20, 999999}));
    EXPECT_TRUE(timer.hasTimerExpired({21, 0}));
}

TEST_F(TimerTest, ResettingMovesTheDeadlineFromTheNewNow) {
    FrozenClock::set({100, 0});
    Timer timer(600);
    // The step is in hundredths of a second: 100 s plus 7 s passes the deadline at 106. Setting
    // again gives 113, reached exactly by the 600 below and passed by the final 1.
    FrozenClock::advance(700);
    ASSERT_TRUE(timer.hasTimerExpired(Clock::now()));
    timer.setTimer(600);
    EXPECT_FALSE(timer.hasTimerExpired(Clock::now()));
    FrozenClock::advance(600);
    EXPECT_FALSE(timer.hasTimerExpired(Clock::now()));
    FrozenClock::advance(1);
    EXPECT_TRUE(timer.hasTimerExpired(Clock::now()));
}

}  // namespace
