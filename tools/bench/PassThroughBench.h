#pragma once

#include "bench/BenchOptions.h"
#include "bench/Report.h"

// Pass-through round trips to the bench's minimal service processor: through the daemon (the
// application keeps four requests waiting so that the daemon's queue always holds the next,
// the daemon keeps its window of two on the line) in turns with a second such device driven
// directly over its pseudo-terminal with the same window of two.
class PassThroughBench {
  public:
    static constexpr int APPLICATION_WINDOW = 4;
    static constexpr int LINE_WINDOW = 2;

    static void run(const BenchOptions& options, Report& report);
};
