#pragma once

#include "core/EnvironmentSeconds.h"

// How often a serial line that cannot be opened (its device node missing, as while a USB
// adapter is unplugged) is tried again. Slower than the housekeeping, so that a line that fails
// at once and for ever costs one attempt a minute; KORVAN_LINE_RETRY="seconds" in the
// environment changes it (tests shorten it).
struct LineRetry {
    static constexpr int DEFAULT_SECONDS = 60;
    static constexpr int MAX_SECONDS = 3600;

    // The figure in force: the default, or what the environment sets (a whole number from 1 to
    // MAX_SECONDS), read once.
    static const EnvironmentSeconds& current();
};
