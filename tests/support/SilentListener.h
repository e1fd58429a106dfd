#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A machine that answers the TCP handshake on a port but runs no daemon: a listener in a
// console's namespace that accepts every connection, never sends a byte, and notes when each
// connection came and when the other side closed it.
class SilentListener {
  public:
    using Clock = std::chrono::steady_clock;
    struct Connection {
        int fd = -1;
        Clock::time_point accepted;
        std::optional<Clock::time_point> closed;
    };

    SilentListener(const std::string& ns_path, uint16_t port);
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    bool listening() const { return listen_fd >= 0; }
    // Accepts and watches until `closed_count` connections have been closed by the other side,
    // or `timeout_ms` have passed; true in the first case.
    bool serveUntilClosed(size_t closed_count, int timeout_ms);
    const std::vector<Connection>& connections() const { return seen; }

  private:
    size_t closedCount() const;

    int listen_fd = -1;
    std::vector<Connection> seen;
};
