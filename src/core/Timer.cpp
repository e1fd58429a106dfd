/*
 * Sets a deadline from the current time and compares times with it, seconds first.
 */
#include "core/Timer.h"

#include "core/Clock.h"

void Timer::setTimer(int timer_length) {
    time_stamp = Clock::now();
    time_stamp.tv_sec += timer_length / 100;
    time_stamp.tv_usec += (timer_length % 100) * 10000;
    // A length of 150 set at .700000 gives 1200000 microseconds, carried as one more second and
    // .200000.
    if (time_stamp.tv_usec > 999999) {
        time_stamp.tv_sec += 1;
        time_stamp.tv_usec -= 1000000;
    }
}

bool Timer::hasTimerExpired(const timeval& current_time) const {
    if (current_time.tv_sec != time_stamp.tv_sec) return current_time.tv_sec > time_stamp.tv_sec;
    return current_time.tv_usec > time_stamp.tv_usec;
}
