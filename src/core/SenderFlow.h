#pragma once

#include <sys/time.h>

#include <cstdint>

// How often a connection was slowed down because a queue it fed was full, and for how long in
// all, and how many of its requests were refused at a full queue; the status snapshot shows
// these per connection.
struct SenderFlow {
    bool held = false;
    timeval held_since{0, 0};
    uint64_t times_slowed = 0;
    uint64_t slowed_ms = 0;  // finished holds only; a hold still on adds its time so far
    uint64_t requests_refused = 0;

    // Milliseconds from `from` to `to`, 0 when the clock went back.
    static uint64_t millisecondsBetween(const timeval& from, const timeval& to) {
        const int64_t ms = (static_cast<int64_t>(to.tv_sec) - from.tv_sec) * 1000 +
                           (static_cast<int64_t>(to.tv_usec) - from.tv_usec) / 1000;
        return ms > 0 ? static_cast<uint64_t>(ms) : 0;
    }
    // The time slowed in all, a hold still on counted up to `now`.
    uint64_t slowedMsAt(const timeval& now) const {
        return slowed_ms + (held ? millisecondsBetween(held_since, now) : 0);
    }
};
