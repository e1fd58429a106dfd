#pragma once

#include "bench/BenchOptions.h"
#include "bench/Report.h"

// Console query round trips at several connection counts, each connection one request at a
// time and all of them busy at once: through the daemon with its trace off and on, in turns
// with the echo server at the same count. Each turn starts a fresh daemon and opens fresh
// connections, so the two trace settings never share a port and no turn inherits another's
// state.
class QueryBench {
  public:
    static constexpr int CONNECTION_COUNTS[] = {1, 8, 64};

    static void run(const BenchOptions& options, Report& report);

  private:
    static Throughput throughDaemon(const BenchOptions& options, bool trace, int connections,
                                    double seconds);
};
