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
        // False only in the files written at an orderly stop.
        bool up = true;
        // When the files were written; the metrics show it, so that they change at every write.
        int64_t written = 0;
    };

    // A serial line of the port table. `state` is one of "waiting" (not tried yet, or about to
    // be tried as `kind` within six seconds, also after a probe that found nothing), "probing"
    // and "up" (with `kind` "csp" or "bpa"), "lost" (a device that was up as `kind` stopped
    // answering: its name and MTMS stay, `since` the moment it was lost, through every probe of
    // the line until a device answers there again or the line is absent), "reserved" (for the
    // Tarvik agent), "excluded" (by the exclusion file) and "absent" (the line could not be
    // opened or failed itself, as while its adapter is unplugged; tried again every retry
    // period, `since` telling since when).
    struct Line {
        std::string name;
        uint32_t vport = 0;
        std::string state;
        std::string kind;  // empty when no kind applies
        int64_t since = 0;
        // Why an absent line cannot be used, in the system's words ("Permission denied").
        std::string reason;
        std::string device_name;  // known once the device is up, kept while it is lost
        std::string device_mtms;
        // What the line's client keeps now (0 without a client): frame bytes the line has not
        // taken, requests queued, and the memory both hold against the queue's marks.
        uint64_t queued_bytes = 0;
        uint64_t queued_requests = 0;
        uint64_t held_bytes = 0;
        LineCounters counters;
    };

    struct PeerDevice {
        uint32_t vport = 0;
        std::string kind;
    };

    // A peer console of the peer table. `state` is "connecting", "waiting to connect" (this
    // console opens the connection and will try again), "waiting for connect" (the peer opens
    // it), "up inbound", "up outbound" or "vport collision" (its vports are those of
    // `vport_collision_with`, this console or a peer that is up: no link with it is taken).
    struct Peer {
        std::string address;
        std::string state;
        bool up = false;
        int64_t since = 0;
        std::string mtms;
        std::vector<PeerDevice> devices;
        std::string vport_collision_with;  // empty while there is no collision
        uint64_t links_refused = 0;
        uint64_t failed_connects = 0;
        std::string last_failure;
        int64_t last_failure_time = 0;
    };

    struct Registration {
        std::string class_name;
        uint64_t count = 0;
    };

    // One open connection: what it keeps queued and how its sending was slowed or refused.
    struct Connection {
        uint64_t client = 0;
        std::string kind;  // "console", "cim" or "peer"
        uint64_t queued_bytes = 0;
        uint64_t held_bytes = 0;
        uint64_t waiting_requests = 0;  // a peer link's requests waiting for the peer's answer
        bool slowed = false;            // not read now, for a full queue it fed
        uint64_t times_slowed = 0;
        uint64_t slowed_ms = 0;
        uint64_t requests_refused = 0;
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
        std::vector<Connection> list;
    };

    // The capture of serial lines: on while it writes `file`; `lines` the words of the capture
    // file that name lines; records and bytes written since it started; why it stopped on its
    // own (a failed write), empty while it did not.
    struct Capture {
        bool on = false;
        std::string file;
        std::vector<std::string> lines;
        uint64_t records = 0;
        uint64_t bytes = 0;
        std::string failure;
    };

    Daemon daemon;
    Capture capture;
    std::vector<Line> lines;
    std::vector<Peer> peers;
    Connections connections;
    DaemonCounters counters;
};
