#pragma once

#include "bench/BenchOptions.h"
#include "bench/Report.h"

// Resident memory of the daemon (trace off) per idle console connection: VmRSS before and
// after opening the connections, once while they have sent nothing and once more after each
// has been answered one query. The descriptor count of the daemon tells when it has accepted
// them all, and that it has let them all go at the end.
class IdleMemoryBench {
  public:
    static constexpr double LIMIT_KIB = 16;

    static void run(const BenchOptions& options, Report& report);
};
