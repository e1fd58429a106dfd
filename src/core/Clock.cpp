#include "core/Clock.h"

bool Clock::frozen = false;
timeval Clock::frozen_time = {0, 0};

timeval Clock::now() {
    if (frozen) return frozen_time;
    timeval tv;
    gettimeofday(&tv, nullptr);
    return tv;
}

void Clock::setForTest(const timeval& time) {
    frozen = true;
    frozen_time = time;
}

void Clock::advanceForTest(long hundredths) {
    long usec = frozen_time.tv_usec + (hundredths % 100) * 10000;
    frozen_time.tv_sec += hundredths / 100 + usec / 1000000;
    frozen_time.tv_usec = usec % 1000000;
}

void Clock::release() { frozen = false; }
