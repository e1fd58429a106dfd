#pragma once

#include <cstdint>

#include "client/ConsoleClient.h"
#include "ctl/HexText.h"

namespace ctl {

// The requests korvanctl sends. The correlator is left zero: the session gives every request
// one of its own.
class Requests {
  public:
    // A query without payload (local and global vport lists, console addresses).
    static ConsoleMessage query(uint8_t minor);
    // A query about the console at `address` (its vport lists, its MTMS).
    static ConsoleMessage consoleQuery(uint8_t minor, uint32_t address);
    // Registration for the classes of `mask` by the application at `address`, registered at
    // the given time.
    static ConsoleMessage registerMask(uint32_t address, int32_t seconds, int32_t microseconds,
                                       uint32_t mask);
    static ConsoleMessage csp(uint32_t vport, const Bytes& packet);
    static ConsoleMessage bpa(uint32_t vport, uint8_t cage, bool with_data, const Bytes& packet);
};

}  // namespace ctl
