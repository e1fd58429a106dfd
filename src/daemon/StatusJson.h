#pragma once

#include <string>

#include "daemon/StatusReport.h"

// The status snapshot as JSON: one object with the members daemon, lines, peers, connections
// and counters. It holds times at which things happened, never the time it was written, so
// the text changes only when something it shows has changed.
class StatusJson {
  public:
    static std::string render(const StatusReport& report);
};
