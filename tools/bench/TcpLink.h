#pragma once

#include <cstdint>
#include <string>

// Client connections of the bench, made in the namespace the bench is in at the time.
class TcpLink {
  public:
    // A connected, non-blocking socket with Nagle's delay off; -1 when nobody answered in time.
    static int open(const std::string& address, uint16_t port, int timeout_ms = 2000);
    // A listening socket on 127.0.0.1:`port`; -1 on failure.
    static int listenLocal(uint16_t port);
};
