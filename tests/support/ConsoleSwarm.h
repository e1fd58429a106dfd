#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/ConsoleClient.h"
#include "support/RequestLedger.h"

// Many console connections in the caller's network namespace, driven by one poll loop: every
// request goes out through the ledger, every answer that comes back goes to it, and
// asynchronous messages are kept for the test.
class ConsoleSwarm {
  public:
    using Maker =
        std::function<ConsoleMessage(size_t index, std::vector<RequestLedger::Outcome>& allowed)>;

    explicit ConsoleSwarm(RequestLedger& ledger);
    ~ConsoleSwarm();
    ConsoleSwarm(const ConsoleSwarm&) = delete;
    ConsoleSwarm& operator=(const ConsoleSwarm&) = delete;

    // Opens `count` more connections to 127.0.0.1:`port`, ten at a time with a pause between,
    // as the daemon accepts one connection per loop pass from a backlog of 20. False when one
    // is not accepted within two seconds.
    bool open(size_t count, uint16_t port = 8877);
    size_t size() const { return connections.size(); }

    // Sends `request` on connection `index`, recorded with the answers it may get.
    bool send(size_t index, ConsoleMessage request, std::vector<RequestLedger::Outcome> allowed);
    // Keeps `window` requests waiting on every open connection until `until`, each made by
    // `make`; then waits up to `drain_ms` for the last answers.
    void keepBusy(std::chrono::steady_clock::time_point until, size_t window, const Maker& make,
                  int drain_ms = 10000);
    // Waits up to `timeout_ms` for input and takes every whole message that came.
    void pump(int timeout_ms);
    // Pumps until no request is waiting; false after `timeout_ms`.
    bool drain(int timeout_ms);

    // Connections the daemon has closed.
    size_t closedByDaemon() const;
    bool isOpen(size_t index) const { return connections[index].fd >= 0; }
    void closeAll();
    std::vector<ConsoleMessage> takeEvents();

  private:
    struct Connection {
        int fd = -1;
        size_t waiting = 0;
        bool closed_by_daemon = false;
        std::vector<uint8_t> inbound;
    };

    void receive(Connection& connection);

    RequestLedger& ledger;
    std::vector<Connection> connections;
    std::vector<ConsoleMessage> events;
};
