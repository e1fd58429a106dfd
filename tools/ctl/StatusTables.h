#pragma once

#include <cstdint>
#include <string>

#include "ctl/JsonValue.h"

namespace ctl {

// The daemon's status snapshot as readable tables: the daemon, its serial lines, its peer
// consoles, its connections and its counters. Durations are counted back from `now` (seconds
// since the epoch).
class StatusTables {
  public:
    static std::string text(const JsonValue& snapshot, int64_t now);
    // "45s", "3m 12s", "2h 05m", "4d 03h".
    static std::string duration(int64_t seconds);
};

}  // namespace ctl
