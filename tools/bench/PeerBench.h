#pragma once

#include "bench/BenchOptions.h"
#include "bench/Report.h"

// Pass-through round trips to a device behind a peer console: two daemons in console
// namespaces joined by a veth pair (192.0.2.1 and 192.0.2.2), the bench's minimal service processor
// on the second.
// The application on the first console is measured in turns with an application on the
// device's own console, the same request and windows as the local pass-through figure.
class PeerBench {
  public:
    static void run(const BenchOptions& options, Report& report);
};
