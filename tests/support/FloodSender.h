#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

// Writes packets to a connection as fast as it takes them until the time is up, never leaving
// a packet cut short: the sender a test floods the daemon with. It never blocks for long, so
// a daemon that stops reading only slows it.
class FloodSender {
  public:
    // The packet numbered `number` (from 0).
    using Packet = std::function<std::vector<uint8_t>(uint64_t number)>;

    // Sends packets on the connected socket `fd` for `duration`; the count of packets that
    // went whole. A packet begun when the time is up is finished first; the connection
    // failing ends the run early.
    static uint64_t run(int fd, std::chrono::milliseconds duration, const Packet& packet);
};
