#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/DaemonCounters.h"
#include "core/LineCounters.h"

// What the status snapshot shows, gathered from the daemon's tables at one moment; the JSON
// file and the metrics file are both written from it. Times are seconds since the epoch.
struct StatusReport {
    struct Daemon {
        std::string version;
        int64_t pid = 0;
        int64_t started = 0;
        std::string local_address;  // empty while the console has no address
        std::string mtms;
        bool trace = true;
    };

    // A serial line of the port table. `state` is one of "waiting" (not tried yet, or about to
    // be tried as `kind` within six seconds, also after a probe that found nothing), "probing"
    // and "up" (with `kind` "csp" or "bpa"), "down" (a device that was up as `kind` was lost;
    // the line is tried as the other kind within six seconds), "reserved" (for the Tarvik
    // agent), "excluded" (by the exclusion file) and "given up" (the line could not be opened).
    struct Line {
        std::string name;
        uint32_t vport = 0;
        std::string state;
        std::string kind;  // empty when no kind applies
        int64_t since = 0;
        std::string device_name;  // known once the device is up
        std::string device_mtms;
        LineCounters counters;
    };

    struct PeerDevice {
        uint32_t vport = 0;
        std::string kind;
    };

    // A peer console of the peer table. `state` is "connecting", "waiting to connect" (this
    // console opens the connection and will try again), "waiting for connect" (the peer opens
    // it), "up inbound" or "up outbound".
    struct Peer {
        std::string address;
        std::string state;
        bool up = false;
        int64_t since = 0;
        std::string mtms;
        std::vector<PeerDevice> devices;
        uint64_t failed_connects = 0;
        std::string last_failure;
        int64_t last_failure_time = 0;
    };

    struct Registration {
        std::string class_name;
        uint64_t count = 0;
    };

    // Connections now open, and the bytes their sockets have not taken yet.
    struct Connections {
        uint64_t console = 0;
        uint64_t cim = 0;
        uint64_t peer = 0;
        uint64_t console_queued_bytes = 0;
        uint64_t cim_queued_bytes = 0;
        uint64_t peer_queued_bytes = 0;
        std::vector<Registration> registrations;  // this console's applications, by class
    };

    Daemon daemon;
    std::vector<Line> lines;
    std::vector<Peer> peers;
    Connections connections;
    DaemonCounters counters;
};
