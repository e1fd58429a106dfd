#pragma once

#include <sys/time.h>

// A deadline on the wall clock; lengths are hundredths of a second.
class Timer {
  public:
    Timer() : time_stamp{0, 0} {}
    explicit Timer(int timer_length) { setTimer(timer_length); }

    void setTimer(int timer_length);
    // Strictly later than the deadline: a time equal to it has not expired.
    bool hasTimerExpired(const timeval& current_time) const;
    const timeval& deadline() const { return time_stamp; }

  private:
    timeval time_stamp;
};
