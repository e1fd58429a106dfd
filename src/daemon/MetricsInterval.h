#pragma once

#include "core/EnvironmentSeconds.h"

// The longest the status snapshot and the metrics file go unwritten while the loop turns, so
// that files that stop changing tell of a daemon that was killed or hangs (the alert rules
// count on it). It can only be shortened: KORVAN_METRICS_INTERVAL="seconds" in the environment
// (tests shorten it).
struct MetricsInterval {
    static constexpr int DEFAULT_SECONDS = 15;
    static constexpr int MAX_SECONDS = DEFAULT_SECONDS;

    // The figure in force: the default, or what the environment sets (a whole number from 1 to
    // MAX_SECONDS), read once.
    static const EnvironmentSeconds& current();
};
