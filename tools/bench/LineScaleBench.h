#pragma once

#include "bench/BenchOptions.h"
#include "bench/Report.h"

// One daemon with many serial lines (8, 32 and 64 by default), a service processor paced at
// 19200 baud on each (PacedDevice, one process for all), and an application connection per line
// that keeps four pass-through requests waiting on it. Each line's rate is set against the
// same simulator's line driven directly by the bench (DirectLine, the daemon's window of two),
// measured in turns with it. Beside it: how long the daemon held each exchange (the stamps of
// PacedLoop: the request from the answer that freed its place in the window to the line, and
// the answer from the line to the application), the daemon's processor share and its
// resident memory. Each size is run again with every line captured (the capture file "all"),
// for the daemon's processor share then. Targets: every line at 0.95 of its own limit or
// better; capture costs at most 1.3 times the processor share without it.
class LineScaleBench {
  public:
    static constexpr double MIN_LINE_USE = 0.95;
    static constexpr double MAX_CAPTURE_RATIO = 1.3;

    static void run(const BenchOptions& options, Report& report);
};
