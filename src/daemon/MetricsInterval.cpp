/*
 * Reads the interval from the environment at the first call, then keeps it.
 */
#include "daemon/MetricsInterval.h"

const EnvironmentSeconds& MetricsInterval::current() {
    static const EnvironmentSeconds figure = EnvironmentSeconds::fromEnvironment(
        "KORVAN_METRICS_INTERVAL", DEFAULT_SECONDS, MAX_SECONDS);
    return figure;
}
