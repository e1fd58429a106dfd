#pragma once

#include "bench/BenchOptions.h"
#include "bench/Report.h"

// Console query round trips, one at a time on one connection, through the daemon with its
// trace off and on, in turns with the echo server on the same loopback. Each turn starts a
// fresh daemon, so the two trace settings never share a port.
class QueryBench {
  public:
    static void run(const BenchOptions& options, Report& report);

  private:
    static Throughput throughDaemon(const BenchOptions& options, bool trace, double seconds);
};
