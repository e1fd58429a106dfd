#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/UniqueFd.h"

// Opens many console connections to one server of the bench's current namespace without
// tripping over its backlog: the daemon accepts one connection per pass from a backlog of 20,
// so connections are opened in groups, and each is answered one query before the next group
// is opened, which shows that the server holds it.
class ConsoleConnections {
  public:
    // `count` connections to 127.0.0.1:`port`; throws when one is refused or not answered.
    static std::vector<UniqueFd> open(uint16_t port, int count);

  private:
    static constexpr size_t GROUP = 10;
};
