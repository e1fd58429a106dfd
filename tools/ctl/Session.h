#pragma once

#include <cstdint>
#include <string>

#include "client/ConsoleClient.h"

namespace ctl {

// One connection to the daemon's console port. Each request gets a correlator of its own, and
// its answer is the message that carries that correlator back.
class Session {
  public:
    enum class Status { OK, NO_DAEMON, NO_ANSWER, CLOSED, INTERRUPTED };

    Session(std::string host, uint16_t port) : host(std::move(host)), port(port) {}

    // Resolves the host and connects; on failure `problem()` says why in one line.
    bool open(int timeout_ms);
    // Sends `request` with a fresh correlator (written back into it) and waits for its answer;
    // messages that do not carry the correlator are skipped.
    Status ask(ConsoleMessage& request, int timeout_ms, ConsoleMessage& answer);
    // Sends `request` with a fresh correlator and returns at once.
    bool send(ConsoleMessage& request);
    // The next message of any kind. INTERRUPTED when a signal cut the wait short.
    Status next(int timeout_ms, ConsoleMessage& message);

    // This end's IPv4 address on the connection (as the daemon sees it).
    uint32_t localAddress() const;
    // "127.0.0.1:8877"
    std::string where() const;
    const std::string& problem() const { return reason; }

  private:
    void stamp(ConsoleMessage& request);

    std::string host;
    uint16_t port;
    ConsoleClient client;
    uint32_t sequence = 0;
    std::string reason;
};

}  // namespace ctl
