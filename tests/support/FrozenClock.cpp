/*
 * Switches on, moves and switches off the static frozen state of Clock.
 */
#include "support/FrozenClock.h"

#include "core/Clock.h"

void FrozenClock::set(const timeval& time) {
    Clock::frozen = true;
    Clock::frozen_time = time;
}

void FrozenClock::advance(long hundredths) {
    timeval& time = Clock::frozen_time;
    // 0.95 s plus 10 hundredths makes 1050000 us: one second is carried and 50000 us stay.
    const long usec = time.tv_usec + (hundredths % 100) * 10000;
    time.tv_sec += hundredths / 100 + usec / 1000000;
    time.tv_usec = usec % 1000000;
}

void FrozenClock::release() {
    Clock::frozen = false;
}
