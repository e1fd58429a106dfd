#pragma once

#include <string>

#include "daemon/StatusReport.h"

// The status snapshot as metrics in the Prometheus text exposition format, for a node
// exporter's text-file collector: counters end in _total, times are in seconds since the
// epoch, sizes in bytes, and lines, peers, kinds and states are labels. A family without a
// sample (no peers configured) is left out whole. The file a stopped daemon leaves holds its
// own lines with korvan_up 0 and the counters, none of the gauges of its lines, peers and
// connections.
class StatusMetrics {
  public:
    static std::string render(const StatusReport& report);
};
