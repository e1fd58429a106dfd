#pragma once

#include <cstdint>

// What passed on one serial line since the daemon started, whatever client held the line at
// the time; the status snapshot reads it. A line is found by the low nine bits of its vport
// (its index in the port table), which stay with the line for the life of the process, while
// the upper bits follow the console's address.
struct LineCounters {
    static constexpr unsigned int LINE_INDEX_MASK = 0x1FF;

    uint64_t frames_in = 0;
    uint64_t frames_out = 0;
    uint64_t bytes_in = 0;  // payload bytes of the frames, without framing
    uint64_t bytes_out = 0;
    uint64_t time_outs = 0;  // requests to the device that were not answered in time
    uint64_t framing_errors = 0;
    uint64_t requests_failed = 0;
    // Connections that were no longer read because the line's queue was full, how long they
    // waited in all, and requests relayed by peers that were refused at the full queue.
    uint64_t senders_slowed = 0;
    uint64_t slowed_ms = 0;
    uint64_t requests_refused = 0;
    // The line's last client ended on a failure of the line itself (a read or write error, a
    // hang-up), as when its device node goes away; cleared when the line is opened again.
    bool line_lost = false;
    int64_t line_lost_at = 0;  // when it failed, seconds since the epoch

    void countFrameIn(int payload_bytes) {
        ++frames_in;
        bytes_in += static_cast<uint64_t>(payload_bytes);
    }
    void countFrameOut(int payload_bytes) {
        ++frames_out;
        bytes_out += static_cast<uint64_t>(payload_bytes);
    }

    // The counters of the line with this vport; the reference stays valid for ever.
    static LineCounters& of(unsigned int vport);
    static void resetAllForTest();
};
