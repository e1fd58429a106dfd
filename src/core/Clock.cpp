/*
 * Gives the set time while the frozen flag is up, otherwise gettimeofday's.
 */
#include "core/Clock.h"

bool Clock::frozen = false;
timeval Clock::frozen_time = {0, 0};

timeval Clock::now() {
    if (frozen) return frozen_time;
    timeval tv;
    gettimeofday(&tv, nullptr);
    return tv;
}
