#pragma once

#include <cstdint>
#include <string>

// Failures of the connection to one peer console since the daemon started, for the status
// snapshot: connects that failed, links refused, and the last failure with its time. Found by
// the peer's IPv4 address; only failure paths touch them.
struct PeerCounters {
    uint64_t failed_connects = 0;
    uint64_t links_refused = 0;  // links refused or let go because the peer's vports collide
    std::string last_failure;    // empty while there has been none
    long last_failure_time = 0;  // seconds since the epoch

    static PeerCounters& of(unsigned int ip_address);
    // A connect to the peer failed: counted, and remembered as the last failure.
    static void connectFailed(unsigned int ip_address, const std::string& why);
    // A link with the peer was refused or let go: counted, and remembered as the last failure.
    static void linkRefused(unsigned int ip_address, const std::string& why);
    // A connection to the peer that was up ended.
    static void connectionLost(unsigned int ip_address);
    static void resetAllForTest();
};
