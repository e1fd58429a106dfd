#pragma once

#include <sys/time.h>

// Every read of the wall clock goes through here, so that tests can stand the clock still or
// move it by hand instead of sleeping through the daemon's time-outs.
class Clock {
public:
    static timeval now();

    // Freezes the clock at `time` until the next call (or `release`).
    static void setForTest(const timeval& time);
    // Moves a frozen clock forward by `hundredths` of a second.
    static void advanceForTest(long hundredths);
    static void release();

private:
    static bool frozen;
    static timeval frozen_time;
};
