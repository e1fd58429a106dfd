/*
 * Works out the retry period on first use; later environment changes go unseen.
 */
#include "core/LineRetry.h"

const EnvironmentSeconds& LineRetry::current() {
    static const EnvironmentSeconds figure =
        EnvironmentSeconds::fromEnvironment("KORVAN_LINE_RETRY", DEFAULT_SECONDS, MAX_SECONDS);
    return figure;
}
