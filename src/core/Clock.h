#pragma once

#include <sys/time.h>

// Every read of the wall clock goes through here, so that tests can stand the clock still or
// move it by hand instead of sleeping through the daemon's time-outs.
class Clock {
  public:
    static timeval now();

  private:
    // The tests' seam: it freezes, moves and releases the clock.
    friend class FrozenClock;

    static bool frozen;
    static timeval frozen_time;
};
