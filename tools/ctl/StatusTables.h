#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ctl/JsonValue.h"

namespace ctl {

// The daemon's status snapshot as readable tables: the daemon, its serial lines, its peer
// consoles, its connections and its counters. Durations are counted back from `now` (seconds
// since the epoch). No line is wider than `width` (a terminal's 80 columns unless asked
// otherwise): wide tables and long lines run over continuation lines.
class StatusTables {
  public:
    static constexpr size_t TERMINAL_WIDTH = 80;

    // `width` TextTable::UNLIMITED: every row and line whole, however wide.
    static std::string text(const JsonValue& snapshot, int64_t now, size_t width = TERMINAL_WIDTH);
    // "45s", "3m 12s", "2h 05m", "4d 03h".
    static std::string duration(int64_t seconds);
};

}  // namespace ctl
