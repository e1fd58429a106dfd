#pragma once

#include <sys/time.h>

// Stands the daemon's clock still, so that a test moves time by hand instead of sleeping
// through a time-out.
class FrozenClock {
  public:
    // Freezes the clock at `time` until the next call (or `release`).
    static void set(const timeval& time);
    // Moves a frozen clock forward by `hundredths` of a second.
    static void advance(long hundredths);
    // The clock reads the system's again.
    static void release();
};
